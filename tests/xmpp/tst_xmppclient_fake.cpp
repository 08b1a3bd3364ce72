// The client and the roster module against a scripted peer: hostile or broken streams and
// crafted answers that a real server does not send.

#include "support/DBusSession.h"
#include "support/FakeXmppServer.h"
#include "xmpp/Roster.h"
#include "xmpp/Sasl.h"
#include "xmpp/XmppClient.h"

#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QSignalSpy>
#include <QtTest>

using namespace gw::xmpp;
using gw::test::FakeXmppServer;
using gw::test::waitUntil;

// Runs the XMPP client through sign-on, roster exchange, redirects and stream management while a
// FakeXmppServer plays a script of texts to wait for and replies to send. A test writes the script
// first, then points a client at the server, connects, and waits until signal spies or the server
// show the outcome. It then checks both sides: the signals the client raised and the raw bytes it
// sent. Authentication is started from connected() or after waiting for it, since it needs an open
// stream. Each test builds its own servers and client, so no connection state passes between them.
Q_DECLARE_METATYPE(gw::xmpp::Element)
Q_DECLARE_METATYPE(gw::xmpp::RosterUser)

namespace {

// The limit for each waitUntil. It has to stay well above the timeouts that tests set in the
// client (300 ms to 2 s), or a test would give up before the client does.
constexpr int kWait = 10000;

// A whole answer to a client's first header: it opens the stream, redirects and closes. On a
// stream that is already open the second header would be wrong, hence the variant below. The
// target goes in unescaped, so it must hold no markup characters.
QByteArray seeOtherHost(const QString& target)
{
    return FakeXmppServer::streamHeader() +
           "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + target.toUtf8() +
           "</see-other-host></stream:error></stream:stream>";
}

// The stream error alone, for a stream that is already open.
QByteArray seeOtherHostError(const QString& target)
{
    return "<stream:error><see-other-host xmlns='urn:ietf:params:xml:ns:xmpp-streams'>" + target.toUtf8() +
           "</see-other-host></stream:error></stream:stream>";
}

// The client's own stanza that carries this id, from "<iq" to its end; empty when none.
QByteArray sentIq(const QByteArray& sent, const QByteArray& id)
{
    // Either the opening tag closes itself, or the match runs to the first </iq>. Both parts are
    // lazy, so two stanzas in a row are not taken as one.
    static const QRegularExpression iq(QStringLiteral("<iq [^>]*?(/>|>.*?</iq>)"));
    for (auto it = iq.globalMatch(QString::fromUtf8(sent)); it.hasNext();) {
        const QString stanza = it.next().captured();
        // Only the text before the first '>' is searched, so an id inside the payload does not
        // count. The single quotes must match the way the client writes its attributes.
        if (stanza.section(u'>', 0, 0).contains(QStringLiteral("id='%1'").arg(QString::fromUtf8(id))))
            return stanza.toUtf8();
    }
    return {};
}

// Sent after a stream header by the tests that want the client to sign in with jabber:iq:auth and
// not with SASL.
const QByteArray kLegacyFeatures = FakeXmppServer::legacyOnlyFeatures();

// The text of the client's latest <name ...>text</name>.
QByteArray lastElementText(const QByteArray& sent, const QByteArray& name)
{
    // The space after the name keeps longer names with the same beginning out, but it also means
    // that an element without attributes is not found.
    const qsizetype open = sent.lastIndexOf(QByteArray("<" + name + " "));
    // When the element is missing, open is -1 and this position means nothing; the check on the
    // return line then gives an empty result.
    const qsizetype start = sent.indexOf('>', open) + 1;
    const qsizetype end = sent.indexOf(QByteArray("</" + name + ">"), start);
    return open < 0 || end < 0 ? QByteArray() : sent.mid(start, end - start);
}

// A generator that sends what make() builds once, when its step comes.
std::function<QByteArray()> once(std::function<QByteArray()> make)
{
    // The lambda is mutable because it keeps its own done flag. std::exchange returns the old
    // value: false on the first call, which runs make(), and true afterwards, which gives an empty
    // array. Building late matters where the reply depends on what the client has sent by then.
    return [make = std::move(make), done = false]() mutable {
        return std::exchange(done, true) ? QByteArray() : make();
    };
}

// Takes the client through SCRAM-SHA-1 (RFC 5802; password "pw") on a clear stream, then to a
// bound session as alice@localhost/r1 where the server offers Stream Management, enabled with
// resumption. The client's owner must call authenticate("pw") once connected.
void playManagedLogin(FakeXmppServer& server)
{
    // Static, because the generators below use it without a capture and run after this function
    // has returned.
    static const QByteArray salt = "scripted-salt";
    // Shared by both generators: the first fills it while building the challenge, the second needs
    // the same two texts for the signature. The shared pointer keeps them alive once this function
    // is done.
    auto state = std::make_shared<std::pair<QByteArray, QByteArray>>(); // client-first-bare, server-first
    // The script is only queued here; it plays as the client's bytes arrive. A successful SASL
    // exchange makes the client open a second stream, so <stream:stream is expected twice, and the
    // second set of features offers binding and Stream Management in place of mechanisms.
    server.expect("<stream:stream")
        .send(FakeXmppServer::streamHeader() +
              "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
              "<mechanism>SCRAM-SHA-1</mechanism></mechanisms></stream:features>")
        .expect("</auth>")
        .sendGenerated(once([&server, state]() -> QByteArray {
            const QByteArray clientFirst = QByteArray::fromBase64(lastElementText(server.received(), "auth"));
            // Cuts off the GS2 header, which is not part of the signed text: "n,,n=alice,r=abc"
            // becomes "n=alice,r=abc".
            state->first = clientFirst.mid(clientFirst.indexOf(",,") + 2);
            // The server's nonce must begin with the client's own, or a SCRAM client has to give
            // up: "abc" goes back as "abcsrv".
            const QByteArray nonce = state->first.mid(state->first.indexOf("r=") + 2);
            state->second = QByteArray("r=") + nonce + "srv,s=" + salt.toBase64() + ",i=4096";
            return "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + state->second.toBase64() +
                   "</challenge>";
        }))
        .expect("</response>")
        .sendGenerated(once([&server, state]() -> QByteArray {
            const QByteArray clientFinal =
                QByteArray::fromBase64(lastElementText(server.received(), "response"));
            // The signed text is client-first-bare, server-first and client-final without its
            // proof, joined by commas. All three must be byte for byte what went over the wire,
            // which is why the first two were kept.
            const QByteArray authMessage =
                state->first + ',' + state->second + ',' + clientFinal.left(clientFinal.indexOf(",p="));
            // The 4096 rounds must equal the i= value in the challenge, and 20 bytes is the length
            // of a SHA-1 result. With either changed alone the two sides would derive different
            // keys.
            const QByteArray salted =
                QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha1, "pw", salt, 4096, 20);
            // Qt takes the message first and the key second, the reverse of HMAC(key, text) as the
            // RFC writes it.
            const QByteArray serverKey =
                QMessageAuthenticationCode::hash("Server Key", salted, QCryptographicHash::Sha1);
            const QByteArray signature =
                QMessageAuthenticationCode::hash(authMessage, serverKey, QCryptographicHash::Sha1);
            // Encoded twice on purpose: the signature is Base64 inside "v=...", and SASL then
            // wraps the whole message in Base64 again. The signature has to be genuine, because in
            // SCRAM the client checks it against its own calculation.
            return "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                   QByteArray("v=" + signature.toBase64()).toBase64() + "</success>";
        }))
        .expect("<stream:stream")
        .send(FakeXmppServer::streamHeader() +
              "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/><sm xmlns='urn:xmpp:sm:3'/>"
              "</stream:features>")
        .expect("xmpp-bind")
        .send("<iq type='result' id='{id}'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
              "<jid>alice@localhost/r1</jid></bind></iq>")
        .expect("<enable xmlns='urn:xmpp:sm:3' resume='true'/>")
        .send("<enabled xmlns='urn:xmpp:sm:3' id='sm-1' resume='true'/>");
}

