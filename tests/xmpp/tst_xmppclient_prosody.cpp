// The client and the roster module against a real Prosody on loopback.

#include "support/DBusSession.h"
#include "support/ProsodyServer.h"
#include "xmpp/Roster.h"
#include "xmpp/XmppClient.h"

#include <QFile>
#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace gw::xmpp;
using gw::test::ProsodyServer;
using gw::test::waitUntil;

Q_DECLARE_METATYPE(gw::xmpp::Element)
Q_DECLARE_METATYPE(gw::xmpp::RosterUser)

namespace {

constexpr int kWait = 15000;

// One client with spies on every signal.
struct Probe
{
    explicit Probe(const ProsodyServer& server, const QString& user)
    {
        client.setJid(*Jid::parse(QString(user + QStringLiteral("@localhost"))));
        client.setServerOverride(server.address());
    }
    bool connect()
    {
        const auto before = connected.count() + disconnected.count();
        return client.connectToServer() &&
               waitUntil([&] { return connected.count() + disconnected.count() > before; }, kWait) &&
               client.isConnected();
    }
    bool login(const QString& password)
    {
        const auto before = authenticated.count() + failed.count() + disconnected.count();
        return connect() && client.authenticate(password) &&
               waitUntil(
                   [&] { return authenticated.count() + failed.count() + disconnected.count() > before; },
                   kWait) &&
               client.isAuthenticated();
    }

    XmppClient client;
    QSignalSpy connected{&client, &XmppClient::connected};
    QSignalSpy authenticated{&client, &XmppClient::authenticated};
    QSignalSpy failed{&client, &XmppClient::authenticationFailed};
    QSignalSpy disconnected{&client, &XmppClient::disconnected};
    QSignalSpy messages{&client, &XmppClient::messageReceived};
};

Element presence()
{
    return Element(QStringLiteral("presence"));
}

} // namespace

class TestXmppClientProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<Element>();
        qRegisterMetaType<RosterUser>();
    }

    void authentication_data();
    void authentication();
    void certificateForAnotherNameIsRefused_data();
    void certificateForAnotherNameIsRefused();
    void trustFollowsTheCaFile();
    void noStartTlsNeverSendsThePassword_data();
    void noStartTlsNeverSendsThePassword();
    void rosterFetchPushAndRemoval();
    void presenceAndMessageBetweenAccounts();
    void disconnectIsQueuedAndOnce();
    void serverVanishing();
    void iqRequestsAreAnswered();
};

void TestXmppClientProsody::authentication_data()
{
    QTest::addColumn<QString>("authentication");
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    const QStringList none;
    const QStringList allButPlain{"SCRAM-SHA-1", "SCRAM-SHA-256", "DIGEST-MD5"};
    const QStringList allButScram256{"SCRAM-SHA-1", "PLAIN", "DIGEST-MD5"};
    const QStringList all{"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN", "DIGEST-MD5"};
    QTest::newRow("SCRAM-SHA-1") << "internal_hashed" << none << false << "alicepw" << true;
    QTest::newRow("SCRAM-SHA-1, wrong password") << "internal_hashed" << none << false << "nope" << false;
    QTest::newRow("SCRAM-SHA-256") << "internal_plain" << allButScram256 << false << "alicepw" << true;
    QTest::newRow("PLAIN over TLS") << "internal_plain" << allButPlain << false << "alicepw" << true;
    QTest::newRow("PLAIN, wrong password") << "internal_plain" << allButPlain << false << "nope" << false;
    QTest::newRow("legacy over TLS") << "internal_hashed" << all << true << "alicepw" << true;
    QTest::newRow("legacy, wrong password") << "internal_hashed" << all << true << "nope" << false;
}

void TestXmppClientProsody::authentication()
{
    QFETCH(QString, authentication);
    QFETCH(QStringList, disabled);
    QFETCH(bool, legacy);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    ProsodyServer::Options options;
    options.authentication = authentication;
    options.disabledSaslMechanisms = disabled;
    options.legacyAuth = legacy;
    ProsodyServer server(options);
    server.setTrustEnvironment();
    QVERIFY2(server.registerUser("alice", "alicepw"), qPrintable(server.errorString()));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.connect());
    QVERIFY(alice.client.isSecure());
    QVERIFY(alice.client.authenticate(password));
    QVERIFY(waitUntil([&] { return alice.authenticated.count() + alice.failed.count() > 0; }, kWait));
    if (accepted) {
        QCOMPARE(alice.authenticated.count(), 1);
        QVERIFY(alice.client.isAuthenticated());
        const auto me = alice.client.myJid();
        QVERIFY(me);
        QCOMPARE(me->bare(), QStringLiteral("alice@localhost"));
        QVERIFY(!me->resource().isEmpty());
    } else {
        QCOMPARE(alice.failed.count(), 1);
        QVERIFY(!alice.client.isAuthenticated());
        // A refusal is not a hang: the stream is still there and closes on request.
        QVERIFY(alice.client.isConnected());
        QCOMPARE(alice.disconnected.count(), 0);
    }
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QTest::qWait(50);
    QCOMPARE(alice.disconnected.count(), 1);
}

