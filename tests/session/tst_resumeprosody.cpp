// Stream Management against a real Prosody with mod_smacks: a link that goes deaf is found out
// by the session's own liveness check and the session resumed on a new connection, the
// messages the server wrote into the dead one delivered again, once each, with no sign-off
// seen above; a resumption the server refuses falls back to a full sign-in that takes the
// account's last resource again.
#include "SessionRecorder.h"
#include "TestPeer.h"
#include "support/ProsodyServer.h"
#include "support/TcpRelay.h"
#include "support/TempXdgHome.h"

#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "xmpp/Jid.h"
#include "xmpp/MessageStanza.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace gw;
using test::TestPeer;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");

} // namespace

class ResumeProsodyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void frozenLinkIsResumed();
    void refusedResumptionSignsInAgainAsTheSameResource_data();
    void refusedResumptionSignsInAgainAsTheSameResource();

private:
    // Alice through the relay, her dead link found after about 2 s of silence, reconnected
    // 300 ms after a loss the session could not resume.
    void signOnAliceThrough(const test::TcpRelay& relay);
    QStringList bodies() const;
    // The resource of Alice's latest available presence as Bob saw it.
    static QString aliceResourceSeenBy(const TestPeer& bob);
    static bool bobSawAliceLeave(const TestPeer& bob);
    // Signs Alice off while the relay still carries, so that no session of hers is left
    // hibernating at the server for the next test to see.
    void signOffAlice(const TestPeer& bob);

    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<test::ProsodyServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<GWDataManager> m_store;
    std::unique_ptr<GWPreferences> m_prefs;
    std::unique_ptr<GWSessionManager> m_manager;
    std::unique_ptr<test::SessionRecorder> m_recorder;
};