// A client set up as alice@localhost and aimed at the fake server, with a spy on each signal that
// the tests count. The spies listen from construction on, so nothing raised during
// connectToServer() is missed.
struct Probe
{
    // The scripted peer speaks no TLS: the client is allowed to go on without it unless told not to.
    explicit Probe(const FakeXmppServer& server, bool allowUnencrypted = true)
    {
        client.setJid(*Jid::parse(QStringLiteral("alice@localhost")));
        // Sends the connection to the fake server's address, while the stream header still asks
        // for the account's domain, localhost.
        client.setServerOverride(server.address());
        client.setAllowUnencrypted(allowUnencrypted);
    }
    // Must stay above the spies: members are built in order of declaration and destroyed in
    // reverse, so the client exists before the spies attach to it and outlives them.
    XmppClient client;
    QSignalSpy noEncryption{&client, &XmppClient::noEncryptionOffered};
    QSignalSpy connected{&client, &XmppClient::connected};
    QSignalSpy authenticated{&client, &XmppClient::authenticated};
    QSignalSpy failed{&client, &XmppClient::authenticationFailed};
    QSignalSpy disconnected{&client, &XmppClient::disconnected};
};

} // namespace

// Qt Test runs initTestCase first and then the slots in order of declaration. A slot ending in
// _data is not a test; it fills the rows for the slot whose name it extends.
class TestXmppClientFake : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A QSignalSpy stores signal arguments as QVariant, so both types have to be known to the
        // meta-type system before the first spy on them is used.
        qRegisterMetaType<Element>();
        qRegisterMetaType<RosterUser>();
    }

    void badStreamEndsTheConnection_data();
    void badStreamEndsTheConnection();
    void badStreamIsAnsweredWithItsCondition_data();
    void badStreamIsAnsweredWithItsCondition();
    void silentServerTimesOut();
    void clearStreamNeverCarriesThePassword();
    void noTlsNoCredentials_data();
    void noTlsNoCredentials();
    void legacyDigestLogin();
    void saslRefusalKeepsTheStream();
    void rosterProtocol();
    void heldPresencesAreBounded_data();
    void heldPresencesAreBounded();
    void seeOtherHostRedirects();
    void redirectsEndAfterFiveInARow();
    void redirectAfterEverySignInGivesUpAfterFive();
    void requestsNobodyTakesAreRefused();
    void signOnStepsAreBounded_data();
    void signOnStepsAreBounded();
    void directTlsHandshakeTimeoutTriesTheNextTarget();
    void rosterThatNeverComesEndsTheStream();
    void acknowledgementsAreChecked_data();
    void acknowledgementsAreChecked();
};

