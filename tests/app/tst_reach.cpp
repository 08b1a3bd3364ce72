// Glimwatch where no tray shows its icon, run as the real program on an X server with a window
// manager (openbox) and a private session bus whose notification service records every notice:
// it says once that there is no tray and a first run opens Preferences
// (test-artifacts/no-tray-first-run.png); every command of the menu reaches the running copy
// as the desktop entry's actions send it (glimwatch --open NAME), and starts one where none
// runs; with a tray, a first run says once ever where to start; the tray is followed while the
// program runs, an XEmbed tray manager (trayer) and a StatusNotifierWatcher alike.

#include "app/SecondLaunch.h"
#include "support/DBusSession.h"
#include "support/NotificationRecorder.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <memory>

using namespace gw;

namespace {

const QString kNoTrayTitle = QStringLiteral("Glimwatch has no tray icon here");
const QString kWelcomeTitle = QStringLiteral("Welcome to Glimwatch");

// One copy of the program, its standard error and output kept.
class Glimwatch
{
public:
    ~Glimwatch() { stop(); }

    bool start(const QStringList& arguments = {})
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(GW_GLIMWATCH), arguments);
        return m_process.waitForStarted(10000);
    }
    // Up: the second-launch socket listens once the launch is done.
    bool waitUntilListening()
    {
        return test::waitUntil([] { return QFile::exists(SecondLaunch::socketPathBesideLock()); }, 20000);
    }
    QByteArray output()
    {
        m_output += m_process.readAll();
        return m_output;
    }
    bool said(const QByteArray& line) { return output().contains(line); }
    int timesSaid(const QByteArray& line) { return int(output().count(line)); }
    bool waitUntilSaid(const QByteArray& line)
    {
        return test::waitUntil([&] { return said(line); }, 15000);
    }
    bool hasWindow(const QString& title) const
    {
        return !test::XDisplay::visibleWindowsOf(m_process.processId(), title).isEmpty();
    }
    bool waitForWindow(const QString& title)
    {
        return test::waitUntil([&] { return hasWindow(title); }, 15000);
    }
    bool waitUntilEnded()
    {
        return test::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 15000);
    }
    QProcess& process() { return m_process; }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

// A second launch, as a desktop entry's action runs it; waited for without blocking the event
// loop (the recorder answers the running copy meanwhile). Its exit status, -1 when it hangs.
int secondLaunch(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(GW_GLIMWATCH), arguments);
    if (!process.waitForStarted(10000) ||
        !test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// An XEmbed tray manager, as the panels of most X11 desktops own one.
bool startTrayer(test::ManagedProcess& tray)
{
    if (!tray.start(QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--height"),
                     QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true")}))
        return false;
    return test::waitUntil(
        [] {
            QProcess p;
            p.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
            p.waitForFinished(2000);
            return p.readAllStandardOutput().contains("panel");
        },
        10000);
}

} // namespace

class TestReach final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void noTrayFirstRunOpensPreferences();
    void commandsReachTheRunningCopy_data();
    void commandsReachTheRunningCopy();
    void openStartsTheProgram();
    void trayFirstRunSaysWhereToStartOnce();
    void trayIsFollowedWhileRunning();

private:
    // An account is set up, so that a launch opens no window of its own; signing in goes to a
    // port where nothing listens.
    void writeAccount();
    int noticesTitled(const QString& title) const;

    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<test::DBusSession> m_bus;
    std::unique_ptr<test::NotificationRecorder> m_notices;
};

void TestReach::init()
{
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
    // No keyring and nothing started on demand; the recorder is the notification service.
    m_bus = std::make_unique<test::DBusSession>(false);
    QVERIFY(m_bus->isValid());
    m_notices = std::make_unique<test::NotificationRecorder>(m_bus->address());
    QVERIFY(m_notices->registerService());
}

void TestReach::cleanup()
{
    m_notices.reset();
    m_bus.reset();
    m_home.reset();
}

void TestReach::writeAccount()
{
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("username"), QStringLiteral("alice@localhost"));
    settings.setValue(QStringLiteral("autosignin"), false);
    settings.setValue(QStringLiteral("server"), QStringLiteral("127.0.0.1:1"));
    settings.sync();
}

