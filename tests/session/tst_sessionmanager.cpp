// The session manager without a real server: classification of what a session hands up, and the
// sign-on, disconnect and reconnect state machine driven through the delegate operations.
#include "ManualTimer.h"
#include "SessionRecorder.h"
#include "support/FakeXmppServer.h"
#include "support/TempXdgHome.h"

#include "core/SystemLog.h"
#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/FacebookSession.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "xmpp/Element.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <sqlite3.h>

using namespace gw;

namespace {

const QString kClientNs = QStringLiteral("jabber:client");
const QString kChatStatesNs = QStringLiteral("http://jabber.org/protocol/chatstates");

// A child spec is "name" or "name=text"; chat states get their namespace.
xmpp::Element makeMessage(const QString& from, const QStringList& children)
{
    xmpp::Element message(QStringLiteral("message"), kClientNs);
    // A null sender leaves the attribute out, while an empty one writes an empty attribute. The
    // sender tests rely on telling the two apart.
    if (!from.isNull())
        message.setAttribute(QStringLiteral("from"), from);
    message.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    for (const QString& spec : children) {
        const QString name = spec.section(u'=', 0, 0);
        // Whatever is not one of these three exact names lands in the chat state namespace,
        // including the wrongly cased "Body" of the classification table.
        const bool isBodyLike = name == u"body" || name == u"subject" || name == u"thread";
        xmpp::Element child(name, isBodyLike ? kClientNs : kChatStatesNs);
        // A spec without an equals sign yields an empty text, so "body" makes a body element that
        // is there but has nothing in it.
        child.setText(spec.section(u'=', 1));
        message.appendChild(std::move(child));
    }
    return message;
}

// A null type leaves the attribute out, which is how XMPP says "available"; an empty type is
// written as an empty attribute and is a different case for the manager. An empty show is simply
// omitted.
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

// Log sink for setSystemLogSink(). The context must be a QStringList that lives until the sink is
// taken away again, so tests with a local list reset the sink to null when they have seen enough.
void collectLine(const QString& line, void* lines)
{
    static_cast<QStringList*>(lines)->append(line);
}

// Stands in for the manager when a test looks at a session alone. It is a QObject as well as a
// delegate, so that the session can notice when it is destroyed.
class Observer final : public QObject, public FacebookSessionDelegate
{
public:
    int authenticated = 0;
    QStringList messages; // each message's "from" ("(none)" without one) and body
    void facebookSessionAuthenticated(FacebookSession*) override { ++authenticated; }
    void facebookSessionGotMessage(FacebookSession*, const xmpp::Element& message) override
    {
        const xmpp::Element* body = message.firstChild(u"body");
        messages << (message.from().isNull() ? QStringLiteral("(none)") : message.from()) + QLatin1Char(' ') +
                        (body ? body->text() : QString());
    }
};

} // namespace

// The tests reach the manager in three ways. Some sign in a separate session and hand its stanzas
// to the manager directly. Some sign on as "bad user", a name that cannot start a connection,
// which gives a current session without any network, and then report its loss by hand. The rest
// let the manager sign on to a scripted server. QTest runs init() and cleanup() around every data
// row, so no row sees another's buddies or stranger counts.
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
    void reconnectComesEverySixtySeconds();
    void signOnWhileWaitingUsesNewArguments();
    void wakeUpReconnectsAtOnce();
    void signOffWhileWaitingPostsNothing();
    void refusedLoginEndsWithoutRetry();
    void signOnAgainEndsTheOldSessionSilentlyWhileConnecting();
    void signOnThatCannotGoOnFails_data();
    void signOnThatCannotGoOnFails();

    void initialPresenceCarriesOnlyTheBoundJid();
    void slowRosterOpensTheBurstWhenItComes();
    void everyMessageReachesTheDelegate();
    void floodOfStrangersIsBounded();
    void strangerBoundIsPerMinute();
    void strangerPresencesShareTheBound();
    void presenceKeepsAStrangersNickname();
    void strangerWhoseSaveFailedIsFreed_data();
    void strangerWhoseSaveFailedIsFreed();
    void jidForUsername_data();
    void jidForUsername();
    void delegateIsHeldWeakly();

private:
    // Asks for the manager anew each time, because remakeManager() replaces it and a kept pointer
    // would go stale.
    FacebookSessionDelegate* asDelegate() { return m_manager.get(); }
    // Replaces the fixture's manager with one built with these options.
    void remakeManager(SessionManagerOptions options)
    {
        // The old manager is destroyed here, and recorders or connections attached to it hear
        // nothing of the new one. Call this before attaching either.
        m_manager = std::make_unique<GWSessionManager>(std::move(options));
    }
    static SessionManagerOptions reconnectingAfter(std::chrono::milliseconds interval)
    {
        SessionManagerOptions options;
        options.reconnectInterval = interval;
        return options;
    }

    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<GWDataManager> m_store;
    std::unique_ptr<GWPreferences> m_prefs;
    std::unique_ptr<GWSessionManager> m_manager;
    // A session signed in to a scripted server, for the tests that hand the manager what a
    // session would; made by signedIn() on first use.
    FacebookSession* signedIn();
    std::unique_ptr<test::FakeXmppServer> m_server;
    std::unique_ptr<FacebookSession> m_session;
    // Both are borrowed from m_store and looked up again by init(); they are not to be used once
    // cleanup() has reset the store.
    Account* m_account = nullptr;
    Buddy* m_bob = nullptr;
};

