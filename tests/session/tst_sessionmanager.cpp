// The session manager without a server: classification of what a session hands up, and the
// sign-on, disconnect and reconnect state machine driven through the delegate operations.
#include "SessionRecorder.h"
#include "support/FakeXmppServer.h"
#include "support/TempXdgHome.h"

#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/FacebookSession.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "xmpp/Element.h"

#include <QRegularExpression>
#include <QTest>
#include <memory>

using namespace gw;

namespace {

const QString kClientNs = QStringLiteral("jabber:client");
const QString kChatStatesNs = QStringLiteral("http://jabber.org/protocol/chatstates");

// A child spec is "name" or "name=text"; chat states get their namespace.
xmpp::Element makeMessage(const QString& from, const QStringList& children)
{
    xmpp::Element message(QStringLiteral("message"), kClientNs);
    if (!from.isNull())
        message.setAttribute(QStringLiteral("from"), from);
    message.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    for (const QString& spec : children) {
        const QString name = spec.section(u'=', 0, 0);
        const bool isBodyLike = name == u"body" || name == u"subject" || name == u"thread";
        xmpp::Element child(name, isBodyLike ? kClientNs : kChatStatesNs);
        child.setText(spec.section(u'=', 1));
        message.appendChild(std::move(child));
    }
    return message;
}

xmpp::Element makePresence(const QString& from, const QString& type, const QString& show = {})
{
    xmpp::Element presence(QStringLiteral("presence"), kClientNs);
    if (!from.isNull())
        presence.setAttribute(QStringLiteral("from"), from);
    if (!type.isNull())
        presence.setAttribute(QStringLiteral("type"), type);
    if (!show.isEmpty()) {
        xmpp::Element child(QStringLiteral("show"), kClientNs);
        child.setText(show);
        presence.appendChild(std::move(child));
    }
    return presence;
}

class Observer final : public QObject, public FacebookSessionDelegate
{
public:
    int authenticated = 0;
    void facebookSessionAuthenticated(FacebookSession*) override { ++authenticated; }
};

} // namespace

class SessionManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void messageClassification_data();
    void messageClassification();
    void presenceClassification_data();
    void presenceClassification();
    void senderToBuddy_data();
    void senderToBuddy();

    void stateBeforeSignOn();
    void signOnThatCannotStart();
    void disconnect_data();
    void disconnect();
    void reconnectUsesTheLostSessionsCredentials();
    void signOnWhileWaitingUsesNewArguments();
    void signOffWhileWaitingPostsNothing();
    void refusedLoginEndsWithoutRetry();
    void signOnAgainEndsTheOldSessionSilentlyWhileConnecting();

    void initialPresenceCarriesOnlyTheBoundJid();
    void jidForUsername_data();
    void jidForUsername();
    void delegateIsHeldWeakly();

private:
    FacebookSessionDelegate* asDelegate() { return m_manager.get(); }

    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<GWDataManager> m_store;
    std::unique_ptr<GWPreferences> m_prefs;
    std::unique_ptr<GWSessionManager> m_manager;
    std::unique_ptr<FacebookSession> m_session; // a session that never connects
    Account* m_account = nullptr;
    Buddy* m_bob = nullptr;
};

