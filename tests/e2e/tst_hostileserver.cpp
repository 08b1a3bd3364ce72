// A hostile server, scripted on loopback, against the client layer and against the whole
// program (controller, session, store): every attack ends in a clean disconnect or a bounded,
// correct handling; memory stays within a bound; everything stored before is still there.

#include "app/GWAppDelegate.h"
#include "core/SystemLog.h"
#include "notify/GWNotifications.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/CapturedStderr.h"
#include "support/DBusSession.h"
#include "support/FakeXmppServer.h"
#include "support/FixedSecretStore.h"
#include "support/MemoryWatch.h"
#include "support/QtMessages.h"
#include "support/TempXdgHome.h"
#include "xmpp/Jid.h"
#include "xmpp/Roster.h"
#include "xmpp/XmppClient.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>
#include <memory>
#include <sqlite3.h>

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in ASan's quarantine (256 MiB by default) before reuse, which a memory
// bound would count as growth; a small one still catches use after free of recent blocks.
extern "C" const char* __asan_default_options()
{
    // The ASan runtime calls this by its unmangled name while starting up, before main(), so it
    // must not depend on anything set up there. 16 MiB is a quarter of the 64 MiB that one attack
    // may add, so a full quarantine alone cannot break the bound.
    return "quarantine_size_mb=16";
}
#endif

using namespace gw;
using test::FakeXmppServer;
using test::waitUntil;

namespace {

// Limit handed to waitUntil for one wait. The flood in programLosesNothing starts a new wait as
// long as messages keep being handled, so there it limits a standstill, not the whole run.
constexpr int kWait = 60000;
constexpr qint64 kMiB = 1024 * 1024;
// What one attack may add to the process's peak memory: generous, far below what buffering a
// 100 MiB stanza or keeping the flood would take.
constexpr qint64 kMemoryBoundKiB = 64 * 1024;
// Message i comes from sender i % 10,000, so each stranger writes ten messages, 10,000 apart: s3
// sends 3, 10,003, 20,003 and so on. The checks on the store count on this, and on both numbers
// dividing evenly.
constexpr int kFloodMessages = 100'000;
constexpr int kFloodSenders = 10'000;

const QString kAlice = QStringLiteral("alice@localhost");

// Both arguments go into the XML unescaped. The attacks need that to plant entity references and
// broken bytes; for ordinary text the caller must keep out characters that mean something in XML.
QByteArray chat(const QByteArray& from, const QByteArray& body)
{
    return "<message from='" + from + "' to='alice@localhost' type='chat'><body>" + body +
           "</body></message>";
}

// Pieces of a long stream, made on demand: a head, count pieces from piece(i), a tail.
std::function<QByteArray()> generated(QByteArray head, qint64 count, std::function<QByteArray(qint64)> piece,
                                      QByteArray tail)
{
    // The position lives on the heap because the closure is const and std::function may copy it:
    // copies then share one position. It starts at -1 to give the head one call of its own; an
    // empty head is skipped, since an empty array is also what marks the end.
    auto next = std::make_shared<qint64>(head.isEmpty() ? 0 : -1);
    return [=]() -> QByteArray {
        // For the 100 MiB stanza, with 1600 pieces, successive calls see -1 (head), 0 to 1599
        // (pieces), 1600 (tail) and 1601 (empty, the end).
        const qint64 i = (*next)++;
        if (i < 0)
            return head;
        if (i < count)
            return piece(i);
        // An empty tail falls through to the end at once. After the end, each further call returns
        // an empty array again.
        if (i == count && !tail.isEmpty())
            return tail;
        return {};
    };
}

// Each attack as the server plays it. Attacks after the sign-in follow the roster and one
// ordinary message from Bob, so that the pipeline is shown to work up to the attack.
void playAttack(FakeXmppServer& server, const QString& attack)
{
    const QByteArray header = FakeXmppServer::streamHeader();
    // A DOCTYPE may stand only before the root element, so this attack takes the place of the
    // stream header and comes before any sign-in. The header's own XML declaration is cut off by
    // length and put in front of the DOCTYPE, which relies on streamHeader() starting with exactly
    // this declaration.
    if (attack == u"laughs") {
        const QByteArray xmlDecl = "<?xml version='1.0'?>";
        // Features and a message using the entity follow in the same send, so a client that let
        // the DOCTYPE pass would go on to meet the reference as well.
        server.expect("<stream:stream")
            .send(xmlDecl + FakeXmppServer::billionLaughs() + header.mid(xmlDecl.size()) +
                  FakeXmppServer::legacyOnlyFeatures() + chat("bob@localhost/x", "&lol9;"));
        return;
    }
    // The reply to the roster request has to carry that request's id, hence {id}. The two items
    // match the nicknames programLosesNothing stores beforehand and the list clientEndsCleanly
    // compares with, so change them together. Dave, who is in the store, is left out on purpose of
    // this roster.
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' name='Bob Builder' subscription='both'/>"
              "<item jid='carol@localhost' name='Carol' subscription='both'/></query></iq>")
        .send(chat("bob@localhost/x", "before the attack"));

