// The session and its manager against a real Prosody on loopback, with buddies played by
// XmppClients of the test and by buddysim.
#include "SessionRecorder.h"
#include "TestPeer.h"
#include "support/ProsodyServer.h"
#include "support/TcpRelay.h"
#include "support/TempXdgHome.h"

#include "core/SystemLog.h"
#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/FacebookSession.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

using namespace gw;
using test::TestPeer;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");
const QString kCarol = QStringLiteral("carol@localhost");

// Has the plain function shape the log sink takes, so the list to fill travels as the untyped
// context; init passes m_log, and the cast must match that type.
void collectLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

} // namespace

// One Prosody and one home directory serve the whole run, while init builds store, preferences,
// manager and recorder afresh for every test and data row. The recorder turns the manager's posts
// into text lines, which the tests compare in order. Test peers and buddysim act as buddies over
// their own connections, so what a test sees has gone through the server. Rosters live on that
// shared server: a test that edits one has to put it back. Sign-in burst timing follows m_now and
// m_tick, whereas waits and reconnects run in real time.
class SessionProsodyTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void signOnMirrorsTheRoster();
    void firstPresencesOfTheSignInBurstAreSwallowed();
    void presenceSequences_data();
    void presenceSequences();
    void messagesAndTypingCarryTheRosterBuddy();
    void rosterPushesFollowTheAccount();
    void refusedLogin();
    void lostConnection_data();
    void lostConnection();
    void deadLinkIsDetectedAndReconnected();
    void signOffWhileConnectingPostsNothing();
    void signOnWhileSignedInReplacesTheSession();
    void buddysimPlaysAScript();
    void buddysimSendsAtARate();

private:
    void signOnAlice(const QString& password = QStringLiteral("alicepw"));
    // Replaces the fixture's manager (and its recorder) with one built with these options; its
    // sessions read the sign-in burst's clock m_now.
    void remakeManager(SessionManagerOptions options = {});
    static SessionManagerOptions reconnectingAfter(std::chrono::milliseconds interval)
    {
        SessionManagerOptions options;
        options.reconnectInterval = interval;
        return options;
    }
    // Searches everything recorded so far, so a line that is already there satisfies it at once.
    // To wait for a repeat of the same line, clear the recorder first.
    bool waitForEvent(const QString& line, int timeoutMs = 15000);
    // Looked up again at each call, so it follows the store that init made for the current test.
    Account* alice() { return m_store->accountForUsername(kAlice); }

    // The first two last for the whole run; the others are replaced per test. Members are
    // destroyed in reverse order, so the recorder goes before the manager it was given, and the
    // store before the directory holding its file.
    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<test::ProsodyServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<GWDataManager> m_store;
    std::unique_ptr<GWPreferences> m_prefs;
    std::unique_ptr<GWSessionManager> m_manager;
    std::unique_ptr<test::SessionRecorder> m_recorder;
    QStringList m_log;
    qint64 m_now = 0;  // the sign-in burst's clock
    qint64 m_tick = 0; // how far it moves at each reading
};

void SessionProsodyTest::initTestCase()
{
    m_home = std::make_unique<test::TempXdgHome>();
    m_server = std::make_unique<test::ProsodyServer>();
    QVERIFY2(m_server->isValid(), qPrintable(m_server->errorString()));
    // The password is the name plus "pw", as in alicepw. presenceSequences derives its devices'
    // passwords by the same rule. erin and frank get accounts but no roster entry, which lets
    // tests add them or have them knock from outside.
    for (const char* user : {"alice", "bob", "carol", "dave", "erin", "frank"})
        QVERIFY(m_server->registerUser(QString::fromLatin1(user), QString::fromLatin1(user) + u"pw"));
    // Three buddies, one per case: bob has a name and a group, carol a name alone, dave neither.
    // Tests count on the total of three and on dave's empty name.
    QVERIFY(m_server->setRoster(QStringLiteral("alice"),
                                {{kBob, QStringLiteral("Bob Builder"), "both", {"Friends"}},
                                 {kCarol, QStringLiteral("Carol"), "both", {}},
                                 {QStringLiteral("dave@localhost"), {}, "both", {}}}));
    // The server keeps a roster per user, so the mutual subscription has to be entered on the
    // buddies' side as well, or presence would not flow both ways.
    for (const char* user : {"bob", "carol", "dave"})
        QVERIFY(
            m_server->setRoster(QString::fromLatin1(user), {{kAlice, QStringLiteral("Alice"), "both", {}}}));
    m_server->setTrustEnvironment();
    QVERIFY(m_server->start());
}

void SessionProsodyTest::cleanupTestCase()
{
    m_server.reset();
    m_home.reset();
}

void SessionProsodyTest::init()
{
    // lostConnection stops the server, and its "reconnect off" row ends without starting it again,
    // so the next test may find it down.
    if (!m_server->isRunning())
        QVERIFY(m_server->start());
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<GWDataManager>(m_dir->filePath(QStringLiteral("Accounts.data")), nullptr);
    // Takes a plain pointer; the fixture keeps ownership and points the shared store at a new
    // object for every test.
    GWDataManager::setSharedDataManager(m_store.get());
    m_prefs = std::make_unique<GWPreferences>(m_dir->filePath(QStringLiteral("Glimwatch.conf")), nullptr,
                                              nullptr, nullptr);
    // The address reaches the sessions through the preferences. deadLinkIsDetectedAndReconnected
    // relies on this to put its relay in between.
    m_prefs->setStringValue(m_server->address(), QStringLiteral("server"));
    // Off by default, so a dropped link stays dropped unless a test asks for reconnecting.
    m_prefs->setAutomaticallyReconnect(false);
    GWPreferences::setSharedPreferences(m_prefs.get());
    m_now = 0;
    m_tick = 0;
    // Comes after the shared store and preferences are set, so the manager is built with both in
    // place.
    remakeManager();
    m_log.clear();
    setSystemLogSink(collectLog, &m_log);
}