void TestXmppClientProsody::certificateForAnotherNameIsRefused_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trustTestCa");
    QTest::newRow("name example.net") << "example.net" << true;
    QTest::newRow("unknown CA") << "localhost" << false;
}

void TestXmppClientProsody::certificateForAnotherNameIsRefused()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trustTestCa);
    ProsodyServer::Options options;
    options.certificate = certificate;
    ProsodyServer server(options);
    if (trustTestCa)
        server.setTrustEnvironment();
    else
        qputenv("SSL_CERT_FILE", "/nonexistent");
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.client.connectToServer());
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QCOMPARE(alice.connected.count(), 0);
    QVERIFY(!alice.client.authenticate("alicepw"));
    QVERIFY(!alice.client.isConnected());
    QTest::qWait(50);
    QCOMPARE(alice.disconnected.count(), 1);
    QCOMPARE(alice.authenticated.count(), 0);
    if (!trustTestCa)
        qunsetenv("SSL_CERT_FILE");
}

// The trust anchors are read once per process, the SSL_CERT_FILE file again when it changes:
// emptying it in place withdraws the trust, writing the CA back restores it.
void TestXmppClientProsody::trustFollowsTheCaFile()
{
    ProsodyServer server(ProsodyServer::Options{});
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QTemporaryDir dir;
    const QString anchors = dir.filePath(QStringLiteral("anchors.pem"));
    QFile ca(ProsodyServer::caFile());
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QByteArray pem = ca.readAll();
    const auto writeAnchors = [&](const QByteArray& bytes) {
        QFile file(anchors);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    const QByteArray previous = qgetenv("SSL_CERT_FILE");
    const bool hadPrevious = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", anchors.toLocal8Bit());

    const auto connects = [&] {
        Probe alice(server, "alice");
        const bool secure = alice.connect() && alice.client.isSecure();
        alice.client.disconnectFromServer();
        waitUntil([&] { return alice.disconnected.count() > 0; }, kWait);
        return secure;
    };
    QVERIFY(writeAnchors(pem));
    QVERIFY2(connects(), "the CA in SSL_CERT_FILE is trusted");
    QVERIFY(writeAnchors({}));
    QVERIFY2(!connects(), "an emptied SSL_CERT_FILE trusts no test CA any more");
    QVERIFY(writeAnchors(pem));
    QVERIFY2(connects(), "the CA written back is trusted again");

    if (hadPrevious)
        qputenv("SSL_CERT_FILE", previous);
    else
        qunsetenv("SSL_CERT_FILE");
}

void TestXmppClientProsody::noStartTlsNeverSendsThePassword_data()
{
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<bool>("authenticates");
    QTest::addColumn<bool>("starts");
    // Prosody offers SCRAM-SHA-1 and PLAIN in clear: SCRAM is the only one the client may use.
    QTest::newRow("SCRAM and PLAIN offered") << QStringList{} << false << true << true;
    // Only PLAIN: nothing the client may use on a clear stream.
    QTest::newRow("only PLAIN offered")
        << QStringList{"SCRAM-SHA-1", "SCRAM-SHA-256"} << false << false << false;
    // Legacy authentication with the plain form only: asked for the fields, then refused by the
    // client itself, without sending the password.
    QTest::newRow("legacy plain form only")
        << QStringList{"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"} << true << false << true;
}

void TestXmppClientProsody::noStartTlsNeverSendsThePassword()
{
    QFETCH(QStringList, disabled);
    QFETCH(bool, legacy);
    QFETCH(bool, authenticates);
    QFETCH(bool, starts);
    ProsodyServer::Options options;
    options.tls = false;
    options.requireEncryption = false;
    options.allowUnencryptedPlain = true;
    options.legacyAuth = legacy;
    options.disabledSaslMechanisms = disabled;
    ProsodyServer server(options);
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.connect());
    QVERIFY(!alice.client.isSecure());
    QCOMPARE(alice.client.authenticate("alicepw"), starts);
    if (starts)
        QVERIFY(waitUntil([&] { return alice.authenticated.count() + alice.failed.count() > 0; }, kWait));
    QTest::qWait(100);
    QCOMPARE(alice.authenticated.count(), authenticates ? 1 : 0);
    QCOMPARE(alice.failed.count(), starts && !authenticates ? 1 : 0);
}