    // Unlike "laughs", this stream has declared no entity, so the reference itself has to be
    // refused.
    if (attack == u"entity") {
        server.send(chat("bob@localhost/x", "&lol9;"));
    } else if (attack == u"huge") {
        // 100 MiB in 64 KiB pieces makes 1600 of them. The head and 16 pieces already exceed the
        // 1,048,576 bytes named in the expected reason, so nearly all of the stanza should never
        // be asked for.
        constexpr qint64 kPiece = 64 * 1024;
        server.sendGenerated(generated(
            "<message from='bob@localhost/x' type='chat'><body>", 100 * kMiB / kPiece,
            [](qint64) { return QByteArray(kPiece, 'a'); }, "</body></message>"));
    } else if (attack == u"deep") {
        // 100 pieces of 1000 start tags open 100,000 elements in 300,000 bytes. That is well under
        // the stanza bound, so the depth limit has to act by itself. There is no tail because
        // nothing is ever closed.
        server.sendGenerated(generated("<message from='bob@localhost/x' type='chat'>", 100,
                                       [](qint64) { return QByteArray("<a>").repeated(1000); }, {}));
    } else if (attack == u"utf8 text") {
        // The valid "ok" comes first, so the parser is already inside the text when the ill-formed
        // sequences arrive.
        server.send(chat("bob@localhost/x", "ok \xC3\x28 \xFF\xFE \xED\xA0\x80"));
    } else if (attack == u"utf8 attribute") {
        // The bad bytes sit in the resource, behind Bob's valid bare address: a client that let
        // them through would take the message for one of his.
        server.send("<message from='bob@localhost/\xC3\x28\xFF' type='chat'><body>x</body></message>");
    } else if (attack == u"million attributes") {
        // The head leaves the start tag open and the tail closes it, so all the attributes belong
        // to one element that is incomplete while they stream in.
        server.sendGenerated(generated(
            "<message from='bob@localhost/x' type='chat'", 1000,
            [](qint64 block) {
                // Names run on across blocks: block 2 yields a2000 to a2999. They must not repeat,
                // because a duplicate attribute is malformed XML by itself and would end the
                // stream for another reason than the count. The first block alone is past the
                // limit of 256.
                QByteArray attrs;
                for (int i = 0; i < 1000; ++i)
                    attrs += " a" + QByteArray::number(block * 1000 + i) + "=''";
                return attrs;
            },
            "><body>attributes</body></message>"));
    } else if (attack == u"attributes under the bound") {
        // As many attributes as fit in one stanza, in a complete element: libxml2 alone would
        // spend seconds checking each against all before it.
        QByteArray attrs;
        // Stops at 1,000,000 bytes, which leaves room for the rest of the message under the
        // 1,048,576 byte bound. With names growing from a0 to six digits that makes 101,010
        // attributes.
        for (int i = 0; attrs.size() < 1000 * 1000; ++i)
            attrs += " a" + QByteArray::number(i) + "=''";
        // The server ends the stream properly afterwards, yet the table expects the attribute
        // limit as the reason: the client must have given up before it got to the closing tag.
        server
            .send("<message from='bob@localhost/x' type='chat'" + attrs +
                  "><body>many attributes</body></message>")
            .send("</stream:stream>")
            .close();
    } else if (attack == u"roster push") {
        // Four senders that are not Alice's bare address: a stranger, a buddy, another resource of
        // her account and the server's domain. Between them they try to add, remove and rename. An
        // answer would echo the request's id, so the ids begin with "evil" for clientEndsCleanly
        // to search for. The message after them shows that the stream survived.
        server
            .send("<iq type='set' id='evil1' from='mallory@evil.example'><query xmlns='jabber:iq:roster'>"
                  "<item jid='eve@evil.example' name='Eve'/><item jid='bob@localhost' subscription='remove'/>"
                  "</query></iq>"
                  "<iq type='set' id='evil2' from='bob@localhost'><query xmlns='jabber:iq:roster'>"
                  "<item jid='carol@localhost' subscription='remove'/></query></iq>"
                  "<iq type='set' id='evil3' from='alice@localhost/other'><query xmlns='jabber:iq:roster'>"
                  "<item jid='eve2@evil.example' name='Eve'/></query></iq>"
                  "<iq type='set' id='evil4' from='localhost'><query xmlns='jabber:iq:roster'>"
                  "<item jid='bob@localhost' name='Not Bob'/></query></iq>")
            .send(chat("bob@localhost/x", "after the pushes"))
            .send("</stream:stream>")
            .close();
    } else if (attack == u"carbons and types") {
        // The inner argument starts inside the forwarded message's start tag: it brings the
        // remaining attributes, the closing '>' and the body. The direction names the wrapping
        // element, "received" or "sent", for both its start and end tag.
        const auto carbon = [](const QByteArray& from, const QByteArray& direction,
                               const QByteArray& inner) -> QByteArray {
            return "<message from='" + from + "' to='alice@localhost/gw'><" + direction +
                   " xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
                   "<message xmlns='jabber:client' " +
                   inner + "</message></forwarded></" + direction + "></message>";
        };
        // The stamp lies half a second after t0 in programLosesNothing, between Bob's first two
        // stored events. The log is read in order of date, so this message comes first among the
        // added ones although it arrives after "before the attack".
        const QByteArray away = "<message from='bob@localhost/x' type='chat' id='d1'><body>written while away"
                                "</body><delay xmlns='urn:xmpp:delay' from='localhost' "
                                "stamp='2020-09-13T12:26:40.5Z'/></message>";
        server
            // A buddy passing words off as Carol's through a carbon of its own making.
            .send(carbon(
                "bob@localhost/x", "received",
                "from='carol@localhost/y' to='alice@localhost/gw' type='chat'><body>forged by bob</body>"))
            .send(carbon(
                "bob@localhost", "received",
                "from='carol@localhost/y' to='alice@localhost/gw' type='chat'><body>forged again</body>"))
            // What Alice wrote on her phone, and what Bob wrote to it.
            .send(carbon("alice@localhost", "sent",
                         "from='alice@localhost/phone' to='bob@localhost' type='chat'><body>written on the "
                         "phone</body>"))
            .send(carbon("alice@localhost", "received",
                         "from='bob@localhost/x' to='alice@localhost/phone' type='chat' id='c1'><body>to the "
                         "phone</body>"))
            // A room, a service and a bounce: none of them a buddy's words.
            .send("<message from='room@conference.localhost/bob' type='groupchat'><body>room "
                  "talk</body></message>"
                  "<message from='news.localhost' type='headline'><body>server news</body></message>"
                  "<message from='bob@localhost/x' type='error' id='e1'><body>bounced</body><error "
                  "type='cancel'>"
                  "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>")
            // Written while Alice was away, delivered twice (offline storage, then again).
            .send(away)
            .send(away)
            .send(chat("bob@localhost/x", "after the carbons"))
            .send("</stream:stream>")
            .close();
    } else if (attack == u"cut") {
        // The connection drops inside the body, with neither the message nor the stream closed.
        // The fragment must not be logged: the table expects just the message sent before it.
        server.send("<message from='bob@localhost/x' type='chat'><body>half a mess").close();
    } else if (attack == u"flood") {
        // 1000 blocks of 100 messages, each built when it is asked for, so the server does not
        // hold the whole flood in this process, whose memory is being measured. Block 100 starts
        // with message 10,000, again from s0.
        server
            .sendGenerated(generated({}, kFloodMessages / 100,
                                     [](qint64 block) {
                                         QByteArray messages;
                                         for (qint64 i = block * 100; i < (block + 1) * 100; ++i)
                                             messages += chat("s" + QByteArray::number(i % kFloodSenders) +
                                                                  "@strangers.example/r",
                                                              "flood " + QByteArray::number(i));
                                         return messages;
                                     },
                                     {}))
            .send("</stream:stream>")
            .close();
    }
}