void TestXmppClientFake::badStreamEndsTheConnection_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closeAfter");
    const QByteArray header = FakeXmppServer::streamHeader();
    const QByteArray xmlDecl = "<?xml version='1.0'?>";
    // The header without its XML declaration, so that a DOCTYPE can be put between the two. The
    // cut goes by length alone, so the header must begin with exactly the text of xmlDecl.
    const QByteArray streamOpen = header.mid(xmlDecl.size());

    QTest::newRow("DOCTYPE") << xmlDecl + "<!DOCTYPE stream:stream>" + streamOpen + kLegacyFeatures << false;
    // The entity is also used in a message after the stream has opened, so a client that merely
    // stepped over the declarations would still run into it.
    QTest::newRow("billion laughs") << xmlDecl + FakeXmppServer::billionLaughs() + streamOpen +
                                           "<message><body>&lol9;</body></message>"
                                    << false;
    // The body alone is 2 * 1024 * 1024 = 2097152 bytes in one stanza, all of it valid XML, so
    // only a limit on size can end this stream.
    QTest::newRow("2 MiB stanza") << header + kLegacyFeatures + "<message><body>" +
                                         QByteArray(2 * 1024 * 1024, 'a') + "</body></message>"
                                  << false;
    // A thousand opening tags and no closing one: no stanza is ever complete, so the depth has to
    // be noticed while the elements are still open.
    QTest::newRow("depth 1000") << header + kLegacyFeatures + QByteArray("<a>").repeated(1000) << false;
    // 0xC3 starts a two-byte character but 0x28 is not a continuation byte, and 0xFF does not
    // occur in UTF-8 at all.
    QTest::newRow("invalid UTF-8") << header + kLegacyFeatures +
                                          "<message><body>\xC3\x28\xFF</body></message>"
                                   << false;
    QTest::newRow("garbage") << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n<html>") << false;
    // The syntax is fine, but the prefix x was not bound to a namespace.
    QTest::newRow("unbound prefix") << header + kLegacyFeatures + "<x:message/>" << false;
    // Half a stanza is no error in itself, as the rest might still come. Only the closed
    // connection ends the stream, hence closeAfter.
    QTest::newRow("closes mid-stanza") << header + kLegacyFeatures + "<message><bo" << true;
    QTest::newRow("stream error") << header + "<stream:error><host-unknown "
                                              "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                                  << false;
    // An orderly end from the server goes through the same checks as a broken stream: one
    // disconnected() and no way to sign in afterwards.
    QTest::newRow("stream closed") << header + "</stream:stream>" << false;
}

void TestXmppClientFake::badStreamEndsTheConnection()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closeAfter);
    FakeXmppServer server;
    QVERIFY(server.isListening());
    server.expect("<stream:stream").send(bytes);
    if (closeAfter)
        server.close();
    Probe probe(server);
    QVERIFY(probe.client.connectToServer());
    // The signal and the closed socket are two separate results, waited for one after the other;
    // either alone could hide a client that reports the end but keeps the connection.
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    QVERIFY(waitUntil([&] { return server.clientClosed(); }, kWait));
    // Leaves time for a second disconnected() to turn up, so that the count below proves one
    // signal and not just the first.
    QTest::qWait(50);
    QCOMPARE(probe.disconnected.count(), 1);
    QCOMPARE(probe.authenticated.count(), 0);
    QVERIFY(!probe.client.isConnected());
    // Without a stream the call must report false at once and not queue the password for later.
    QVERIFY(!probe.client.authenticate("pw"));
}

// Each kind of bad stream is answered with the stream error that names it (RFC 6120 4.9.3)
// before the client closes.
void TestXmppClientFake::badStreamIsAnsweredWithItsCondition_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("condition");
    const QByteArray header = FakeXmppServer::streamHeader() + kLegacyFeatures;
    const QByteArray xmlDecl = "<?xml version='1.0'?>";
    QByteArray attributes;
    // Builds a0='' to a256='', which makes 257. The names differ because a repeated attribute
    // would be a well-formedness error and lead to another condition than the one expected.
    for (int i = 0; i < 257; ++i)
        attributes += " a" + QByteArray::number(i) + "=''";

    QTest::newRow("mismatched end tag")
        << header + "<message><body></message>" << QByteArray("not-well-formed");
    QTest::newRow("comment") << header + "<!-- hi -->" << QByteArray("restricted-xml");
    // The fault comes before the server has opened its stream. The client can still answer with a
    // stream error, because its own header has already gone out.
    QTest::newRow("DOCTYPE") << xmlDecl + "<!DOCTYPE stream:stream>" +
                                    FakeXmppServer::streamHeader().mid(xmlDecl.size())
                             << QByteArray("restricted-xml");
    // The prefix is called stream but is bound to jabber:client. The condition therefore depends
    // on the namespace the prefix stands for and not on how it is spelled.
    QTest::newRow("root in another namespace")
        << xmlDecl + "<stream:stream xmlns='jabber:client' xmlns:stream='jabber:client'>"
        << QByteArray("invalid-namespace");
    QTest::newRow("2 MiB stanza") << header + "<message><body>" + QByteArray(2 * 1024 * 1024, 'a') +
                                         "</body></message>"
                                  << QByteArray("policy-violation");
    QTest::newRow("depth 1000") << header + QByteArray("<a>").repeated(1000)
                                << QByteArray("policy-violation");
    QTest::newRow("257 attributes") << header + "<message" + attributes + "/>"
                                    << QByteArray("policy-violation");
}

void TestXmppClientFake::badStreamIsAnsweredWithItsCondition()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, condition);
    FakeXmppServer server;
    QVERIFY(server.isListening());
    server.expect("<stream:stream").send(bytes);
    Probe probe(server);
    QVERIFY(probe.client.connectToServer());
    // Waiting for the close first makes received() complete, so the comparison of its last bytes
    // below cannot come too early.
    QVERIFY(waitUntil([&] { return server.clientClosed(); }, kWait));
    // Compared with the very end of the client's output: one condition, the close of the stream
    // and nothing after it.
    const QByteArray error = "<stream:error><" + condition +
                             " xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                             "</stream:error></stream:stream>";
    QVERIFY2(server.received().endsWith(error), server.received().right(200).constData());
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
}

void TestXmppClientFake::silentServerTimesOut()
{
    FakeXmppServer server;
    server.expect("<stream:stream"); // and then nothing
    Probe probe(server);
    // Set before connecting, and far shorter than kWait, so that it is the client's timer that
    // ends the test.
    probe.client.setTimeout(std::chrono::milliseconds(300));
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    // A TCP connection alone does not raise connected(); the stream header was never answered, so
    // the signal must stay away.
    QCOMPARE(probe.connected.count(), 0);
    QVERIFY(waitUntil([&] { return server.clientClosed(); }, kWait));
}

