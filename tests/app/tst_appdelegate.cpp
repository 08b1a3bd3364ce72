// The tray controller on the offscreen platform: the menu states, Sign In, the session-event
// handlers and the window commands. Session events are emitted on the session manager directly.
// The system bus is a private one, where a stand-in for logind tells of sleep and wake-up.

#include "app/DisplayPlatform.h"
#include "app/GWAppDelegate.h"
#include "core/SystemLog.h"
#include "focus/AppProcess.h"
#include "focus/FocusManager.h"
#include "notify/GWNotifications.h"
#include "platform/QuitSignals.h"
#include "platform/TrayWatch.h"
#include "prefs/GWPreferences.h"
#include "session/FacebookSession.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/FakeXmppServer.h"
#include "support/NotificationRecorder.h"
#include "support/ProsodyServer.h"
#include "support/TempXdgHome.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"
#include "windows/PreferencesWindow.h"
#include "windows/TimelineWindow.h"
#include "xmpp/Element.h"
#include "xmpp/TlsTrust.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSessionManager>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace gw;

namespace {

struct Notice
{
    int type;
    QString text;
};

void collectLogLine(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

QStringList menuTitles(const QMenu* menu)
{
    QStringList titles;
    for (const QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return titles;
}

const QStringList kSignedOutMenu = {QStringLiteral("Preferences"),
                                    QStringLiteral("-"),
                                    QStringLiteral("Sign In"),
                                    QStringLiteral("-"),
                                    QStringLiteral("Log..."),
                                    QStringLiteral("Timeline..."),
                                    QStringLiteral("Notifications..."),
                                    QStringLiteral("-"),
                                    QStringLiteral("Quit")};

} // namespace

// logind's manager as far as the wake watch uses it, on its own connection to the private bus
// that stands in for the system bus: Inhibit hands out a pipe's write end, PrepareForSleep is
// emitted by the test.
class FakeLogind final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(const QString& address)
        : m_connection(QDBusConnection::connectToBus(address, QStringLiteral("fake-logind")))
    {
        m_registered = m_connection.registerObject(QStringLiteral("/org/freedesktop/login1"), this,
                                                   QDBusConnection::ExportAllSlots |
                                                       QDBusConnection::ExportAllSignals) &&
                       m_connection.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~FakeLogind() override
    {
        m_connection.unregisterService(QStringLiteral("org.freedesktop.login1"));
        m_connection.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        for (int fd : m_readEnds)
            ::close(fd);
    }
    bool isRegistered() const { return m_registered; }
    int inhibits() const { return int(m_readEnds.size()); }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString&, const QString&, const QString&, const QString&)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        m_readEnds << ends[0];
        QDBusUnixFileDescriptor fd(ends[1]); // dups it
        ::close(ends[1]);
        return fd;
    }

Q_SIGNALS:
    void PrepareForSleep(bool start);

private:
    QDBusConnection m_connection;
    QList<int> m_readEnds;
    bool m_registered = false;
};

class TestAppDelegate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void statusItem();
    void menuFollowsSession();
    void signInWithoutUsernameAlerts();
    void launchSignsInWhenAsked_data();
    void launchSignsInWhenAsked();
    void sessionStateNotices();
    void buddyEvents_data();
    void buddyEvents();
    void messagesAreLoggedOnceAtTheirTime();
    void noticeShowOpensTheLogOnItsEvent();
    void preferencesTwiceKeepsNewerWindow();
    void eventLogOpenedAgainKeepsItsExport();
    void windowKindsAreIndependent();
    void quitWhileSignedInPostsNothing_data();
    void quitWhileSignedInPostsNothing();
    void quitSignalsReachTheEventLoop_data();
    void quitSignalsReachTheEventLoop();
    void signOutFromTheMenu();
    void activationRecordsFrontApplication();
    void underscoresSurviveADBusMenu_data();
    void underscoresSurviveADBusMenu();
    void x11PreferredUnderWayland_data();
    void x11PreferredUnderWayland();
    void passwordNotRememberedIsTold();
    void serverWithoutEncryptionIsRefused();
    void certificateJudgedThroughTheAlert();
    void sleepEndsTheStreamAndWakingSignsOn();
    void launchWithAndWithoutATray_data();
    void launchWithAndWithoutATray();
    void trayGoingAwayIsToldOnce();
    void signonFailureReasonIsShown_data();
    void signonFailureReasonIsShown();

private:
    // With a tray, whose user was told where to start already (so that a launch opens nothing
    // and tells nothing by itself), unless the test gives its own.
    void launch(std::unique_ptr<TrayWatch> tray = {}, bool toldWhereToStart = true);
    void writeSettings(const QString& username, bool autoSignIn);
    // Signs in for real, against a scripted server that logs the user in and then keeps the
    // stream open.
    void signInAgainst(test::FakeXmppServer& server);

    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<GWAppDelegate> m_app;
    GWDataManager* m_store = nullptr;
    bool m_storeOnDisk = false; // launch() opens the store at its file instead of in memory
    GWSessionManager* m_session = nullptr;
    QList<Notice> m_notices;
    QStringList m_programNotices; // titles of the program's own notices
    QStringList m_logLines;
    QStringList m_alerts;
    std::unique_ptr<test::DBusSession> m_bus;
};

void TestAppDelegate::initTestCase()
{
    // No notification service and no Secret Service on this bus: notices become pop-ups, and
    // nothing of the desktop the tests run in is touched.
    m_bus = std::make_unique<test::DBusSession>(false);
    QVERIFY(m_bus->isValid());
    // The system bus too: no logind unless a test brings its stand-in, nothing of the machine's.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus->address().toUtf8());
}

void TestAppDelegate::init()
{
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
    m_notices.clear();
    m_programNotices.clear();
    m_logLines.clear();
    m_alerts.clear();
    setSystemLogSink(collectLogLine, &m_logLines);
}

void TestAppDelegate::cleanup()
{
    m_app.reset();
    setSystemLogSink(nullptr, nullptr);
    m_home.reset();
}

void TestAppDelegate::writeSettings(const QString& username, bool autoSignIn)
{
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("username"), username);
    settings.setValue(QStringLiteral("autosignin"), autoSignIn);
    // Nothing listens here: a sign-in attempt fails at once without touching any network.
    settings.setValue(QStringLiteral("server"), QStringLiteral("127.0.0.1:1"));
    settings.sync();
}