void TestXmppClientProsody::rosterFetchPushAndRemoval()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY(server.setRoster(
        "alice", {{"bob@localhost", "Bob Builder", "both", {"Friends"}}, {"carol@localhost", {}, "to", {}}}));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    Roster roster(&alice.client);
    QSignalSpy populated(&roster, &Roster::populated);
    QSignalSpy added(&roster, &Roster::userAdded);
    QSignalSpy updated(&roster, &Roster::userUpdated);
    QSignalSpy removed(&roster, &Roster::userRemoved);
    QVERIFY(alice.login("alicepw"));
    QVERIFY(waitUntil([&] { return populated.count() > 0; }, kWait));
    QCOMPARE(populated.count(), 1);
    QCOMPARE(added.count(), 0);
    QVERIFY(roster.isPopulated());
    QMap<QString, RosterUser> users;
    for (const RosterUser& u : roster.users())
        users.insert(u.jid.bare(), u);
    QCOMPARE(users.keys(), (QStringList{"bob@localhost", "carol@localhost"}));
    QCOMPARE(users["bob@localhost"].nickname, QStringLiteral("Bob Builder"));
    QCOMPARE(users["bob@localhost"].subscription, QStringLiteral("both"));
    QVERIFY(users["carol@localhost"].nickname.isNull());

    // A second resource of alice edits the roster: the first one sees the pushes.
    Probe other(server, "alice");
    QVERIFY(other.login("alicepw"));
    const auto rosterSet = [&](const QString& jid, const QString& name, const QString& subscription) {
        Element iq(QStringLiteral("iq"));
        iq.setAttribute("type", "set");
        iq.setAttribute("id", "edit-" + jid + subscription);
        Element& item = iq.appendChild(Element("query", "jabber:iq:roster"))
                            .appendChild(Element("item", "jabber:iq:roster"));
        item.setAttribute("jid", jid);
        if (!name.isEmpty())
            item.setAttribute("name", name);
        if (!subscription.isEmpty())
            item.setAttribute("subscription", subscription);
        other.client.sendElement(iq);
    };
    rosterSet("dave@localhost", "Dave", {});
    QVERIFY(waitUntil([&] { return added.count() > 0; }, kWait));
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).value<RosterUser>().jid.bare(), QStringLiteral("dave@localhost"));
    QCOMPARE(added.at(0).at(0).value<RosterUser>().nickname, QStringLiteral("Dave"));

    rosterSet("bob@localhost", "Robert", {});
    QVERIFY(waitUntil([&] { return updated.count() > 0; }, kWait));
    QCOMPARE(updated.at(0).at(0).value<RosterUser>().nickname, QStringLiteral("Robert"));

    rosterSet("carol@localhost", {}, "remove");
    QVERIFY(waitUntil([&] { return removed.count() > 0; }, kWait));
    QCOMPARE(removed.at(0).at(0).value<RosterUser>().jid.bare(), QStringLiteral("carol@localhost"));
    QCOMPARE(roster.users().size(), 2);
    QCOMPARE(populated.count(), 1);

    // Storage is forgotten with the connection.
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QVERIFY(roster.users().isEmpty());
    QVERIFY(!roster.isPopulated());
}