void SessionManagerTest::init()
{
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
    m_store = std::make_unique<GWDataManager>(); // in the temporary XDG data home
    GWDataManager::setSharedDataManager(m_store.get());
    m_prefs = std::make_unique<GWPreferences>(m_home->configHome() + QStringLiteral("/Glimwatch.conf"),
                                              nullptr, nullptr, nullptr);
    GWPreferences::setSharedPreferences(m_prefs.get());
    m_manager = std::make_unique<GWSessionManager>();
    m_manager->setReconnectIntervalForTesting(20);

    m_account = m_store->accountForUsername(QStringLiteral("alice@localhost"));
    m_bob = m_account->addBuddyWithJID(QStringLiteral("bob@localhost"), QStringLiteral("Bob Builder"));
    m_store->saveContext();
    m_session = std::make_unique<FacebookSession>(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    m_session->setAccountForTesting(m_account);
}

void SessionManagerTest::cleanup()
{
    m_session.reset();
    m_manager.reset();
    m_prefs.reset();
    m_store.reset();
    m_home.reset();
}

void SessionManagerTest::messageClassification_data()
{
    QTest::addColumn<QStringList>("children");
    QTest::addColumn<QString>("expected");
    const QString message = QStringLiteral("message bob@localhost");
    const QString typing = QStringLiteral("typing bob@localhost");
    QTest::newRow("body") << QStringList{"body=Hello"} << message;
    QTest::newRow("empty body") << QStringList{"body"} << message;
    QTest::newRow("body and composing") << QStringList{"body=Hi", "composing"} << message;
    QTest::newRow("composing, then body") << QStringList{"composing", "body=Hi"} << message;
    QTest::newRow("composing") << QStringList{"composing"} << typing;
    QTest::newRow("paused") << QStringList{"paused"} << typing;
    QTest::newRow("active, then paused") << QStringList{"active", "paused"} << typing;
    QTest::newRow("gone") << QStringList{"gone"} << QString();
    QTest::newRow("active") << QStringList{"active"} << QString();
    QTest::newRow("inactive") << QStringList{"inactive"} << QString();
    QTest::newRow("no children") << QStringList{} << QString();
    QTest::newRow("subject only") << QStringList{"subject=Re"} << QString();
    QTest::newRow("name differs in case") << QStringList{"Composing", "Body=x"} << QString();
}

void SessionManagerTest::messageClassification()
{
    QFETCH(QStringList, children);
    QFETCH(QString, expected);
    test::SessionRecorder recorder(m_manager.get());
    const xmpp::Element message = makeMessage(QStringLiteral("bob@localhost/phone"), children);
    asDelegate()->facebookSessionGotMessage(m_session.get(), message);
    QCOMPARE(recorder.events, expected.isEmpty() ? QStringList() : QStringList{expected});
    if (!expected.isEmpty()) {
        // Handed on unchanged, with the roster's buddy.
        QCOMPARE(recorder.stanzas.value(0).toXml(), message.toXml());
        QCOMPARE(recorder.buddies.value(0), m_bob);
    }
}

void SessionManagerTest::presenceClassification_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("show");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no type") << QString() << QString() << "online";
    QTest::newRow("no type, away") << QString() << "away"
                                   << "online";
    QTest::newRow("no type, dnd") << QString() << "dnd"
                                  << "online";
    QTest::newRow("available in capitals") << "AVAILABLE" << QString() << "online";
    QTest::newRow("unavailable") << "unavailable" << QString() << "offline";
    QTest::newRow("Unavailable") << "Unavailable" << QString() << "offline";
    QTest::newRow("subscribe") << "subscribe" << QString() << "offline";
    QTest::newRow("subscribed") << "subscribed" << QString() << "offline";
    QTest::newRow("unsubscribed") << "unsubscribed" << QString() << "offline";
    QTest::newRow("error") << "error" << QString() << "offline";
    QTest::newRow("probe") << "probe" << QString() << "offline";
    QTest::newRow("empty type") << "" << QString() << "offline";
    QTest::newRow("unknown type") << "whatever" << QString() << "offline";
}

void SessionManagerTest::presenceClassification()
{
    QFETCH(QString, type);
    QFETCH(QString, show);
    QFETCH(QString, expected);
    test::SessionRecorder recorder(m_manager.get());
    asDelegate()->facebookSessionGotPresence(m_session.get(),
                                             makePresence(QStringLiteral("bob@localhost/phone"), type, show));
    QCOMPARE(recorder.events, QStringList{expected + QStringLiteral(" bob@localhost")});
    QCOMPARE(recorder.buddies.value(0), m_bob);
}

void SessionManagerTest::senderToBuddy_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("buddy"); // empty: no event
    QTest::addColumn<QString>("nickname");
    QTest::newRow("full JID of a roster buddy") << "bob@localhost/phone"
                                                << "bob@localhost"
                                                << "Bob Builder";
    QTest::newRow("bare JID of a roster buddy") << "bob@localhost"
                                                << "bob@localhost"
                                                << "Bob Builder";
    QTest::newRow("other spelling of a roster buddy") << "Bob@LocalHost/Phone"
                                                      << "bob@localhost"
                                                      << "Bob Builder";
    QTest::newRow("unknown sender") << "carol@localhost/desk"
                                    << "carol@localhost"
                                    << "carol@localhost";
    QTest::newRow("the server itself") << "localhost"
                                       << "localhost"
                                       << "localhost";
    QTest::newRow("no from") << QString() << QString() << QString();
    QTest::newRow("empty from") << "" << QString() << QString();
    QTest::newRow("not a JID") << "bob@" << QString() << QString();
    QTest::newRow("node that fails preparation") << "bo b@localhost" << QString() << QString();
}