void TestAppDelegate::launch(std::unique_ptr<TrayWatch> tray, bool toldWhereToStart)
{
    if (!tray) {
        tray = std::make_unique<TrayWatch>();
        tray->setXEmbedTray(true);
    }
    if (toldWhereToStart) {
        QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("toldWhereToStart"), true);
    }
    GWAppDelegate::Instances instances;
    instances.trayWatch = std::move(tray);
    instances.dataManager =
        std::make_unique<GWDataManager>(m_storeOnDisk ? GWDataManager::storeSavePath() : QString(), nullptr);
    instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
    m_store = instances.dataManager.get();
    m_app = std::make_unique<GWAppDelegate>(std::move(instances));
    m_app->setAlertFunction([this](const QString& title, const QString& message) {
        m_alerts << title + QStringLiteral("|") + message;
    });
    connect(m_app.get(), &GWAppDelegate::noticeSent, this, [this](int type, const QString& text) {
        m_notices.append({type, text});
    });
    connect(m_app.get(), &GWAppDelegate::programNoticeSent, this,
            [this](const QString& title, const QString&) { m_programNotices << title; });
    m_app->applicationDidFinishLaunching();
    m_session = GWSessionManager::sharedSessionManager();
}

void TestAppDelegate::statusItem()
{
    launch();
    QSystemTrayIcon* tray = m_app->trayIcon();
    QVERIFY(tray);
    QCOMPARE(tray->toolTip(), QStringLiteral("Glimwatch"));
    QCOMPARE(tray->contextMenu(), m_app->menu());
    QVERIFY(!tray->icon().isNull());
    QCOMPARE(menuTitles(m_app->menu()), kSignedOutMenu);
    for (const QAction* action : m_app->menu()->actions())
        QVERIFY(action->isEnabled());

    // The tray's artwork at every drawn size, the Selected state inverted; a size between two is
    // the next larger one scaled down. While the menu is open the icon is the inverted artwork.
    auto png = [](const char* name, int side) {
        return QImage(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(name)).arg(side))
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    auto drawn = [](const QIcon& icon, int side, QIcon::Mode mode) {
        return icon.pixmap(QSize(side, side), 1.0, mode)
            .toImage()
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    for (int side : {16, 22, 24, 32, 48}) {
        QVERIFY(tray->icon().availableSizes().contains(QSize(side, side)));
        QCOMPARE(drawn(tray->icon(), side, QIcon::Normal), png("facebookmini", side));
        QCOMPARE(drawn(tray->icon(), side, QIcon::Selected), png("facebookmini_inverted", side));
    }
    QCOMPARE(tray->icon().pixmap(QSize(20, 20), 1.0).size(), QSize(20, 20));
    QCOMPARE(tray->icon().pixmap(QSize(64, 64), 1.0).size(), QSize(48, 48));
    Q_EMIT m_app->menu()->aboutToShow();
    QCOMPARE(drawn(tray->icon(), 22, QIcon::Normal), png("facebookmini_inverted", 22));
    Q_EMIT m_app->menu()->aboutToHide();
    QCOMPARE(drawn(tray->icon(), 22, QIcon::Normal), png("facebookmini", 22));

    // The artwork is reachable under the names the resources promise.
    QVERIFY(!QIcon(QStringLiteral(":/facebookmini.png")).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/facebookmini_inverted.png")).isNull());

    // The single instances are the controller's.
    QCOMPARE(GWDataManager::sharedDataManager(), m_store);
    QVERIFY(GWPreferences::sharedPreferences());
    QVERIFY(FocusManager::sharedFocusManager());
}

void TestAppDelegate::menuFollowsSession()
{
    launch();
    QMenu* menu = m_app->menu();

    m_app->handleSignonForUsername(QStringLiteral("alice&bob@localhost"));
    QCOMPARE(menu->actions().size(), 10);
    QStringList expected = kSignedOutMenu;
    expected[2] = QStringLiteral("Logged in as alice&&bob@localhost"); // shown with one "&"
    expected.insert(3, QStringLiteral("Sign Out"));
    QCOMPARE(menuTitles(menu), expected);
    QVERIFY(!menu->actions().at(2)->isEnabled());
    QVERIFY(menu->actions().at(3)->isEnabled());
    QVERIFY(m_app->isSignedOn());

    // A second signed-on event rebuilds the two items with the new name; no doubles.
    Q_EMIT m_session->signedOn();
    QCOMPARE(menu->actions().size(), 10);
    QCOMPARE(menu->actions().at(2)->text(), QStringLiteral("Logged in as ")); // no session: no name
    QCOMPARE(menu->actions().at(3)->text(), QStringLiteral("Sign Out"));
    QCOMPARE(menuTitles(menu).count(QStringLiteral("Sign Out")), 1);

    // A failed sign-on leaves the menu alone.
    Q_EMIT m_session->signonFailed();
    QCOMPARE(menu->actions().size(), 10);

    Q_EMIT m_session->signedOff();
    QCOMPARE(menuTitles(menu), kSignedOutMenu);
    QVERIFY(!m_app->isSignedOn());
    // Signed off again: the menu stays; the log line and the notice still come.
    Q_EMIT m_session->signedOff();
    QCOMPARE(menuTitles(menu), kSignedOutMenu);
    QCOMPARE(m_logLines.count(QStringLiteral("Signed off")), 2);

    // The rebuilt "Sign In" item still signs in: with no username it alerts.
    menu->actions().at(2)->trigger();
    QCOMPARE(m_alerts.size(), 1);
}

void TestAppDelegate::signInWithoutUsernameAlerts()
{
    writeSettings(QString(), true);
    launch();
    QVERIFY(m_alerts.isEmpty()); // a first launch shows nothing

    m_app->statusItemSignIn();
    QCOMPARE(m_alerts,
             QStringList{QStringLiteral("Invalid username|Before you can log in, you must first set "
                                        "your username in the application preferences")});
    QVERIFY(!m_session->session());
    QVERIFY(m_session->currentUsername().isNull());
    QCOMPARE(menuTitles(m_app->menu()), kSignedOutMenu);
}

void TestAppDelegate::launchSignsInWhenAsked_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("autoSignIn");
    QTest::addColumn<bool>("signsIn");
    QTest::newRow("asked, with username") << QStringLiteral("alice@localhost") << true << true;
    QTest::newRow("not asked") << QStringLiteral("alice@localhost") << false << false;
    QTest::newRow("asked, no username") << QString() << true << false;
}

void TestAppDelegate::launchSignsInWhenAsked()
{
    QFETCH(QString, username);
    QFETCH(bool, autoSignIn);
    QFETCH(bool, signsIn);
    writeSettings(username, autoSignIn);
    launch();
    QVERIFY(m_alerts.isEmpty());
    QCOMPARE(m_session->session() != nullptr, signsIn);
    QCOMPARE(m_session->currentUsername(), signsIn ? username : QString());
    QCOMPARE(menuTitles(m_app->menu()), kSignedOutMenu); // until the signed-on event
}

void TestAppDelegate::sessionStateNotices()
{
    launch();
    Q_EMIT m_session->signedOn();
    Q_EMIT m_session->signonFailed();
    Q_EMIT m_session->signedOff();
    QCOMPARE(m_notices.size(), 3);
    QCOMPARE(m_notices.at(0).type, 3);
    QCOMPARE(m_notices.at(0).text, QStringLiteral("Online as "));
    QCOMPARE(m_notices.at(1).type, 5);
    QCOMPARE(m_notices.at(1).text, QStringLiteral("Signon failed!"));
    QCOMPARE(m_notices.at(2).type, 4);
    QCOMPARE(m_notices.at(2).text, QStringLiteral("No longer online"));
    QCOMPARE(m_logLines, (QStringList{QStringLiteral("Signed online"), QStringLiteral("Signed off")}));
}

void TestAppDelegate::buddyEvents_data()
{
    QTest::addColumn<QString>("event"); // online, found online, offline, message, typing
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("noteMsg");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QStringList>("children"); // the stanza's children; "body" gets bodyText
    QTest::addColumn<QString>("bodyText");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code"); // -1: no notice
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("logged");

    const QString bob = QStringLiteral("Bob Builder");
    const QStringList none;
    QTest::newRow("online, ticked") << "online" << true << false << bob << none << QString() << "Online" << 0
                                    << "Bob Builder is now online" << false;
    QTest::newRow("online, not ticked")
        << "online" << false << true << bob << none << QString() << "Online" << -1 << QString() << false;
    QTest::newRow("offline, ticked") << "offline" << true << false << bob << none << QString() << "Offline"
                                     << 1 << "Bob Builder is now offline" << false;
    QTest::newRow("offline, not ticked")
        << "offline" << false << true << bob << none << QString() << "Offline" << -1 << QString() << false;
    QTest::newRow("message, notices on")
        << "message" << false << true << bob << QStringList{"body"} << "hi there"
        << "Message: hi there" << 2 << "Bob Builder: hi there" << true;
    QTest::newRow("message, notices off") << "message" << true << false << bob << QStringList{"body"} << "hi"
                                          << "Message: hi" << -1 << QString() << true;
    QTest::newRow("message with format sequences")
        << "message" << false << true << QStringLiteral("%1 %2 <i>") << QStringList{"body"} << "%1 %s %n <b>"
        << "Message: %1 %s %n <b>" << 2 << "%1 %2 <i>: %1 %s %n <b>" << true;
    QTest::newRow("message, empty body") << "message" << false << true << bob << QStringList{"body"}
                                         << QString() << "Message: " << 2 << "Bob Builder: " << true;
    QTest::newRow("composing") << "typing" << false << true << bob << QStringList{"composing"} << QString()
                               << "Began Typing" << 6 << "Bob Builder is typing..." << false;
    QTest::newRow("paused only") << "typing" << false << true << bob << QStringList{"paused"} << QString()
                                 << "Paused Typing" << 7 << "Bob Builder paused typing" << false;
    QTest::newRow("paused before composing")
        << "typing" << false << true << bob << QStringList{"paused", "composing"} << QString()
        << "Began Typing" << 6 << "Bob Builder is typing..." << false;
    QTest::newRow("typing, notices off") << "typing" << true << false << bob << QStringList{"composing"}
                                         << QString() << "Began Typing" << -1 << QString() << false;
    // Found online in the sign-in burst: written down quietly, even for a ticked buddy.
    QTest::newRow("found online at sign-in, ticked")
        << "found online" << true << false << bob << none << QString() << "Online at sign-in" << -1
        << QString() << false;
    QTest::newRow("no nickname shows the JID") << "online" << true << false << QString() << none << QString()
                                               << "Online" << 0 << "bob@localhost is now online" << false;
    QTest::newRow("no nickname, typing")
        << "typing" << false << true << QString() << QStringList{"composing"} << QString() << "Began Typing"
        << 6 << "bob@localhost is typing..." << false;
}

void TestAppDelegate::buddyEvents()
{
    QFETCH(QString, event);
    QFETCH(bool, tick);
    QFETCH(bool, noteMsg);
    QFETCH(QString, nickname);
    QFETCH(QStringList, children);
    QFETCH(QString, bodyText);
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(QString, notice);
    QFETCH(bool, logged);

    launch();
    GWPreferences::sharedPreferences()->setNotifyOnMessage(noteMsg);
    Account* account = m_store->accountForUsername(QStringLiteral("alice@localhost"));
    Buddy* buddy = account->buddyWithJID(QStringLiteral("bob@localhost"));
    buddy->setNickname(nickname);
    buddy->setNotify(tick);
    const qint64 before = account->eventCount();

    xmpp::Element stanza(QStringLiteral("message"), QStringLiteral("jabber:client"));
    stanza.setAttribute(QStringLiteral("from"), QStringLiteral("bob@localhost/home"));
    for (const QString& name : children) {
        xmpp::Element child(name);
        if (name == u"body")
            child.setText(bodyText);
        stanza.appendChild(child);
    }
    m_logLines.clear();
    m_notices.clear();
    if (event == u"online")
        Q_EMIT m_session->buddyOnline(buddy);
    else if (event == u"offline")
        Q_EMIT m_session->buddyOffline(buddy);
    else if (event == u"found online")
        Q_EMIT m_session->buddyFoundOnline(buddy);
    else if (event == u"message")
        Q_EMIT m_session->messageReceived(stanza, buddy);
    else
        Q_EMIT m_session->typingReceived(stanza, buddy);

    QCOMPARE(account->eventCount(), before + 1);
    const QList<Event> events = account->eventsSortedByDate();
    QCOMPARE(events.last().kind, kind);
    QCOMPARE(events.last().buddyId, buddy->id());
    if (code < 0) {
        QVERIFY(m_notices.isEmpty());
    } else {
        QCOMPARE(m_notices.size(), 1);
        QCOMPARE(m_notices.first().type, code);
        QCOMPARE(m_notices.first().text, notice);
    }
    if (logged)
        QCOMPARE(m_logLines, QStringList{QStringLiteral("Message from ") + buddy->description() +
                                         QStringLiteral(": ") + bodyText});
    else
        QVERIFY(m_logLines.isEmpty());
}

void TestAppDelegate::messagesAreLoggedOnceAtTheirTime()
{
    launch();
    GWPreferences::sharedPreferences()->setNotifyOnMessage(true);
    Account* account = m_store->accountForUsername(QStringLiteral("alice@localhost"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@localhost"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bob->addEventOfKind(QStringLiteral("Online"), now.addSecs(-60));

    // Written an hour ago (offline storage stamps it), then the same again as a carbon would
    // bring it (another resource, the same origin-id, a copy of the stamp): logged once, at its
    // time, before the newer event, with one notice.
    const auto message = [](const QString& from, const QString& stamp,
                            const QString& originId = QStringLiteral("O-1")) {
        xmpp::Element stanza(QStringLiteral("message"), QStringLiteral("jabber:client"));
        stanza.setAttribute(QStringLiteral("from"), from);
        stanza.setAttribute(QStringLiteral("id"), QStringLiteral("m1"));
        xmpp::Element body(QStringLiteral("body"), QStringLiteral("jabber:client"));
        body.setText(QStringLiteral("written an hour ago"));
        stanza.appendChild(body);
        xmpp::Element origin(QStringLiteral("origin-id"), QStringLiteral("urn:xmpp:sid:0"));
        origin.setAttribute(QStringLiteral("id"), originId);
        stanza.appendChild(origin);
        xmpp::Element delay(QStringLiteral("delay"), QStringLiteral("urn:xmpp:delay"));
        delay.setAttribute(QStringLiteral("stamp"), stamp);
        stanza.appendChild(delay);
        return stanza;
    };
    const QDateTime hourAgo = now.addSecs(-3600);
    const QString stamp = hourAgo.toString(Qt::ISODateWithMs);
    Q_EMIT m_session->messageReceived(message(QStringLiteral("bob@localhost/home"), stamp), bob);
    Q_EMIT m_session->messageReceived(message(QStringLiteral("bob@localhost/phone"), stamp), bob);
    const QList<Event> log = account->eventsSortedByDate();
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0].kind, QStringLiteral("Message: written an hour ago"));
    QCOMPARE(log[0].date, QDateTime::fromMSecsSinceEpoch(hourAgo.toMSecsSinceEpoch(), Qt::UTC));
    QCOMPARE(log[1].kind, QStringLiteral("Online"));
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_logLines.size(), 1);

    // A stamp in the future is not believed: the message is logged when it came, last.
    Q_EMIT m_session->messageReceived(message(QStringLiteral("bob@localhost/home"),
                                              QStringLiteral("2999-01-01T00:00:00Z"), QStringLiteral("O-2")),
                                      bob);
    const QList<Event> after = account->eventsSortedByDate();
    QCOMPARE(after.size(), 3);
    QVERIFY(after[2].date >= now && after[2].date <= QDateTime::currentDateTimeUtc());
    QCOMPARE(m_notices.size(), 2);
}