void TestXmppClientProsody::presenceAndMessageBetweenAccounts()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY(server.registerUser("bob", "bobpw"));
    QVERIFY(server.setRoster("alice", {{"bob@localhost", "Bob Builder", "both", {}}}));
    QVERIFY(server.setRoster("bob", {{"alice@localhost", "Alice", "both", {}}}));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    // Bob is online first, so his presence reaches alice while her roster is on its way.
    Probe bob(server, "bob");
    QVERIFY(bob.login("bobpw"));
    bob.client.sendElement(presence());

    Probe alice(server, "alice");
    Roster roster(&alice.client);
    QStringList order;
    QObject::connect(&roster, &Roster::populated, [&] { order << "populated"; });
    QObject::connect(&roster, &Roster::presenceReceived,
                     [&](const Element& p) { order << "presence " + p.from() + " " + p.presenceType(); });
    QObject::connect(&roster, &Roster::userAdded,
                     [&](const RosterUser& u) { order << "added " + u.jid.bare(); });
    QObject::connect(&alice.client, &XmppClient::authenticated,
                     [&] { alice.client.sendElement(presence()); });
    QVERIFY(alice.login("alicepw"));
    const QString bobFull = bob.client.myJid()->full();
    QVERIFY(waitUntil([&] { return order.contains("presence " + bobFull + " available"); }, kWait));
    QCOMPARE(order.first(), QStringLiteral("populated"));
    QVERIFY2(!order.join(',').contains("added bob"), qPrintable(order.join(',')));

    Element message(QStringLiteral("message"));
    message.setAttribute("to", "alice@localhost");
    message.setAttribute("type", "chat");
    message.appendChild(Element("body")).setText(QStringLiteral("Hi Alice <3 & more"));
    bob.client.sendElement(message);
    QVERIFY(waitUntil([&] { return alice.messages.count() > 0; }, kWait));
    const Element got = alice.messages.at(0).at(0).value<Element>();
    QCOMPARE(Jid::parse(got.from())->bare(), QStringLiteral("bob@localhost"));
    QVERIFY(got.firstChild(u"body"));
    QCOMPARE(got.firstChild(u"body")->text(), QStringLiteral("Hi Alice <3 & more"));

    // Bob leaves: alice sees him go.
    bob.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return order.contains("presence " + bobFull + " unavailable"); }, kWait));
}

void TestXmppClientProsody::disconnectIsQueuedAndOnce()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.login("alicepw"));
    QVERIFY(!alice.client.connectToServer()); // already connected
    alice.client.disconnectFromServer();
    QCOMPARE(alice.disconnected.count(), 0); // never from inside the call
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QTest::qWait(100);
    QCOMPARE(alice.disconnected.count(), 1);
    QVERIFY(!alice.client.isConnected());

    // The same client connects again, and a receiver that is no longer connected hears nothing
    // while one that still is hears the signal once.
    QVERIFY(alice.login("alicepw"));
    QCOMPARE(alice.authenticated.count(), 2);
    QObject gone;
    int goneHeard = 0;
    connect(&alice.client, &XmppClient::disconnected, &gone, [&] { ++goneHeard; });
    QObject::disconnect(&alice.client, nullptr, &gone, nullptr);
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 1; }, kWait));
    QTest::qWait(100);
    QCOMPARE(alice.disconnected.count(), 2);
    QCOMPARE(goneHeard, 0);
}

void TestXmppClientProsody::serverVanishing()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    Probe alice(server, "alice");
    QVERIFY(alice.login("alicepw"));
    server.stop();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QVERIFY(!alice.client.isConnected());

    // Nobody listens any more: the attempt ends with disconnected() alone.
    QVERIFY(alice.client.connectToServer());
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 1; }, kWait));
    QCOMPARE(alice.connected.count(), 1);
}

// Prosody pings every bound resource from the server itself, as servers that drop silent
// clients do, and logs how the ping was answered.
static const QByteArray kServerPingModule = R"lua(
local st = require "util.stanza";
module:hook("resource-bind", function(event)
    local full = event.session.full_jid;
    module:add_timer(0.2, function()
        local iq = st.iq({ type = "get", from = module.host, to = full, id = "server-ping" })
            :tag("ping", { xmlns = "urn:xmpp:ping" });
        module:send_iq(iq):next(function(reply)
            module:log("info", "server ping to %s: %s", full, reply.stanza.attr.type);
        end, function(err)
            module:log("info", "server ping to %s: failed (%s)", full, tostring(err and err.condition));
        end);
    end);
end);
)lua";

