// The windows while a real session is signed in (Prosody on loopback): "Done" restarts the
// session with the new credentials, and a new account window shows the signed-in account.
#include "WindowsTestEnv.h"

#include "session/FacebookSession.h"
#include "store/Records.h"
#include "support/ProsodyServer.h"
#include "windows/BuddyTableModel.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"
#include "windows/PreferencesWindow.h"
#include "xmpp/Jid.h"
#include "xmpp/XmppClient.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace gw;
using namespace gw::test;

namespace {
// Bare JIDs, used as the sign-on usernames and as the keys of buddiesByJID(); the server's own
// setup calls take just the part before the @, so the two forms must agree.
const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");
} // namespace

// Qt Test calls the private slots: initTestCase() once, then init() and cleanup() around each test
// and each data row. One server and its users therefore serve the whole run, while store,
// preferences and session start afresh every time. Tests sign on through signOnAlice(), then drive
// the real windows and read back what the session manager and models hold.
class TestWindowsSignedIn final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void doneRestartsTheSession_data();
    void doneRestartsTheSession();
    void doneWithoutChangesKeepsTheSession();
    void accountWindowsShowTheSignedInAccount();
    void buddyTooltipTellsWhatTheBuddySaysNow();

private:
    void signOnAlice();

    std::unique_ptr<ProsodyServer> m_server;
    std::unique_ptr<WindowsTestEnv> m_env;
};

// Users and rosters are put in place before the server starts. The subscription is "both" on the
// two sides, since in XMPP that is what lets Alice receive Bob's presence, which the tooltip test
// relies on.
void TestWindowsSignedIn::initTestCase()
{
    m_server = std::make_unique<ProsodyServer>();
    QVERIFY2(m_server->isValid(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->registerUser(QStringLiteral("alice"), QStringLiteral("alicepw")));
    QVERIFY(m_server->registerUser(QStringLiteral("bob"), QStringLiteral("bobpw")));
    QVERIFY(
        m_server->setRoster(QStringLiteral("alice"), {{kBob, QStringLiteral("Bob Builder"), "both", {}}}));
    QVERIFY(m_server->setRoster(QStringLiteral("bob"), {{kAlice, QStringLiteral("Alice"), "both", {}}}));
    m_server->setTrustEnvironment();
    QVERIFY(m_server->start());
}

// Sessions are pointed at the local server through the preferences. Automatic reconnecting is off
// so that the signals counted in a test come from the sign-ons that test caused.
void TestWindowsSignedIn::init()
{
    m_env = std::make_unique<WindowsTestEnv>();
    m_env->prefs->setStringValue(m_server->address(), QStringLiteral("server"));
    m_env->prefs->setAutomaticallyReconnect(false);
}

// Runs after a failed test too. The order matters: sign off, let the event loop turn, then drop
// the environment that owns both the session manager and the store.
void TestWindowsSignedIn::cleanup()
{
    m_env->sessions->signOff();
    QTest::qWait(50); // deferred deletion of the session before the store goes
    m_env.reset();
}

void TestWindowsSignedIn::cleanupTestCase()
{
    m_server.reset();
}

// The preferences get the same credentials as the session, so a preferences window opened later
// shows what is in use and an untouched "Done" has no difference to act on. Sign-on is
// asynchronous, hence the wait of up to 15 seconds.
void TestWindowsSignedIn::signOnAlice()
{
    m_env->prefs->setUsername(kAlice);
    m_env->prefs->setPassword(QStringLiteral("alicepw"));
    m_env->sessions->signOnWithUsername(kAlice, QStringLiteral("alicepw"));
    QVERIFY(QTest::qWaitFor([this] { return m_env->sessions->isOnline(); }, 15000));
}

void TestWindowsSignedIn::doneRestartsTheSession_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("outcome"); // of the new sign-on
    // The server knows "alicepw", so "newpw" is refused; Bob's row carries his registered password
    // and gets in.
    QTest::newRow("new password") << kAlice << QStringLiteral("newpw") << QStringLiteral("failed");
    QTest::newRow("other user") << kBob << QStringLiteral("bobpw") << QStringLiteral("signedOn");
    // No JID to connect to: the attempt cannot start and reports nothing.
    QTest::newRow("emptied username") << QString() << QStringLiteral("alicepw") << QString();
}