void TestAppDelegate::noticeShowOpensTheLogOnItsEvent()
{
    // A notification service on this test's bus, for this test only.
    test::NotificationRecorder recorder(m_bus->address(),
                                        {QStringLiteral("actions"), QStringLiteral("body")});
    QVERIFY(recorder.registerService());
    launch();
    QVERIFY(GWNotifications::sharedNotifications()->supportsDesktopNotifications());

    // Another account first: a fresh Event Log would show that one.
    m_store->accountForUsername(QStringLiteral("carol@localhost"))
        ->buddyWithJID(QStringLiteral("dave@localhost"))
        ->addEventOfKind(QStringLiteral("Online"), QDateTime::currentDateTimeUtc());
    Account* account = m_store->accountForUsername(QStringLiteral("alice@localhost"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@localhost"));
    bob->setNotify(true);
    const QDateTime past(QDate(2024, 3, 1), QTime(9, 30), Qt::UTC);
    for (int i = 0; i < 60; ++i)
        bob->addEventOfKind(QStringLiteral("e%1").arg(i), past.addSecs(60 * i));
    Q_EMIT m_session->buddyOnline(bob);
    Q_EMIT m_session->buddyOffline(bob);
    QVERIFY(test::waitUntil([&] { return recorder.calls().size() == 2; }));

    // The service's answer to Notify comes before the action it sends later.
    recorder.invokeAction(1, QStringLiteral("default"));
    QVERIFY(test::waitUntil([&] { return m_app->logWindow() && m_app->logWindow()->isVisible(); }));
    LogWindow* log = m_app->logWindow();
    QCOMPARE(log->currentAccount(), account);
    QCOMPARE(log->selectedRows().rows(), QList<int>{60});
    const QModelIndexList selected = log->eventTable()->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(log->shownRows()->sourceRow(selected.front().row()), 60);
    QCOMPARE(log->eventModel()->eventAt(60)->kind, QStringLiteral("Online"));

    // The other notice's Show replaces the window with one on its own event.
    const QPointer<LogWindow> first = log;
    recorder.invokeAction(2, QStringLiteral("default"));
    QVERIFY(test::waitUntil([&] { return m_app->logWindow() != first.data(); }));
    QVERIFY(m_app->logWindow()->isVisible());
    QCOMPARE(m_app->logWindow()->selectedRows().rows(), QList<int>{61});
    recorder.unregisterService();
}

void TestAppDelegate::eventLogOpenedAgainKeepsItsExport()
{
    m_storeOnDisk = true; // the export reads the store's file on a thread of its own
    launch();
    m_storeOnDisk = false;
    QVERIFY(m_store->isPersistent());
    Buddy* bob = m_store->accountForUsername(QStringLiteral("alice@localhost"))
                     ->buddyWithJID(QStringLiteral("bob@localhost"));
    const QDateTime past(QDate(2024, 3, 1), QTime(9, 30), Qt::UTC);
    for (int i = 0; i < 20; ++i)
        bob->addEventOfKind(QStringLiteral("e%1").arg(i), past.addSecs(60 * i));
    m_app->statusItemLog();
    const QPointer<LogWindow> log = m_app->logWindow();
    QVERIFY(log);
    const QString path = m_home->home() + QStringLiteral("/log.csv");
    QSignalSpy finished(log.data(), &LogWindow::exportFinished);
    QString error;
    QVERIFY2(log->startExport(path, ExportFormat::Csv, &error), qPrintable(error));

    // Opened again from the menu, and from a notice's Show, before the export has been heard
    // back from: the window running it comes forward; a fresh one would cancel it.
    m_app->statusItemLog();
    QCOMPARE(m_app->logWindow(), log.data());
    m_app->showNoticeSource(0, 0);
    QCOMPARE(m_app->logWindow(), log.data());
    QVERIFY(log->isVisible());
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.constFirst(), (QVariantList{true, QString()}));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(",e19,"));

    // With the export done, the menu opens a fresh window as before.
    m_app->statusItemLog();
    QVERIFY(m_app->logWindow() != log.data());
}

