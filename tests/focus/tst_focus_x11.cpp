// The focus moves on a real X server with an EWMH window manager (Xvfb + openbox), against a
// window of another process.
#include "core/SystemLog.h"
#include "focus/FocusManager.h"
#include "platform/WindowSystem.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>
#include <unistd.h>

using namespace gw;
using namespace gw::test;

namespace {

// What the window manager says is the active window's process, asked from outside.
qint64 activeWindowPid()
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid")});
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return 0;
    return p.readAllStandardOutput().trimmed().toLongLong();
}

// For failure messages: what the window manager has published, and its log.
QString rootProperties()
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("xprop -root _NET_SUPPORTING_WM_CHECK _NET_CLIENT_LIST _NET_ACTIVE_WINDOW; "
                            "ps -eo pid,etime,args | grep -E '[o]penbox|[X]vfb'; "
                            "cat \"$(ls -t /tmp/*/openbox.log | head -1)\"")});
    p.waitForFinished(5000);
    return QString::fromLocal8Bit(p.readAll());
}

QString describe(const std::vector<std::pair<pid_t, pid_t>>& changes)
{
    QString text = QStringLiteral("own %1, active %2; changes:").arg(::getpid()).arg(activeWindowPid());
    for (const auto& [before, now] : changes)
        text += QStringLiteral(" %1->%2").arg(before).arg(now);
    return text;
}

QStringList g_logged;
void captureLog(const QString& line, void*)
{
    g_logged << line;
}

} // namespace

class TestFocusX11 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void focusComesAndGoesBack();
    void activeProcessIsFollowed();
    void nextProcessWalksTheClientList();

private:
    ManagedProcess m_helper;
};

void TestFocusX11::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(windowSystem().isAvailable());
    // openbox announces itself before it has finished starting, and a window mapped in that
    // gap may never be managed: first see a window of ours taken on (mapping it again if not).
    {
        QWidget probe;
        bool managed = false;
        for (int attempt = 0; attempt < 8 && !managed; ++attempt) {
            probe.show();
            managed = waitUntil(
                [] { return windowSystem().clientProcesses() == std::vector<pid_t>{::getpid()}; }, 3000);
            probe.hide();
        }
        if (!managed)
            QFAIL(qPrintable(QStringLiteral("the window manager takes on no window; ") + rootProperties()));
    }
    QVERIFY(waitUntil([] { return windowSystem().clientProcesses().empty(); }));
    const QString helper = QCoreApplication::applicationDirPath() + QStringLiteral("/gw_focus_helper");
    QVERIFY(m_helper.start(helper, {}, artifactDir() + QStringLiteral("/focus_helper.log")));
    const auto helperPid = static_cast<pid_t>(m_helper.pid());
    if (!waitUntil([&] { return windowSystem().clientProcesses() == std::vector<pid_t>{helperPid}; }, 15000))
        QFAIL(qPrintable(QStringLiteral("the helper's window was not taken on; ") + rootProperties()));
    // The window manager usually focuses a new window; make sure, from outside.
    if (!waitUntil([&] { return activeWindowPid() == helperPid; }, 3000)) {
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(helperPid),
                           QStringLiteral("--name"), QStringLiteral("Focus helper"),
                           QStringLiteral("windowactivate"), QStringLiteral("--sync")});
    }
    QVERIFY2(waitUntil([&] { return activeWindowPid() == helperPid; }, 10000),
             "the helper's window did not become active");
}

void TestFocusX11::cleanupTestCase()
{
    m_helper.stop();
}

void TestFocusX11::focusComesAndGoesBack()
{
    const qint64 helperPid = m_helper.pid();
    QCOMPARE(AppProcess::frontmostProcess(), AppProcess(static_cast<pid_t>(helperPid)));

    FocusManager focus;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Focus test"));
    window.resize(440, 212);
    focus.showAndCenterWindow(&window);
    QVERIFY2(waitUntil([] { return activeWindowPid() == ::getpid(); }, 10000),
             "our window did not come to the front");
    // Let Qt finish its own activation of the new window before the focus is handed back.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    QCOMPARE(AppProcess::frontmostProcess(), AppProcess::currentProcess());
    QCOMPARE(focus.secondaryMainApp(), AppProcess(static_cast<pid_t>(helperPid)));

    // Already in front: the remembered application stays.
    focus.forceAppFocus();
    QCOMPARE(focus.secondaryMainApp(), AppProcess(static_cast<pid_t>(helperPid)));

    focus.resignAppFocus();
    QVERIFY2(waitUntil([&] { return activeWindowPid() == helperPid; }, 10000), "the focus did not go back");
    // Not cleared: a second hand-back targets the same application.
    QCOMPARE(focus.secondaryMainApp(), AppProcess(static_cast<pid_t>(helperPid)));

    // And back to us by the process wrapper alone.
    AppProcess::currentProcess().makeFrontmost();
    QVERIFY(waitUntil([] { return activeWindowPid() == ::getpid(); }, 10000));
    focus.resignAppFocus();
    QVERIFY(waitUntil([&] { return activeWindowPid() == helperPid; }, 10000));
}