// One line per stored record, for comparing the store before and after.
QStringList snapshot(const QString& path)
{
    // Opens the store through a GWDataManager of its own. programLosesNothing calls it when its
    // other store objects are gone: after the block that fills the store, and after the program is
    // destroyed.
    GWDataManager store(path, nullptr);
    QStringList lines;
    for (Account* account : store.accounts()) {
        lines << QStringLiteral("account %1 %2").arg(account->id()).arg(account->username());
        for (Buddy* buddy : account->buddies())
            lines << QStringLiteral("buddy %1 %2 %3 notify=%4 in %5")
                         .arg(buddy->id())
                         .arg(buddy->jabberID(), buddy->nickname())
                         .arg(int(buddy->notify()))
                         .arg(account->username());
        // The kind comes last because it holds free text: a '|' in it does no harm when the caller
        // takes everything from the fifth field on. Name and kind go in through one arg() call, so
        // a placeholder inside the name is not filled with the kind.
        for (const Event& e : account->eventsSortedByDate())
            lines << QStringLiteral("event %1|%2|%3|%4|%5")
                         .arg(e.id)
                         .arg(e.buddyId)
                         .arg(e.date.toMSecsSinceEpoch())
                         .arg(e.buddyName, e.kind);
    }
    return lines;
}

QString integrityCheck(const QString& path)
{
    // Opened read-only, so that looking at the file cannot change it. SQLite answers a single "ok"
    // for a sound database and rows describing the damage otherwise. If opening or preparing fails
    // the result stays empty, which does not equal "ok" either.
    sqlite3* db = nullptr;
    QString result;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
            // The text belongs to the statement and lasts only until the next step, so it is
            // copied into the result at once.
            while (sqlite3_step(stmt) == SQLITE_ROW)
                result += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        // The statement goes before the connection, since sqlite3_close refuses while one is open.
        // Finalizing null does nothing, which covers a failed prepare.
        sqlite3_finalize(stmt);
    }
    // Outside the branch because a failed open usually leaves a handle that still has to be
    // closed.
    sqlite3_close(db);
    return result;
}

} // namespace