void TestAppDelegate::preferencesTwiceKeepsNewerWindow()
{
    launch();
    m_app->statusItemPrefences();
    QPointer<PreferencesWindow> first = m_app->preferencesWindow();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    first->close(); // closing only hides
    QVERIFY(first);
    QVERIFY(!first->isVisible());
    first->show();

    m_app->statusItemPrefences();
    QVERIFY(!first); // replaced: gone
    PreferencesWindow* second = m_app->preferencesWindow();
    QVERIFY(second);
    QVERIFY(second->isVisible());
    int visiblePrefs = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        visiblePrefs += qobject_cast<PreferencesWindow*>(w) && w->isVisible();
    QCOMPARE(visiblePrefs, 1);
}

void TestAppDelegate::windowKindsAreIndependent()
{
    launch();
    m_app->statusItemPrefences();
    m_app->statusItemLog();
    m_app->statusItemNotifications();
    QVERIFY(m_app->preferencesWindow()->isVisible());
    QVERIFY(m_app->logWindow()->isVisible());
    QVERIFY(m_app->notificationsWindow()->isVisible());

    // The menu's "Timeline..." item opens the Timeline; choosing it again replaces the window.
    QAction* timelineItem = nullptr;
    for (QAction* action : m_app->menu()->actions())
        if (action->text() == u"Timeline...")
            timelineItem = action;
    QVERIFY(timelineItem);
    QVERIFY(!m_app->timelineWindow());
    timelineItem->trigger();
    QVERIFY(m_app->timelineWindow());
    QVERIFY(m_app->timelineWindow()->isVisible());
    QCOMPARE(m_app->timelineWindow()->windowTitle(), QStringLiteral("Timeline"));
    QPointer<TimelineWindow> timeline = m_app->timelineWindow();
    timelineItem->trigger();
    QVERIFY(!timeline);
    QVERIFY(m_app->timelineWindow()->isVisible());
    QVERIFY(m_app->logWindow()->isVisible());

    QPointer<LogWindow> log = m_app->logWindow();
    m_app->statusItemLog();
    QVERIFY(!log);
    QVERIFY(m_app->logWindow()->isVisible());
    QVERIFY(m_app->preferencesWindow()->isVisible());
}

