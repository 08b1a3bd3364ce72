// The buddies' messages against a real Prosody that offers Message Carbons and offline storage:
// what the user's own other client receives reaches the session once, what the user writes
// there does not, and a message written while signed off comes at the next sign-in with the
// time it was sent.
#include "SessionRecorder.h"
#include "TestPeer.h"
#include "support/ProsodyServer.h"
#include "support/TempXdgHome.h"

#include "core/SystemLog.h"
#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "xmpp/MessageStanza.h"

#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace gw;
using test::TestPeer;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");

void collectLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

} // namespace

class MessagesProsodyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void ownClientsMessagesComeOnce();
    void offlineMessageComesWithItsTime();

private:
    void signOnAlice();
    // Alice's own chat client beside Glimwatch, at a higher priority.
    std::unique_ptr<TestPeer> otherClient();
    // The bodies of the messages the session manager posted, in order.
    QStringList bodies() const;
    bool carbonsEnabled() const { return m_server->log().contains("enabled carbons"); }

    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<test::ProsodyServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<GWDataManager> m_store;
    std::unique_ptr<GWPreferences> m_prefs;
    std::unique_ptr<GWSessionManager> m_manager;
    std::unique_ptr<test::SessionRecorder> m_recorder;
    QStringList m_log;
};

void MessagesProsodyTest::initTestCase()
{
    m_home = std::make_unique<test::TempXdgHome>();
    test::ProsodyServer::Options options;
    options.hostConfig = QStringLiteral("modules_enabled = { \"carbons\", \"offline\" }");
    m_server = std::make_unique<test::ProsodyServer>(options);
    QVERIFY2(m_server->isValid(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->registerUser(QStringLiteral("alice"), QStringLiteral("alicepw")));
    QVERIFY(m_server->registerUser(QStringLiteral("bob"), QStringLiteral("bobpw")));
    QVERIFY(m_server->setRoster(QStringLiteral("alice"), {{kBob, QStringLiteral("Bob"), "both", {}}}));
    QVERIFY(m_server->setRoster(QStringLiteral("bob"), {{kAlice, QStringLiteral("Alice"), "both", {}}}));
    m_server->setTrustEnvironment();
    QVERIFY(m_server->start());
}

void MessagesProsodyTest::cleanupTestCase()
{
    m_server.reset();
    m_home.reset();
}

void MessagesProsodyTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<GWDataManager>(m_dir->filePath(QStringLiteral("Accounts.data")), nullptr);
    GWDataManager::setSharedDataManager(m_store.get());
    m_prefs = std::make_unique<GWPreferences>(m_dir->filePath(QStringLiteral("Glimwatch.conf")), nullptr,
                                              nullptr, nullptr);
    m_prefs->setStringValue(m_server->address(), QStringLiteral("server"));
    m_prefs->setAutomaticallyReconnect(false);
    GWPreferences::setSharedPreferences(m_prefs.get());
    m_manager = std::make_unique<GWSessionManager>();
    m_recorder = std::make_unique<test::SessionRecorder>(m_manager.get());
    m_log.clear();
    setSystemLogSink(collectLog, &m_log);
}

void MessagesProsodyTest::cleanup()
{
    setSystemLogSink(nullptr, nullptr);
    if (m_manager)
        m_manager->signOff();
    m_recorder.reset();
    m_manager.reset();
    QTest::qWait(50); // deferred deletions of sessions and streams, before the store goes
    m_prefs.reset();
    m_store.reset();
    m_dir.reset();
}

void MessagesProsodyTest::signOnAlice()
{
    m_manager->signOnWithUsername(kAlice, QStringLiteral("alicepw"));
    QVERIFY(QTest::qWaitFor([this] { return m_manager->isOnline(); }, 15000));
}

std::unique_ptr<TestPeer> MessagesProsodyTest::otherClient()
{
    auto peer = std::make_unique<TestPeer>(kAlice, QStringLiteral("alicepw"), m_server->address());
    if (!peer->login())
        return nullptr;
    xmpp::Element presence(QStringLiteral("presence"), QStringLiteral("jabber:client"));
    xmpp::Element priority(QStringLiteral("priority"), QStringLiteral("jabber:client"));
    priority.setText(QStringLiteral("10"));
    presence.appendChild(std::move(priority));
    peer->client()->sendElement(presence);
    return peer;
}