void ResumeProsodyTest::initTestCase()
{
    m_home = std::make_unique<test::TempXdgHome>();
    test::ProsodyServer::Options options;
    options.hostConfig = QStringLiteral("modules_enabled = { \"smacks\" }");
    m_server = std::make_unique<test::ProsodyServer>(options);
    QVERIFY2(m_server->isValid(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->registerUser(QStringLiteral("alice"), QStringLiteral("alicepw")));
    QVERIFY(m_server->registerUser(QStringLiteral("bob"), QStringLiteral("bobpw")));
    QVERIFY(m_server->setRoster(QStringLiteral("alice"), {{kBob, QStringLiteral("Bob"), "both", {}}}));
    QVERIFY(m_server->setRoster(QStringLiteral("bob"), {{kAlice, QStringLiteral("Alice"), "both", {}}}));
    m_server->setTrustEnvironment();
    QVERIFY(m_server->start());
}

void ResumeProsodyTest::cleanupTestCase()
{
    m_server.reset();
    m_home.reset();
}

void ResumeProsodyTest::init()
{
    if (!m_server->isRunning())
        QVERIFY(m_server->start());
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<GWDataManager>(m_dir->filePath(QStringLiteral("Accounts.data")), nullptr);
    GWDataManager::setSharedDataManager(m_store.get());
    m_prefs = std::make_unique<GWPreferences>(m_dir->filePath(QStringLiteral("Glimwatch.conf")), nullptr,
                                              nullptr, nullptr);
    m_prefs->setAutomaticallyReconnect(true);
    GWPreferences::setSharedPreferences(m_prefs.get());
}

void ResumeProsodyTest::cleanup()
{
    if (m_manager)
        m_manager->signOff();
    m_recorder.reset();
    m_manager.reset();
    QTest::qWait(50); // deferred deletions of sessions and streams, before the store goes
    m_prefs.reset();
    m_store.reset();
    m_dir.reset();
}

void ResumeProsodyTest::signOnAliceThrough(const test::TcpRelay& relay)
{
    QVERIFY(relay.isListening());
    m_prefs->setStringValue(relay.address(), QStringLiteral("server"));
    SessionManagerOptions options;
    options.reconnectInterval = std::chrono::milliseconds(300);
    options.session.liveness = xmpp::Liveness{std::chrono::seconds(1), std::chrono::seconds(1)};
    m_manager = std::make_unique<GWSessionManager>(std::move(options));
    m_recorder = std::make_unique<test::SessionRecorder>(m_manager.get());
    m_manager->signOnWithUsername(kAlice, QStringLiteral("alicepw"));
    QVERIFY(QTest::qWaitFor([this] { return m_manager->isOnline(); }, 15000));
}

QStringList ResumeProsodyTest::bodies() const
{
    QStringList texts;
    for (const xmpp::Element& stanza : m_recorder->stanzas) {
        if (const xmpp::Element* body = stanza.firstChild(u"body"))
            texts << body->text();
    }
    return texts;
}

QString ResumeProsodyTest::aliceResourceSeenBy(const TestPeer& bob)
{
    for (qsizetype i = bob.presences.size() - 1; i >= 0; --i) {
        const xmpp::Element& p = bob.presences.at(i);
        const auto from = xmpp::Jid::parse(p.from());
        if (from && from->bare() == kAlice && p.attribute(u"type").isEmpty())
            return from->resource();
    }
    return {};
}

bool ResumeProsodyTest::bobSawAliceLeave(const TestPeer& bob)
{
    for (const xmpp::Element& p : std::as_const(bob.presences)) {
        if (p.from().startsWith(kAlice) && p.attribute(u"type") == u"unavailable")
            return true;
    }
    return false;
}

void ResumeProsodyTest::signOffAlice(const TestPeer& bob)
{
    m_manager->signOff();
    QVERIFY(QTest::qWaitFor([&] { return bobSawAliceLeave(bob); }, 10000));
}

void ResumeProsodyTest::frozenLinkIsResumed()
{
    test::TcpRelay relay(QStringLiteral("127.0.0.1"), m_server->port());
    signOnAliceThrough(relay);
    TestPeer bob(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(bob.login());
    bob.sendPresence();
    bob.sendMessage(kAlice, {QStringLiteral("body=before")});
    QVERIFY(QTest::qWaitFor([&] { return bodies().contains(QStringLiteral("before")); }, 10000));

    // The link goes deaf; Bob writes three times into it, and the server believes them sent.
    relay.freeze();
    const QDateTime from = QDateTime::currentDateTimeUtc().addMSecs(-1000); // stamps are in seconds
    for (const char* text : {"one", "two", "three"}) {
        bob.sendMessage(kAlice, {QStringLiteral("body=") + QString::fromLatin1(text)});
        QTest::qWait(300);
    }
    const QDateTime to = QDateTime::currentDateTimeUtc();

    QVERIFY(QTest::qWaitFor([&] { return bodies().contains(QStringLiteral("three")); }, 20000));
    QTest::qWait(500); // anything that would come twice comes now
    QCOMPARE(relay.connectionsAccepted(), 2);
    QCOMPARE(bodies(), (QStringList{"before", "one", "two", "three"}));
    // Each at the time Bob wrote it, not when the resumed stream brought it.
    for (qsizetype i = 1; i < m_recorder->stanzas.size(); ++i) {
        const QDateTime sent = xmpp::sentTime(m_recorder->stanzas.at(i), QDateTime::currentDateTimeUtc());
        QVERIFY2(sent >= from && sent <= to, qPrintable(sent.toString(Qt::ISODateWithMs)));
    }
    // The session never saw the link go: no sign-off, Bob still known online.
    QCOMPARE(m_recorder->of(QStringLiteral("signedOff")), QStringList());
    QCOMPARE(m_recorder->of(QStringLiteral("offline")), QStringList());
    QVERIFY(m_manager->isOnline());
    const Buddy* bobBuddy = m_store->accountForUsername(kAlice)->buddiesByJID().value(kBob);
    QVERIFY(bobBuddy);
    QVERIFY(m_manager->presenceOf(bobBuddy)); // what the session knew of Bob, kept

    // The resumed stream carries both ways: what Bob sends now arrives, and Alice is online
    // for him without ever having left.
    bob.sendMessage(kAlice, {QStringLiteral("body=after")});
    QVERIFY(QTest::qWaitFor([&] { return bodies().contains(QStringLiteral("after")); }, 10000));
    QVERIFY(!bobSawAliceLeave(bob));
    // Signing off goes through the resumed stream too.
    signOffAlice(bob);
    QVERIFY(bob.logout());
}

void ResumeProsodyTest::refusedResumptionSignsInAgainAsTheSameResource_data()
{
    QTest::addColumn<bool>("serverDown");
    QTest::newRow("server restarted: the resumption is refused") << false;
    QTest::newRow("server down: no connection to resume on") << true;
}

void ResumeProsodyTest::refusedResumptionSignsInAgainAsTheSameResource()
{
    QFETCH(bool, serverDown);
    test::TcpRelay relay(QStringLiteral("127.0.0.1"), m_server->port());
    signOnAliceThrough(relay);
    TestPeer bob(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(bob.login());
    bob.sendPresence();
    QVERIFY(QTest::qWaitFor([&] { return !aliceResourceSeenBy(bob).isEmpty(); }, 10000));
    const QString first = aliceResourceSeenBy(bob);

    // The server forgets every session while the link is deaf: the resumption is refused, or
    // while it is down it cannot even be asked.
    relay.freeze();
    if (serverDown) {
        m_server->stop();
        QVERIFY(
            QTest::qWaitFor([&] { return !m_recorder->of(QStringLiteral("signedOff")).isEmpty(); }, 20000));
        QVERIFY(m_server->start());
    } else {
        QVERIFY(m_server->restart());
    }
    QVERIFY(QTest::qWaitFor([&] { return !bob.client()->isConnected(); }, 10000));
    bob.presences.clear();
    QVERIFY(bob.login());
    bob.sendPresence();
    QVERIFY(QTest::qWaitFor([&] { return !m_recorder->of(QStringLiteral("signedOff")).isEmpty(); }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return m_recorder->events.last().startsWith(u"signedOn"); }, 20000));
    QCOMPARE(m_recorder->of(QStringLiteral("signedOn")).size(), 2);
    if (!serverDown) // one lost connection, one reconnect (while down, each failed try is posted)
        QCOMPARE(m_recorder->of(QStringLiteral("signedOff")).size(), 1);
    QCOMPARE(m_recorder->of(QStringLiteral("signonFailed")), QStringList());

    // The full sign-in proposed the resource the account had, and the server took it: Bob
    // hears of Alice again (her new presence, or the answer to his probe) under that resource.
    QVERIFY(QTest::qWaitFor([&] { return !aliceResourceSeenBy(bob).isEmpty(); }, 10000));
    QCOMPARE(aliceResourceSeenBy(bob), first);
    signOffAlice(bob);
    QVERIFY(bob.logout());
}

QTEST_GUILESS_MAIN(ResumeProsodyTest)
#include "tst_resumeprosody.moc"