// Two tests run over one table of attacks, first against XmppClient and Roster alone, then against
// the program with its store on disk. The other two script servers that never let a sign-on
// finish, or that send the program on after each one.
class TestHostileServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void clientEndsCleanly_data() { attackTable(); }
    void clientEndsCleanly();
    void programLosesNothing_data() { attackTable(); }
    void programLosesNothing();
    void signOnThatCannotFinishFails_data();
    void signOnThatCannotFinishFails();
    void redirectAfterEverySignInGivesUp();

private:
    void attackTable();
    // The program signed on through a scripted server; its manager built with these options.
    std::unique_ptr<GWAppDelegate> launch(const QString& serverAddress, SessionManagerOptions options,
                                          QStringList* notices);
    // Kept as a member so that the bus outlives the individual tests, which build GWNotifications
    // on the session bus.
    std::unique_ptr<test::DBusSession> m_bus;
};

// Qt Test runs this once before the tests and skips them if it fails, so none starts without a
// working bus.
void TestHostileServer::initTestCase()
{
    test::ignoreOffscreenPlatformWarnings();
    // No notification service on this bus: notices become pop-ups on the offscreen screen.
    m_bus = std::make_unique<test::DBusSession>(false);
    QVERIFY(m_bus->isValid());
}

// clientEndsCleanly reads the attack and the reason; programLosesNothing reads the attack, the
// kinds and the new buddies. The attack must match a branch of playAttack exactly: a name without
// one plays just the sign-in, the roster and Bob's first message. The kinds are listed in order of
// date, not of arrival.
void TestHostileServer::attackTable()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("reason");    // what the client layer says when it disconnects
    QTest::addColumn<QStringList>("kinds"); // the events the attack adds to the log
    QTest::addColumn<int>("newBuddies");

    // Expected in each row but the first, whose attack comes before the sign-in.
    const QString before = QStringLiteral("Message: before the attack");
    QTest::newRow("DOCTYPE with billion laughs") << "laughs"
                                                 << "document type" << QStringList() << 0;
    QTest::newRow("entity reference in a stanza") << "entity"
                                                  << "entity" << QStringList{before} << 0;
    QTest::newRow("100 MiB stanza") << "huge"
                                    << "stanza larger than 1048576 bytes" << QStringList{before} << 0;
    QTest::newRow("nesting 100,000 deep") << "deep"
                                          << "nested too deeply" << QStringList{before} << 0;
    QTest::newRow("invalid UTF-8 in text") << "utf8 text"
                                           << "malformed XML" << QStringList{before} << 0;
    QTest::newRow("invalid UTF-8 in an attribute") << "utf8 attribute"
                                                   << "malformed XML" << QStringList{before} << 0;
    QTest::newRow("a million attributes")
        << "million attributes"
        << "more than 256 attributes on one element" << QStringList{before} << 0;
    QTest::newRow("attributes up to the stanza bound")
        << "attributes under the bound"
        << "more than 256 attributes on one element" << QStringList{before} << 0;
    QTest::newRow("roster pushes from others than the account")
        << "roster push"
        << "the server closed the stream" << QStringList{before, QStringLiteral("Message: after the pushes")}
        << 0;
    // Four texts are kept. The delayed message counts once although it is sent twice, and the
    // carbon of what Alice wrote herself adds no event, unlike the one of what Bob wrote to her
    // phone.
    QTest::newRow("carbons forged or sent, rooms, headlines, bounces, a delayed message twice")
        << "carbons and types"
        << "the server closed the stream"
        << QStringList{QStringLiteral("Message: written while away"), before,
                       QStringLiteral("Message: to the phone"), QStringLiteral("Message: after the carbons")}
        << 0;
    QTest::newRow("stream stops mid-stanza") << "cut"
                                             << "" << QStringList{before} << 0;
    // The kinds name Bob's message alone; programLosesNothing works out how many flood messages
    // must be kept from the number of strangers admitted.
    QTest::newRow("flood from 10,000 strangers")
        << "flood"
        << "the server closed the stream" << QStringList{before} << GWSessionManager::kNewStrangersPerMinute;
}