void SessionManagerTest::senderToBuddy()
{
    QFETCH(QString, from);
    QFETCH(QString, buddy);
    QFETCH(QString, nickname);
    test::SessionRecorder recorder(m_manager.get());
    const qsizetype buddiesBefore = m_account->buddies().size();
    asDelegate()->facebookSessionGotMessage(m_session.get(), makeMessage(from, {"body=Hi"}));
    asDelegate()->facebookSessionGotMessage(m_session.get(), makeMessage(from, {"composing"}));
    asDelegate()->facebookSessionGotPresence(m_session.get(), makePresence(from, {}));
    asDelegate()->facebookSessionGotPresence(m_session.get(), makePresence(from, "unavailable"));
    if (buddy.isEmpty()) {
        QCOMPARE(recorder.events, QStringList());
        QCOMPARE(m_account->buddies().size(), buddiesBefore);
        return;
    }
    QCOMPARE(recorder.events,
             (QStringList{"message " + buddy, "typing " + buddy, "online " + buddy, "offline " + buddy}));
    Buddy* const found = recorder.buddies.value(0);
    for (Buddy* b : std::as_const(recorder.buddies))
        QCOMPARE(b, found);
    QCOMPARE(found->nickname(), nickname);
    QCOMPARE(found->account(), m_account);
    // No buddy is ever keyed by a full JID.
    for (const Buddy* b : m_account->buddies())
        QVERIFY2(!b->jabberID().contains(u'/'), qPrintable(b->jabberID()));
}

void SessionManagerTest::stateBeforeSignOn()
{
    QVERIFY(!m_manager->isOnline());
    QVERIFY(m_manager->currentUsername().isNull());
    QVERIFY(!m_manager->session());
    QVERIFY(!m_manager->isReconnectPending());
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOff();
    QCOMPARE(recorder.events, QStringList());
}

void SessionManagerTest::signOnThatCannotStart()
{
    test::SessionRecorder recorder(m_manager.get());
    // Address preparation rejects the space: connecting cannot start, nothing is reported.
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    QVERIFY(m_manager->session());
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad user"));
    QVERIFY(!m_manager->isOnline());
    QTest::qWait(50);
    QCOMPARE(recorder.events, QStringList());
    m_manager->signOff();
    QVERIFY(!m_manager->session());
    QVERIFY(m_manager->currentUsername().isNull());
    QCOMPARE(recorder.events, QStringList());
}

void SessionManagerTest::disconnect_data()
{
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("reconnect on") << true;
    QTest::newRow("reconnect off") << false;
}

void SessionManagerTest::disconnect()
{
    QFETCH(bool, reconnect);
    m_prefs->setAutomaticallyReconnect(reconnect);
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("secret"));
    FacebookSession* lost = m_manager->session();
    asDelegate()->facebookSessionDisconnected(lost);
    // The lost session is still current during the post, and gone after it.
    QCOMPARE(recorder.events, QStringList{"signedOff online=0 user=bad user"});
    QVERIFY(!m_manager->session());
    QVERIFY(m_manager->currentUsername().isNull());
    QCOMPARE(m_manager->isReconnectPending(), reconnect);
    if (!reconnect) {
        QTest::qWait(60);
        QVERIFY(!m_manager->session());
        return;
    }
    QVERIFY(QTest::qWaitFor([&] { return m_manager->session() != nullptr; }, 5000));
    QVERIFY(!m_manager->isReconnectPending());
    QCOMPARE(m_manager->session()->username(), QStringLiteral("bad user"));
    QCOMPARE(m_manager->session()->password(), QStringLiteral("secret"));
}