void SessionProsodyTest::remakeManager(SessionManagerOptions options)
{
    // Moves first, then reads: with a tick of 0 the clock stands at m_now, and with a tick of
    // 10000 from 0 the readings are 10000, 20000, 30000. The lambda reads the fixture's members,
    // so a test can move time under a running session.
    options.session.clock = [this] { return m_now += m_tick; };
    // The recorder was made for the old manager and has to go before it. The assignment below
    // builds the new manager before it destroys the old one, so for a moment both exist.
    m_recorder.reset();
    m_manager = std::make_unique<GWSessionManager>(std::move(options));
    m_recorder = std::make_unique<test::SessionRecorder>(m_manager.get());
}

// Runs after failed tests too, whatever state they stopped in. The log sink is unhooked first, so
// nothing said during teardown lands in m_log.
void SessionProsodyTest::cleanup()
{
    setSystemLogSink(nullptr, nullptr);
    if (m_manager)
        m_manager->signOff();
    m_recorder.reset();
    m_manager.reset();
    // Let deferred deletions of sessions and streams run before the store goes.
    QTest::qWait(50);
    // The directory goes last because the store's file and the preferences file lie in it.
    m_prefs.reset();
    m_store.reset();
    m_dir.reset();
}

void SessionProsodyTest::signOnAlice(const QString& password)
{
    m_manager->signOnWithUsername(kAlice, password);
    // The session exists as soon as the call returns, well before it is online.
    QVERIFY(m_manager->session());
    // Online does not mean that the roster has arrived. Tests that need a buddy wait for it in
    // buddiesByJID afterwards. A failed check here returns from this helper, not from the test
    // that called it.
    QVERIFY(QTest::qWaitFor([this] { return m_manager->isOnline(); }, 15000));
}

bool SessionProsodyTest::waitForEvent(const QString& line, int timeoutMs)
{
    // Qt's wait keeps the event loop turning, which the session needs in order to make progress in
    // this same thread.
    return QTest::qWaitFor([&] { return m_recorder->events.contains(line); }, timeoutMs);
}

// Starts from a store that differs from the server both ways: carol is known under an old name,
// zed is unknown to the server, bob and dave are missing. Mirroring must add and rename but not
// remove, and must leave local settings alone.
void SessionProsodyTest::signOnMirrorsTheRoster()
{
    Account* account = alice();
    Buddy* carol = account->addBuddyWithJID(kCarol, QStringLiteral("Old name"));
    carol->setNotify(true);
    Buddy* zed = account->addBuddyWithJID(QStringLiteral("zed@localhost"), QStringLiteral("Zed"));
    zed->setNotify(true);
    // Gives zed some history, so the event count further down shows that mirroring did not drop
    // it.
    zed->addEventOfKind(QStringLiteral("Online"), QDateTime::currentDateTimeUtc());
    m_store->saveContext();
    int buddiesChanges = 0;
    connect(account, &Account::buddiesChanged, this, [&] { ++buddiesChanges; });

    signOnAlice();
    QCOMPARE(m_recorder->events, QStringList{"signedOn online=1 user=alice@localhost"});
    QCOMPARE(m_manager->session()->account(), account);
    QVERIFY(QTest::qWaitFor([&] { return buddiesChanges > 0; }, 10000));
    // Leaves time for a second buddiesChanged to show up; without the pause the count of one could
    // be read too early.
    QTest::qWait(100);

    // One attach of the two new buddies; the known one renamed; the others untouched.
    QCOMPARE(buddiesChanges, 1);
    // The two are bob and dave. With carol and zed already stored, that makes the four buddies
    // checked next.
    QCOMPARE(m_log.count(QStringLiteral("Creating a new buddy")), 2);
    const QHash<QString, Buddy*> byJid = account->buddiesByJID();
    QCOMPARE(byJid.size(), 4);
    QCOMPARE(byJid.value(kBob)->nickname(), QStringLiteral("Bob Builder"));
    // A buddy that comes from the roster starts with notifying off, while carol keeps the setting
    // she was given before the sign-on.
    QVERIFY(!byJid.value(kBob)->notify());
    QVERIFY(byJid.value(QStringLiteral("dave@localhost"))->nickname().isEmpty());
    // Compares pointers: the existing object is updated in place, so references held elsewhere
    // stay good.
    QCOMPARE(byJid.value(kCarol), carol);
    QCOMPARE(carol->nickname(), QStringLiteral("Carol"));
    QVERIFY(carol->notify());
    QCOMPARE(byJid.value(QStringLiteral("zed@localhost")), zed);
    QVERIFY(zed->notify());
    QCOMPARE(account->eventCount(), 1);

    // Saved: a second store on the same file sees the mirrored roster.
    GWDataManager reopened(m_dir->filePath(QStringLiteral("Accounts.data")), nullptr);
    const QHash<QString, Buddy*> stored = reopened.accountForUsername(kAlice)->buddiesByJID();
    // A missing buddy becomes an empty string here, so the test fails with a readable comparison
    // and not on a null pointer.
    QCOMPARE(stored.value(kBob) ? stored.value(kBob)->nickname() : QString(), QStringLiteral("Bob Builder"));
    QCOMPARE(stored.value(kCarol) ? stored.value(kCarol)->nickname() : QString(), QStringLiteral("Carol"));
}