void TestAppDelegate::signInAgainst(test::FakeXmppServer& server)
{
    QVERIFY(server.isListening());
    server.playLegacyLogin().expect("<presence");
    writeSettings(QStringLiteral("alice@localhost"), false);
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("server"), server.address());
    settings.setValue(QStringLiteral("allowUnencrypted"), true); // the scripted peer has no TLS
    settings.sync();
    launch();
    m_app->statusItemSignIn();
    QVERIFY(QTest::qWaitFor([&] { return m_app->isSignedOn() && server.scriptDone(); }, 15000));
    QVERIFY(m_session->isOnline());
}

void TestAppDelegate::quitWhileSignedInPostsNothing_data()
{
    QTest::addColumn<bool>("sessionEnds");
    QTest::newRow("Quit") << false;
    QTest::newRow("the desktop session ends") << true;
}

void TestAppDelegate::quitWhileSignedInPostsNothing()
{
    QFETCH(bool, sessionEnds);
    test::FakeXmppServer server;
    signInAgainst(server);
    if (QTest::currentTestFailed())
        return;
    m_notices.clear();
    m_programNotices.clear();
    m_logLines.clear();

    if (sessionEnds) {
        // What Qt emits when the session manager asks the program to save before the session ends,
        // with the session manager Qt made for the application.
        auto* manager = qApp->findChild<QSessionManager*>();
        QVERIFY(manager);
        QTimer::singleShot(0, qApp, [manager] { Q_EMIT qApp->commitDataRequest(*manager); });
    } else {
        QTimer::singleShot(0, m_app.get(), &GWAppDelegate::statusItemQuit);
    }
    QTimer guard; // the loop must end by Quit, not by this
    guard.setSingleShot(true);
    bool timedOut = false;
    connect(&guard, &QTimer::timeout, this, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    guard.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!timedOut);
    // Quitting says goodbye to the server (an unavailable presence, the stream closed) and
    // notes it in the system log, but posts no sign-off: no notice is shown.
    QVERIFY(m_notices.isEmpty());
    QCOMPARE(m_logLines, QStringList{QStringLiteral("Signed off")});
    const QByteArray said = server.received();
    QVERIFY2(said.contains("type='unavailable'") || said.contains("type=\"unavailable\""), said.constData());
    QVERIFY(said.contains("</stream:stream>"));
    QVERIFY(said.indexOf("unavailable") < said.lastIndexOf("</stream:stream>"));
}

void TestAppDelegate::quitSignalsReachTheEventLoop_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestAppDelegate::quitSignalsReachTheEventLoop()
{
    QFETCH(int, signalNumber);
    QuitSignals quitSignals;
    QVERIFY(quitSignals.isActive());
    // One listener at a time: a second one stays inactive and the first keeps the signals.
    const QuitSignals second;
    QVERIFY(!second.isActive());
    QSignalSpy received(&quitSignals, &QuitSignals::received);
    QCOMPARE(::raise(signalNumber), 0); // the process goes on: the handler only writes a byte
    QVERIFY(received.wait(5000));
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toInt(), signalNumber);
}

void TestAppDelegate::signOutFromTheMenu()
{
    test::FakeXmppServer server;
    signInAgainst(server);
    if (QTest::currentTestFailed())
        return;
    // A buddy online in this session: the sign-off ends the span on the timeline.
    Account* account = m_session->session()->account();
    QVERIFY(account);
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@localhost"));
    const QDateTime online = QDateTime::currentDateTimeUtc();
    bob->addEventOfKind(QStringLiteral("Online"), online);
    // The sign-off must come at a later millisecond than the Online it ends.
    QVERIFY(QTest::qWaitFor([&] { return QDateTime::currentDateTimeUtc() > online; }, 1000));
    QCOMPARE(account->presenceSpans(bob, online, online.addSecs(3600)).size(), 1);
    QVERIFY(account->presenceSpans(bob, online, online.addSecs(3600)).constFirst().open);

    QMenu* menu = m_app->menu();
    QAction* signOut = menu->actions().at(3);
    QCOMPARE(signOut->text(), QStringLiteral("Sign Out"));
    QPointer<QAction> clicked = signOut;
    QPointer<QAction> label = menu->actions().at(2);
    m_notices.clear();

    // The signed-off event rebuilds the menu while the click on Sign Out is still running: the
    // item must outlive its own triggered() (the address sanitizer sees it otherwise).
    bool aliveAfterClick = false;
    connect(signOut, &QAction::triggered, this, [&] { aliveAfterClick = !clicked.isNull(); });
    signOut->trigger();
    QVERIFY(aliveAfterClick);
    QCOMPARE(menuTitles(menu), kSignedOutMenu);
    QVERIFY(!m_app->isSignedOn());
    QVERIFY(!m_session->isOnline());
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.first().type, 4);
    QCOMPARE(m_notices.first().text, QStringLiteral("No longer online"));
    const QList<PresenceSpan> spans = account->presenceSpans(bob, online, online.addSecs(3600));
    QCOMPARE(spans.size(), 1);
    QVERIFY(!spans.constFirst().open);
    QVERIFY(spans.constFirst().end <= QDateTime::currentDateTimeUtc());
    QVERIFY(QTest::qWaitFor([&] { return server.received().contains("</stream:stream>"); }, 10000));
    // The removed items go once the click is done.
    QVERIFY(QTest::qWaitFor([&] { return clicked.isNull() && label.isNull(); }, 5000));

    // Sign In, the new item, works from the menu too.
    menu->actions().at(2)->trigger();
    QCOMPARE(m_session->currentUsername(), QStringLiteral("alice@localhost"));
}