// The temporary home has to exist before the store, which is created without a path and would
// otherwise land in the real data directory. The store and the preferences are made the shared
// ones before the manager is built, so that sessions find the same account object the tests hold.
void SessionManagerTest::init()
{
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
    m_store = std::make_unique<GWDataManager>(); // in the temporary XDG data home
    GWDataManager::setSharedDataManager(m_store.get());
    m_prefs = std::make_unique<GWPreferences>(m_home->configHome() + QStringLiteral("/Glimwatch.conf"),
                                              nullptr, nullptr, nullptr);
    GWPreferences::setSharedPreferences(m_prefs.get());
    // With 20 ms between a loss and the next attempt, the tests can wait for a real reconnect, and
    // a wait of 50 or 60 ms is enough to show that none came.
    remakeManager(reconnectingAfter(std::chrono::milliseconds(20)));

    m_account = m_store->accountForUsername(QStringLiteral("alice@localhost"));
    m_bob = m_account->addBuddyWithJID(QStringLiteral("bob@localhost"), QStringLiteral("Bob Builder"));
    // Puts the account and Bob into the file. The test that opens the store a second time, without
    // leave to create it, needs the file to be there.
    m_store->saveContext();
}

// Signs in once per test and returns the same session on later calls, or null when the sign-in
// fails. The session gets no delegate, so the manager hears nothing from it on its own: what
// reaches the manager is what a test passes through asDelegate().
FacebookSession* SessionManagerTest::signedIn()
{
    if (m_session)
        return m_session.get();
    m_server = std::make_unique<test::FakeXmppServer>();
    m_server->playLegacyLogin();
    // Overwrites the server preference, so a test that has a scripted server of its own must have
    // connected to it before calling signedIn().
    m_prefs->setStringValue(m_server->address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    m_session = std::make_unique<FacebookSession>(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    if (!m_session->beginSession() || !QTest::qWaitFor([&] { return m_session->isSignedIn(); }, 10000))
        return nullptr;
    // The session must have found the very account object the fixture holds; otherwise comparing
    // buddies with m_bob would mean nothing.
    return m_session->account() == m_account ? m_session.get() : nullptr;
}

// Takes the fixture down in reverse order of use: first the session and its stream, then the
// manager, then the preferences and the store they work on. The next init() starts from nothing.
void SessionManagerTest::cleanup()
{
    if (m_session) {
        // Ending the session hands back an object that outlives it while the stream closes. The
        // guarded pointer turns null when that object is deleted, and waiting for this keeps the
        // stream from running on into the teardown below.
        const QPointer<QObject> closing = m_session->endSession();
        m_session.reset();
        m_server.reset(); // the server goes: the stream is closed at once
        QVERIFY(QTest::qWaitFor([&] { return closing.isNull(); }, 10000));
    }
    m_manager.reset();
    m_prefs.reset();
    m_store.reset();
    m_home.reset();
}

// The rule behind the table: a body makes a message, wherever it stands among the children and
// even when it is empty. Without a body, composing or paused makes a typing notice. Everything
// else posts nothing, and element names must match in case.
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
    // The typing state is the second child here, so the manager must not stop at the first chat
    // state it meets.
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
    FacebookSession* const session = signedIn();
    QVERIFY(session);
    QFETCH(QStringList, children);
    QFETCH(QString, expected);
    // Attached after the sign-in and to the manager built by init(), so the list holds just what
    // the one call below causes.
    test::SessionRecorder recorder(m_manager.get());
    const xmpp::Element message = makeMessage(QStringLiteral("bob@localhost/phone"), children);
    asDelegate()->facebookSessionGotMessage(session, message);
    // An empty expectation means no event at all, not an event with an empty name.
    QCOMPARE(recorder.events, expected.isEmpty() ? QStringList() : QStringList{expected});
    if (!expected.isEmpty()) {
        // Handed on unchanged, with the roster's buddy.
        QCOMPARE(recorder.stanzas.value(0).toXml(), message.toXml());
        QCOMPARE(recorder.buddies.value(0), m_bob);
    }
}

// No type at all means online, whatever the show value says; unavailable and error both mean
// offline. The type is compared without regard to case, unlike the element names in the message
// table.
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
    QTest::newRow("error") << "error" << QString() << "offline";
    // Subscriptions and probes say nothing about being online.
    QTest::newRow("subscribe") << "subscribe" << QString() << QString();
    QTest::newRow("subscribed") << "subscribed" << QString() << QString();
    QTest::newRow("unsubscribe") << "unsubscribe" << QString() << QString();
    QTest::newRow("unsubscribed") << "unsubscribed" << QString() << QString();
    QTest::newRow("probe") << "probe" << QString() << QString();
    // This literal is empty but not null, so makePresence() writes an empty type attribute. That
    // must not be taken for the missing type of the first row.
    QTest::newRow("empty type") << "" << QString() << QString();
    QTest::newRow("unknown type") << "whatever" << QString() << QString();
}

void SessionManagerTest::presenceClassification()
{
    FacebookSession* const session = signedIn();
    QVERIFY(session);
    QFETCH(QString, type);
    QFETCH(QString, show);
    QFETCH(QString, expected);
    test::SessionRecorder recorder(m_manager.get());
    asDelegate()->facebookSessionGotPresence(session,
                                             makePresence(QStringLiteral("bob@localhost/phone"), type, show));
    // The event list is compared as a whole, so a presence that wrongly counted as both online and
    // offline would fail too.
    if (expected.isEmpty()) {
        QCOMPARE(recorder.events, QStringList());
        return;
    }
    QCOMPARE(recorder.events, QStringList{expected + QStringLiteral(" bob@localhost")});
    QCOMPARE(recorder.buddies.value(0), m_bob);
}

// Senders are reduced to a prepared bare JID: the resource goes and case is folded, so
// "Bob@LocalHost/Phone" finds Bob. A valid sender nobody knows gets a new buddy whose nickname is
// its bare JID. A sender that is missing or does not parse leaves no event and no buddy.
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