// Walks the clock through one burst and past its end, then signs on again. The tick stays 0
// throughout, so time moves just where m_now is assigned.
void SessionProsodyTest::firstPresencesOfTheSignInBurstAreSwallowed()
{
    signOnAlice();
    QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(kBob); }, 10000));
    Buddy* bob = alice()->buddiesByJID().value(kBob);

    // A message after each presence tells when the presence has been handled (same sender,
    // same route: in order).
    int syncs = 0;
    const auto sync = [&](TestPeer& peer) {
        // The running number makes every body unique, so a message from an earlier sync cannot be
        // taken for this one.
        const QString body = QStringLiteral("sync %1").arg(++syncs);
        peer.sendMessage(kAlice, {QStringLiteral("body=") + body});
        return QTest::qWaitFor(
            [&] {
                return !m_recorder->stanzas.isEmpty() && m_recorder->stanzas.last().firstChild(u"body") &&
                       m_recorder->stanzas.last().firstChild(u"body")->text() == body;
            },
            10000);
    };

    // A buddy's first presence in the burst is no sign-on: it is found online, quietly.
    TestPeer bob1(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(bob1.login());
    m_now = 1000;
    bob1.sendPresence();
    QVERIFY(sync(bob1));
    QCOMPARE(m_recorder->of(QStringLiteral("online")), QStringList());
    QCOMPARE(m_recorder->of(QStringLiteral("foundOnline")), QStringList{"foundOnline bob@localhost"});
    // The post carries the very Buddy object of the roster, not a lookalike made from the sender's
    // address.
    QCOMPARE(m_recorder->buddies.first(), bob);
    // The initial presence reached the buddy: Glimwatch is available as alice's full JID.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const auto& p : std::as_const(bob1.presences)) {
                if (p.from().startsWith(kAlice + u'/') && p.presenceType() == u"available")
                    return true;
            }
            return false;
        },
        5000));

    // Going away is still online; a second resource is the same buddy.
    m_now = 2000;
    bob1.sendPresence({}, QStringLiteral("away"));
    QVERIFY(sync(bob1));
    // An offline buddy would give the empty default here, and so a failed comparison with "away".
    QCOMPARE(m_manager->presenceOf(bob).value_or(ResourcePresence{}).show, QStringLiteral("away"));
    TestPeer bob2(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(bob2.login());
    m_now = 3000;
    bob2.sendPresence();
    QVERIFY(sync(bob2));
    QCOMPARE(m_recorder->of(QStringLiteral("online")), QStringList());
    QCOMPARE(m_recorder->of(QStringLiteral("foundOnline")).size(), 1);

    // Five quiet seconds end the burst: a new buddy's first presence now is a sign-on.
    m_now = 8000;
    TestPeer carol(kCarol, QStringLiteral("carolpw"), m_server->address());
    QVERIFY(carol.login());
    carol.sendPresence();
    QVERIFY(waitForEvent(QStringLiteral("online carol@localhost")));

    // One of two resources leaving is no sign-off.
    QVERIFY(bob2.logout());
    QVERIFY(sync(bob1));
    QCOMPARE(m_recorder->of(QStringLiteral("offline")), QStringList());
    // Both of bob's devices must have been folded into the bare address; a buddy stored with a
    // resource would contain a slash.
    for (const Buddy* b : alice()->buddies())
        QVERIFY2(!b->jabberID().contains(u'/'), qPrintable(b->jabberID()));

    // A new sign-on is a new burst: the answers to its probes find bob and carol online,
    // quietly; what they do next counts.
    m_manager->signOff();
    // Presence belongs to the signed-in session, so it is unknown right after signing off,
    // although bob is still connected.
    QVERIFY(!m_manager->presenceOf(bob));
    // Needed because waitForEvent looks through the whole record: the old "foundOnline bob" would
    // satisfy the wait below at once, and the old "online carol" would spoil the last check.
    m_recorder->clear();
    m_now = 0;
    signOnAlice();
    QVERIFY(waitForEvent(QStringLiteral("foundOnline bob@localhost")));
    QVERIFY(waitForEvent(QStringLiteral("foundOnline carol@localhost")));
    m_now = 100;
    // bob was already found online, so being available again posts nothing. His later logout does
    // post, which shows that a buddy found quietly is tracked like the others.
    bob1.sendPresence();
    QVERIFY(sync(bob1));
    QCOMPARE(m_recorder->of(QStringLiteral("online")), QStringList());
    QVERIFY(bob1.logout());
    QVERIFY(waitForEvent(QStringLiteral("offline bob@localhost")));
    QVERIFY(carol.logout());
    QVERIFY(waitForEvent(QStringLiteral("offline carol@localhost")));
    QCOMPARE(m_recorder->of(QStringLiteral("online")), QStringList());
}

