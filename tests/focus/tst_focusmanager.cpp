// Focus arithmetic and the process wrapper; the focus moves on a platform without X11.
#include "focus/FocusManager.h"
#include "platform/SystemLog.h"
#include "platform/WindowSystem.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <unistd.h>

using namespace gw;

class TestFocusManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void centredOrigin_data();
    void centredOrigin();
    void processEquality();
    void sharedInstanceIsOne();
    void withoutX11NothingMoves();
};

void TestFocusManager::centredOrigin_data()
{
    QTest::addColumn<int>("screen");
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("origin");
    QTest::newRow("440 on 1440") << 1440 << 440 << 500;
    QTest::newRow("212 on 900") << 900 << 212 << 344;
    QTest::newRow("415 on 1440: half up") << 1440 << 415 << 513;
    QTest::newRow("1021 on 1000: half away from zero") << 1000 << 1021 << -11;
    QTest::newRow("1020 on 1000") << 1000 << 1020 << -10;
    QTest::newRow("same size") << 800 << 800 << 0;
    QTest::newRow("1 on 2: half") << 2 << 1 << 1;
    QTest::newRow("odd both ways") << 1279 << 1 << 639;
    QTest::newRow("empty window") << 1440 << 0 << 720;
}

void TestFocusManager::centredOrigin()
{
    QFETCH(int, screen);
    QFETCH(int, window);
    QFETCH(int, origin);
    QCOMPARE(FocusManager::centredOrigin(screen, window), origin);
}

void TestFocusManager::processEquality()
{
    QVERIFY(AppProcess(42).isEqual(AppProcess(42)));
    QVERIFY(AppProcess(42) == AppProcess(42));
    QVERIFY(!AppProcess(42).isEqual(AppProcess(43)));
    QVERIFY(AppProcess().isEqual(AppProcess(0)));
    QVERIFY(!AppProcess().isEqual(AppProcess::currentProcess()));
    QCOMPARE(AppProcess::currentProcess().serial(), ::getpid());
    QVERIFY(AppProcess::currentProcess().isEqual(AppProcess::currentProcess()));
}

void TestFocusManager::sharedInstanceIsOne()
{
    FocusManager* shared = FocusManager::sharedFocusManager();
    QVERIFY(shared);
    QCOMPARE(FocusManager::sharedFocusManager(), shared);
    FocusManager mine;
    FocusManager::setSharedFocusManager(&mine);
    QCOMPARE(FocusManager::sharedFocusManager(), &mine);
    FocusManager::setSharedFocusManager(shared);
}

namespace {
QStringList g_logged;
void captureLog(const QString& line, void*)
{
    g_logged << line;
}
} // namespace

void TestFocusManager::withoutX11NothingMoves()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QVERIFY(!windowSystem().isAvailable());
    QCOMPARE(AppProcess::frontmostProcess(), AppProcess());

    g_logged.clear();
    setSystemLogSink(captureLog, nullptr);
    const std::optional<AppProcess> next = AppProcess::nextProcess(AppProcess::currentProcess());
    setSystemLogSink(nullptr, nullptr);
    QCOMPARE(next, std::nullopt);
    QCOMPARE(g_logged, QStringList{QStringLiteral("No next process")});

    FocusManager focus;
    focus.resignAppFocus(); // nothing remembered: nothing happens
    QCOMPARE(focus.secondaryMainApp(), std::nullopt);

    QWidget window;
    window.resize(440, 212);
    const QSize frame = window.frameGeometry().size(); // no frame is known before the first show
    focus.showAndCenterWindow(&window);
    QVERIFY(window.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(window.frameGeometry().topLeft(),
             QPoint(FocusManager::centredOrigin(screen.width(), frame.width()),
                    FocusManager::centredOrigin(screen.height(), frame.height())));
    // The front process is unknown: nothing to remember.
    QCOMPARE(focus.secondaryMainApp(), std::nullopt);
    focus.setSecondaryMainApp(AppProcess(1));
    focus.forceAppFocus();
    QCOMPARE(focus.secondaryMainApp(), AppProcess(1));
    focus.resignAppFocus();
    AppProcess::currentProcess().makeFrontmost();
    AppProcess::currentProcess().setHidden(true);
    AppProcess::currentProcess().setHidden(false);
    QVERIFY(window.isVisible());
}

QTEST_MAIN(TestFocusManager)
#include "tst_focusmanager.moc"