// Sends one stanza of each kind from the same sender, so that all four ways into the manager are
// held to the same mapping. For an unknown sender the first stanza creates the buddy and the other
// three must find it again.
void SessionManagerTest::senderToBuddy()
{
    FacebookSession* const session = signedIn();
    QVERIFY(session);
    QFETCH(QString, from);
    QFETCH(QString, buddy);
    QFETCH(QString, nickname);
    test::SessionRecorder recorder(m_manager.get());
    // Taken before the first stanza, to show that an unusable sender does not leave a buddy behind
    // either.
    const qsizetype buddiesBefore = m_account->buddies().size();
    asDelegate()->facebookSessionGotMessage(session, makeMessage(from, {"body=Hi"}));
    asDelegate()->facebookSessionGotMessage(session, makeMessage(from, {"composing"}));
    // The braces give a null type, hence a plain available presence.
    asDelegate()->facebookSessionGotPresence(session, makePresence(from, {}));
    asDelegate()->facebookSessionGotPresence(session, makePresence(from, "unavailable"));
    if (buddy.isEmpty()) {
        QCOMPARE(recorder.events, QStringList());
        QCOMPARE(m_account->buddies().size(), buddiesBefore);
        return;
    }
    QCOMPARE(recorder.events,
             (QStringList{"message " + buddy, "typing " + buddy, "online " + buddy, "offline " + buddy}));
    // Comparing pointers, not names, catches a second buddy made for the same address.
    Buddy* const found = recorder.buddies.value(0);
    for (Buddy* b : std::as_const(recorder.buddies))
        QCOMPARE(b, found);
    QCOMPARE(found->nickname(), nickname);
    QCOMPARE(found->account(), m_account);
    // No buddy is ever keyed by a full JID.
    for (const Buddy* b : m_account->buddies())
        QVERIFY2(!b->jabberID().contains(u'/'), qPrintable(b->jabberID()));
}

// Signing off with no session is allowed and silent, so callers need not check the state first.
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
    // The session stays current although its connection never started; it takes a sign-off to
    // remove it. The tests below use this to get hold of a session that cannot change state by
    // itself.
    QVERIFY(m_manager->session());
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad user"));
    QVERIFY(!m_manager->isOnline());
    // Gives a late report time to come through the event loop before the list is checked.
    QTest::qWait(50);
    QCOMPARE(recorder.events, QStringList());
    // The session was never online, so ending it posts no sign-off.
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

// Reports a loss by hand and follows it to the end. With the setting on, a new session with the
// same credentials appears after the interval; with it off, the manager stays empty.
void SessionManagerTest::disconnect()
{
    QFETCH(bool, reconnect);
    m_prefs->setAutomaticallyReconnect(reconnect);
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("secret"));
    FacebookSession* lost = m_manager->session();
    // This pointer may no longer be used after the call, since the manager lets go of the lost
    // session while handling it.
    asDelegate()->facebookSessionDisconnected(lost);
    // The lost session is still current during the post, and gone after it.
    QCOMPARE(recorder.events, QStringList{"signedOff online=0 user=bad user"});
    QVERIFY(!m_manager->session());
    QVERIFY(m_manager->currentUsername().isNull());
    QCOMPARE(m_manager->isReconnectPending(), reconnect);
    if (!reconnect) {
        // Three times the 20 ms interval: a timer started in spite of the setting would have made
        // a session by now.
        QTest::qWait(60);
        QVERIFY(!m_manager->session());
        return;
    }
    QVERIFY(QTest::qWaitFor([&] { return m_manager->session() != nullptr; }, 5000));
    QVERIFY(!m_manager->isReconnectPending());
    // The credentials come from the lost session, which is already gone, so the manager must have
    // kept them for the attempt.
    QCOMPARE(m_manager->session()->username(), QStringLiteral("bad user"));
    QCOMPARE(m_manager->session()->password(), QStringLiteral("secret"));
}

void SessionManagerTest::reconnectUsesTheLostSessionsCredentials()
{
    m_prefs->setAutomaticallyReconnect(true);
    // A different name in the preferences is the trap: an attempt that read it from there would
    // sign on as the wrong user.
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
    // The setting is read when a connection is lost, so switching it off before the next loss is
    // enough to end the series.
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(!m_manager->isReconnectPending());
}