void SessionProsodyTest::presenceSequences_data()
{
    // Each step: "WHO ACTION => what the session posts", the posts in short ("online bob",
    // "offline bob", "found bob": found online in the sign-in burst, "signedOn", "signedOff";
    // messages left out), or "check BUDDY SHOW" for the show the manager tells ("-": offline).
    // WHO is a buddy's device (bob/1, bob/2, carol/1, frank/1, erin/1: erin is outside alice's
    // roster) or alice (Glimwatch itself); "roster frank" puts frank in alice's roster with no
    // subscription either way. ACTION: on, away, dnd, xa, chat (available presences),
    // off (unavailable), quit (the stream ends), error (an error presence to Glimwatch),
    // subscribe, unsubscribe, subscribed, unsubscribed (to alice).
    QTest::addColumn<QStringList>("steps");
    const QString signOn = QStringLiteral("alice on => signedOn");
    // The later "away" of bob/2 is what the manager tells, even with bob/1 plainly available. bob
    // is offline once the second of his devices has left.
    QTest::newRow("two resources") << QStringList{
        signOn,           "bob/1 on => online bob",   "bob/2 on =>",
        "bob/2 away =>",  "check bob away",           "bob/1 off =>",
        "check bob away", "bob/2 off => offline bob", "check bob -"};
    // A check with nothing after the name expects an empty show, which means plainly available;
    // that differs from "-", which expects no presence at all.
    QTest::newRow("busy, extended away, back")
        << QStringList{signOn,           "carol/1 on => online carol",
                       "carol/1 dnd =>", "check carol dnd",
                       "carol/1 xa =>",  "carol/1 on =>",
                       "check carol ",   "carol/1 off => offline carol"};
    // A stream that ends without an explicit "off" counts as that device leaving: silent for bob/1
    // because bob/2 remains, then offline for bob/2.
    QTest::newRow("streams end") << QStringList{signOn, "bob/1 chat => online bob", "bob/2 on =>",
                                                "bob/1 quit =>", "bob/2 quit => offline bob"};
    // Subscription stanzas are presences too, but say nothing about being online. frank tries this
    // from inside the roster and erin from outside, the last time with bob online, whose state
    // must not change.
    QTest::newRow("subscription requests") << QStringList{signOn,
                                                          "roster frank",
                                                          "frank/1 subscribe =>",
                                                          "frank/1 unsubscribe =>",
                                                          "erin/1 subscribe =>",
                                                          "erin/1 unsubscribe =>",
                                                          "bob/1 on => online bob",
                                                          "erin/1 subscribe =>",
                                                          "check bob ",
                                                          "bob/1 off => offline bob"};
    // An error presence takes away the device that sent it: nothing is posted while bob/1 remains,
    // and bob goes offline when bob/1 sends one as well.
    QTest::newRow("error presence") << QStringList{
        signOn,       "bob/1 on => online bob",     "bob/2 on =>", "bob/2 error =>",
        "check bob ", "bob/1 error => offline bob", "check bob -"};
    // Here the buddies are connected before alice. Each is posted once as found, however many
    // devices it has, and a real sign-on is posted after bob has left completely and returned.
    QTest::newRow("online at sign-in, then away and back")
        << QStringList{"bob/1 on =>",           "bob/2 away =>",
                       "carol/1 dnd =>",        "alice on => signedOn, found bob, found carol",
                       "bob/2 on =>",           "carol/1 on =>",
                       "bob/1 off =>",          "bob/2 off => offline bob",
                       "bob/1 on => online bob"};
    // Signing off posts no "offline" for bob. bob/2 leaves while alice is away, so the second
    // sign-on finds bob through bob/1 alone and tells its empty show, not the old "away".
    QTest::newRow("sign-off while online") << QStringList{signOn,
                                                          "bob/1 on => online bob",
                                                          "bob/2 away =>",
                                                          "alice off => signedOff",
                                                          "check bob -",
                                                          "bob/2 off =>",
                                                          "alice on => signedOn, found bob",
                                                          "check bob ",
                                                          "bob/1 off => offline bob"};
}