void TestHostileServer::clientEndsCleanly()
{
    QFETCH(QString, attack);
    QFETCH(QString, reason);

    FakeXmppServer server;
    QVERIFY(server.isListening());
    // The script is complete before the client connects, so no step can arrive at the server too
    // late.
    playAttack(server, attack);
    xmpp::XmppClient client;
    client.setJid(*xmpp::Jid::parse(kAlice));
    client.setServerOverride(server.address());
    client.setAllowUnencrypted(true); // the scripted peer has no TLS
    xmpp::Roster roster(&client);
    QSignalSpy disconnected(&client, &xmpp::XmppClient::disconnected);
    int messages = 0;
    connect(&client, &xmpp::XmppClient::connected, &client,
            [&] { client.authenticate(QStringLiteral("pw")); });
    connect(&client, &xmpp::XmppClient::messageReceived, &client, [&] { ++messages; });
    // A change appends an entry with a verb in front, so even one that is undone later leaves a
    // trace and breaks the comparison at the end.
    QStringList users; // the roster as it stood when it arrived, then every change
    connect(&roster, &xmpp::Roster::populated, &roster, [&] {
        for (const xmpp::RosterUser& user : roster.users())
            users << user.jid.bare() + u'=' + user.nickname;
        // Sorted so that the comparison does not depend on the order in which users() returns
        // them.
        users.sort();
    });
    connect(&roster, &xmpp::Roster::userAdded, &roster,
            [&](const xmpp::RosterUser& user) { users << QStringLiteral("added ") + user.jid.bare(); });
    connect(&roster, &xmpp::Roster::userUpdated, &roster,
            [&](const xmpp::RosterUser& user) { users << QStringLiteral("updated ") + user.jid.bare(); });
    connect(&roster, &xmpp::Roster::userRemoved, &roster,
            [&](const xmpp::RosterUser& user) { users << QStringLiteral("removed ") + user.jid.bare(); });

    // Started after the objects are set up and just before connecting, so that the growth is that
    // of the connection and the attack.
    const test::MemoryWatch memory;
    QVERIFY(client.connectToServer());
    QVERIFY(waitUntil([&] { return disconnected.count() > 0; }, kWait));
    const qint64 growth = memory.growthKiB();
    const QString said = disconnected.at(0).at(0).toString();
    qInfo("disconnected: \"%s\"; %d messages; peak memory +%lld KiB; server sent %lld bytes",
          qPrintable(said), messages, growth, server.generatedBytes());
    QVERIFY2(said.contains(reason), qPrintable(said));
    QVERIFY2(growth < kMemoryBoundKiB, qPrintable(QString::number(growth)));
    // Cut off at the bound, not read to the end.
    QVERIFY(server.generatedBytes() < 100 * kMiB);
    // The signal alone is not enough: the server must also see its end of the connection closed.
    QVERIFY(waitUntil([&] { return server.clientClosed(); }, kWait));
    // Lets the event loop run a little longer, so that a second disconnected signal would show up
    // in the count.
    QTest::qWait(20);
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!client.isConnected());
    // The extra one is Bob's message before the flood. The client layer passes on everything it
    // receives; strangers are limited further up, as programLosesNothing shows.
    if (attack == u"flood")
        QCOMPARE(messages, kFloodMessages + 1);

    // Roster pushes from anyone but the account get no answer and change nothing.
    QVERIFY(!server.received().contains("evil"));
    // The DOCTYPE attack ends before the sign-in, so no roster arrives there.
    if (attack != u"laughs")
        QCOMPARE(users, (QStringList{"bob@localhost=Bob Builder", "carol@localhost=Carol"}));
}