// Runs the default interval without waiting for it. The test owns the moment of firing, and checks
// both that the timer is armed for 60 seconds and what happens when it goes off.
void SessionManagerTest::reconnectComesEverySixtySeconds()
{
    // The program's own interval, on a timer the test fires.
    SessionManagerOptions options;
    auto timer = std::make_unique<test::ManualTimer>();
    // The timer moves into the options and from there to the manager, so this raw pointer is good
    // just as long as that manager lives.
    test::ManualTimer* reconnectTimer = timer.get();
    options.reconnectTimer = std::move(timer);
    remakeManager(std::move(options));
    // No interval was set in the options, so this is the default the program runs with.
    QCOMPARE(m_manager->reconnectInterval(), std::chrono::milliseconds(60'000));
    m_prefs->setAutomaticallyReconnect(true);

    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(!m_manager->session());
    QVERIFY(m_manager->isReconnectPending());
    QVERIFY(reconnectTimer->isActive());
    QCOMPARE(reconnectTimer->interval(), std::chrono::milliseconds(60'000));

    // Sixty seconds on: the attempt, with the lost session's credentials.
    reconnectTimer->elapse();
    QVERIFY(!m_manager->isReconnectPending());
    QVERIFY(m_manager->session());
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad user"));

    // An attempt that fails waits another sixty seconds, and so on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        asDelegate()->facebookSessionDisconnected(m_manager->session());
        QVERIFY(reconnectTimer->isActive());
        QCOMPARE(reconnectTimer->interval(), std::chrono::milliseconds(60'000));
        reconnectTimer->elapse();
        QVERIFY(m_manager->session());
    }

    // Signing off cancels the one pending: it never fires.
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(reconnectTimer->isActive());
    m_manager->signOff();
    QVERIFY(!reconnectTimer->isActive());
    // Even if the time passes after the sign-off, a stopped timer must not bring a session back.
    reconnectTimer->elapse();
    QVERIFY(!m_manager->session());
}

void SessionManagerTest::wakeUpReconnectsAtOnce()
{
    m_prefs->setAutomaticallyReconnect(true);
    // With a full minute to wait, the timer cannot fire during the test, so the session that
    // appears below can come from connectivityReturned() alone.
    remakeManager(reconnectingAfter(std::chrono::milliseconds(60'000)));
    // Nothing pending: nothing to do.
    m_manager->connectivityReturned();
    QVERIFY(!m_manager->session());

    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(QTest::qWaitFor([&] { return !m_manager->session(); }, 5000));
    QVERIFY(m_manager->isReconnectPending());
    m_manager->connectivityReturned();
    // The attempt happens inside the call and uses up the pending one; if that stayed armed, it
    // would replace the new session a minute later.
    QVERIFY(!m_manager->isReconnectPending());
    QVERIFY(m_manager->session());
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad user"));
}

void SessionManagerTest::signOnWhileWaitingUsesNewArguments()
{
    m_prefs->setAutomaticallyReconnect(true);
    // The interval is long enough for the second sign-on to come well before the timer, and short
    // enough to wait out below.
    remakeManager(reconnectingAfter(std::chrono::milliseconds(200)));
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("old"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    QVERIFY(m_manager->isReconnectPending());
    m_manager->signOnWithUsername(QStringLiteral("bad new user"), QStringLiteral("new"));
    QVERIFY(!m_manager->isReconnectPending());
    FacebookSession* current = m_manager->session();
    // Waits 100 ms past the old timer's 200. Had the sign-on left it running, it would have fired
    // by now and put a session with the old credentials in place of this one, which the pointer
    // comparison would show.
    QTest::qWait(300);
    QCOMPARE(m_manager->session(), current);
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad new user"));
}

void SessionManagerTest::signOffWhileWaitingPostsNothing()
{
    m_prefs->setAutomaticallyReconnect(true);
    remakeManager(reconnectingAfter(std::chrono::milliseconds(100)));
    m_manager->signOnWithUsername(QStringLiteral("bad user"), QStringLiteral("pw"));
    asDelegate()->facebookSessionDisconnected(m_manager->session());
    // Attached after the loss, so the sign-off already posted for that does not count; the list
    // shows what the manual sign-off adds, which is nothing.
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOff();
    QVERIFY(!m_manager->isReconnectPending());
    // Twice the interval, enough for a timer that was not cancelled to show itself.
    QTest::qWait(200);
    QVERIFY(!m_manager->session());
    QCOMPARE(recorder.events, QStringList());
}

// Reconnecting is switched on to show that it does not matter here: a failed login ends the
// session with its own event and leaves no attempt pending, where a lost connection would schedule
// one. The same credentials would just be refused again.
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
    // A guarded pointer, because the old session outlives the second sign-on for a moment and is
    // then deleted from the event loop. The checks below follow it through both stages.
    QPointer<FacebookSession> old = m_manager->session();
    m_manager->signOnWithUsername(QStringLiteral("bad other"), QStringLiteral("pw"));
    // Never signed in: nothing posted; the old session no longer reports to the manager.
    QCOMPARE(recorder.events, QStringList());
    QVERIFY(old);
    QVERIFY(!old->delegate());
    QVERIFY(QTest::qWaitFor([&] { return old.isNull(); }, 5000));
    QCOMPARE(m_manager->currentUsername(), QStringLiteral("bad other"));
}

// The log line is expected to name all mechanisms the server offered, in the server's order and
// joined by a comma and a space.
void SessionManagerTest::signOnThatCannotGoOnFails_data()
{
    QTest::addColumn<QByteArray>("mechanisms");
    QTest::addColumn<QString>("logged");
    QTest::newRow("only X-OAUTH2") << QByteArray("<mechanism>X-OAUTH2</mechanism>")
                                   << "Sign-on failed: no mechanism this client can use: X-OAUTH2";
    // Channel binding needs TLS, which the scripted peer lacks.
    QTest::newRow("only a -PLUS mechanism")
        << QByteArray("<mechanism>SCRAM-SHA-256-PLUS</mechanism><mechanism>X-OAUTH2</mechanism>")
        << "Sign-on failed: no mechanism this client can use: SCRAM-SHA-256-PLUS, X-OAUTH2";
}

void SessionManagerTest::signOnThatCannotGoOnFails()
{
    // A server offering nothing the client can authenticate with: the sign-on fails at once,
    // says why in the log, closes the stream, and is not tried again (it would fail alike).
    QFETCH(QByteArray, mechanisms);
    QFETCH(QString, logged);
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    // The script is the whole conversation: the stream opens, the features arrive, and the next
    // thing expected is the client's closing tag. An attempt to authenticate in between would show
    // in the received bytes checked at the end.
    server.expect("<stream:stream")
        .send(test::FakeXmppServer::streamHeader() +
              "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + mechanisms +
              "</mechanisms></stream:features>")
        .expect("</stream:stream>")
        .send("</stream:stream>");
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    m_prefs->setAutomaticallyReconnect(true);
    QStringList lines;
    setSystemLogSink(collectLine, &lines);
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    // The result is kept and checked after the sink is removed. A failing QVERIFY returns from the
    // function at once, and would leave the sink writing to a list that no longer exists.
    const bool failed = QTest::qWaitFor([&] { return !recorder.events.isEmpty(); }, 10000);
    setSystemLogSink(nullptr, nullptr);
    QVERIFY(failed);
    QCOMPARE(recorder.events, QStringList{"signonFailed online=0 user=alice@localhost"});
    // Looks for the exact line among all that were logged, and prints the whole log when it is
    // missing.
    QVERIFY2(lines.contains(logged), qPrintable(lines.join(u'\n')));
    QVERIFY(!m_manager->session());
    QVERIFY(!m_manager->isReconnectPending());
    // Both sides must be through: the script saw the closing tag and the client let go of the
    // connection.
    QVERIFY(QTest::qWaitFor([&] { return server.scriptDone() && server.clientClosed(); }, 10000));
    QVERIFY(!server.received().contains("<auth"));
}

void SessionManagerTest::initialPresenceCarriesOnlyTheBoundJid()
{
    // A scripted server shows the bytes on the wire; a real one rewrites "from".
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    server.playLegacyLogin().expect("<presence");
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    // Built without a manager, with the observer as delegate, so the presence checked is the
    // session's own doing.
    FacebookSession session(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    Observer observer;
    session.setDelegate(&observer, &observer);
    QVERIFY(session.beginSession());
    QVERIFY(QTest::qWaitFor([&] { return observer.authenticated == 1; }, 10000));
    QVERIFY(session.isSignedIn());
    QCOMPARE(session.account(), m_account);
    // The script ends with the presence, so once it is done the bytes searched below have arrived.
    QVERIFY(QTest::qWaitFor([&] { return server.scriptDone(); }, 5000));
    static const QRegularExpression presence(QStringLiteral("<presence[^>]*>"));
    const QRegularExpressionMatch match = presence.match(QString::fromUtf8(server.received()));
    QVERIFY(match.hasMatch());
    // Anchored at both ends: the tag must hold a full JID with a non-empty resource as its one
    // attribute, and close itself. A type, an id or a child element would break the match.
    static const QRegularExpression onlyFrom(QStringLiteral("^<presence from='alice@localhost/[^'/]+'/>$"));
    QVERIFY2(onlyFrom.match(match.captured()).hasMatch(), qPrintable(match.captured()));
    session.endSession();
    QVERIFY(!session.isSignedIn());
}

void SessionManagerTest::slowRosterOpensTheBurstWhenItComes()
{
    // Presences come before a roster that takes 10 s: they are the sign-in burst, whenever the
    // roster comes, and none of them is news. The account's own resources are never buddies.
    test::FakeXmppServer server;
    // The presences go out when the client asks for its roster and before any answer, so the
    // session has to hold them without knowing who is a buddy.
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        .send("<presence from='bob@localhost/phone'/><presence from='carol@localhost/x'/>"
              "<presence from='alice@localhost/other'/>");
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    // The session reads this variable as its clock, so ten seconds pass by an assignment. The
    // lambda holds a reference to it, which is one more reason why the test signs off and waits
    // before it returns.
    qint64 now = 0;
    SessionManagerOptions options = reconnectingAfter(std::chrono::milliseconds(20));
    options.session.clock = [&] { return now; };
    remakeManager(std::move(options));
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    QVERIFY(QTest::qWaitFor([&] { return m_manager->isOnline() && server.scriptDone(); }, 10000));
    QTest::qWait(100); // the presences are held

    // Longer than the five quiet seconds that end a burst. Were the burst timed from the
    // authentication, Bob and Carol would now be posted as coming online instead of being found
    // online.
    now += 10'000;
    server.send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
                "<item jid='bob@localhost' name='Bob Builder' subscription='both'/>"
                "<item jid='carol@localhost' name='Carol' subscription='both'/></query></iq>"
                "<presence from='alice@localhost/other'/><presence from='alice@localhost'/>"
                "<presence from='bob@localhost/phone' type='unavailable'/>");
    server.expect("</stream:stream>").send("</stream:stream>");
    // Bob's unavailable presence is the last stanza sent, so once it is posted the roster and all
    // presences before it have been dealt with, and the list is complete.
    QVERIFY(QTest::qWaitFor([&] { return !recorder.of(QStringLiteral("offline")).isEmpty(); }, 10000));
    // Bob and carol were online at the sign-in, found quietly (in either order); then bob left.
    QCOMPARE(recorder.events.size(), 4);
    QCOMPARE(recorder.events.first(), QStringLiteral("signedOn online=1 user=alice@localhost"));
    QCOMPARE(QSet<QString>(recorder.events.cbegin() + 1, recorder.events.cbegin() + 3),
             (QSet<QString>{"foundOnline bob@localhost", "foundOnline carol@localhost"}));
    QCOMPARE(recorder.events.last(), QStringLiteral("offline bob@localhost"));
    // Alice's other resource and her bare address both sent presences and must not have become
    // buddies. Carol, known from the roster alone, must have.
    const QHash<QString, Buddy*> buddies = m_account->buddiesByJID();
    QVERIFY(!buddies.contains(QStringLiteral("alice@localhost")));
    QVERIFY(!buddies.contains(QStringLiteral("alice@localhost/other")));
    QVERIFY(buddies.contains(QStringLiteral("carol@localhost")));

    // Signed off, the stream says goodbye and goes before the test does.
    m_manager->signOff();
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 10000));
    QTest::qWait(100);
}

void SessionManagerTest::everyMessageReachesTheDelegate()
{
    // A message without "from" comes from the account's own server: the session hands it on
    // like any other; the manager finds no buddy for it and posts nothing.
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    server.playLegacyLogin()
        .expect("<presence")
        .send("<message type='chat'><body>from the server</body></message>"
              "<message from='bob@localhost/x' type='chat'><body>hi</body></message>");
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    FacebookSession session(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    // Records the sender along with the body, so that the message without a sender can be told
    // from Bob's.
    Observer observer;
    session.setDelegate(&observer, &observer);
    QVERIFY(session.beginSession());
    QVERIFY(QTest::qWaitFor([&] { return observer.messages.size() == 2; }, 10000));
    QCOMPARE(observer.messages,
             (QStringList{QStringLiteral("(none) from the server"), QStringLiteral("bob@localhost/x hi")}));

    test::SessionRecorder recorder(m_manager.get());
    // A second session, with the fixture's own server, is needed for this half: the first one
    // reports to the observer, and the manager must be handed the message by a session itself.
    FacebookSession* const signedInSession = signedIn();
    QVERIFY(signedInSession);
    asDelegate()->facebookSessionGotMessage(signedInSession, makeMessage(QString(), {"body=Hi"}));
    QCOMPARE(recorder.events, QStringList());
    session.endSession();
    // The stream goes later; let it go before the test ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The numbers: 300 strangers write, 20 are let in and 280 are dropped, and Bob's message makes 21
// posted. The bound has to hold for posts, buddies and stored events alike, and must not touch
// somebody who is already known.
void SessionManagerTest::floodOfStrangersIsBounded()
{
    // A spam wave: 300 senders outside the roster, one message each, then one from a buddy and
    // a roster push that takes one of the strangers let in into the roster.
    constexpr int kSenders = 300;
    QByteArray flood;
    for (int i = 0; i < kSenders; ++i)
        flood +=
            QStringLiteral("<message from='s%1@spam.example/r' type='chat'><body>buy %1</body></message>")
                .arg(i)
                .toUtf8();
    // Sent after the flood, when the bound is long used up, so it shows that a buddy's message
    // does not count against it.
    flood += "<message from='bob@localhost/phone' type='chat'><body>still here</body></message>";
    // s3 was the fourth sender and so among those let in. The push must take over the buddy that
    // exists instead of making a second one.
    flood += "<iq type='set' id='push1'><query xmlns='jabber:iq:roster'>"
             "<item jid='s3@spam.example' name='Three' subscription='both'/></query></iq>";
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    // The script waits for "push1" to come back, which is the client answering the push. That
    // answer follows everything sent before it on the same stream.
    server.playLegacyLogin()
        .expect("<presence")
        .expect("jabber:iq:roster")
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' name='Bob Builder' subscription='both'/></query></iq>")
        .send(flood)
        .expect("push1")
        .expect("</stream:stream>")
        .close();
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS

    QStringList logged;
    setSystemLogSink(collectLine, &logged);
    SessionManagerOptions options = reconnectingAfter(std::chrono::milliseconds(20));
    // Drops are summed up and logged after this interval; a short one lets the test see the line
    // soon.
    options.strangerReportInterval = std::chrono::milliseconds(100);
    remakeManager(std::move(options));
    test::SessionRecorder recorder(m_manager.get());
    // What the controller does with a message: an event in the buddy's log.
    connect(m_manager.get(), &GWSessionManager::messageReceived, this,
            [](const xmpp::Element& message, Buddy* user) {
                // Storing an event per message lets the event count below stand for what a flood
                // would leave in the store.
                user->addEventOfKind(QStringLiteral("Message: ") + message.firstChild(u"body")->text(),
                                     QDateTime::currentDateTimeUtc());
            });
    m_manager->signOnWithUsername(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    QVERIFY2(QTest::qWaitFor([&] { return server.received().contains("push1"); }, 20000),
             server.received().right(600).constData());
    QVERIFY(QTest::qWaitFor([&] { return recorder.of(QStringLiteral("message bob@localhost")).size() == 1; },
                            10000));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return logged.contains(
                QStringLiteral("Dropped 280 messages from new senders outside the roster"));
        },
        10000));
    setSystemLogSink(nullptr, nullptr);

    // The first 20 strangers got a buddy and their message; the rest left nothing behind.
    QCOMPARE(recorder.of(QStringLiteral("message")).size(), GWSessionManager::kNewStrangersPerMinute + 1);
    QStringList strangers;
    for (const Buddy* buddy : m_account->buddies()) {
        if (buddy->jabberID().endsWith(u"@spam.example"))
            strangers << buddy->jabberID();
    }
    QCOMPARE(strangers.size(), GWSessionManager::kNewStrangersPerMinute);
    // The places go in order of arrival: s0 to s19 fill the twenty, and s20 is the first turned
    // away.
    QVERIFY(strangers.contains(QStringLiteral("s19@spam.example")));
    QVERIFY(!strangers.contains(QStringLiteral("s20@spam.example")));
    QCOMPARE(m_account->eventCount(), qint64(GWSessionManager::kNewStrangersPerMinute + 1));
    // One line for all 280, so that a flood does not fill the log in its turn.
    QCOMPARE(logged.count(QStringLiteral("Dropped 280 messages from new senders outside the roster")), 1);

    // The stranger that joined the roster is the same buddy, now named, its message kept.
    Buddy* three = m_account->firstBuddyWithJID(QStringLiteral("s3@spam.example"));
    QVERIFY(three);
    QVERIFY(QTest::qWaitFor([&] { return three->nickname() == QStringLiteral("Three"); }, 5000));
    QVERIFY(three->inRoster());
    QVERIFY(!m_account->firstBuddyWithJID(QStringLiteral("s4@spam.example"))->inRoster());
    // The event is looked up by the buddy's id, which must be the same before and after the push
    // for the message to stay with its sender.
    bool kept = false;
    for (const Event& event : m_account->eventsSortedByDate())
        kept |= event.buddyId == three->id() && event.kind == QStringLiteral("Message: buy 3");
    QVERIFY(kept);
    QPointer<FacebookSession> session = m_manager->session();
    m_manager->signOff();
    // The server closes its side once the stream has ended; the stream then goes.
    QVERIFY(QTest::qWaitFor([&] { return session.isNull() && server.scriptDone(); }, 10000));
    QTest::qWait(100);
    // Runs the deletions still queued, so that nothing of this connection is left when the local
    // server and the other locals go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Tests the edges of the bound with a clock that stands still until the test moves it, and hands
// the messages over directly, so there is no network timing in the result.
void SessionManagerTest::strangerBoundIsPerMinute()
{
    FacebookSession* const session = signedIn();
    QVERIFY(session);
    qint64 now = 1'000'000;
    SessionManagerOptions options = reconnectingAfter(std::chrono::milliseconds(20));
    options.strangerClock = [&] { return now; };
    remakeManager(std::move(options));
    test::SessionRecorder recorder(m_manager.get());
    const auto messageFrom = [&](const QString& sender) {
        asDelegate()->facebookSessionGotMessage(session, makeMessage(sender, {"body=Hi"}));
    };
    // 25 new senders at the same instant: x0 to x19 get through and the last five do not.
    for (int i = 0; i < GWSessionManager::kNewStrangersPerMinute + 5; ++i)
        messageFrom(QStringLiteral("x%1@spam.example").arg(i));
    QCOMPARE(recorder.of(QStringLiteral("message")).size(), GWSessionManager::kNewStrangersPerMinute);
    // Typing notices from new strangers are held back alike; known senders never are.
    asDelegate()->facebookSessionGotMessage(session,
                                            makeMessage(QStringLiteral("y@spam.example"), {"composing"}));
    messageFrom(QStringLiteral("x0@spam.example/other"));
    messageFrom(QStringLiteral("bob@localhost/phone"));
    // Skips the twenty messages above and compares the rest as a whole. The typing notice from y
    // is absent, while x0, writing from another resource, is known by its bare JID and passes, as
    // Bob does.
    QCOMPARE(
        recorder.events.mid(GWSessionManager::kNewStrangersPerMinute),
        (QStringList{QStringLiteral("message x0@spam.example"), QStringLiteral("message bob@localhost")}));

    // All twenty places were taken at 1'000'000, so at 1'059'999 the minute is not yet over and
    // the sender is still dropped. One millisecond later the same sender is let in, so being
    // dropped once does not count against it.
    now += 59'999;
    messageFrom(QStringLiteral("late@spam.example"));
    QCOMPARE(recorder.of(QStringLiteral("message late@spam.example")).size(), 0);
    now += 1;
    messageFrom(QStringLiteral("late@spam.example"));
    QCOMPARE(recorder.of(QStringLiteral("message late@spam.example")).size(), 1);
}

void SessionManagerTest::strangerPresencesShareTheBound()
{
    // Presences from senders outside the roster count against the same 20 new senders a
    // minute as their messages; the rest are dropped and told in one line each time.
    FacebookSession* const session = signedIn();
    QVERIFY(session);
    qint64 now = 1'000'000;
    SessionManagerOptions options = reconnectingAfter(std::chrono::milliseconds(20));
    options.strangerClock = [&] { return now; };
    options.strangerReportInterval = std::chrono::milliseconds(50);
    remakeManager(std::move(options));
    QStringList logged;
    setSystemLogSink(collectLine, &logged);
    test::SessionRecorder recorder(m_manager.get());
    const qsizetype buddiesBefore = m_account->buddies().size();
    const auto presenceFrom = [&](const QString& sender, const QString& type = {}) {
        asDelegate()->facebookSessionGotPresence(session, makePresence(sender, type));
    };
    // Eight places go to messages, which leaves 20 - 8 = 12 for the 25 presences: p0 to p11 get
    // through and 13 are dropped.
    constexpr int kByMessage = 8;
    for (int i = 0; i < kByMessage; ++i)
        asDelegate()->facebookSessionGotMessage(
            session, makeMessage(QStringLiteral("m%1@spam.example").arg(i), {"body=Hi"}));
    for (int i = 0; i < GWSessionManager::kNewStrangersPerMinute + 5; ++i)
        presenceFrom(QStringLiteral("p%1@spam.example/r").arg(i));
    const int admitted = GWSessionManager::kNewStrangersPerMinute - kByMessage;
    QCOMPARE(recorder.of(QStringLiteral("online")).size(), admitted);
    // p11 is the last one in and p12 the first one out, so both sides of the limit are checked.
    QCOMPARE(recorder.of(QStringLiteral("online p%1@spam.example").arg(admitted - 1)).size(), 1);
    QCOMPARE(recorder.of(QStringLiteral("online p%1@spam.example").arg(admitted)).size(), 0);
    // Eight buddies from messages and twelve from presences: the shared bound shows in the total
    // too.
    QCOMPARE(m_account->buddies().size(), buddiesBefore + GWSessionManager::kNewStrangersPerMinute);
    QVERIFY(!m_account->firstBuddyWithJID(QStringLiteral("p%1@spam.example").arg(admitted)));
    // Senders with a buddy are never held back: the roster's and the strangers let in.
    recorder.clear();
    // None of these three senders is new, so they pass although no place is left. The two
    // strangers come from a resource or with a kind of stanza not seen from them before, which
    // makes no difference.
    presenceFrom(QStringLiteral("bob@localhost/phone"), QStringLiteral("unavailable"));
    presenceFrom(QStringLiteral("p0@spam.example/other"), QStringLiteral("unavailable"));
    presenceFrom(QStringLiteral("m0@spam.example"));
    QCOMPARE(recorder.events,
             (QStringList{QStringLiteral("offline bob@localhost"), QStringLiteral("offline p0@spam.example"),
                          QStringLiteral("online m0@spam.example")}));
    // 25 sent less 12 admitted gives "Dropped 13 presences". The messages were all let in, so no
    // line about them may appear, and the filter below checks that this is the one line about
    // drops.
    const QString told = QStringLiteral("Dropped %1 presences from new senders outside the roster")
                             .arg(GWSessionManager::kNewStrangersPerMinute + 5 - admitted);
    QVERIFY(QTest::qWaitFor([&] { return logged.contains(told); }, 5000));
    QCOMPARE(logged.filter(QStringLiteral("Dropped")), QStringList{told});

    // A minute later the next new senders are let in.
    now += 60'000;
    recorder.clear();
    presenceFrom(QStringLiteral("late@spam.example"));
    QCOMPARE(recorder.events, QStringList{QStringLiteral("online late@spam.example")});
    setSystemLogSink(nullptr, nullptr);
}

void SessionManagerTest::presenceKeepsAStrangersNickname()
{
    // Carol is known from before and not in the roster; a presence names nobody, so hers (and
    // a new sender's) must not take her nickname away.
    Buddy* carol =
        m_account->addBuddyWithJID(QStringLiteral("carol@localhost"), QStringLiteral("Carol"), false);
    // Carol has to be in the file with her nickname before the sign-in, so that the second look at
    // the file below would show it if it had been overwritten.
    m_store->saveContext();
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    // Each sender twice: the first presence of a sender falls in the sign-in burst.
    server.playLegacyLogin()
        .expect("<presence")
        .expect("jabber:iq:roster")
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' name='Bob Builder' subscription='both'/></query></iq>")
        .send("<presence from='carol@localhost/desk'/><presence from='dave@elsewhere.example/x'/>"
              "<presence from='carol@localhost/desk' type='unavailable'/>"
              "<presence from='dave@elsewhere.example/x' type='unavailable'/>"
              "<message from='bob@localhost/phone' type='chat'><body>done</body></message>")
        .expect("</stream:stream>")
        .close();
    m_prefs->setStringValue(server.address(), QStringLiteral("server"));
    m_prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    test::SessionRecorder recorder(m_manager.get());
    m_manager->signOnWithUsername(QStringLiteral("alice@localhost"), QStringLiteral("pw"));
    // Bob's message is the last stanza of the script, so its arrival means that the four presences
    // before it have been handled.
    QVERIFY(QTest::qWaitFor([&] { return recorder.of(QStringLiteral("message bob@localhost")).size() == 1; },
                            10000));
    QCOMPARE(recorder.of(QStringLiteral("offline")),
             (QStringList{QStringLiteral("offline carol@localhost"),
                          QStringLiteral("offline dave@elsewhere.example")}));
    // Still the same object, so the nickname was kept and not restored on a new buddy.
    QCOMPARE(m_account->firstBuddyWithJID(QStringLiteral("carol@localhost")), carol);
    QCOMPARE(carol->nickname(), QStringLiteral("Carol"));
    QVERIFY(!carol->inRoster());
    Buddy* dave = m_account->firstBuddyWithJID(QStringLiteral("dave@elsewhere.example"));
    QVERIFY(dave);
    // Nobody has named Dave, so his bare JID serves as his nickname, as for any new sender.
    QCOMPARE(dave->nickname(), QStringLiteral("dave@elsewhere.example"));
    QVERIFY(!dave->inRoster());
    // And so in the file, not only in memory.
    {
        // A second store opened on the same file reads what was saved, independent of the objects
        // the first one holds. The scope closes it again before the session is ended.
        GWDataManager reread(GWDataManager::storeSavePath(), nullptr);
        Account* alice = reread.accountForUsername(QStringLiteral("alice@localhost"));
        QCOMPARE(alice->firstBuddyWithJID(QStringLiteral("carol@localhost"))->nickname(),
                 QStringLiteral("Carol"));
    }
    QPointer<FacebookSession> session = m_manager->session();
    m_manager->signOff();
    QVERIFY(QTest::qWaitFor([&] { return session.isNull() && server.scriptDone(); }, 10000));
    QTest::qWait(100);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void SessionManagerTest::strangerWhoseSaveFailedIsFreed_data()
{
    QTest::addColumn<bool>("presence"); // else a message
    QTest::newRow("presence") << true;
    QTest::newRow("message") << false;
}

// Both ways in are tested, since a new sender can arrive with either kind of stanza. The manager
// is called directly, so everything from the failed save to the removal of the buddy happens while
// the lock is held.
void SessionManagerTest::strangerWhoseSaveFailedIsFreed()
{
    // Another program holds the store's write lock: the new sender's buddy cannot be saved.
    // Its post still goes out; afterwards the unsaved buddy is gone, not kept for ever.
    QFETCH(bool, presence);
    FacebookSession* const session = signedIn();
    QVERIFY(session);
    sqlite3* other = nullptr;
    // Opens the file without leave to create it, so a wrong path fails here instead of locking an
    // empty database that nobody else uses.
    QCOMPARE(sqlite3_open_v2(GWDataManager::storeSavePath().toUtf8().constData(), &other,
                             SQLITE_OPEN_READWRITE, nullptr),
             SQLITE_OK);
    // IMMEDIATE takes SQLite's write lock right away; a plain BEGIN would wait for the first write
    // and leave the store free to save.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const qsizetype buddiesBefore = m_account->buddies().size();
    // Guarded pointers, because the test has to see that the buddy was deleted without touching it
    // afterwards.
    QList<QPointer<Buddy>> posted;
    QList<bool> attached; // as each was posted
    const auto keep = [&](Buddy* user) {
        QVERIFY(user);
        QCOMPARE(user->jabberID(), QStringLiteral("eve@spam.example"));
        posted << user;
        // Has to be read during the post: once the call returns the unsaved buddy is gone and can
        // no longer be asked.
        attached << (user->account() == m_account);
    };
    connect(m_manager.get(), &GWSessionManager::buddyOnline, this, keep);
    connect(m_manager.get(), &GWSessionManager::messageReceived, this,
            [&](const xmpp::Element&, Buddy* user) { keep(user); });
    if (presence)
        asDelegate()->facebookSessionGotPresence(session,
                                                 makePresence(QStringLiteral("eve@spam.example/r"), {}));
    else
        asDelegate()->facebookSessionGotMessage(
            session, makeMessage(QStringLiteral("eve@spam.example/r"), {"body=Hi"}));
    // Ends the transaction and with it the lock, so the second presence below finds the store
    // writable.
    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The one post went out with a buddy that did not belong to the account, so receivers must
    // cope with a buddy that has no place in the store.
    QCOMPARE(attached, QList<bool>{false});
    QVERIFY(posted.at(0).isNull());
    QCOMPARE(m_account->buddies().size(), buddiesBefore);
    QVERIFY(!m_account->firstBuddyWithJID(QStringLiteral("eve@spam.example")));
    // The store takes writes again: the next one is saved and kept.
    asDelegate()->facebookSessionGotPresence(session, makePresence(QStringLiteral("eve@spam.example/r"), {}));
    // The failure leaves nothing behind that blocks the sender: the next presence makes a new
    // buddy, and this one belongs to the account and survives the call.
    QCOMPARE(attached, (QList<bool>{false, true}));
    QVERIFY(!posted.at(1).isNull());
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

// A name that already has a domain is taken as it is; a plain one gets the default domain
// appended.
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
    // The session does not own its delegate and must notice its end by itself: no call to
    // clearDelegate() comes before the check.
    observer.reset();
    QVERIFY(!session.delegate());
    Observer other;
    session.setDelegate(&other, &other);
    QCOMPARE(session.delegate(), &other);
    // Clears the delegate while it is still alive, the case the destruction above does not cover.
    session.clearDelegate();
    QVERIFY(!session.delegate());
}

QTEST_GUILESS_MAIN(SessionManagerTest)
#include "tst_sessionmanager.moc"