int TestReach::noticesTitled(const QString& title) const
{
    int count = 0;
    for (const test::NotificationRecorder::Call& call : m_notices->calls())
        count += call.summary == title;
    return count;
}

void TestReach::noTrayFirstRunOpensPreferences()
{
    test::XDisplay display; // openbox, no tray
    QVERIFY(display.isValid());
    Glimwatch first;
    QVERIFY(first.start());
    QVERIFY2(first.waitForWindow(QStringLiteral("Preferences")), first.output().constData());
    QVERIFY(test::waitUntil([&] { return noticesTitled(kNoTrayTitle) == 1; }, 15000));
    QVERIFY(first.said("No system tray found"));
    QVERIFY(display.screenshot(test::artifactDir() + QStringLiteral("/no-tray-first-run.png")));

    // Asked again (the application menu's entry), it opens Preferences and tells nothing twice.
    QCOMPARE(secondLaunch({}), 0);
    QVERIFY(first.waitUntilSaid("Opening Preferences for a second launch"));
    QVERIFY(first.waitForWindow(QStringLiteral("Preferences")));
    QCOMPARE(noticesTitled(kNoTrayTitle), 1);
    QCOMPARE(first.timesSaid("No system tray found"), 1);
    QCOMPARE(noticesTitled(kWelcomeTitle), 0);
}

void TestReach::commandsReachTheRunningCopy_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("window");  // that it opens
    QTest::addColumn<QByteArray>("said"); // what the running copy says doing it
    QTest::newRow("preferences") << "preferences"
                                 << "Preferences" << QByteArray("Opening Preferences for a second launch");
    // The sign-in goes to a port where nothing listens: its failure and why in the system log.
    QTest::newRow("signin") << "signin"
                            << "" << QByteArray("Not signed in: server not reached: ");
    QTest::newRow("signout") << "signout"
                             << "" << QByteArray("Nothing to do for signout: not signed in");
    QTest::newRow("log") << "log"
                         << "Event Log" << QByteArray("request: log");
    QTest::newRow("timeline") << "timeline"
                              << "Timeline" << QByteArray("request: timeline");
    QTest::newRow("notifications") << "notifications"
                                   << "Notification Preferences" << QByteArray("request: notifications");
    QTest::newRow("quit") << "quit"
                          << "" << QByteArray("request: quit");
}

void TestReach::commandsReachTheRunningCopy()
{
    QFETCH(QString, command);
    QFETCH(QString, window);
    QFETCH(QByteArray, said);
    test::XDisplay display;
    QVERIFY(display.isValid());
    writeAccount();
    Glimwatch first;
    QVERIFY(first.start());
    QVERIFY2(first.waitUntilListening(), first.output().constData());
    if (!window.isEmpty())
        QVERIFY(!first.hasWindow(window));

    QCOMPARE(secondLaunch({QStringLiteral("--open"), command}), 0);
    QVERIFY2(first.waitUntilSaid(said), first.output().constData());
    if (!window.isEmpty())
        QVERIFY2(first.waitForWindow(window), first.output().constData());
    if (command == u"quit") {
        QVERIFY(first.waitUntilEnded());
        QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.process().exitCode(), 0);
    } else {
        QCOMPARE(first.process().state(), QProcess::Running);
    }
}