void TestWindowsSignedIn::doneRestartsTheSession()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(QString, outcome);
    signOnAlice();
    // Kept for its address alone: after the click it is compared with the new session and not
    // dereferenced.
    const FacebookSession* before = m_env->sessions->session();

    QStringList happenings;
    // Declared after the list, so it is destroyed first. The session manager outlives this
    // function and cleanup() signs off once more; without this context object, that signal would
    // write to a list that no longer exists.
    const QObject listener; // ends the connections with this test
    connect(m_env->sessions.get(), &GWSessionManager::signedOff, &listener,
            [&] { happenings << "signedOff"; });
    connect(m_env->sessions.get(), &GWSessionManager::signedOn, &listener, [&] { happenings << "signedOn"; });
    connect(m_env->sessions.get(), &GWSessionManager::signonFailed, &listener,
            [&] { happenings << "failed"; });

    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->usernameField()->text(), kAlice);
    QCOMPARE(window->passwordField()->text(), QStringLiteral("alicepw"));
    window->usernameField()->setText(username);
    window->passwordField()->setText(password);
    QTest::mouseClick(window->saveButton(), Qt::LeftButton);

    // Nothing waits between the click and these checks, so closing the window, saving the
    // preferences and replacing the session must all happen within the click itself.
    QVERIFY(!window->isVisible());
    QCOMPARE(m_env->prefs->username(), username);
    QCOMPARE(m_env->prefs->password(), password);
    // Signed off at once, and a new session with the fields' texts has begun.
    QCOMPARE(happenings, QStringList{"signedOff"});
    QVERIFY(m_env->sessions->session());
    QVERIFY(m_env->sessions->session() != before);
    QCOMPARE(m_env->sessions->session()->username(), username);
    QCOMPARE(m_env->sessions->session()->password(), password);

    // With no outcome to wait for, a short pause gives a late signal time to arrive before the
    // list is checked to be unchanged.
    if (outcome.isEmpty()) {
        QTest::qWait(200);
        QCOMPARE(happenings, QStringList{"signedOff"});
        QVERIFY(!m_env->sessions->isOnline());
        return;
    }
    // The wait ends at the second signal, and the exact comparison follows. For "new password" the
    // list must be signedOff, failed, and the manager offline; for "other user" it is signedOff,
    // signedOn, and online.
    QVERIFY(QTest::qWaitFor([&] { return happenings.size() >= 2; }, 15000));
    QCOMPARE(happenings, (QStringList{"signedOff", outcome}));
    QCOMPARE(m_env->sessions->isOnline(), outcome == QStringLiteral("signedOn"));
}

// The counterpart of the restart test: the fields are left as loaded, so "Done" closes the window
// but the session pointer stays the same and no signedOff is emitted.
void TestWindowsSignedIn::doneWithoutChangesKeepsTheSession()
{
    signOnAlice();
    const FacebookSession* before = m_env->sessions->session();
    QSignalSpy signedOff(m_env->sessions.get(), &GWSessionManager::signedOff);
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QTest::mouseClick(window->saveButton(), Qt::LeftButton);
    QVERIFY(!window->isVisible());
    QCOMPARE(signedOff.count(), 0);
    QCOMPARE(m_env->sessions->session(), before);
    QVERIFY(m_env->sessions->isOnline());
}

