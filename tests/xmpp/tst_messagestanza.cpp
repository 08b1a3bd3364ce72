// What a received message is to the account (carbons, types), when it was sent and the names
// that find it again, read from stanzas as a server writes them.

#include "xmpp/MessageStanza.h"
#include "xmpp/StreamParser.h"

#include <QtTest>

using namespace gw::xmpp;
using Role = ReceivedMessage::Role;

// Role values pass through QVariant in addColumn<Role> and QFETCH(Role). The macro specialises a
// template, so it stands outside every namespace and names the type in full.
Q_DECLARE_METATYPE(gw::xmpp::ReceivedMessage::Role)

namespace {

// The parse result is dereferenced unchecked, so this text has to be a valid JID. Its bare part,
// alice@localhost, is what the tables below use as a genuine carbon sender and as the archive's
// own address.
const Jid kAccount = *Jid::parse(QStringLiteral("alice@localhost/Glimwatch.1"));

// One stanza from a stream's text.
Element stanza(const QString& xml)
{
    // The stream header supplies the default namespace jabber:client and an open root, without
    // which the stanza would not be a stanza. The root is never closed, and a parser per call
    // keeps one row's state out of the next.
    StreamParser parser;
    Element parsed;
    for (const StreamEvent& event :
         parser.feed("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
                     xml.toUtf8())) {
        // Other event types are skipped, and the last of several stanzas would win. When no
        // element arrives the default-constructed one is returned, which roles() catches with
        // isNull().
        if (event.type == StreamEvent::Type::Element)
            parsed = event.element;
    }
    return parsed;
}

// The direction, "received" or "sent", names the element around <forwarded>. The wrapper goes
// inside <forwarded> ahead of the inner message, as its sibling. All four values go into one arg()
// call, so a percent sign in an inserted text is not taken for a place marker.
QString carbon(const QString& from, const QString& direction, const QString& inner,
               const QString& wrapper = {})
{
    return QStringLiteral(
               "<message from='%1' to='alice@localhost/Glimwatch.1'><%2 xmlns='urn:xmpp:carbons:2'>"
               "<forwarded xmlns='urn:xmpp:forward:0'>%4%3</forwarded></%2></message>")
        .arg(from, direction, inner, wrapper);
}

// It names its own namespace because inside <forwarded> the default would be urn:xmpp:forward:0.
// It comes from bob and goes to another resource of the account than the one in kAccount.
const QString kInner =
    QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/phone' "
                   "to='alice@localhost/desk' type='chat' id='m1'><body>hi</body></message>");

} // namespace

// QtTest runs each test once per row of the slot with the same name plus _data, so the slots have
// to be renamed in pairs.
class TestMessageStanza : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roles_data();
    void roles();
    void sentTimes_data();
    void sentTimes();
    void dedupeKeys_data();
    void dedupeKeys();
};

void TestMessageStanza::roles_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<Role>("role");
    // Rows with another role put empty strings in this column and the next, since roles() stops
    // before it compares them.
    QTest::addColumn<QString>("from"); // of the message handed on (Role::Buddy)
    QTest::addColumn<QString>("body");

    const QString bob = QStringLiteral("bob@localhost/phone");
    QTest::newRow("chat") << "<message from='bob@localhost/phone' type='chat'><body>hi</body></message>"
                          << Role::Buddy << bob << "hi";
    // A missing type means normal in XMPP, and normal messages count as a buddy's just like chat.
    QTest::newRow("no type is normal")
        << "<message from='bob@localhost/phone'><body>hi</body></message>" << Role::Buddy << bob << "hi";
    QTest::newRow("unknown type is normal")
        << "<message from='bob@localhost/phone' type='weird'><body>hi</body></message>" << Role::Buddy << bob
        << "hi";
    QTest::newRow("groupchat")
        << "<message from='room@muc.localhost/bob' type='groupchat'><body>hi</body></message>"
        << Role::NotChat << QString() << QString();
    QTest::newRow("headline") << "<message from='news.localhost' type='headline'><body>hi</body></message>"
                              << Role::NotChat << QString() << QString();
    // The body does not turn this into a chat message: the type decides.
    QTest::newRow("error") << "<message from='bob@localhost/phone' type='error'><body>hi</body>"
                              "<error type='cancel'/></message>"
                           << Role::Error << QString() << QString();
    // The expected sender is bob, not alice, because the inner message is handed on and not the
    // envelope.
    QTest::newRow("received carbon") << carbon(QStringLiteral("alice@localhost"), QStringLiteral("received"),
                                               kInner)
                                     << Role::Buddy << bob << "hi";
    // The inner message is the same one from bob, so the role follows from the <sent> element and
    // not from the inner sender.
    QTest::newRow("sent carbon") << carbon(QStringLiteral("alice@localhost"), QStringLiteral("sent"), kInner)
                                 << Role::SentCarbon << QString() << QString();
    // Only the outer sender differs from the "received carbon" row, so the inner message must not
    // be handed on just because it is well formed.
    QTest::newRow("carbon from a buddy is forged")
        << carbon(QStringLiteral("bob@localhost/phone"), QStringLiteral("received"), kInner)
        << Role::ForgedCarbon << QString() << QString();
    QTest::newRow("carbon from a buddy's bare JID is forged")
        << carbon(QStringLiteral("bob@localhost"), QStringLiteral("received"), kInner) << Role::ForgedCarbon
        << QString() << QString();
    // Being from the same account is not enough: a carbon counts only from the bare JID, without a
    // resource.
    QTest::newRow("carbon from the own full JID is forged")
        << carbon(QStringLiteral("alice@localhost/other"), QStringLiteral("received"), kInner)
        << Role::ForgedCarbon << QString() << QString();
    QTest::newRow("sent carbon from a buddy is forged")
        << carbon(QStringLiteral("bob@localhost"), QStringLiteral("sent"), kInner) << Role::ForgedCarbon
        << QString() << QString();
    // A missing sender is not read as the own account here, even though the wrapper and the inner
    // message are complete.
    QTest::newRow("carbon without a sender is forged")
        << QStringLiteral(
               "<message><received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>") +
               kInner + QStringLiteral("</forwarded></received></message>")
        << Role::ForgedCarbon << QString() << QString();
    // The envelope has no type, so the inner message has to go through the same type rules after
    // unwrapping.
    QTest::newRow("carbon of a groupchat")
        << carbon(QStringLiteral("alice@localhost"), QStringLiteral("received"),
                  QStringLiteral("<message xmlns='jabber:client' from='room@muc.localhost/bob' "
                                 "type='groupchat'><body>hi</body></message>"))
        << Role::NotChat << QString() << QString();
    // The sender is the right one, so this is not a forged carbon, but there is no message to hand
    // on.
    QTest::newRow("carbon with nothing forwarded")
        << carbon(QStringLiteral("alice@localhost"), QStringLiteral("received"), QString()) << Role::NotChat
        << QString() << QString();
}