void TestAppDelegate::activationRecordsFrontApplication()
{
    // Without a window manager the hooks are driven by Qt's application state with the front
    // process asked then; the X11 test sees them follow the window manager.
    launch();
    FocusManager* focus = FocusManager::sharedFocusManager();
    // Activated while another application is in front: it is recorded.
    focus->setSecondaryMainApp(AppProcess(4242));
    m_app->applicationWillBecomeActive(AppProcess(4343));
    QCOMPARE(focus->secondaryMainApp(), AppProcess(4343));
    // Already in front at activation: the record stays as it was.
    m_app->applicationWillBecomeActive(AppProcess::currentProcess());
    QCOMPARE(focus->secondaryMainApp(), AppProcess(4343));
    // The desktop itself in front ("no process") counts like any other.
    m_app->applicationWillBecomeActive(AppProcess());
    QCOMPARE(focus->secondaryMainApp(), AppProcess());
    m_app->applicationDidResignActive(AppProcess(4444));
    QCOMPARE(focus->secondaryMainApp(), AppProcess(4444));
    m_app->applicationDidResignActive(AppProcess());
    QCOMPARE(focus->secondaryMainApp(), AppProcess());

    // Here no process can be named frontmost: Qt's own activation records "no process".
    QCOMPARE(AppProcess::frontmostProcess(), AppProcess());
    focus->setSecondaryMainApp(AppProcess(4242));
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    QCOMPARE(focus->secondaryMainApp(), AppProcess());
}

void TestAppDelegate::underscoresSurviveADBusMenu_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("dbusMenu");
    QTest::addColumn<QString>("label");
    QTest::newRow("own menu") << "john_doe@example.org" << false << "Logged in as john_doe@example.org";
    QTest::newRow("D-Bus menu") << "john_doe@example.org" << true << "Logged in as john__doe@example.org";
    QTest::newRow("D-Bus menu, & and __") << "a&b__c" << true << "Logged in as a&&b____c";
}

void TestAppDelegate::underscoresSurviveADBusMenu()
{
    QFETCH(QString, username);
    QFETCH(bool, dbusMenu);
    QFETCH(QString, label);
    QCOMPARE(GWAppDelegate::literalMenuText(QStringLiteral("Logged in as ") + username, dbusMenu), label);
    // This bus has no StatusNotifierWatcher: Qt draws the menu itself, and it is escaped for that.
    launch();
    QVERIFY(!m_app->trayMenuOverDBus());
    m_app->handleSignonForUsername(QStringLiteral("john_doe@example.org"));
    QCOMPARE(m_app->menu()->actions().at(2)->text(), QStringLiteral("Logged in as john_doe@example.org"));
}

void TestAppDelegate::passwordNotRememberedIsTold()
{
    launch();
    QSignalSpy told(m_app.get(), &GWAppDelegate::passwordNoticeShown);
    m_logLines.clear();
    Q_EMIT GWPreferences::sharedPreferences()->passwordNotRemembered(QStringLiteral("no keyring"));
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().first().toString(), QStringLiteral("no keyring"));
    QCOMPARE(m_logLines, QStringList{QStringLiteral("Password not remembered: no keyring")});
    QVERIFY(m_notices.isEmpty()); // none of the eight notice types
}

void TestAppDelegate::x11PreferredUnderWayland_data()
{
    QTest::addColumn<QByteArray>("wayland");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("chosen");
    QTest::addColumn<QByteArray>("platform"); // empty: Qt's own choice
    QTest::newRow("Wayland with XWayland")
        << QByteArray("wayland-0") << QByteArray(":0") << QByteArray() << QByteArray("xcb");
    QTest::newRow("the user's choice stands")
        << QByteArray("wayland-0") << QByteArray(":0") << QByteArray("wayland") << QByteArray();
    QTest::newRow("Wayland without an X server")
        << QByteArray("wayland-0") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("X11 session") << QByteArray() << QByteArray(":0") << QByteArray() << QByteArray();
    QTest::newRow("no display at all") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TestAppDelegate::x11PreferredUnderWayland()
{
    QFETCH(QByteArray, wayland);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, chosen);
    QFETCH(QByteArray, platform);
    QCOMPARE(preferredQtPlatform(wayland, display, chosen), platform);
}

// A server that offers no TLS gets no credentials: a failed sign-on, told as one, with the
// reason in the system log, and no reconnect.
void TestAppDelegate::serverWithoutEncryptionIsRefused()
{
    test::FakeXmppServer server;
    server.expect("<stream:stream")
        .send(test::FakeXmppServer::streamHeader() + test::FakeXmppServer::legacyOnlyFeatures());
    writeSettings(QStringLiteral("alice@localhost"), false);
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("server"), server.address());
    settings.setValue(QStringLiteral("reconnect"), true);
    settings.sync();
    launch();
    GWPreferences::sharedPreferences()->setPassword(QStringLiteral("s3cret-pw"));
    m_app->statusItemSignIn();
    QVERIFY(QTest::qWaitFor([&] { return !m_notices.isEmpty(); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return server.clientClosed(); }, 10000));
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).type, 5);
    QCOMPARE(m_notices.at(0).text, QStringLiteral("Signon failed!"));
    QVERIFY2(
        m_logLines.contains(QStringLiteral("Sign-on refused: the server of localhost offered no encryption")),
        qPrintable(m_logLines.join(u'\n')));
    QVERIFY(!m_session->isReconnectPending());
    QCOMPARE(m_app->trayIcon()->toolTip(), QStringLiteral("Glimwatch\nNot signed in: no encryption offered"));
    QVERIFY(!server.received().contains("s3cret-pw"));
    QVERIFY(!server.received().contains("jabber:iq:auth"));
    QCOMPARE(menuTitles(m_app->menu()), kSignedOutMenu);
    QVERIFY(!m_app->certificateAlert());
}