void TestWindowsSignedIn::accountWindowsShowTheSignedInAccount()
{
    // A second account, created before Alice's, makes the choice meaningful: the windows must pick
    // the signed-in account out of two.
    m_env->store->accountForUsername(QStringLiteral("first"));
    signOnAlice();
    Account* alice = m_env->sessions->session()->account();
    QVERIFY(alice);
    QCOMPARE(alice->username(), kAlice);
    // The roster arrives some time after sign-on. Waiting for Bob here makes the row count of 1
    // below dependable.
    QVERIFY(QTest::qWaitFor([&] { return alice->buddiesByJID().contains(kBob); }, 10000));

    const auto notifications = NotificationsWindow::notificationsWindow();
    const auto log = LogWindow::logWindow();
    for (const AccountWindow* window :
         {static_cast<AccountWindow*>(notifications.get()), static_cast<AccountWindow*>(log.get())}) {
        QCOMPARE(window->accountsPopUp()->count(), 2);
        QCOMPARE(window->accountsPopUp()->currentText(), kAlice);
        QCOMPARE(window->currentAccount(), alice);
    }
    QCOMPARE(notifications->buddyModel()->rowCount(), 1);
    QCOMPARE(notifications->buddyModel()->index(0, 1).data().toString(), QStringLiteral("Bob Builder"));

    // Signing out and in again changes neither the choice nor the table.
    m_env->sessions->signOff();
    QCOMPARE(notifications->currentAccount(), alice);
    QCOMPARE(log->accountsPopUp()->currentText(), kAlice);
    QCOMPARE(notifications->buddyModel()->rowCount(), 1);
}

void TestWindowsSignedIn::buddyTooltipTellsWhatTheBuddySaysNow()
{
    signOnAlice();
    Account* alice = m_env->sessions->session()->account();
    QVERIFY(QTest::qWaitFor([&] { return alice->buddiesByJID().contains(kBob); }, 10000));
    const auto notifications = NotificationsWindow::notificationsWindow();
    // Bob is Alice's one buddy, so row 0 is his. A plain model index is not kept up to date by Qt,
    // so it serves for the whole test only while the table's rows stay put.
    const QModelIndex bobCell = notifications->buddyModel()->index(0, BuddyTableModel::UsernameColumn);
    QVERIFY(!bobCell.data(Qt::ToolTipRole).isValid()); // offline: nothing to tell

    // Bob signs on as a second client in this process, so his presence reaches Alice's session
    // through the server rather than by a direct call.
    xmpp::XmppClient bob;
    bob.setJid(*xmpp::Jid::parse(kBob));
    bob.setServerOverride(m_server->address());
    // Authentication has to wait for the connection, so it is started from the connected signal.
    connect(&bob, &xmpp::XmppClient::connected, &bob, [&] { bob.authenticate(QStringLiteral("bobpw")); });
    QVERIFY(bob.connectToServer());
    QVERIFY(QTest::qWaitFor([&] { return bob.isAuthenticated(); }, 15000));
    // Sends one presence stanza, leaving out empty parts. Two empty arguments give a bare
    // presence, which in XMPP means plainly available.
    const auto say = [&](const QString& show, const QString& status) {
        xmpp::Element presence(QStringLiteral("presence"), QStringLiteral("jabber:client"));
        for (const auto& [name, text] :
             {std::pair{QStringLiteral("show"), show}, {QStringLiteral("status"), status}}) {
            if (text.isEmpty())
                continue;
            xmpp::Element child(name, QStringLiteral("jabber:client"));
            child.setText(text);
            presence.appendChild(std::move(child));
        }
        bob.sendElement(presence);
    };
    // Reads the cell afresh on each try while the event loop runs, which is what lets Alice's
    // session in the same thread receive the stanza.
    const auto tooltipBecomes = [&](const QString& text) {
        return QTest::qWaitFor([&] { return bobCell.data(Qt::ToolTipRole).toString() == text; }, 10000);
    };
    say(QStringLiteral("away"), QStringLiteral("In a meeting"));
    QVERIFY(tooltipBecomes(QStringLiteral("Away: In a meeting")));
    // The new presence replaces the old one entirely: neither "Away" nor "In a meeting" may linger
    // in the tooltip.
    say({}, {});
    QVERIFY(tooltipBecomes(QStringLiteral("Available")));
    // Once Bob disconnects, the tooltip must become invalid again, as at the start, and not merely
    // an empty text.
    bob.disconnectFromServer();
    QVERIFY(QTest::qWaitFor([&] { return !bobCell.data(Qt::ToolTipRole).isValid(); }, 10000));
}

QTEST_MAIN(TestWindowsSignedIn)
#include "tst_windows_signedin.moc"