// Runs a row's steps one at a time: note the length of the record, act, let the effects settle,
// then compare the new posts with the expected ones. A missing, extra or late post thus fails at
// the step that caused it.
void SessionProsodyTest::presenceSequences()
{
    QFETCH(QStringList, steps);
    // Devices are created and logged in when a step first names them, and stay for the rest of the
    // row. The label is the key, so bob/1 and bob/2 are separate connections of one account.
    std::map<QString, std::unique_ptr<TestPeer>> devices;
    // Drops the device part: both "bob/1" and a bare "bob" give bob@localhost, so it serves device
    // labels and the names in check and roster steps.
    const auto deviceJid = [](const QString& who) -> QString {
        return who.section(u'/', 0, 0) + QStringLiteral("@localhost");
    };
    // The posts since the last step, in short.
    qsizetype seen = 0;
    // Does not move seen, so the waits can call it repeatedly. For example "foundOnline
    // bob@localhost" becomes "found bob", and "signedOn online=1 user=alice@localhost" becomes
    // "signedOn".
    const auto posts = [&] {
        QStringList shortPosts;
        for (qsizetype i = seen; i < m_recorder->events.size(); ++i) {
            const QStringList words = m_recorder->events[i].split(u' ');
            const QString& what = words[0];
            if (what == u"message" || what == u"typing")
                continue;
            const QString who = words.value(1).section(u'@', 0, 0);
            if (what == u"online" || what == u"offline")
                shortPosts << what + u' ' + who;
            else if (what == u"foundOnline")
                shortPosts << QStringLiteral("found ") + who;
            else
                shortPosts << what;
        }
        return shortPosts;
    };
    // Each step is over once a message sent after it by a device still signed in has come
    // through (the same route, so in order), and the posts it expects have been seen.
    int syncs = 0;
    const auto settle = [&](qsizetype expected) {
        // With alice offline no message can reach her, so there is just the number of posts to
        // wait for. An expectation of none then returns at once.
        if (!m_manager->isOnline())
            return QTest::qWaitFor([&] { return posts().size() >= expected; }, 15000);
        for (auto& entry : devices) {
            TestPeer* device = entry.second.get();
            if (!device->client()->isAuthenticated())
                continue;
            const QString body = QStringLiteral("sync %1").arg(++syncs);
            device->sendMessage(kAlice, {QStringLiteral("body=") + body});
            // Waits for at least the expected number, not exactly it, so that surplus posts get
            // through to the exact comparison, which names them.
            return QTest::qWaitFor(
                       [&] {
                           for (const xmpp::Element& stanza : std::as_const(m_recorder->stanzas)) {
                               if (stanza.firstChild(u"body") && stanza.firstChild(u"body")->text() == body)
                                   return true;
                           }
                           return false;
                       },
                       10000) &&
                   QTest::qWaitFor([&] { return posts().size() >= expected; }, 10000);
        }
        // Reached when alice is online but no device is signed in to send a message, as after the
        // first sign-on of most rows.
        return QTest::qWaitFor([&] { return posts().size() >= expected; }, 15000);
    };
    std::unique_ptr<TestPeer> rosterEditor; // alice on another device, editing her roster
    QString glimwatchJid;                   // alice's full JID, as the buddies see it
    const auto signedOnAsSeenBy = [&](TestPeer& device) {
        // Goes through the whole list without stopping, so the last available presence from alice
        // decides the address.
        for (const auto& p : std::as_const(device.presences)) {
            if (p.from().startsWith(kAlice + u'/') && p.presenceType() == u"available")
                glimwatchJid = p.from();
        }
        return !glimwatchJid.isEmpty();
    };

    for (const QString& step : std::as_const(steps)) {
        // For "bob/1 on => online bob" the word at 0 is the device "bob/1" and the word at 1 the
        // action "on". In a check step the second word is the buddy's name.
        const QString action = step.section(u' ', 1, 1);
        const QString who = step.section(u' ', 0, 0);
        if (who == u"check") {
            Buddy* buddy = alice()->firstBuddyWithJID(deviceJid(action));
            QVERIFY2(buddy, qPrintable(step));
            const auto presence = m_manager->presenceOf(buddy);
            const QString show = step.section(u' ', 2, 2);
            if (show == u"-")
                QVERIFY2(!presence, qPrintable(step));
            else
                QVERIFY2(presence && presence->show == show,
                         qPrintable(step + QStringLiteral(": ") +
                                    (presence ? presence->show : QStringLiteral("offline"))));
            continue;
        }
        QStringList expected;
        const QString after = step.section(QStringLiteral("=>"), 1).trimmed();
        // Splitting an empty text would give a list with one empty string, and a step that expects
        // no posts would then wait for one.
        if (!after.isEmpty())
            expected = after.split(QStringLiteral(", "));
        // Taken before the action, so a post that arrives while the action is still running counts
        // for this step.
        seen = m_recorder->events.size();
        if (who == u"roster") {
            // A buddy in alice's roster with no subscription either way, for this test only.
            rosterEditor = std::make_unique<TestPeer>(kAlice, QStringLiteral("alicepw"), m_server->address());
            QVERIFY(rosterEditor->login());
            const QString jid = deviceJid(action);
            // The server pushes the change to alice's other connections, which is how Glimwatch
            // learns of the buddy without a new sign-on.
            rosterEditor->sendRosterSet(jid, action);
            QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(jid); }, 10000));
        } else if (who == u"alice") {
            if (action == u"on") {
                // Undoes the 10-second tick left by earlier steps; otherwise the answers to the
                // probes would fall outside the burst and be posted as sign-ons.
                m_now = 0; // a new burst, the clock standing still in it
                m_tick = 0;
                glimwatchJid.clear();
                signOnAlice();
                // The roster is in (the burst opens then), at least at the first sign-in.
                QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(kCarol); }, 10000));
                // The server has answered alice's probes once a buddy sees her presence.
                for (auto& entry : devices) {
                    TestPeer& device = *entry.second;
                    if (device.client()->isAuthenticated())
                        QVERIFY(QTest::qWaitFor([&] { return signedOnAsSeenBy(device); }, 10000));
                }
            } else {
                m_manager->signOff();
            }
        } else {
            auto& device = devices[who];
            if (!device) {
                const QString password = who.section(u'/', 0, 0) + QStringLiteral("pw");
                device = std::make_unique<TestPeer>(deviceJid(who), password, m_server->address());
                QVERIFY(device->login());
            }
            static const QStringList shows{QStringLiteral("away"), QStringLiteral("dnd"),
                                           QStringLiteral("xa"), QStringLiteral("chat")};
            // What is not handled by name falls through to the last branch and is sent to alice's
            // bare address with the action itself as the presence type. That covers the four
            // subscription actions.
            if (action == u"on")
                device->sendPresence();
            else if (shows.contains(action))
                device->sendPresence({}, action);
            else if (action == u"off")
                device->sendPresence(QStringLiteral("unavailable"));
            else if (action == u"quit")
                QVERIFY(device->logout());
            else if (action == u"error") {
                // The error is addressed to Glimwatch's full JID. In the error row alice signs on
                // before a device exists, so the address is still empty here and is taken from the
                // presences this device has received.
                QVERIFY(!glimwatchJid.isEmpty() || signedOnAsSeenBy(*device));
                device->sendPresence(QStringLiteral("error"), {}, glimwatchJid);
            } else
                device->sendPresence(action, {}, kAlice);
        }
        QVERIFY2(settle(expected.size()), qPrintable(step + QStringLiteral(": saw ") + posts().join(u',')));
        // The answers to alice's probes come in any order.
        QStringList got = posts();
        // Both lists are sorted, so the order within a step is not tested, while the order between
        // steps still is.
        got.sort();
        expected.sort();
        QVERIFY2(got == expected,
                 qPrintable(step + QStringLiteral(": saw ") + got.join(QStringLiteral(", "))));
        // Past the sign-in burst for whatever comes next, even should the roster come late
        // and open it again: every reading of the clock is 10 s on.
        if (m_manager->isOnline())
            m_tick = 10'000;
    }
    for (auto& entry : devices) {
        if (entry.second->client()->isAuthenticated())
            QVERIFY(entry.second->logout());
    }
    // frank's entry is on the shared server and would outlast the row; other tests expect a roster
    // of three. The wait also needs alice still signed in, since it is her session that receives
    // the removal.
    if (rosterEditor) {
        rosterEditor->sendRosterSet(QStringLiteral("frank@localhost"), {}, QStringLiteral("remove"));
        QVERIFY(QTest::qWaitFor(
            [&] { return !alice()->buddiesByJID().contains(QStringLiteral("frank@localhost")); }, 10000));
        QVERIFY(rosterEditor->logout());
    }
}