// A self-signed server: refused with an alert that says why and shows the fingerprint; trusted
// only by the button, then signed on; a changed certificate later is refused again the same way.
void TestAppDelegate::certificateJudgedThroughTheAlert()
{
    const QString settingsFile = m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf");
    const QString certs = QFileInfo(test::ProsodyServer::caFile()).absolutePath();
    const auto fingerprintOf = [&](const QString& name) {
        const auto list = QSslCertificate::fromPath(certs + u'/' + name + QStringLiteral(".crt"));
        return list.isEmpty() ? QString() : xmpp::sha256Fingerprint(list.front());
    };
    const auto serveWith = [&](const QString& certificate) {
        test::ProsodyServer::Options options;
        options.certificate = certificate;
        auto server = std::make_unique<test::ProsodyServer>(options);
        server->setTrustEnvironment(); // the test CA is trusted, and signed neither of them
        if (!server->registerUser(QStringLiteral("alice"), QStringLiteral("alicepw")) || !server->start())
            return std::unique_ptr<test::ProsodyServer>();
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("server"), server->address());
        settings.sync();
        return server;
    };
    const auto waitForAlert = [&] {
        return QTest::qWaitFor(
            [&] { return m_app->certificateAlert() && m_app->certificateAlert()->isVisible(); }, 15000);
    };
    const auto button = [&](const QString& text) -> QPushButton* {
        for (QAbstractButton* b : m_app->certificateAlert()->buttons()) {
            if (b->text() == text)
                return qobject_cast<QPushButton*>(b);
        }
        return nullptr;
    };

    writeSettings(QStringLiteral("alice@localhost"), false);
    auto first = serveWith(QStringLiteral("selfsigned-a"));
    QVERIFY(first);
    launch();
    GWPreferences::sharedPreferences()->setPassword(QStringLiteral("alicepw"));
    m_app->statusItemSignIn();
    QVERIFY(waitForAlert());
    QMessageBox* alert = m_app->certificateAlert();
    QVERIFY2(alert->text().contains(QStringLiteral("it is self-signed")), qPrintable(alert->text()));
    QVERIFY(alert->text().contains(QStringLiteral("localhost")));
    QVERIFY(alert->informativeText().contains(fingerprintOf(QStringLiteral("selfsigned-a"))));
    QCOMPARE(alert->buttons().size(), 2);
    QVERIFY(button(QStringLiteral("Trust This Certificate")));
    QVERIFY(button(QStringLiteral("OK")));
    QVERIFY2(m_app->trayIcon()->toolTip().startsWith(
                 QStringLiteral("Glimwatch\nNot signed in: certificate refused (")) &&
                 m_app->trayIcon()->toolTip().contains(QStringLiteral("it is self-signed")),
             qPrintable(m_app->trayIcon()->toolTip()));
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).type, 5);
    // Nothing is trusted while the alert waits.
    QTest::qWait(300);
    QVERIFY(!QSettings(settingsFile, QSettings::IniFormat)
                 .contains(QStringLiteral("pinnedCertificates/localhost")));
    QCOMPARE(menuTitles(m_app->menu()), kSignedOutMenu);

    QTest::mouseClick(button(QStringLiteral("Trust This Certificate")), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return m_app->isSignedOn(); }, 15000));
    QCOMPARE(m_notices.last().type, 3);
    QCOMPARE(m_notices.last().text, QStringLiteral("Online as alice@localhost"));
    const QString pinned = QSettings(settingsFile, QSettings::IniFormat)
                               .value(QStringLiteral("pinnedCertificates/localhost"))
                               .toString();
    QCOMPARE(pinned.toUpper(), fingerprintOf(QStringLiteral("selfsigned-a")).remove(u':'));

    // The server's certificate changes: refused again, with the new one's fingerprint.
    m_app->statusItemSignOut();
    QVERIFY(QTest::qWaitFor([&] { return !m_app->isSignedOn(); }, 10000));
    first.reset();
    auto second = serveWith(QStringLiteral("selfsigned-b"));
    QVERIFY(second);
    const qsizetype noticesBefore = m_notices.size();
    m_app->statusItemSignIn();
    QVERIFY(QTest::qWaitFor([&] { return m_notices.size() > noticesBefore; }, 15000));
    QCOMPARE(m_notices.last().type, 5);
    QVERIFY(waitForAlert());
    QVERIFY(
        m_app->certificateAlert()->informativeText().contains(fingerprintOf(QStringLiteral("selfsigned-b"))));
    QVERIFY(!m_app->isSignedOn());
    // "OK" trusts nothing.
    QTest::mouseClick(button(QStringLiteral("OK")), Qt::LeftButton);
    QTest::qWait(300);
    QVERIFY(!m_app->isSignedOn());
    QCOMPARE(QSettings(settingsFile, QSettings::IniFormat)
                 .value(QStringLiteral("pinnedCertificates/localhost"))
                 .toString(),
             pinned);
}

// The wake watch's wiring through the controller to the session, against Prosody: logind telling
// of a sleep ends the stream (the signed-off notice, the menu signed out), and its wake-up signs
// on again at once, where the reconnect otherwise waits its interval (60 s, longer than any wait
// here).
void TestAppDelegate::sleepEndsTheStreamAndWakingSignsOn()
{
    FakeLogind logind(m_bus->address());
    QVERIFY(logind.isRegistered());
    test::ProsodyServer::Options options;
    options.tls = false;
    options.requireEncryption = false;
    options.allowUnencryptedPlain = true;
    test::ProsodyServer server(options);
    QVERIFY2(server.isValid(), qPrintable(server.errorString()));
    QVERIFY(server.registerUser(QStringLiteral("alice"), QStringLiteral("alicepw")));
    QVERIFY(server.start());
    writeSettings(QStringLiteral("alice@localhost"), false);
    {
        QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("server"), server.address());
        settings.setValue(QStringLiteral("allowUnencrypted"), true);
        settings.setValue(QStringLiteral("reconnect"), true);
    }
    launch();
    QCOMPARE(m_session->reconnectInterval(), std::chrono::milliseconds(std::chrono::seconds(60)));
    GWPreferences::sharedPreferences()->setPassword(QStringLiteral("alicepw"));
    m_app->statusItemSignIn();
    QVERIFY(QTest::qWaitFor([&] { return m_app->isSignedOn(); }, 15000));
    // The watch holds its sleep delay.
    QVERIFY(QTest::qWaitFor([&] { return logind.inhibits() == 1; }, 5000));
    m_notices.clear();

    Q_EMIT logind.PrepareForSleep(true);
    QVERIFY(QTest::qWaitFor([&] { return !m_app->isSignedOn(); }, 10000));
    QVERIFY(!m_session->isOnline());
    QCOMPARE(m_notices.size(), 1);
    QCOMPARE(m_notices.at(0).text, QStringLiteral("No longer online"));
    QCOMPARE(menuTitles(m_app->menu()), kSignedOutMenu);

    Q_EMIT logind.PrepareForSleep(false);
    QVERIFY(QTest::qWaitFor([&] { return m_app->isSignedOn(); }, 20000));
    QCOMPARE(m_notices.last().text, QStringLiteral("Online as alice@localhost"));
    QCOMPARE(m_notices.size(), 2);
}