void TestXmppClientFake::clearStreamNeverCarriesThePassword()
{
    const QString password = QStringLiteral("s3cret-pw");
    // The SASL PLAIN message. The length is given because the text begins with a NUL, where a
    // plain C string would end: 1 + 5 + 1 + 9 = 16 bytes.
    const QByteArray plainResponse = QByteArray("\0alice\0s3cret-pw", 16).toBase64();
    {
        // Only PLAIN offered on a clear stream: authentication does not start at all.
        FakeXmppServer server;
        server.expect("<stream:stream")
            .send(FakeXmppServer::streamHeader() +
                  "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                  "<mechanism>PLAIN</mechanism></mechanisms></stream:features>");
        Probe probe(server);
        QVERIFY(probe.client.connectToServer());
        QVERIFY(waitUntil([&] { return probe.connected.count() > 0; }, kWait));
        QVERIFY(!probe.client.isSecure());
        // False means that nothing was started, so there is no failed signal to wait for. The
        // pause that follows catches bytes that might be sent late.
        QVERIFY(!probe.client.authenticate(password));
        QTest::qWait(100);
        QVERIFY(!server.received().contains("PLAIN"));
        QVERIFY(!server.received().contains(plainResponse));
    }
    {
        // Legacy authentication that offers only the plain form: refused by the client.
        FakeXmppServer server;
        server.expect("<stream:stream")
            .send(FakeXmppServer::streamHeader() + kLegacyFeatures)
            .expect("jabber:iq:auth")
            .send(
                "<iq type='result' id='{id}'><query xmlns='jabber:iq:auth'><username/><password/><resource/>"
                "</query></iq>");
        Probe probe(server);
        QVERIFY(probe.client.connectToServer());
        QVERIFY(waitUntil([&] { return probe.connected.count() > 0; }, kWait));
        // True this time, because the client can still ask which fields the server wants. Only the
        // answer, which lacks <digest/>, rules the login out, so the refusal arrives as
        // authenticationFailed.
        QVERIFY(probe.client.authenticate(password));
        QVERIFY(waitUntil([&] { return probe.failed.count() > 0; }, kWait));
        QTest::qWait(100);
        QVERIFY(!server.received().contains(password.toUtf8()));
        // Not even an empty password element may go out, which a search for the password text
        // alone would miss.
        QVERIFY(!server.received().contains("<password"));
        QCOMPARE(probe.authenticated.count(), 0);
    }
}

void TestXmppClientFake::noTlsNoCredentials_data()
{
    QTest::addColumn<QByteArray>("greeting");
    // Includes the SCRAM mechanisms, which do not put the password on the wire: without TLS the
    // client must not begin those either.
    const QByteArray everything =
        "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        "<mechanism>PLAIN</mechanism><mechanism>DIGEST-MD5</mechanism><mechanism>SCRAM-SHA-1</mechanism>"
        "<mechanism>SCRAM-SHA-256</mechanism></mechanisms>"
        "<auth xmlns='http://jabber.org/features/iq-auth'/></stream:features>";
    QTest::newRow("every mechanism, no STARTTLS") << FakeXmppServer::streamHeader() + everything;
    QTest::newRow("legacy only") << FakeXmppServer::streamHeader() + kLegacyFeatures;
    // A server from before XMPP 1.0 sends no features: only the legacy digest would be left.
    QByteArray old = FakeXmppServer::streamHeader();
    // A header without a version marks a server older than XMPP 1.0. The replacement works only
    // while version is the last attribute of the fake header; otherwise the row would quietly test
    // a 1.0 server.
    old.replace(" version='1.0'>", ">");
    QTest::newRow("pre-1.0 server") << old;
}

// Without "allowUnencrypted" a server that offers no TLS (or whose <starttls/> was stripped on
// the way) gets the stream header and its end, and not one byte of the credentials in any form.
void TestXmppClientFake::noTlsNoCredentials()
{
    QFETCH(QByteArray, greeting);
    FakeXmppServer server;
    server.expect("<stream:stream").send(greeting);
    Probe probe(server, false);
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    QVERIFY(waitUntil([&] { return server.clientClosed(); }, kWait));
    // The owner learns the cause from this one signal. Since connected() stays silent, an owner
    // that signs in from it is never prompted to.
    QCOMPARE(probe.noEncryption.count(), 1);
    QCOMPARE(probe.connected.count(), 0);
    QVERIFY(!probe.client.authenticate(QStringLiteral("s3cret-pw")));
    const QByteArray sent = server.received();
    QVERIFY2(sent.startsWith("<?xml version='1.0'?><stream:stream to=\"localhost\" version='1.0'"), sent);
    QVERIFY2(sent.endsWith("</stream:stream>"), sent);
    // Three '<' in total: one each for <?xml, <stream:stream and </stream:stream>. Any further
    // element would raise the count.
    QCOMPARE(sent.count("<"), 3); // the declaration, the header and its end: nothing else
    // The account name is held back as well: the header names the domain in "to" but must carry no
    // "from" with the user.
    QVERIFY(!sent.contains("alice"));
    QTest::qWait(100);
    QCOMPARE(probe.disconnected.count(), 1);
}

void TestXmppClientFake::legacyDigestLogin()
{
    FakeXmppServer server;
    server.playLegacyLogin();
    Probe probe(server);
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.connected.count() > 0; }, kWait));
    QVERIFY(probe.client.authenticate("pw"));
    QVERIFY(waitUntil([&] { return probe.authenticated.count() > 0; }, kWait));
    // The digest is made from the stream id and the password, so "fake-stream-1" has to be the id
    // that the fake server puts in its header. Sending it proves that the client took the id from
    // this stream.
    const QByteArray digest = "<digest>" + legacyAuthDigest("fake-stream-1", "pw").toUtf8() + "</digest>";
    QVERIFY(server.received().contains(digest));
    QVERIFY(!server.received().contains("<password"));
    const auto me = probe.client.myJid();
    // The account was set without a resource, so a full JID here shows that myJid() reports the
    // bound session and not the configured address.
    QVERIFY(me && !me->resource().isEmpty());
    QCOMPARE(me->bare(), QStringLiteral("alice@localhost"));
}