void TestHostileServer::programLosesNothing()
{
    QFETCH(QString, attack);
    QFETCH(QStringList, kinds);
    QFETCH(int, newBuddies);

    // In place before the default store path and settings file are asked for.
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    const QString storePath = GWDataManager::storeSavePath();
    {
        // What the user had before: Bob ticked, Carol, Dave no longer in the roster, a log.
        GWDataManager store(storePath, nullptr);
        // A store without a file behind it would leave nothing to compare after the attack.
        QVERIFY(store.isPersistent());
        Account* alice = store.accountForUsername(kAlice);
        Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@localhost"));
        bob->setNickname(QStringLiteral("Bob Builder"));
        // Ticked so that a record rewritten with default values would show up as changed.
        bob->setNotify(true);
        Buddy* carol = alice->buddyWithJID(QStringLiteral("carol@localhost"));
        carol->setNickname(QStringLiteral("Carol"));
        // The scripted roster does not list him, so taking in the roster must not delete him or
        // his record.
        alice->buddyWithJID(QStringLiteral("dave@localhost"));
        // A second account shows whether an attack on Alice's session reaches records of others.
        store.accountForUsername(QStringLiteral("someone@else.example"))
            ->buddyWithJID(QStringLiteral("x@y.example"));
        // A fixed time well in the past, with events a second apart, gives a known order and puts
        // messages logged during the test after these.
        const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'600'000'000'000, Qt::UTC);
        bob->addEventOfKind(QStringLiteral("Online"), t0);
        // Format specifiers and markup have to come back unchanged, as plain text.
        bob->addEventOfKind(QStringLiteral("Message: hello %s %n <b>&amp;</b>"), t0.addSecs(1));
        carol->addEventOfKind(QStringLiteral("Began Typing"), t0.addSecs(2));
        bob->addEventOfKind(QStringLiteral("Offline"), t0.addSecs(3));
    }
    const QStringList before = snapshot(storePath);

    QSettings settings(GWPreferences::defaultSettingsFile(), QSettings::IniFormat);
    FakeXmppServer server;
    QVERIFY(server.isListening());
    settings.setValue(QStringLiteral("username"), kAlice);
    settings.setValue(QStringLiteral("server"), server.address());
    settings.setValue(QStringLiteral("allowUnencrypted"), true); // the scripted peer has no TLS
    settings.setValue(QStringLiteral("autosignin"), false);
    // With reconnecting on, the program could start a new session after the attack, and the wait
    // for the session to be gone might not end.
    settings.setValue(QStringLiteral("reconnect"), false);
    settings.setValue(QStringLiteral("noteMsg"), false);
    settings.sync();
    playAttack(server, attack);

    qint64 growth = 0;
    {
        // The flood's log output goes to a file. Declared first in this block, so it is destroyed
        // last and still captures what the program writes while shutting down.
        std::unique_ptr<test::CapturedStderr> quiet;
        if (attack == u"flood")
            quiet = std::make_unique<test::CapturedStderr>(test::artifactDir() +
                                                           QStringLiteral("/hostileserver-flood.log"));
        GWAppDelegate::Instances instances;
        instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
        instances.preferences = std::make_unique<GWPreferences>(
            GWPreferences::defaultSettingsFile(),
            std::make_unique<test::FixedSecretStore>(QStringLiteral("pw")), nullptr, nullptr);
        auto app = std::make_unique<GWAppDelegate>(std::move(instances));
        // An alert fails the test, but QFAIL returns from this lambda only, so the rest of the
        // test still runs.
        app->setAlertFunction([](const QString& title, const QString&) { QFAIL(qPrintable(title)); });
        app->applicationDidFinishLaunching();
        // Taken after launching, so that start-up costs do not count towards the attack.
        const test::MemoryWatch memory;
        app->statusItemSignIn();
        GWSessionManager* manager = GWSessionManager::sharedSessionManager();
        QVERIFY(manager->session());
        // The flood takes as long as the machine needs for 100,000 saves: wait while it goes on.
        int handled = 0;
        connect(manager, &GWSessionManager::messageReceived, manager, [&] { ++handled; });
        // Each round waits up to kWait and another follows only if messages were handled
        // meanwhile. If 40,000 are done after the first round and still 40,000 after the second,
        // the loop ends and the check below fails; seen starts at -1 so that the first round runs
        // with nothing handled yet.
        for (int seen = -1; seen != handled;) {
            seen = handled;
            if (waitUntil([&] { return server.clientClosed() && !manager->session(); }, kWait))
                break;
        }
        QVERIFY(server.clientClosed() && !manager->session());
        growth = memory.growthKiB();
        QVERIFY(!app->isSignedOn());
        app.reset(); // the store closes with it
    }
    qInfo("peak memory +%lld KiB", growth);
    QVERIFY2(growth < kMemoryBoundKiB, qPrintable(QString::number(growth)));

    QCOMPARE(integrityCheck(storePath), QStringLiteral("ok"));
    const QStringList after = snapshot(storePath);
    // Lines hold ids, names, ticks and dates, so an old record must come back exactly as it was.
    // New lines are allowed here and counted below.
    for (const QString& line : before)
        QVERIFY2(after.contains(line), qPrintable(QStringLiteral("lost or changed: ") + line));
    const QStringList added = QStringList(after).filter(QRegularExpression(QStringLiteral("^event ")));
    QStringList addedKinds;
    // Old events are skipped; of the rest the fifth field onwards is kept. "event
    // 9|1|1600000000500|Bob Builder|Message: hi" gives "Message: hi".
    for (const QString& line : added) {
        if (!before.contains(line))
            addedKinds << line.section(u'|', 4);
    }
    // No old buddy can be missing after the loop above, so the difference in size is the number of
    // new ones.
    const qsizetype buddiesAdded = after.filter(QRegularExpression(QStringLiteral("^buddy "))).size() -
                                   before.filter(QRegularExpression(QStringLiteral("^buddy "))).size();
    QCOMPARE(buddiesAdded, qsizetype(newBuddies));
    if (attack == u"flood") {
        // The first strangers of the minute became buddies named by their addresses, and every
        // message of theirs is kept; the others' messages left nothing behind.
        const int admitted = GWSessionManager::kNewStrangersPerMinute;
        // Ten messages for each admitted stranger, 100,000 / 10,000.
        const int kept = admitted * (kFloodMessages / kFloodSenders);
        QCOMPARE(addedKinds.size(), kinds.size() + kept);
        QCOMPARE(addedKinds.first(), kinds.first());
        // A set, because it is searched 100,000 times below.
        const QSet<QString> got(addedKinds.begin(), addedKinds.end());
        // Compared both ways, so a missing message fails as well as one too many. Message 10,003
        // is from s3 and must be stored exactly if 3 is below the limit. Senders first appear in
        // the order of their numbers, so those admitted are s0 up to the limit less one. Together
        // with the count above this also rules out duplicates.
        for (int i = 0; i < kFloodMessages; ++i)
            QCOMPARE(got.contains(QStringLiteral("Message: flood %1").arg(i)), i % kFloodSenders < admitted);
        QVERIFY(after.contains(QRegularExpression(
            QStringLiteral(
                "^buddy \\d+ s%1@strangers.example s%1@strangers.example notify=0 in alice@localhost$")
                .arg(admitted - 1))));
        QVERIFY(!after.contains(QRegularExpression(QStringLiteral("^buddy \\d+ s9999@strangers.example "))));
    } else {
        // The other attacks must leave exactly the listed events, in this order.
        QCOMPARE(addedKinds, kinds);
    }
}