void SessionProsodyTest::messagesAndTypingCarryTheRosterBuddy()
{
    signOnAlice();
    QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(kBob); }, 10000));
    Buddy* bob = alice()->buddiesByJID().value(kBob);
    TestPeer peer(kBob, QStringLiteral("bobpw"), m_server->address());
    QVERIFY(peer.login());
    peer.sendMessage(kAlice, {QStringLiteral("body=Hello & <welcome>")});
    peer.sendMessage(kAlice, {QStringLiteral("composing")});
    peer.sendMessage(kAlice, {QStringLiteral("paused")});
    peer.sendMessage(kAlice, {QStringLiteral("gone")});
    // An empty body still makes this a message, although the stanza also says composing.
    peer.sendMessage(kAlice, {QStringLiteral("body="), QStringLiteral("composing")});
    peer.sendMessage(kAlice, {QStringLiteral("body=done")});
    // Six lines from six sends: the sign-on, three messages and two typings. "gone" adds nothing.
    QVERIFY(QTest::qWaitFor([&] { return m_recorder->events.size() >= 6; }, 10000));
    // Time for an unwanted seventh line to appear before the exact comparison.
    QTest::qWait(100);
    QCOMPARE(m_recorder->events,
             (QStringList{"signedOn online=1 user=alice@localhost", "message bob@localhost",
                          "typing bob@localhost", "typing bob@localhost", "message bob@localhost",
                          "message bob@localhost"}));
    for (Buddy* b : std::as_const(m_recorder->buddies))
        QCOMPARE(b, bob);
    // The markup characters come back as typed. The index is 0 because the sign-on adds an event
    // but no stanza.
    QCOMPARE(m_recorder->stanzas[0].firstChild(u"body")->text(), QStringLiteral("Hello & <welcome>"));
    QCOMPARE(m_recorder->stanzas[0].from(), peer.fullJid());
    QVERIFY(m_recorder->stanzas[1].firstChild(u"composing"));
    QVERIFY(m_recorder->stanzas[2].firstChild(u"paused"));
    QCOMPARE(alice()->buddiesByJID().size(), 3);
    QVERIFY(peer.logout());
}

// A second connection of alice's own account edits the roster, so the changes reach Glimwatch as
// pushes. The last step removes erin again, which leaves the server's roster as it was.
void SessionProsodyTest::rosterPushesFollowTheAccount()
{
    signOnAlice();
    QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(kBob); }, 10000));
    TestPeer other(kAlice, QStringLiteral("alicepw"), m_server->address());
    QVERIFY(other.login());
    const QString erin = QStringLiteral("erin@localhost");

    other.sendRosterSet(erin, QStringLiteral("Erin"));
    QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(erin); }, 10000));
    Buddy* buddy = alice()->buddiesByJID().value(erin);
    // Waited for separately, since the buddy may be seen before its name is set.
    QVERIFY(QTest::qWaitFor([&] { return buddy->nickname() == u"Erin"; }, 5000));

    other.sendRosterSet(erin, QStringLiteral("Erin E."));
    QVERIFY(QTest::qWaitFor([&] { return buddy->nickname() == u"Erin E."; }, 10000));

    other.sendRosterSet(erin, {}, QStringLiteral("remove"));
    // Looks for the object and not the address, because the same pointer is used again below.
    QVERIFY(QTest::qWaitFor([&] { return !alice()->buddies().contains(buddy); }, 10000));
    QVERIFY(!buddy->account()); // detached, not deleted
    QCOMPARE(buddy->jabberID(), erin);
    QVERIFY(other.logout());
}