void TestXmppClientFake::saslRefusalKeepsTheStream()
{
    FakeXmppServer server;
    // The script goes on after the refusal: it waits for the client's own goodbye and answers it,
    // so the stream can only end because the client asked for that.
    server.expect("<stream:stream")
        .send(FakeXmppServer::streamHeader() +
              "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
              "<mechanism>DIGEST-MD5</mechanism></mechanisms></stream:features>")
        .expect("DIGEST-MD5")
        .send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>")
        .expect("</stream:stream>")
        .send("</stream:stream>");
    Probe probe(server);
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.connected.count() > 0; }, kWait));
    QVERIFY(probe.client.authenticate("pw"));
    QVERIFY(waitUntil([&] { return probe.failed.count() > 0; }, kWait));
    // The signal carries the server's <failure/> element itself, so the owner can read the exact
    // condition from its child.
    const Element error = probe.failed.at(0).at(0).value<Element>();
    QCOMPARE(error.name(), QStringLiteral("failure"));
    QVERIFY(error.firstChild(u"not-authorized"));
    // Refused credentials leave the stream open; ending it is up to the owner, which
    // disconnectFromServer() does below.
    QVERIFY(probe.client.isConnected());
    QCOMPARE(probe.disconnected.count(), 0);
    probe.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    QVERIFY(server.received().endsWith("</stream:stream>"));
    QVERIFY(waitUntil([&] { return server.clientClosed(); }, kWait));
}

void TestXmppClientFake::rosterProtocol()
{
    FakeXmppServer server;
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        // Before the result: presences (held), a push from a stranger (ignored).
        .send("<presence from='bob@localhost/phone'/>"
              "<presence from='stranger@elsewhere/x' type='subscribe'/>"
              "<presence from='alice@localhost/other'/>"
              "<iq type='set' id='evil1' from='mallory@evil'><query xmlns='jabber:iq:roster'>"
              "<item jid='eve@evil' name='Eve'/></query></iq>"
              "<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' name='Bob Builder' subscription='both'/>"
              "<item jid='carol@localhost' subscription='to'/></query></iq>")
        // After: a push from the server (no from), a subscription request from a known user and
        // a second one from the stranger now known from a presence only.
        .send("<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
              "<item jid='dave@localhost' name='Dave' subscription='none'/></query></iq>"
              "<presence from='bob@localhost/phone' type='subscribe'/>"
              "<presence from='stranger@elsewhere/x' type='subscribe'/>"
              "<iq type='set' id='push2' from='alice@localhost'><query xmlns='jabber:iq:roster'>"
              "<item jid='carol@localhost' subscription='remove'/></query></iq>"
              "<iq type='set' id='push3' from='alice@localhost/other'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' subscription='remove'/></query></iq>");

    Probe probe(server);
    // Created before the connection, so that it sees the whole session and its signals can be
    // logged from the start.
    Roster roster(&probe.client);
    // A single log for all signals, because the order across them is what the test is about;
    // separate spies would lose it.
    QStringList log;
    connect(&roster, &Roster::populated, [&] { log << "populated"; });
    connect(&roster, &Roster::userAdded, [&](const RosterUser& u) { log << "added " + u.jid.bare(); });
    connect(&roster, &Roster::userUpdated, [&](const RosterUser& u) { log << "updated " + u.jid.bare(); });
    connect(&roster, &Roster::userRemoved, [&](const RosterUser& u) { log << "removed " + u.jid.bare(); });
    connect(&roster, &Roster::presenceReceived,
            [&](const Element& p) { log << "presence " + p.from() + " " + p.presenceType(); });
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.connected.count() > 0; }, kWait));
    QVERIFY(probe.client.authenticate("pw"));
    // Waits for the last event that leaves a trace in the log. The push after it must be ignored,
    // so it can only be given the next 100 ms to show up wrongly.
    QVERIFY(waitUntil([&] { return log.contains("removed carol@localhost"); }, kWait));
    QTest::qWait(100);

    // Held presences follow "populated" in the order they arrived. Contacts from the first result
    // cause no "added" line, but the stranger does, as nobody knew him. The presence of alice's
    // other resource is passed on without making her a contact.
    const QStringList expected{
        "populated",
        "presence bob@localhost/phone available",
        "added stranger@elsewhere",
        "presence stranger@elsewhere/x subscribe",
        "presence alice@localhost/other available",
        "added dave@localhost",
        "presence bob@localhost/phone subscribe",
        "presence stranger@elsewhere/x subscribe",
        "removed carol@localhost",
    };
    QCOMPARE(log, expected);

    const QByteArray sent = server.received();
    // The stranger's push is not even refused: any answer would contain its id.
    QVERIFY(!sent.contains("evil1"));
    QVERIFY(sent.contains("<iq type='result' id='push1'/>"));
    // The answer mirrors the sender: push2 named the bare account and gets a "to", while push1
    // came without "from" and gets none.
    QVERIFY(sent.contains("<iq type='result' id='push2' to='alice@localhost'/>"));
    QVERIFY(!sent.contains("push3")); // a full JID is not the account
    // Bob, a contact from the roster, is approved without asking. The stranger asked twice and is
    // in the user list by then, but gets no approval.
    QCOMPARE(sent.count("type='subscribed'"), 1);
    QVERIFY(sent.contains("<presence to='bob@localhost' type='subscribed'/>"));

    // Bob is still listed although push3 tried to remove him, and carol is gone. A null nickname
    // is written as "(none)" to tell it from an empty one. Sorting makes the comparison
    // independent of the order of users().
    QStringList users;
    for (const RosterUser& u : roster.users())
        users << u.jid.bare() + "=" + (u.nickname.isNull() ? QStringLiteral("(none)") : u.nickname);
    users.sort();
    QCOMPARE(users,
             (QStringList{"bob@localhost=Bob Builder", "dave@localhost=Dave", "stranger@elsewhere=(none)"}));
}

void TestXmppClientFake::heldPresencesAreBounded_data()
{
    QTest::addColumn<int>("presences");
    QTest::addColumn<int>("statusBytes");
    QTest::addColumn<int>("delivered");
    // 10100 presences against a bound of 10000: the last 100 must be dropped, and the rest still
    // delivered.
    QTest::newRow("by number") << 10100 << 0 << 10000;
    // Forty presences of half a megabyte each: far fewer than the count bound, but 16 MiB of
    // held text is all a server gets to park in memory before the roster. Each holds a little
    // over 1 MiB as UTF-16: fifteen fit.
    QTest::newRow("by size") << 40 << 512 * 1024 << 15;
}

