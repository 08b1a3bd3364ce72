// The tray controller on a real X server with a window manager (openbox) and a tray host
// (trayer): the focus goes back to the application that was in front before Preferences
// opened, and the tray menu is photographed (test-artifacts/tray-menu.png).

#include "app/GWAppDelegate.h"
#include "focus/AppProcess.h"
#include "focus/FocusManager.h"
#include "notify/GWNotifications.h"
#include "prefs/PreferencesWindow.h"
#include "store/GWDataManager.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"
#include "windows/LogWindow.h"

#include <QApplication>
#include <QDBusConnection>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <memory>

using namespace gw;

namespace {

QString xdotool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(5000))
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

qint64 activeWindowPid()
{
    return xdotool({QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid")}).toLongLong();
}

// Share of near-white pixels in a grab of the screen area.
double whiteShare(const QRect& area)
{
    const QImage image = QGuiApplication::primaryScreen()
                             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage();
    if (image.isNull() || image.width() * image.height() == 0)
        return -1;
    int white = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            white += qGray(image.pixel(x, y)) > 225;
    return double(white) / (image.width() * image.height());
}

} // namespace

class TestAppX11 : public QObject
{
    Q_OBJECT
public:
    explicit TestAppX11(const test::XDisplay* display)
        : m_display(display)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void doneGivesFocusBack();
    void trayMenuScreenshot();

private:
    const test::XDisplay* m_display;
    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<GWAppDelegate> m_app;
};

void TestAppX11::initTestCase()
{
    QVERIFY(m_display->isValid());
    m_home = std::make_unique<test::TempXdgHome>();
    GWAppDelegate::Instances instances;
    instances.dataManager = std::make_unique<GWDataManager>(QString(), nullptr);
    instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
    m_app = std::make_unique<GWAppDelegate>(std::move(instances));
    m_app->setAlertFunction([](const QString&, const QString&) {});
    m_app->applicationDidFinishLaunching();
}

void TestAppX11::cleanupTestCase()
{
    m_app.reset();
    m_home.reset();
}

void TestAppX11::doneGivesFocusBack()
{
    test::ManagedProcess peer;
    QVERIFY(peer.start(QStringLiteral(GW_FOCUS_PEER), {}));
    QString window;
    QVERIFY(test::waitUntil(
        [&] {
            window = xdotool({QStringLiteral("search"), QStringLiteral("--pid"), QString::number(peer.pid()),
                              QStringLiteral("--name"), QStringLiteral("Focus peer")})
                         .section(QLatin1Char('\n'), 0, 0);
            return !window.isEmpty();
        },
        10000));
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == peer.pid(); }, 10000));

    m_app->statusItemPrefences();
    PreferencesWindow* prefs = m_app->preferencesWindow();
    QVERIFY(prefs);
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == QCoreApplication::applicationPid(); }, 10000));
    QVERIFY(FocusManager::sharedFocusManager()->secondaryMainApp().has_value());
    QCOMPARE(FocusManager::sharedFocusManager()->secondaryMainApp()->serial(), pid_t(peer.pid()));

    prefs->saveButton()->click();
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == peer.pid(); }, 10000));
    QVERIFY(!prefs->isVisible());
    QVERIFY(
        test::waitUntil([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 5000));

    // The user switches to the other application by hand: the resign hook records it.
    m_app->statusItemLog();
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == QCoreApplication::applicationPid(); }, 10000));
    QVERIFY(
        test::waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000));
    FocusManager::sharedFocusManager()->setSecondaryMainApp(std::nullopt);
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    QVERIFY(test::waitUntil([] { return FocusManager::sharedFocusManager()->secondaryMainApp().has_value(); },
                            10000));
    QCOMPARE(FocusManager::sharedFocusManager()->secondaryMainApp()->serial(), pid_t(peer.pid()));
    m_app->logWindow()->orderOut();
}

void TestAppX11::trayMenuScreenshot()
{
    QSystemTrayIcon* tray = m_app->systemMenu();
    QVERIFY(test::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
    QVERIFY(
        test::waitUntil([&] { return tray->geometry().isValid() && !tray->geometry().isEmpty(); }, 10000));
    const QRect iconArea = tray->geometry();
    QTest::qWait(300); // let the tray host paint the icon
    const double whiteClosed = whiteShare(iconArea);

    m_app->handleSignonForUsername(QStringLiteral("you@localhost"));
    QMenu* menu = m_app->menu();
    // Above the icon, as a panel at the bottom opens it, so that the icon stays in sight.
    const QSize menuSize = menu->sizeHint();
    menu->popup(QPoint(iconArea.right() - menuSize.width(), iconArea.top() - menuSize.height()));
    QVERIFY(test::waitUntil([&] { return menu->isVisible(); }, 5000));
    QTest::qWait(500);
    const double whiteOpen = whiteShare(iconArea);
    const QString shot = test::artifactDir() + QStringLiteral("/tray-menu.png");
    QVERIFY(m_display->screenshot(shot));
    qInfo("tray icon at %d,%d %dx%d; white share closed %.2f, open %.2f; screenshot %s", iconArea.x(),
          iconArea.y(), iconArea.width(), iconArea.height(), whiteClosed, whiteOpen, qPrintable(shot));
    // While the menu is open the tray shows the inverted artwork: a white bubble in place of a
    // dark one (the icon fills only part of the tray's slot).
    QVERIFY(whiteOpen > whiteClosed + 0.08);

    menu->hide();
    QTest::qWait(300);
    QVERIFY(whiteShare(iconArea) < whiteOpen - 0.08);
    m_app->handleSignoff();
}

int main(int argc, char* argv[])
{
    // The X server, window manager and tray host come first: QApplication connects at once.
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true});
    test::DBusSession bus(false);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestAppX11 test(&display);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_appx11.moc"