void TestMessageStanza::roles()
{
    QFETCH(QString, xml);
    QFETCH(Role, role);
    QFETCH(QString, from);
    QFETCH(QString, body);
    const Element message = stanza(xml);
    QVERIFY(!message.isNull());
    const ReceivedMessage read = readReceivedMessage(message, kAccount);
    QCOMPARE(read.role, role);
    if (role != Role::Buddy)
        return;
    QCOMPARE(read.message.from(), from);
    // firstChild() gives something that can be empty, so it is tested before the next line
    // dereferences it.
    QVERIFY(read.message.firstChild(u"body"));
    QCOMPARE(read.message.firstChild(u"body")->text(), body);
    // The expected flag is derived from the row's own text: a Buddy row is a carbon exactly when
    // its XML names the carbons namespace.
    QCOMPARE(read.carbon, xml.contains(QStringLiteral("carbons:2")));
}

void TestMessageStanza::sentTimes_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QDateTime>("sent"); // arrival is 2026-03-01T12:00:00Z

    // sentTimes() builds the same moment again, so the two have to be changed together.
    const QDateTime arrival(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    const auto delayed = [](const QString& stamps) {
        return QStringLiteral("<message from='bob@localhost/phone'><body>hi</body>%1</message>").arg(stamps);
    };
    QTest::newRow("no stamp") << delayed({}) << arrival;
    QTest::newRow("offline stamp")
        << delayed(QStringLiteral(
               "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='2026-03-01T09:30:15Z'/>"))
        << QDateTime(QDate(2026, 3, 1), QTime(9, 30, 15), Qt::UTC);
    // 10:30:15.250 at one hour ahead of UTC is 09:30:15.250 UTC, and the milliseconds must
    // survive.
    QTest::newRow("fractions and an offset")
        << delayed(QStringLiteral("<delay xmlns='urn:xmpp:delay' stamp='2026-03-01T10:30:15.250+01:00'/>"))
        << QDateTime(QDate(2026, 3, 1), QTime(9, 30, 15, 250), Qt::UTC);
    // The earlier stamp stands second, so taking simply the first <delay> would give 11:00 and
    // fail.
    QTest::newRow("the earliest of two")
        << delayed(QStringLiteral("<delay xmlns='urn:xmpp:delay' stamp='2026-03-01T11:00:00Z'/>"
                                  "<delay xmlns='urn:xmpp:delay' stamp='2026-03-01T08:00:00Z'/>"))
        << QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    // The stamp is 21 hours after arrival, and a message cannot have been sent later than it came,
    // so arrival is used.
    QTest::newRow("in the future") << delayed(QStringLiteral(
                                          "<delay xmlns='urn:xmpp:delay' stamp='2026-03-02T09:00:00Z'/>"))
                                   << arrival;
    QTest::newRow("unparsable") << delayed(
                                       QStringLiteral("<delay xmlns='urn:xmpp:delay' stamp='yesterday'/>"))
                                << arrival;
    // Without a zone the moment is unknown, so the stamp is dropped rather than read as UTC or
    // local time.
    QTest::newRow("no time zone") << delayed(QStringLiteral(
                                         "<delay xmlns='urn:xmpp:delay' stamp='2026-03-01T09:30:15'/>"))
                                  << arrival;
    QTest::newRow("other namespace") << delayed(QStringLiteral(
                                            "<delay xmlns='urn:example' stamp='2026-03-01T09:30:15Z'/>"))
                                     << arrival;
    // The inner message has no stamp of its own. Since sentTime() is given only read.message,
    // readReceivedMessage() has to carry the wrapper's stamp over to it.
    QTest::newRow("carbon's wrapper stamp")
        << carbon(QStringLiteral("alice@localhost"), QStringLiteral("received"), kInner,
                  QStringLiteral("<delay xmlns='urn:xmpp:delay' stamp='2026-03-01T07:00:00Z'/>"))
        << QDateTime(QDate(2026, 3, 1), QTime(7, 0), Qt::UTC);
}