void TestAppDelegate::launchWithAndWithoutATray_data()
{
    QTest::addColumn<bool>("statusNotifierHost");
    QTest::addColumn<bool>("xembedTray");
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("toldBefore");
    QTest::addColumn<QString>("notice"); // the program's own notice at launch; empty: none
    QTest::addColumn<bool>("preferencesOpen");
    const QString noTray = QStringLiteral("Glimwatch has no tray icon here");
    const QString welcome = QStringLiteral("Welcome to Glimwatch");
    const QString alice = QStringLiteral("alice@localhost");
    QTest::newRow("no tray, first run") << false << false << "" << false << noTray << true;
    QTest::newRow("no tray, told of the tray before") << false << false << "" << true << noTray << true;
    QTest::newRow("no tray, an account") << false << false << alice << false << noTray << false;
    QTest::newRow("XEmbed tray, first run") << false << true << "" << false << welcome << false;
    QTest::newRow("StatusNotifier host, first run") << true << false << "" << false << welcome << false;
    QTest::newRow("tray, first run told before") << true << true << "" << true << "" << false;
    QTest::newRow("tray, an account") << false << true << alice << false << "" << false;
}

// Without a tray nothing of the program would show: it says so, and a first run opens
// Preferences; with one, a first run says where to start, once (kept in the settings).
void TestAppDelegate::launchWithAndWithoutATray()
{
    QFETCH(bool, statusNotifierHost);
    QFETCH(bool, xembedTray);
    QFETCH(QString, username);
    QFETCH(bool, toldBefore);
    QFETCH(QString, notice);
    QFETCH(bool, preferencesOpen);
    if (!username.isEmpty())
        writeSettings(username, false);
    auto tray = std::make_unique<TrayWatch>();
    tray->setStatusNotifierHost(statusNotifierHost);
    tray->setXEmbedTray(xembedTray);
    launch(std::move(tray), toldBefore);
    QCOMPARE(m_programNotices, notice.isEmpty() ? QStringList{} : QStringList{notice});
    QCOMPARE(bool(m_app->preferencesWindow() && m_app->preferencesWindow()->isVisible()), preferencesOpen);
    const bool noTray = !statusNotifierHost && !xembedTray;
    QCOMPARE(m_logLines.filter(QStringLiteral("No system tray found")).size(), noTray ? 1 : 0);
    const QString settingsFile = m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf");
    QCOMPARE(QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("toldWhereToStart")).toBool(),
             toldBefore || (!noTray && username.isEmpty()));

    // Launched again the same way: the welcome is not said twice; the missing tray is, as it
    // is still missing.
    m_app.reset();
    m_programNotices.clear();
    auto trayAgain = std::make_unique<TrayWatch>();
    trayAgain->setStatusNotifierHost(statusNotifierHost);
    trayAgain->setXEmbedTray(xembedTray);
    launch(std::move(trayAgain), false);
    QCOMPARE(m_programNotices, noTray ? QStringList{notice} : QStringList{});
}

void TestAppDelegate::trayGoingAwayIsToldOnce()
{
    writeSettings(QStringLiteral("alice@localhost"), false);
    auto tray = std::make_unique<TrayWatch>();
    tray->setXEmbedTray(true);
    TrayWatch* watch = tray.get();
    launch(std::move(tray));
    QVERIFY(m_programNotices.isEmpty());
    watch->setXEmbedTray(false);
    QCOMPARE(m_programNotices, QStringList{QStringLiteral("Glimwatch has no tray icon here")});
    QCOMPARE(m_logLines.filter(QStringLiteral("No system tray found")).size(), 1);
    // Back by another road, gone again: logged, not told again; no window opened for it.
    watch->setStatusNotifierHost(true);
    watch->setStatusNotifierHost(false);
    QCOMPARE(m_programNotices.size(), 1);
    QCOMPARE(m_logLines.filter(QStringLiteral("The system tray is gone")).size(), 2);
    QCOMPARE(m_logLines.filter(QStringLiteral("A system tray is there now")).size(), 1);
    QVERIFY(!m_app->preferencesWindow());
}

void TestAppDelegate::signonFailureReasonIsShown_data()
{
    QTest::addColumn<bool>("prosody"); // else a port where nothing listens
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("noticeType");
    QTest::addColumn<QString>("noticeText");
    QTest::addColumn<QString>("reason");
    QTest::newRow("wrong password") << true << "not-alicepw" << 5 << "Signon failed!"
                                    << "wrong password";
    QTest::newRow("nobody there") << false << "alicepw" << 4 << "No longer online"
                                  << "server not reached: ";
}

// Why the last sign-on failed: in the tooltip and the system log, the notices as they were;
// gone with the next good sign-on.
void TestAppDelegate::signonFailureReasonIsShown()
{
    QFETCH(bool, prosody);
    QFETCH(QString, password);
    QFETCH(int, noticeType);
    QFETCH(QString, noticeText);
    QFETCH(QString, reason);
    test::ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser(QStringLiteral("alice"), QStringLiteral("alicepw")));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    writeSettings(QStringLiteral("alice@localhost"), false);
    if (prosody) {
        QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("server"), server.address());
    }
    launch();
    QSystemTrayIcon* tray = m_app->trayIcon();
    QCOMPARE(tray->toolTip(), QStringLiteral("Glimwatch"));
    GWPreferences::sharedPreferences()->setPassword(password);
    m_app->statusItemSignIn();
    QVERIFY(QTest::qWaitFor([&] { return !m_notices.isEmpty(); }, 15000));
    QCOMPARE(m_notices.last().type, noticeType);
    QCOMPARE(m_notices.last().text, noticeText);
    QVERIFY2(tray->toolTip().startsWith(QStringLiteral("Glimwatch\nNot signed in: ") + reason),
             qPrintable(tray->toolTip()));
    QVERIFY2(m_logLines.filter(QStringLiteral("Not signed in: ") + reason).size() == 1,
             qPrintable(m_logLines.join(u'\n')));
    QVERIFY(!m_app->isSignedOn());

    // Signed on at last: the tooltip is plain again.
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("server"), server.address());
    settings.sync();
    GWPreferences::sharedPreferences()->setPassword(QStringLiteral("alicepw"));
    m_app->statusItemSignIn();
    QVERIFY(QTest::qWaitFor([&] { return m_app->isSignedOn(); }, 15000));
    QCOMPARE(tray->toolTip(), QStringLiteral("Glimwatch"));
    m_app->statusItemSignOut();
    QVERIFY(QTest::qWaitFor([&] { return !m_app->isSignedOn(); }, 10000));
    QCOMPARE(tray->toolTip(), QStringLiteral("Glimwatch"));
}

QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