void TestReach::openStartsTheProgram()
{
    test::XDisplay display;
    QVERIFY(display.isValid());
    writeAccount();
    // No copy runs: this one starts, then opens the Event Log.
    Glimwatch first;
    QVERIFY(first.start({QStringLiteral("--open"), QStringLiteral("log")}));
    QVERIFY2(first.waitForWindow(QStringLiteral("Event Log")), first.output().constData());
    QVERIFY(first.waitUntilListening());
    QVERIFY(!first.hasWindow(QStringLiteral("Preferences")));
    first.stop();
    QVERIFY(first.waitUntilEnded());
    // Started to quit at once, it ends as Quit does.
    Glimwatch quitting;
    QVERIFY(quitting.start({QStringLiteral("--open"), QStringLiteral("quit")}));
    QVERIFY(quitting.waitUntilEnded());
    QCOMPARE(quitting.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(quitting.process().exitCode(), 0);
}

void TestReach::trayFirstRunSaysWhereToStartOnce()
{
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true}); // with trayer
    QVERIFY(display.isValid());
    const QString settingsFile = m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf");
    {
        Glimwatch first;
        QVERIFY(first.start());
        QVERIFY(test::waitUntil([&] { return noticesTitled(kWelcomeTitle) == 1; }, 15000));
        QVERIFY(first.waitUntilListening());
        const test::NotificationRecorder::Call* welcome = nullptr;
        for (const auto& call : m_notices->calls()) {
            if (call.summary == kWelcomeTitle)
                welcome = &call;
        }
        QVERIFY(welcome);
        QVERIFY(welcome->body.contains(QStringLiteral("system tray")));
        QVERIFY(welcome->body.contains(QStringLiteral("Preferences")));
        QVERIFY(
            QSettings(settingsFile, QSettings::IniFormat).value(QStringLiteral("toldWhereToStart")).toBool());
        // The tray shows the menu: nothing opens by itself, and nothing says there is no tray.
        QVERIFY(!first.hasWindow(QStringLiteral("Preferences")));
        QCOMPARE(noticesTitled(kNoTrayTitle), 0);
        QVERIFY(!first.said("No system tray found"));
        QCOMPARE(secondLaunch({QStringLiteral("--open"), QStringLiteral("quit")}), 0);
        QVERIFY(first.waitUntilEnded());
    }
    // Still no account the next time: told already.
    Glimwatch again;
    QVERIFY(again.start());
    QVERIFY(again.waitUntilListening());
    // A round trip through the running copy, after the launch and its notices.
    QCOMPARE(secondLaunch({QStringLiteral("--open"), QStringLiteral("notifications")}), 0);
    QVERIFY(again.waitForWindow(QStringLiteral("Notification Preferences")));
    QCOMPARE(noticesTitled(kWelcomeTitle), 1);
    QCOMPARE(noticesTitled(kNoTrayTitle), 0);
}

void TestReach::trayIsFollowedWhileRunning()
{
    test::XDisplay display;
    QVERIFY(display.isValid());
    writeAccount();
    test::ManagedProcess trayer;
    QVERIFY(startTrayer(trayer));
    Glimwatch first;
    QVERIFY(first.start());
    QVERIFY(first.waitUntilListening());
    QVERIFY(!first.said("No system tray found"));

    // The panel goes: the program says so, once.
    trayer.stop();
    QVERIFY2(first.waitUntilSaid("No system tray found"), first.output().constData());
    QVERIFY(test::waitUntil([&] { return noticesTitled(kNoTrayTitle) == 1; }, 15000));

    // A StatusNotifierWatcher with a host comes on the bus.
    test::ManagedProcess watcher;
    QVERIFY(watcher.start(QStringLiteral(GW_SNI_WATCHER), {}));
    QVERIFY2(first.waitUntilSaid("A system tray is there now"), first.output().constData());
    // It goes, and a tray manager comes back on the X server.
    watcher.stop();
    QVERIFY2(test::waitUntil([&] { return first.timesSaid("The system tray is gone") == 2; }, 15000),
             first.output().constData());
    QVERIFY(startTrayer(trayer));
    QVERIFY2(test::waitUntil([&] { return first.timesSaid("A system tray is there now") == 2; }, 15000),
             first.output().constData());
    // Between the two the program was without a tray again, and said nothing new.
    QCOMPARE(first.timesSaid("No system tray found"), 1);
    QCOMPARE(noticesTitled(kNoTrayTitle), 1);
    trayer.stop();
}

QTEST_GUILESS_MAIN(TestReach)
#include "tst_reach.moc"