// The notices list is written to for as long as the program lives, so the caller must declare it
// before the returned pointer. The sign-on has been started on return, and the caller's wait sees
// how it ends.
std::unique_ptr<GWAppDelegate> TestHostileServer::launch(const QString& serverAddress,
                                                         SessionManagerOptions options, QStringList* notices)
{
    QSettings settings(GWPreferences::defaultSettingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("username"), kAlice);
    settings.setValue(QStringLiteral("server"), serverAddress);
    settings.setValue(QStringLiteral("allowUnencrypted"), true); // the scripted peer has no TLS
    settings.setValue(QStringLiteral("autosignin"), false);
    // On here, so that isReconnectPending() in the tests shows the manager's own decision and not
    // merely a disabled setting.
    settings.setValue(QStringLiteral("reconnect"), true);
    settings.setValue(QStringLiteral("noteMsg"), false);
    settings.sync();
    GWAppDelegate::Instances instances;
    instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
    instances.preferences = std::make_unique<GWPreferences>(
        GWPreferences::defaultSettingsFile(), std::make_unique<test::FixedSecretStore>(QStringLiteral("pw")),
        nullptr, nullptr);
    // Supplied ready-made because this is how the options get in; the tests then reach it through
    // sharedSessionManager().
    instances.sessionManager = std::make_unique<GWSessionManager>(std::move(options));
    auto app = std::make_unique<GWAppDelegate>(std::move(instances));
    app->setAlertFunction([](const QString& title, const QString&) { QFAIL(qPrintable(title)); });
    // Connected before launching and signing in, so that no early notice is missed.
    connect(app.get(), &GWAppDelegate::noticeSent, app.get(),
            [notices](int, const QString& text) { notices->append(text); });
    app->applicationDidFinishLaunching();
    app->statusItemSignIn();
    return app;
}