void TestFocusX11::activeProcessIsFollowed()
{
    // Every change of the active process is told as it happens, from the process active until
    // then; openbox passes through None between two windows, and that step is passed over. A
    // None that stays (the desktop clicked) is told once a window follows it.
    WindowSystem& windows = windowSystem();
    QVERIFY(windows.followsActiveProcess());
    const auto helperPid = static_cast<pid_t>(m_helper.pid());
    std::vector<std::pair<pid_t, pid_t>> changes;
    windows.setActiveProcessObserver([&](pid_t before, pid_t now) { changes.emplace_back(before, now); });

    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(helperPid),
                       QStringLiteral("--name"), QStringLiteral("Focus helper"),
                       QStringLiteral("windowactivate"), QStringLiteral("--sync")});
    QVERIFY(waitUntil([&] { return activeWindowPid() == helperPid; }, 10000));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Followed"));
    window.setGeometry(600, 300, 200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Away from the helper's window, so that a click on ours is not a click on it.
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("windowmove"), QStringLiteral("--sync"),
                       QString::number(window.winId()), QStringLiteral("800"), QStringLiteral("500")});
    AppProcess::currentProcess().makeFrontmost();
    QVERIFY(waitUntil([&] { return !changes.empty() && changes.back().second == ::getpid(); }, 10000));
    changes.clear();
    const auto clickOurs = [&] {
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QStringLiteral("--window"),
                           QString::number(window.winId()), QStringLiteral("50"), QStringLiteral("50"),
                           QStringLiteral("click"), QStringLiteral("1")});
    };

    // A click on the helper's window, then on ours.
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(helperPid),
                       QStringLiteral("--name"), QStringLiteral("Focus helper"), QStringLiteral("mousemove"),
                       QStringLiteral("--window"), QStringLiteral("%1"), QStringLiteral("50"),
                       QStringLiteral("50"), QStringLiteral("click"), QStringLiteral("1")});
    QVERIFY(waitUntil([&] { return !changes.empty() && changes.back().second == helperPid; }, 10000));
    clickOurs();
    QVERIFY2(waitUntil([&] { return changes.size() >= 2 && changes.back().second == ::getpid(); }, 10000),
             qPrintable(describe(changes)));
    const std::vector<std::pair<pid_t, pid_t>> clicks{{::getpid(), helperPid}, {helperPid, ::getpid()}};
    QCOMPARE(changes, clicks);

    // The bare desktop, then our window again.
    changes.clear();
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QStringLiteral("1100"), QStringLiteral("700"),
                       QStringLiteral("click"), QStringLiteral("1")});
    QVERIFY(waitUntil([&] { return activeWindowPid() == 0; }, 10000));
    QVERIFY(waitUntil([] { return AppProcess::frontmostProcess() == AppProcess(); }, 10000));
    clickOurs();
    QVERIFY(waitUntil([&] { return !changes.empty() && changes.back().second == ::getpid(); }, 10000));
    const std::vector<std::pair<pid_t, pid_t>> desktop{{::getpid(), 0}, {0, ::getpid()}};
    QCOMPARE(changes, desktop);
    windows.setActiveProcessObserver(nullptr);
}

void TestFocusX11::nextProcessWalksTheClientList()
{
    const auto helperPid = static_cast<pid_t>(m_helper.pid());
    // Our earlier windows are gone once the window manager has dropped them.
    QVERIFY(waitUntil([&] { return windowSystem().clientProcesses() == std::vector<pid_t>{helperPid}; }));
    QCOMPARE(AppProcess::nextProcess(AppProcess()), AppProcess(helperPid));

    QWidget window;
    window.show();
    const std::vector<pid_t> both{helperPid, ::getpid()};
    QVERIFY(waitUntil([&] { return windowSystem().clientProcesses() == both; }));
    QCOMPARE(AppProcess::nextProcess(AppProcess(helperPid)), AppProcess::currentProcess());

    g_logged.clear();
    setSystemLogSink(captureLog, nullptr);
    const auto afterLast = AppProcess::nextProcess(AppProcess::currentProcess());
    const auto afterUnknown = AppProcess::nextProcess(AppProcess(999999));
    setSystemLogSink(nullptr, nullptr);
    QCOMPARE(afterLast, std::nullopt);
    QCOMPARE(afterUnknown, std::nullopt);
    QCOMPARE(g_logged, (QStringList{QStringLiteral("No next process"), QStringLiteral("No next process")}));
}

int main(int argc, char** argv)
{
    // The bus first (no autolaunched one for the X clients), then the display, then Qt.
    DBusSession bus(false);
    XDisplay display;
    if (!display.isValid()) {
        qWarning("no X server could be started");
        return 1;
    }
    QApplication app(argc, argv);
    TestFocusX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_focus_x11.moc"