void TestXmppClientFake::heldPresencesAreBounded()
{
    QFETCH(int, presences);
    QFETCH(int, statusBytes);
    QFETCH(int, delivered);
    const QByteArray status =
        statusBytes ? QByteArray("<status>" + QByteArray(statusBytes, 'x') + "</status>") : QByteArray();
    QByteArray flood;
    // Each presence has a sender of its own (u0, u1, ...). That way the number of users at the end
    // equals the number of presences delivered, and both can be checked against the same figure.
    for (int i = 0; i < presences; ++i)
        flood += "<presence from='u" + QByteArray::number(i) + "@localhost/r'>" + status + "</presence>";
    FakeXmppServer server;
    // The roster result comes after the whole flood, so each presence arrives while the client
    // still has to hold it back.
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        .send(flood)
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'/></iq>");
    Probe probe(server);
    Roster roster(&probe.client);
    QSignalSpy populated(&roster, &Roster::populated);
    QSignalSpy received(&roster, &Roster::presenceReceived);
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.connected.count() > 0; }, kWait));
    QVERIFY(probe.client.authenticate("pw"));
    // Has to be set before the flood arrives. It also works as a check: Qt Test fails the run if
    // no warning with this text appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("dropping"));
    QVERIFY(waitUntil([&] { return populated.count() > 0; }, kWait));
    QCOMPARE(received.count(), delivered);
    QCOMPARE(roster.users().size(), delivered);
}

void TestXmppClientFake::seeOtherHostRedirects()
{
    // Built before the first server, whose script needs this one's address.
    FakeXmppServer other;
    other.playLegacyLogin();
    FakeXmppServer first;
    first.expect("<stream:stream").send(seeOtherHost(other.address()));

    Probe probe(first);
    // The first server redirects before it sends any features, so the sign-in is left to whichever
    // server gets the client as far as connected().
    QObject::connect(&probe.client, &XmppClient::connected, [&] { probe.client.authenticate("pw"); });
    QVERIFY(probe.client.connectToServer());
    // Either signal ends the wait, so a failed redirect shows at once and not after the full time
    // limit.
    QVERIFY(waitUntil([&] { return probe.authenticated.count() + probe.disconnected.count() > 0; }, kWait));
    QCOMPARE(probe.authenticated.count(), 1);
    // To the owner the redirect is invisible: no disconnected() is raised between the two servers.
    QCOMPARE(probe.disconnected.count(), 0);
    // The same account's domain is asked for at the new host.
    QVERIFY(other.received().contains("to=\"localhost\""));
}

void TestXmppClientFake::redirectsEndAfterFiveInARow()
{
    // Seven servers, each sending the client on to the next: five redirects are followed, the
    // sixth ends the attempt, and the seventh server never hears from the client.
    std::vector<std::unique_ptr<FakeXmppServer>> servers;
    for (int i = 0; i < 7; ++i)
        servers.push_back(std::make_unique<FakeXmppServer>());
    // Starts only after all seven servers exist, because each script contains the address of the
    // next one. The last server gets no script, as nobody should reach it.
    for (int i = 0; i < 6; ++i)
        servers[i]->expect("<stream:stream").send(seeOtherHost(servers[i + 1]->address()));

    Probe probe(*servers.front());
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    // The final reason has to name the redirect, so that a loop can be told from an ordinary lost
    // connection.
    QVERIFY2(probe.disconnected.at(0).at(0).toString().contains("see-other-host"),
             qPrintable(probe.disconnected.at(0).at(0).toString()));
    // Servers 0 to 5 were all reached: the first connection plus five redirects. A limit that was
    // one too low would leave server 5 untouched.
    for (int i = 0; i < 6; ++i)
        QVERIFY2(servers[i]->clientConnected(), qPrintable(QString::number(i)));
    QTest::qWait(200);
    QVERIFY(!servers[6]->clientConnected());
    QCOMPARE(probe.disconnected.count(), 1);
}

void TestXmppClientFake::redirectAfterEverySignInGivesUpAfterFive()
{
    // Each server signs the client in and then sends it on to the next. A sign-in in between
    // does not start the count again: the sixth redirect ends the attempt, the seventh server
    // never hears from the client.
    std::vector<std::unique_ptr<FakeXmppServer>> servers;
    for (int i = 0; i < 7; ++i)
        servers.push_back(std::make_unique<FakeXmppServer>());
    // The login has already opened the stream, so the error is sent without another header.
    for (int i = 0; i < 6; ++i)
        servers[i]->playLegacyLogin().send(seeOtherHostError(servers[i + 1]->address()));

    Probe probe(*servers.front());
    // Runs again at every new server, because each redirect brings a new stream and with it
    // another connected().
    QObject::connect(&probe.client, &XmppClient::connected, [&] { probe.client.authenticate("pw"); });
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    QVERIFY2(probe.disconnected.at(0).at(0).toString().contains("see-other-host"),
             qPrintable(probe.disconnected.at(0).at(0).toString()));
    // One sign-in on each of servers 0 to 5. It proves that the redirects came after full logins
    // and that the count was not started over by them.
    QCOMPARE(probe.authenticated.count(), 6);
    QTest::qWait(200);
    QVERIFY(!servers[6]->clientConnected());
    QCOMPARE(probe.disconnected.count(), 1);
}