void SessionManagerTest::reconnectUsesTheLostSessionsCredentials()
{
    m_prefs->setAutomaticallyReconnect(true);
    m_prefs->setUsername(QStringLiteral("someone else"));
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("first"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(QTest::qWaitFor([&] { return m_manager->session() != nullptr; }, 5000));
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad user"));
    // Every further loss schedules another attempt.
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(m_manager->isReconnectPending());
    QVERIFY(QTest::qWaitFor([&] { return m_manager->session() != nullptr; }, 5000));
    QCOMPARE(m_manager->session()->password(), QStringLiteral("first"));
    // Turning the setting off ends the series.
    m_prefs->setAutomaticallyReconnect(false);
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(!m_manager->isReconnectPending());
}

void SessionManagerTest::signOnWhileWaitingUsesNewArguments()
{
    m_prefs->setAutomaticallyReconnect(true);
    m_manager->setReconnectIntervalForTesting(200);
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("old"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(m_manager->isReconnectPending());
    m_manager->signOnWithUsername(QStringLiteral("bad new user"), QStringLiteral("new"));
    QVERIFY(!m_manager->isReconnectPending());
    FacebookSession* current = m_manager->session();
    QTest::qWait(300);
    QCOMPARE(m_manager->session(), current);
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad new user"));
}

void SessionManagerTest::signOffWhileWaitingPostsNothing()
{
    m_prefs->setAutomaticallyReconnect(true);
    m_manager->setReconnectIntervalForTesting(100);
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOff();
    QVERIFY(!m_manager->isReconnectPending());
    QTest::qWait(200);
    QVERIFY(!m_manager->session());
    QCOMPARE(recorder.events, QStringList());
}

void SessionManagerTest::refusedLoginEndsWithoutRetry()
{
    m_prefs->setAutomaticallyReconnect(true);
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    asDelegate()->facebookSessionLoginFailed(m_manager->session());
    QCOMPARE(recorder.events, QStringList{"signonFailed online=0 user=bad user"});
    QVERIFY(!m_manager->session());
    QVERIFY(!m_manager->isReconnectPending());
}

void SessionManagerTest::signOnAgainEndsTheOldSessionSilentlyWhileConnecting()
{
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    QPointer<FacebookSession> old = m_manager->session();
    m_manager->signOnWithUsername(QStringLiteral("bad other"), QStringLiteral("pw"));
    // Never signed in: nothing posted; the old session no longer reports to the manager.
    QCOMPARE(recorder.events, QStringList());
    QVERIFY(old);
    QVERIFY(!old->delegate());
    QVERIFY(QTest::qWaitFor([&] { return old.isNull(); }, 5000));
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad other"));
}

void SessionManagerTest::initialPresenceCarriesOnlyTheBoundJid()
{
    // A scripted server shows the bytes on the wire; a real one rewrites "from".
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    server.playLegacyLogin().expect("<presence");
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    FacebookSession session(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    Observer observer;
    session.setDelegate(&observer, &observer);
    QVERIFY(session.beginSession());
    QVERIFY(QTest::qWaitFor([&] { return observer.authenticated == 1; }, 10000));
    QVERIFY(session.isSignedIn());
    QCOMPARE(session.account(), m_account);
    QVERIFY(QTest::qWaitFor([&] { return server.scriptDone(); }, 5000));
    static const QRegularExpression presence(QStringLiteral("<presence[^>]*>"));
    const QRegularExpressionMatch match = presence.match(QString::fromUtf8(server.received()));
    QVERIFY(match.hasMatch());
    static const QRegularExpression onlyFrom(QStringLiteral("^<presence from='alice@localhost/[^'/]+'/>$"));
    QVERIFY2(onlyFrom.match(match.captured()).hasMatch(), qPrintable(match.captured()));
    session.endSession();
    QVERIFY(!session.isSignedIn());
}

void SessionManagerTest::jidForUsername_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("jid");
    QTest::newRow("plain username") << "alice"
                                    << "alice@chat.facebook.com";
    QTest::newRow("bare JID") << "alice@example.org"
                              << "alice@example.org";
}

void SessionManagerTest::jidForUsername()
{
    QFETCH(QString, username);
    QFETCH(QString, jid);
    QCOMPARE(FacebookSession::jidTextForUsername(username), jid);
}

void SessionManagerTest::delegateIsHeldWeakly()
{
    FacebookSession session(QStringLiteral("alice"), QStringLiteral("pw"));
    QVERIFY(!session.delegate());
    auto observer = std::make_unique<Observer>();
    session.setDelegate(observer.get());
    QCOMPARE(session.delegate(), observer.get());
    observer.reset();
    QVERIFY(!session.delegate());
    Observer other;
    session.setDelegate(&other, &other);
    QCOMPARE(session.delegate(), &other);
    session.clearDelegate();
    QVERIFY(!session.delegate());
}

QTEST_GUILESS_MAIN(SessionManagerTest)
#include "tst_sessionmanager.moc"
