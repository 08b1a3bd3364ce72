// Focus arithmetic and the process wrapper; the focus moves on a platform without X11.
#include "core/SystemLog.h"
#include "focus/FocusManager.h"
#include "platform/WindowSystem.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <unistd.h>
#include <vector>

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
    void rememberedFrontApplication_data();
    void rememberedFrontApplication();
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
    focus.showAndCenterWindow(&window);
    QVERIFY(window.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The frame is centred, as known once the window is shown (the offscreen platform's is 1
    // pixel larger than the window on each side).
    const QSize frame = window.frameGeometry().size();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(window.frameGeometry().topLeft(),
             QPoint(FocusManager::centredOrigin(screen.width(), frame.width()),
                    FocusManager::centredOrigin(screen.height(), frame.height())));
    // No process can be named frontmost: "no process" is what was in front, and is remembered.
    QCOMPARE(focus.secondaryMainApp(), AppProcess());
    focus.setSecondaryMainApp(AppProcess(1));
    focus.forceAppFocus();
    QCOMPARE(focus.secondaryMainApp(), AppProcess());
    focus.resignAppFocus();
    AppProcess::currentProcess().makeFrontmost();
    AppProcess::currentProcess().setHidden(true);
    AppProcess::currentProcess().setHidden(false);
    QVERIFY(window.isVisible());
}

namespace {
// Answers the active process from a script, one answer per question, then the last one again.
class ScriptedWindowSystem final : public WindowSystem
{
public:
    explicit ScriptedWindowSystem(std::vector<pid_t> answers)
        : m_answers(std::move(answers))
    {}
    bool isAvailable() const override { return true; }
    pid_t activeProcess() override
    {
        const pid_t answer = m_answers.at(std::min(m_asked, m_answers.size() - 1));
        ++m_asked;
        return answer;
    }
    std::vector<pid_t> clientProcesses() override { return {}; }
    bool activateProcess(pid_t pid) override
    {
        activated.push_back(pid);
        return true;
    }
    void setProcessHidden(pid_t, bool) override {}
    std::vector<pid_t> activated;

private:
    std::vector<pid_t> m_answers;
    std::size_t m_asked = 0;
};
} // namespace

void TestFocusManager::rememberedFrontApplication_data()
{
    const pid_t own = ::getpid();
    const pid_t other = own + 1;
    QTest::addColumn<std::vector<pid_t>>("answers"); // the active process, asked twice
    QTest::addColumn<pid_t>("remembered");
    QTest::newRow("another application in front") << std::vector<pid_t>{other, other} << other;
    QTest::newRow("already in front: kept") << std::vector<pid_t>{own, own} << pid_t(1);
    QTest::newRow("no process in front: remembered") << std::vector<pid_t>{0, 0} << pid_t(0);
    // The window manager moves the focus between the two questions: the second answer counts.
    // Ours by the second question: the one in front until then, never this program itself.
    QTest::newRow("ours by the second question") << std::vector<pid_t>{other, own} << other;
    QTest::newRow("none by the second question") << std::vector<pid_t>{other, 0} << pid_t(0);
}

void TestFocusManager::rememberedFrontApplication()
{
    QFETCH(std::vector<pid_t>, answers);
    QFETCH(pid_t, remembered);
    auto scripted = std::make_unique<ScriptedWindowSystem>(answers);
    ScriptedWindowSystem* system = scripted.get();
    setWindowSystem(std::move(scripted));
    FocusManager focus;
    focus.setSecondaryMainApp(AppProcess(1));
    focus.forceAppFocus();
    QCOMPARE(focus.secondaryMainApp(), AppProcess(remembered));
    // Whatever was remembered, the program itself comes to the front.
    QCOMPARE(system->activated, std::vector<pid_t>{::getpid()});
    setWindowSystem(nullptr);
}

QTEST_MAIN(TestFocusManager)
#include "tst_focusmanager.moc"