void TestXmppClientFake::requestsNobodyTakesAreRefused()
{
    // RFC 6120 8.2.3: every get and set gets an answer, also those in a namespace that a module
    // speaks but does not handle (a peer asking for the roster). A push from a sender that may
    // not push is ignored (RFC 6121 2.1.6).
    FakeXmppServer server;
    // The odd1 request comes last, and the script ends on its answer. Once that answer is there,
    // the earlier requests have been read too.
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'/></iq>"
              "<iq type='get' id='peer1' from='bob@localhost/x'><query xmlns='jabber:iq:roster'/></iq>"
              "<iq type='get' id='own1'><query xmlns='jabber:iq:roster'/></iq>"
              "<iq type='set' id='evil1' from='mallory@evil'><query xmlns='jabber:iq:roster'>"
              "<item jid='eve@evil'/></query></iq>"
              "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
              "<item jid='dave@localhost' subscription='both'/></query></iq>"
              "<iq type='get' id='odd1' from='bob@localhost/x'><query xmlns='urn:example:odd'/></iq>")
        .expect("odd1");
    Probe probe(server);
    Roster roster(&probe.client);
    QObject::connect(&probe.client, &XmppClient::connected, [&] { probe.client.authenticate("pw"); });
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return server.scriptDone(); }, kWait));
    QTest::qWait(100);
    const QByteArray sent = server.received();
    const QByteArray refused = "<error type='cancel'><service-unavailable "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    // Three ways to have no taker: a roster request from another user, the same request without a
    // sender, and a namespace that no module here speaks. All must end in the same error.
    for (const QByteArray& id : {QByteArray("peer1"), QByteArray("own1"), QByteArray("odd1")}) {
        const QByteArray answer = sentIq(sent, id);
        QVERIFY2(answer.contains("type='error'") && answer.endsWith(refused),
                 QByteArray(id + ": " + answer).constData());
    }
    // The refusal has to go back to the full address that asked; without "to" it would reach the
    // client's own server.
    QVERIFY(sentIq(sent, "peer1").contains("to='bob@localhost/x'"));
    QCOMPARE(sentIq(sent, "push1"), QByteArray("<iq type='result' id='push1'/>"));
    QVERIFY(!sent.contains("evil1"));
    // Only dave is there, from the server's push; eve, from the ignored one, is not.
    QCOMPARE(roster.users().size(), 1);
}

void TestXmppClientFake::signOnStepsAreBounded_data()
{
    QTest::addColumn<bool>("authenticate"); // whether the owner starts authentication
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QByteArray>("goodbye"); // how the client ends the stream
    // The two rows say goodbye differently. A client whose owner did nothing closes the stream in
    // the normal way, while one left without an answer sends connection-timeout first.
    QTest::newRow("authentication never started")
        << false << "authentication not started in 300 ms" << QByteArray("</stream:stream>");
    QTest::newRow("credentials never answered")
        << true << "no answer in 300 ms while authenticating"
        << QByteArray("<stream:error><connection-timeout xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
                      "</stream:error></stream:stream>");
}

void TestXmppClientFake::signOnStepsAreBounded()
{
    // From connected() to the bound session no step waits for ever: one without progress
    // ends as a failed sign-on, with the reason, and the stream is closed.
    QFETCH(bool, authenticate);
    QFETCH(QString, reason);
    QFETCH(QByteArray, goodbye);
    FakeXmppServer server;
    server.expect("<stream:stream").send(FakeXmppServer::streamHeader() + kLegacyFeatures);
    if (authenticate)
        server.expect("jabber:iq:auth"); // and then nothing
    // Makes the goodbye part of the script, so scriptDone() below confirms the exact text that the
    // client sent.
    server.expect(goodbye);
    if (!authenticate)
        server.send("</stream:stream>"); // the client waits for it after its own
    Probe probe(server);
    // The expected reasons contain "300 ms", so this value and the rows have to change together.
    probe.client.setSignOnTimeout(std::chrono::milliseconds(300));
    if (authenticate)
        QObject::connect(&probe.client, &XmppClient::connected, [&] { probe.client.authenticate("pw"); });
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.failed.count() > 0; }, kWait));
    QCOMPARE(probe.client.signOnFailure(), reason);
    const Element error = probe.failed.at(0).at(0).value<Element>();
    // The server sent no failure, so the client makes up the element itself, with <aborted/> as
    // its condition. Owners can treat it like a refusal from the server.
    QVERIFY(error.firstChild(u"aborted"));
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    QVERIFY(server.scriptDone());
    QCOMPARE(probe.failed.count(), 1);
    QCOMPARE(probe.authenticated.count(), 0);
}

void TestXmppClientFake::directTlsHandshakeTimeoutTriesTheNextTarget()
{
    // A direct TLS port that takes the connection and never answers the handshake is passed
    // over like one that refuses: here it is the only target, so no server could be reached.
    FakeXmppServer server;
    XmppClient client;
    client.setJid(*Jid::parse(QStringLiteral("alice@localhost")));
    client.setServerOverride(QStringLiteral("tls://") + server.address());
    client.setTimeout(std::chrono::milliseconds(300));
    QSignalSpy disconnected(&client, &XmppClient::disconnected);
    QVERIFY(client.connectToServer());
    QVERIFY(waitUntil([&] { return disconnected.count() > 0; }, kWait));
    // The connection was accepted, so the 300 ms ran out during the handshake and this is not the
    // case of a closed port.
    QVERIFY(server.clientConnected());
    const QString reason = disconnected.at(0).at(0).toString();
    QVERIFY2(reason.contains("no server for localhost could be reached"), qPrintable(reason));
}

void TestXmppClientFake::rosterThatNeverComesEndsTheStream()
{
    FakeXmppServer server;
    // The script stops after the presence: the roster request stays without a result, and the
    // client's goodbye without an answer.
    server.playLegacyLogin().expect("jabber:iq:roster").send("<presence from='bob@localhost/x'/>");
    Probe probe(server);
    Roster roster(&probe.client);
    // Two limits act in turn: after 500 ms the roster gives up and the stream is closed, then the
    // client waits up to 2 s for a goodbye that does not come.
    roster.setResultTimeout(std::chrono::milliseconds(500));
    probe.client.setTimeout(std::chrono::seconds(2)); // the wait for the silent server's goodbye
    QSignalSpy presences(&roster, &Roster::presenceReceived);
    QObject::connect(&probe.client, &XmppClient::connected, [&] { probe.client.authenticate("pw"); });
    QVERIFY(probe.client.connectToServer());
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    // The sign-in itself succeeded; it is the missing roster that ends the session.
    QCOMPARE(probe.authenticated.count(), 1);
    QVERIFY(server.received().endsWith("</stream:stream>"));
    // The held presence is thrown away and not handed over at the end, as the roster was never
    // populated.
    QCOMPARE(presences.count(), 0);
    QVERIFY(!roster.isPopulated());
}