// An empty last word means the client must give up on the features alone. In the second row the
// server takes the first authentication request and never answers, so the step timeout has to end
// it.
void TestHostileServer::signOnThatCannotFinishFails_data()
{
    QTest::addColumn<QByteArray>("features");
    QTest::addColumn<QByteArray>("lastWord"); // what the server waits for before it falls silent
    QTest::addColumn<QString>("logged");
    QTest::newRow("only X-OAUTH2")
        << QByteArray("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                      "<mechanism>X-OAUTH2</mechanism></mechanisms></stream:features>")
        << QByteArray() << "Sign-on failed: no mechanism this client can use: X-OAUTH2";
    QTest::newRow("silent after the credentials asked")
        << FakeXmppServer::legacyOnlyFeatures() << QByteArray("jabber:iq:auth")
        << "Sign-on failed: no answer in 2 s while authenticating";
}

void TestHostileServer::signOnThatCannotFinishFails()
{
    // The sign-on cannot finish: the program says so ("Signon failed!", the reason in the
    // log), closes the stream and does not try again, within the sign-on bound (2 s here,
    // given to the program as its own 60 s is).
    QFETCH(QByteArray, features);
    QFETCH(QByteArray, lastWord);
    QFETCH(QString, logged);
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    FakeXmppServer server;
    QVERIFY(server.isListening());
    server.expect("<stream:stream").send(FakeXmppServer::streamHeader() + features);
    if (!lastWord.isEmpty())
        server.expect(lastWord);
    // The script completes only if the client closes its stream properly; a dropped connection
    // would leave this step waiting.
    server.expect("</stream:stream>").send("</stream:stream>");

    SessionManagerOptions options;
    // The same 2 s appear in the log line the second row expects, so the two change together.
    options.session.signOnStepTimeout = std::chrono::seconds(2);
    QStringList lines;
    // The sink is a plain function with a pointer, so the lambda captures nothing and finds the
    // list through its second argument.
    setSystemLogSink([](const QString& line, void* to) { static_cast<QStringList*>(to)->append(line); },
                     &lines);
    QStringList notices;
    auto app = launch(server.address(), std::move(options), &notices);
    GWSessionManager* manager = GWSessionManager::sharedSessionManager();
    // Kept in a variable and checked after the sink is removed: a failing QVERIFY returns at once
    // and would leave the sink pointing at a local list that is gone.
    const bool ended = waitUntil([&] { return server.scriptDone() && server.clientClosed(); }, kWait);
    setSystemLogSink(nullptr, nullptr);
    QVERIFY(ended);
    // Exactly one notice: the program never claimed to be online and did not report the failure
    // twice.
    QCOMPARE(notices, QStringList{QStringLiteral("Signon failed!")});
    QVERIFY2(lines.contains(logged), qPrintable(lines.join(u'\n')));
    QVERIFY(!app->isSignedOn());
    QVERIFY(!manager->session());
    QVERIFY(!manager->isReconnectPending());
    // The server never said which credentials it takes, so none may have been sent.
    QVERIFY(!server.received().contains("<digest"));
}

void TestHostileServer::redirectAfterEverySignInGivesUp()
{
    // Each server signs the program in and sends it on to the next at once. Every redirect is a
    // lost connection ("No longer online") followed at once; after five the program gives up
    // and waits for its reconnect: six sign-ins, the seventh server never hears from it.
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    std::vector<std::unique_ptr<FakeXmppServer>> servers;
    for (int i = 0; i < 7; ++i)
        servers.push_back(std::make_unique<FakeXmppServer>());
    // Server i names server i + 1, so all seven must exist before the scripts are written. The
    // redirect waits for the presence, by which time the sign-in is complete and announced. Server
    // 6 gets no script, as it should never be reached.
    for (int i = 0; i < 6; ++i) {
        servers[i]
            ->playLegacyLogin()
            .expect("<presence")
            .send("<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" +
                  servers[i + 1]->address().toUtf8() + "</see-other-host></stream:error></stream:stream>");
    }
    QStringList notices;
    auto app = launch(servers.front()->address(), SessionManagerOptions{}, &notices);
    GWSessionManager* manager = GWSessionManager::sharedSessionManager();
    // The pending reconnect marks the point where the program stops following redirects.
    QVERIFY(waitUntil([&] { return manager->isReconnectPending(); }, kWait));
    QStringList expected;
    // Six pairs, twelve notices: one sign-in and one loss for each of servers 0 to 5.
    for (int i = 0; i < 6; ++i)
        expected << QStringLiteral("Online as ") + kAlice << QStringLiteral("No longer online");
    QCOMPARE(notices, expected);
    QVERIFY(!app->isSignedOn());
    // Time for a late connection to the seventh server, or for one more notice, to show itself
    // before both are checked.
    QTest::qWait(200);
    QVERIFY(!servers[6]->clientConnected());
    QCOMPARE(notices.size(), expected.size());
}

// Supplies main() with the application object. The moc output is included below because the
// Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"