void TestXmppClientProsody::iqRequestsAreAnswered()
{
    QTemporaryDir plugins;
    QFile module(plugins.filePath(QStringLiteral("mod_gwserverping.lua")));
    QVERIFY(module.open(QIODevice::WriteOnly) && module.write(kServerPingModule) > 0);
    module.close();
    ProsodyServer::Options options;
    options.extraConfig = QStringLiteral("plugin_paths = { \"%1\" }").arg(plugins.path());
    options.hostConfig = QStringLiteral("modules_enabled = { \"gwserverping\" }");
    ProsodyServer server(options);
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY(server.registerUser("bob", "bobpw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.login("alicepw"));
    const QString aliceFull = alice.client.myJid()->full();
    const QByteArray pinged = QByteArray("server ping to ") + aliceFull.toUtf8() + ": ";
    QVERIFY2(waitUntil([&] { return server.log().contains(pinged); }, kWait),
             server.log().right(2000).constData());
    QVERIFY2(server.log().contains(QByteArray(pinged + "result")), server.log().right(2000).constData());

    // Bob asks alice's resource directly.
    Probe bob(server, "bob");
    QVERIFY(bob.login("bobpw"));
    QHash<QString, Element> replies;
    QObject::connect(&bob.client, &XmppClient::iqReceived,
                     [&](const Element& iq) { replies.insert(iq.attribute(u"id"), iq); });
    const auto ask = [&](const QString& id, const QString& type, const QString& name, const QString& ns) {
        Element iq(QStringLiteral("iq"));
        iq.setAttribute("type", type);
        iq.setAttribute("id", id);
        iq.setAttribute("to", aliceFull);
        if (!name.isEmpty())
            iq.appendChild(Element(name, ns));
        bob.client.sendElement(iq);
    };
    ask("p1", "get", "ping", "urn:xmpp:ping");
    ask("d1", "get", "query", "http://jabber.org/protocol/disco#info");
    ask("v1", "get", "query", "jabber:iq:version");
    ask("u1", "get", "query", "jabber:iq:last");
    ask("u2", "set", "query", "jabber:iq:private");
    ask("r1", "result", "", "");                 // never answered
    ask("e1", "error", "ping", "urn:xmpp:ping"); // never answered
    ask("p2", "get", "ping", "urn:xmpp:ping");   // the last: everything came before
    QVERIFY(waitUntil([&] { return replies.contains("p2"); }, kWait));
    QVERIFY(!replies.contains("r1"));
    QVERIFY(!replies.contains("e1"));

    for (const char* id : {"p1", "d1", "v1", "u1", "u2", "p2"}) {
        QVERIFY2(replies.contains(id), id);
        QCOMPARE(replies.value(id).from(), aliceFull);
        QCOMPARE(Jid::parse(replies.value(id).attribute(u"to"))->full(), bob.client.myJid()->full());
    }
    QCOMPARE(replies.value("p1").attribute(u"type"), QStringLiteral("result"));
    QVERIFY(replies.value("p1").children().empty());

    const Element disco = replies.value("d1");
    QCOMPARE(disco.attribute(u"type"), QStringLiteral("result"));
    const Element* info = disco.firstChild(u"query", u"http://jabber.org/protocol/disco#info");
    QVERIFY(info);
    const Element* identity = info->firstChild(u"identity");
    QVERIFY(identity);
    QCOMPARE(identity->attribute(u"category"), QStringLiteral("client"));
    QCOMPARE(identity->attribute(u"type"), QStringLiteral("pc"));
    QCOMPARE(identity->attribute(u"name"), QStringLiteral("Glimwatch"));
    QStringList features;
    for (const Element& f : info->children()) {
        if (f.name() == u"feature")
            features << f.attribute(u"var");
    }
    features.sort();
    QCOMPARE(features,
             (QStringList{"http://jabber.org/protocol/chatstates", "http://jabber.org/protocol/disco#info",
                          "jabber:iq:version", "urn:xmpp:ping"}));

    const Element version = replies.value("v1");
    QCOMPARE(version.attribute(u"type"), QStringLiteral("result"));
    const Element* query = version.firstChild(u"query", u"jabber:iq:version");
    QVERIFY(query);
    QCOMPARE(query->firstChild(u"name") ? query->firstChild(u"name")->text() : QString(),
             QStringLiteral("Glimwatch"));
    QVERIFY(query->firstChild(u"version") && !query->firstChild(u"version")->text().isEmpty());
    QVERIFY(!query->firstChild(u"os"));

    for (const char* id : {"u1", "u2"}) {
        const Element reply = replies.value(id);
        QCOMPARE(reply.attribute(u"type"), QStringLiteral("error"));
        const Element* error = reply.firstChild(u"error");
        QVERIFY2(error, id);
        QCOMPARE(error->attribute(u"type"), QStringLiteral("cancel"));
        QVERIFY(error->firstChild(u"service-unavailable", u"urn:ietf:params:xml:ns:xmpp-stanzas"));
    }
}

QTEST_GUILESS_MAIN(TestXmppClientProsody)
#include "tst_xmppclient_prosody.moc"