void TestMessageStanza::sentTimes()
{
    QFETCH(QString, xml);
    QFETCH(QDateTime, sent);
    const QDateTime arrival(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    const ReceivedMessage read = readReceivedMessage(stanza(xml), kAccount);
    QCOMPARE(read.role, Role::Buddy);
    const QDateTime got = sentTime(read.message, arrival);
    QCOMPARE(got, sent);
    // QDateTime compares moments, so a result in local time could pass the line above. This pins
    // the time specification as well.
    QCOMPARE(got.timeSpec(), Qt::UTC);
}

void TestMessageStanza::dedupeKeys_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same"); // whether the two share a name

    // The attributes land directly behind type='chat', so a caller has to start them with a space.
    const auto msg = [](const QString& attributes, const QString& children) {
        return QStringLiteral("<message from='bob@localhost/phone' type='chat'%1><body>hi</body>%2</message>")
            .arg(attributes, children);
    };
    const QString sid = QStringLiteral("<stanza-id xmlns='urn:xmpp:sid:0' id='A1' by='alice@localhost'/>");
    const QString oid = QStringLiteral("<origin-id xmlns='urn:xmpp:sid:0' id='O1'/>");
    // Message id, resource and text all differ between the two copies, so only the archive id A1
    // can link them.
    QTest::newRow("archive id, live and as a carbon")
        << msg(QStringLiteral(" id='x'"), sid)
        << carbon(QStringLiteral("alice@localhost"), QStringLiteral("received"),
                  QStringLiteral("<message xmlns='jabber:client' from='bob@localhost/tablet' id='y'>"
                                 "<body>other text</body>%1</message>")
                      .arg(sid))
        << true;
    // The copies are identical, yet share nothing: the id was given by bob's address and not by
    // the account's own, and there is no other id to use.
    QTest::newRow("archive id of another archive is not a name")
        << msg({}, QStringLiteral("<stanza-id xmlns='urn:xmpp:sid:0' id='A1' by='bob@localhost'/>"))
        << msg({}, QStringLiteral("<stanza-id xmlns='urn:xmpp:sid:0' id='A1' by='bob@localhost'/>")) << false;
    // A message can have several keys, and one in common is enough. Here the second copy has the
    // archive id as well, and O1 links the two.
    QTest::newRow("origin id with the archive id on one copy only")
        << msg({}, oid) << msg({}, oid + sid) << true;
    QTest::newRow("origin id of another sender")
        << msg({}, oid)
        << QStringLiteral("<message from='carol@localhost/x'><body>hi</body>%1</message>").arg(oid) << false;
    // The phone and the tablet give the same key, so the resource does not count for a message id.
    QTest::newRow("message id, same text, other resource")
        << msg(QStringLiteral(" id='m7'"), {})
        << QStringLiteral("<message from='bob@localhost/tablet' id='m7'><body>hi</body></message>") << true;
    // Senders may reuse a plain message id, so it names a message only together with its text:
    // "hi" and "ho" stay apart.
    QTest::newRow("message id, other text")
        << msg(QStringLiteral(" id='m7'"), {})
        << QStringLiteral("<message from='bob@localhost/phone' id='m7'><body>ho</body></message>") << false;
    // Equal text alone never makes a key, or a buddy who writes the same thing twice would lose
    // the second message.
    QTest::newRow("no ids at all") << msg({}, {}) << msg({}, {}) << false;
}

void TestMessageStanza::dedupeKeys()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    const ReceivedMessage a = readReceivedMessage(stanza(first), kAccount);
    const ReceivedMessage b = readReceivedMessage(stanza(second), kAccount);
    QCOMPARE(a.role, Role::Buddy);
    QCOMPARE(b.role, Role::Buddy);
    const QStringList keysA = messageDedupeKeys(a.message, kAccount);
    const QStringList keysB = messageDedupeKeys(b.message, kAccount);
    bool shared = false;
    for (const QString& key : keysA) {
        shared = shared || keysB.contains(key);
        // The two "m7" rows show that the text counts in the match, but a key that starts with
        // "id:" must not contain it readably.
        QVERIFY2(!key.contains(QStringLiteral("hi")) || !key.startsWith(QStringLiteral("id:")),
                 "the text stays out of the store");
    }
    QCOMPARE(shared, same);
}

QTEST_GUILESS_MAIN(TestMessageStanza)
#include "tst_messagestanza.moc"