QStringList MessagesProsodyTest::bodies() const
{
    QStringList texts;
    for (const xmpp::Element& stanza : m_recorder->stanzas) {
        if (const xmpp::Element* body = stanza.firstChild(u"body"))
            texts << body->text();
    }
    return texts;
}

void MessagesProsodyTest::ownClientsMessagesComeOnce()
{
    signOnAlice();
    QVERIFY(QTest::qWaitFor([this] { return carbonsEnabled(); }, 10000));
    const std::unique_ptr<TestPeer> phone = otherClient();
    QVERIFY(phone);
    QList<xmpp::Element> phoneGot;
    QObject::connect(phone->client(), &xmpp::XmppClient::messageReceived,
                     [&](const xmpp::Element& m) { phoneGot << m; });
    TestPeer bob(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(bob.login());

    // Written to the phone itself, and to Alice's bare JID (which goes to the phone, the
    // higher priority): the server copies both to Glimwatch as carbons.
    bob.sendMessage(phone->fullJid(), {QStringLiteral("body=to the phone")});
    bob.sendMessage(kAlice, {QStringLiteral("body=to alice")});
    // What Alice writes on the phone comes back as a sent carbon: not a buddy's message.
    phone->client()->sendElement([&] {
        xmpp::Element message(QStringLiteral("message"), QStringLiteral("jabber:client"));
        message.setAttribute(QStringLiteral("to"), kBob);
        message.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
        xmpp::Element body(QStringLiteral("body"), QStringLiteral("jabber:client"));
        body.setText(QStringLiteral("written on the phone"));
        message.appendChild(std::move(body));
        return message;
    }());
    bob.sendMessage(phone->fullJid(), {QStringLiteral("body=last")});
    QVERIFY(QTest::qWaitFor([&] { return bodies().contains(QStringLiteral("last")); }, 10000));
    QTest::qWait(200); // anything that would come twice comes now
    QCOMPARE(bodies(), (QStringList{"to the phone", "to alice", "last"}));
    QCOMPARE(m_recorder->of(QStringLiteral("message")),
             (QStringList{"message bob@localhost", "message bob@localhost", "message bob@localhost"}));
    for (const xmpp::Element& stanza : std::as_const(m_recorder->stanzas))
        QCOMPARE(stanza.from(), bob.fullJid()); // the buddy's message, not the carbon's wrapper
    // The phone got them itself: Glimwatch's copies were carbons.
    QVERIFY(QTest::qWaitFor([&] { return phoneGot.size() >= 3; }, 10000));
    QVERIFY(phone->logout());
    QVERIFY(bob.logout());
    QVERIFY2(m_log.filter(QStringLiteral("forged")).isEmpty(), qPrintable(m_log.join(u'\n')));
}

void MessagesProsodyTest::offlineMessageComesWithItsTime()
{
    // Alice is nowhere signed in while Bob writes: the server keeps the message.
    TestPeer bob(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(bob.login());
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1000); // stamps are in seconds
    bob.sendMessage(kAlice, {QStringLiteral("body=written while you were away")});
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY(bob.logout()); // the server has handled the message once the stream is closed
    QTest::qWait(2000);    // so that the sign-in comes clearly later than the message

    const QDateTime signIn = QDateTime::currentDateTimeUtc();
    signOnAlice();
    QVERIFY(QTest::qWaitFor([&] { return !bodies().isEmpty(); }, 10000));
    QTest::qWait(200);
    QCOMPARE(bodies(), QStringList{"written while you were away"});
    const xmpp::Element& message = m_recorder->stanzas.first();
    const auto stamp = xmpp::delayStamp(message);
    QVERIFY(stamp);
    const QDateTime sent = xmpp::sentTime(message, QDateTime::currentDateTimeUtc());
    QVERIFY2(sent >= before && sent <= after, qPrintable(sent.toString(Qt::ISODateWithMs)));
    QVERIFY(sent < signIn);
}

QTEST_GUILESS_MAIN(MessagesProsodyTest)
#include "tst_messagesprosody.moc"