// Reconnecting is switched on deliberately: a refused password must not be retried, unlike a lost
// connection.
void SessionProsodyTest::refusedLogin()
{
    m_prefs->setAutomaticallyReconnect(true);
    remakeManager(reconnectingAfter(std::chrono::milliseconds(100)));
    m_manager->signOnWithUsername(kAlice, QStringLiteral("wrong"));
    QVERIFY(waitForEvent(QStringLiteral("signonFailed online=0 user=alice@localhost")));
    QVERIFY(!m_manager->session());
    QVERIFY(!m_manager->isReconnectPending());
    // Three times the reconnect interval of 100 ms, so a retry would have started by now.
    QTest::qWait(300);
    QCOMPARE(m_recorder->events, QStringList{"signonFailed online=0 user=alice@localhost"});
    QVERIFY(!m_manager->session());
}

void SessionProsodyTest::lostConnection_data()
{
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("reconnect on") << true;
    QTest::newRow("reconnect off") << false;
}

void SessionProsodyTest::lostConnection()
{
    QFETCH(bool, reconnect);
    m_prefs->setAutomaticallyReconnect(reconnect);
    remakeManager(reconnectingAfter(std::chrono::milliseconds(300)));
    signOnAlice();
    m_server->stop();
    // The lost session is current during the post; dropped after it.
    QVERIFY(waitForEvent(QStringLiteral("signedOff online=0 user=alice@localhost")));
    // With reconnecting on, the next attempt may already have made a new session by the time this
    // is read, so its absence is required just in the other row.
    QVERIFY(!m_manager->session() || reconnect);
    if (!reconnect) {
        QVERIFY(!m_manager->isReconnectPending());
        // Two intervals of 300 ms without a new attempt.
        QTest::qWait(600);
        QVERIFY(!m_manager->session());
        QCOMPARE(m_recorder->events, (QStringList{"signedOn online=1 user=alice@localhost",
                                                  "signedOff online=0 user=alice@localhost"}));
        return;
    }
    // While the server is down every attempt fails and is posted as signed off again.
    QVERIFY(QTest::qWaitFor([&] { return m_recorder->events.size() >= 3; }, 10000));
    QVERIFY(m_server->start());
    QVERIFY(QTest::qWaitFor([&] { return m_recorder->events.last().startsWith(u"signedOn"); }, 20000));
    // A copy, so the checks below all look at the same state. However many attempts failed, the
    // lines between the first and last sign-on must all be sign-offs.
    const QStringList events = m_recorder->events;
    QCOMPARE(events.first(), QStringLiteral("signedOn online=1 user=alice@localhost"));
    QCOMPARE(events.last(), QStringLiteral("signedOn online=1 user=alice@localhost"));
    for (qsizetype i = 1; i < events.size() - 1; ++i)
        QCOMPARE(events[i], QStringLiteral("signedOff online=0 user=alice@localhost"));
    QVERIFY(m_manager->isOnline());
    QCOMPARE(m_manager->currentUsername(), kAlice);
}

void SessionProsodyTest::deadLinkIsDetectedAndReconnected()
{
    // Glimwatch reaches Prosody through a relay that goes deaf without closing anything: no
    // FIN, no reset, every byte acknowledged, nothing forwarded. Only the client's own ping can
    // tell; the intervals are short, the detection is the real one.
    test::TcpRelay relay(QStringLiteral("127.0.0.1"), m_server->port());
    QVERIFY(relay.isListening());
    // Set before the manager is remade, so that its session connects to the relay and not straight
    // to the server.
    m_prefs->setStringValue(relay.address(), QStringLiteral("server"));
    m_prefs->setAutomaticallyReconnect(true);
    SessionManagerOptions options = reconnectingAfter(std::chrono::milliseconds(300));
    options.session.liveness = xmpp::Liveness{std::chrono::seconds(1), std::chrono::seconds(2)};
    remakeManager(std::move(options));
    signOnAlice();

    // Answered pings keep an idle link alive.
    QTest::qWait(4000);
    QVERIFY(m_manager->isOnline());
    QCOMPARE(m_recorder->events, QStringList{"signedOn online=1 user=alice@localhost"});
    // Shows that pings really reached the server; without this, staying online would prove nothing
    // about them.
    QVERIFY(m_server->log().contains("ping_1"));

    relay.freeze();
    QVERIFY(waitForEvent(QStringLiteral("signedOff online=0 user=alice@localhost"), 20000));
    QVERIFY(QTest::qWaitFor([&] { return m_recorder->events.last().startsWith(u"signedOn"); }, 20000));
    QCOMPARE(m_recorder->events,
             (QStringList{"signedOn online=1 user=alice@localhost", "signedOff online=0 user=alice@localhost",
                          "signedOn online=1 user=alice@localhost"}));
    // One connection for the first session and one for the reconnect, so a single attempt was
    // enough.
    QCOMPARE(relay.connectionsAccepted(), 2);
}