void TestXmppClientFake::acknowledgementsAreChecked_data()
{
    // What the server says after the client sent one presence on the managed stream.
    QTest::addColumn<QByteArray>("ack");
    QTest::addColumn<bool>("believed");
    // No Roster is created in this test, so the presence is the only stanza counted and h='1'
    // covers everything sent.
    QTest::newRow("the presence acknowledged") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='1'/>") << true;
    QTest::newRow("nothing acknowledged yet") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='0'/>") << true;
    QTest::newRow("one more than sent") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='2'/>") << false;
    // 2^32 - 1, the largest value an unsigned 32-bit counter can hold: valid as a number, but far
    // more than the one stanza sent.
    QTest::newRow("largest count") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='4294967295'/>") << false;
    // 2^32 + 1. Cut down to 32 bits it would be 1, exactly the right count, so the range has to be
    // checked before the value is narrowed.
    QTest::newRow("past 32 bits") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='4294967297'/>") << false;
    QTest::newRow("negative") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='-1'/>") << false;
    QTest::newRow("no count") << QByteArray("<a xmlns='urn:xmpp:sm:3'/>") << false;
    // Begins with a correct 1, so a parser that stops at the first character that is no digit
    // would accept it. The child and the text must not matter either.
    QTest::newRow("garbage") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='1;drop table'><x/>junk</a>") << false;
    // 65536 digits. The row also tests the length limits at the end, which would break if the
    // value were copied into the reason or the reply.
    QTest::newRow("oversized count") << QByteArray("<a xmlns='urn:xmpp:sm:3' h='" +
                                                   QByteArray(64 * 1024, '9') + "'/>")
                                     << false;
}

void TestXmppClientFake::acknowledgementsAreChecked()
{
    // The client counts what it sends from <enable/> on and believes no acknowledgement of
    // more than that: such a server is answered with the XEP's stream error, and the stream
    // ends (not resumed), with a reason of bounded length whatever the server sent.
    QFETCH(QByteArray, ack);
    QFETCH(bool, believed);
    FakeXmppServer server;
    playManagedLogin(server);
    server.expect("<presence").send(ack);
    // The message is the first stanza from the server since <enabled/>, so the answer to <r/> must
    // be h='1'. The bind result came earlier and must not be counted.
    if (believed) {
        // Still counting the server's stanzas and answering its requests.
        server
            .send("<message from='bob@localhost/x' to='alice@localhost/r1' "
                  "type='chat'><body>hi</body></message>"
                  "<r xmlns='urn:xmpp:sm:3'/>")
            .expect("<a xmlns='urn:xmpp:sm:3' h='1'/>");
    } else {
        server.expect("<handled-count-too-high xmlns='urn:xmpp:sm:3'");
    }
    Probe probe(server);
    QSignalSpy messages(&probe.client, &XmppClient::messageReceived);
    QObject::connect(&probe.client, &XmppClient::connected,
                     [&] { QVERIFY(probe.client.authenticate("pw")); });
    QObject::connect(&probe.client, &XmppClient::authenticated, [&] {
        probe.client.sendElement(Element(QStringLiteral("presence"), QStringLiteral("jabber:client")));
    });
    QVERIFY(probe.client.connectToServer());
    // A client that disconnects by mistake ends the wait early, and the next check then fails with
    // the last bytes it sent.
    QVERIFY2(waitUntil([&] { return server.scriptDone() || probe.disconnected.count() > 0; }, kWait),
             server.received().right(300).constData());
    QVERIFY2(server.scriptDone(), server.received().right(300).constData());
    QCOMPARE(probe.authenticated.count(), 1);
    // A bad acknowledgement comes after the sign-in and must not be reported as failed
    // credentials.
    QCOMPARE(probe.failed.count(), 0);
    if (believed) {
        QTest::qWait(100);
        QVERIFY(probe.client.isAuthenticated());
        QVERIFY(probe.client.isStreamManagementOn());
        // The server granted resumption in <enabled/>, and a plausible acknowledgement must not
        // take it away.
        QVERIFY(probe.client.canResume());
        QCOMPARE(messages.count(), 1);
        QCOMPARE(probe.disconnected.count(), 0);
        return;
    }
    QVERIFY(waitUntil([&] { return probe.disconnected.count() > 0; }, kWait));
    const QString reason = probe.disconnected.at(0).at(0).toString();
    QVERIFY2(reason.startsWith(QStringLiteral("the server acknowledged stanzas never sent")),
             qPrintable(reason));
    // Holds for the row with 65536 digits too, so the reason cannot carry the server's value in
    // full.
    QVERIFY2(reason.size() < 120, qPrintable(reason));
    const QByteArray sent = server.received();
    // Everything from the error to the end of the client's output. The generic undefined-condition
    // has to come first, and the specific condition from the script follows it.
    const QByteArray goodbye = sent.mid(sent.indexOf("<stream:error>"));
    QVERIFY2(goodbye.startsWith(
                 "<stream:error><undefined-condition xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"),
             goodbye.constData());
    QVERIFY2(goodbye.size() < 300, goodbye.constData());
    QVERIFY(goodbye.endsWith("</stream:stream>"));
    // After an ended stream the counts of the two sides no longer agree, so the old session must
    // not be offered for resumption.
    QVERIFY(!probe.client.canResume());
    QTest::qWait(100);
    QCOMPARE(probe.disconnected.count(), 1);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestXmppClientFake)
#include "tst_xmppclient_fake.moc"