// No event loop runs between the two calls, so the session is dropped before it can get anywhere.
// Neither a sign-on, a failure nor a sign-off may follow.
void SessionProsodyTest::signOffWhileConnectingPostsNothing()
{
    m_manager->signOnWithUsername(kAlice, QStringLiteral("alicepw"));
    m_manager->signOff();
    QTest::qWait(500);
    QCOMPARE(m_recorder->events, QStringList());
    QVERIFY(!m_manager->session());
}

void SessionProsodyTest::signOnWhileSignedInReplacesTheSession()
{
    signOnAlice();
    // Turns null when the object is deleted, so the end of the test can tell that the replaced
    // session was really destroyed and not just dropped by the manager.
    QPointer<FacebookSession> first = m_manager->session();
    m_manager->signOnWithUsername(kAlice, QStringLiteral("alicepw"));
    // Compared without a wait: the sign-off of the old session is posted inside the call. It names
    // no user, unlike a lost connection, whose sign-off still names alice.
    QCOMPARE(m_recorder->events,
             (QStringList{"signedOn online=1 user=alice@localhost", "signedOff online=0 user=none"}));
    QVERIFY(QTest::qWaitFor([&] { return m_manager->isOnline(); }, 15000));
    QCOMPARE(m_recorder->events.size(), 3);
    QVERIFY(QTest::qWaitFor([&] { return first.isNull(); }, 5000));
}

void SessionProsodyTest::buddysimPlaysAScript()
{
    signOnAlice();
    QVERIFY(QTest::qWaitFor([&] { return alice()->buddiesByJID().contains(kBob); }, 10000));
    // Done after the roster is in, because that is when the burst opens; moving the clock earlier
    // would just start the burst at the later time.
    m_now = 100'000; // past the sign-in burst: every presence counts
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("script")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Bob on two devices: online while either is, away on one of them.
    script.write("# bob and carol come and go\n"
                 "bob online\n"
                 "carol online\n"
                 "bob/desk online away\n"
                 "wait 100\n"
                 "bob say alice@localhost Hello  there\n"
                 "bob typing alice@localhost\n"
                 "carol paused alice@localhost\n"
                 "bob gone alice@localhost\n"
                 "bob offline\n"
                 "wait 100\n"
                 "bob/desk online\n"
                 "bob/desk offline\n");
    script.close();
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedChannels);
    sim.start(QStringLiteral(GW_BUDDYSIM),
              {QStringLiteral("--server"), m_server->address(), QStringLiteral("--script"), script.fileName(),
               QStringLiteral("bob@localhost:bobpw"), QStringLiteral("carol@localhost:carolpw"),
               QStringLiteral("bob@localhost/desk:bobpw")});
    QVERIFY(sim.waitForStarted(5000));
    // Polls with the event loop turning instead of blocking on the process, so alice's session
    // keeps receiving while the script runs.
    QVERIFY(QTest::qWaitFor([&] { return sim.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(waitForEvent(QStringLiteral("offline bob@localhost")));
    // Each buddy's own steps arrive in order; the two connections may interleave.
    QCOMPARE(m_recorder->of(QStringLiteral("signedOn")),
             QStringList{"signedOn online=1 user=alice@localhost"});
    const QStringList bobEvents = m_recorder->events.filter(QStringLiteral(" bob@localhost"));
    QCOMPARE(bobEvents, (QStringList{"online bob@localhost", "message bob@localhost", "typing bob@localhost",
                                     "offline bob@localhost"}));
    const QStringList carolEvents = m_recorder->events.filter(QStringLiteral(" carol@localhost"));
    // Just the first two lines are compared: the script does not sign carol off, and her going
    // offline as the program ends may or may not be recorded yet.
    QCOMPARE(carolEvents.mid(0, 2), (QStringList{"online carol@localhost", "typing carol@localhost"}));
    // Typing stanzas are recorded as well, and carol's may come first, so the first stanza with a
    // body is looked for.
    const auto said = std::find_if(m_recorder->stanzas.cbegin(), m_recorder->stanzas.cend(),
                                   [](const xmpp::Element& m) { return m.firstChild(u"body") != nullptr; });
    QVERIFY(said != m_recorder->stanzas.cend());
    QCOMPARE(said->firstChild(u"body")->text(), QStringLiteral("Hello  there"));
}

// 100 messages a second for 0.2 s make 20, shared evenly by the two buddies: 10 each.
void SessionProsodyTest::buddysimSendsAtARate()
{
    signOnAlice();
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedChannels);
    sim.start(QStringLiteral(GW_BUDDYSIM),
              {QStringLiteral("--server"), m_server->address(), QStringLiteral("--rate"),
               QStringLiteral("100"), QStringLiteral("--duration"), QStringLiteral("0.2"),
               QStringLiteral("--to"), kAlice, QStringLiteral("bob@localhost:bobpw"),
               QStringLiteral("carol@localhost:carolpw")});
    QVERIFY(sim.waitForStarted(5000));
    QVERIFY(QTest::qWaitFor([&] { return sim.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(QTest::qWaitFor([&] { return m_recorder->of(QStringLiteral("message")).size() >= 20; }, 10000));
    // Exact counts after the wait for at least 20, so neither buddy may make up for messages
    // missing from the other.
    QCOMPARE(m_recorder->of(QStringLiteral("message bob@localhost")).size(), 10);
    QCOMPARE(m_recorder->of(QStringLiteral("message carol@localhost")).size(), 10);
}

// Runs on a core application, so no display is needed. The include after it is required because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SessionProsodyTest)
#include "tst_sessionprosody.moc"
