// The tray controller on a real X server with a window manager (openbox) and a tray host
// (trayer): the focus goes back to the application that was in front before Preferences
// opened or was last clicked, the desktop itself counts as "no application", windows are
// centred by their frames (test-artifacts/centred-*.png), Sign Out works from the real menu, and
// the tray menu is photographed (test-artifacts/tray-menu.png).

#include "app/GWAppDelegate.h"
#include "focus/AppProcess.h"
#include "focus/FocusManager.h"
#include "notify/GWNotifications.h"
#include "prefs/GWPreferences.h"
#include "store/GWDataManager.h"
#include "support/DBusSession.h"
#include "support/FakeXmppServer.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"
#include "windows/LogWindow.h"
#include "windows/PreferencesWindow.h"

#include <QApplication>
#include <QDBusConnection>
#include <QImage>
#include <QMenu>
#include <QPointer>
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

// A click of the primary button at a point of the screen, as the user makes it.
void clickAt(const QPoint& point)
{
    xdotool({QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
             QStringLiteral("click"), QStringLiteral("1")});
}

// Whether the window is minimised (ICCCM WM_STATE Iconic), asked from outside.
bool isIconic(const QString& window)
{
    QProcess p;
    p.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
    if (!p.waitForFinished(5000))
        return false;
    return p.readAllStandardOutput().contains("Iconic");
}

// Another application with one window, started and found.
struct Peer
{
    test::ManagedProcess process;
    QString window;

    bool start(const QString& title, int x)
    {
        if (!process.start(QStringLiteral(GW_FOCUS_PEER), {title, QString::number(x)}))
            return false;
        return test::waitUntil(
            [&] {
                window = xdotool({QStringLiteral("search"), QStringLiteral("--pid"),
                                  QString::number(process.pid()), QStringLiteral("--name"), title})
                             .section(QLatin1Char('\n'), 0, 0);
                return !window.isEmpty();
            },
            10000);
    }
    pid_t pid() const { return static_cast<pid_t>(process.pid()); }
    // A point inside its window (it sits at (x, 40), 320 x 200).
    QPoint inside(int x) const { return {x + 160, 140}; }
};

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
    void doneGivesFocusToTheLastClicked();
    void desktopInFrontIsRecorded();
    void windowsAreCentredByTheirFrames();
    void signOutThroughTheRealMenu();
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

    // Activated while another application is in front: the activation records it.
    FocusManager::sharedFocusManager()->setSecondaryMainApp(std::nullopt);
    m_app->applicationWillBecomeActive(AppProcess(static_cast<pid_t>(peer.pid())));
    QCOMPARE(FocusManager::sharedFocusManager()->secondaryMainApp(),
             AppProcess(static_cast<pid_t>(peer.pid())));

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

void TestAppX11::doneGivesFocusToTheLastClicked()
{
    // Preferences open; the user clicks A, then B, then the Preferences window, then "Done":
    // the focus goes to B, the application in front until Preferences became active again.
    Peer a, b;
    QVERIFY(a.start(QStringLiteral("Peer A"), 40));
    QVERIFY(b.start(QStringLiteral("Peer B"), 400));
    m_app->statusItemPrefences();
    PreferencesWindow* prefs = m_app->preferencesWindow();
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == QCoreApplication::applicationPid(); }, 10000));
    QVERIFY(QTest::qWaitForWindowExposed(prefs));

    clickAt(a.inside(40));
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == a.pid(); }, 10000));
    clickAt(b.inside(400));
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == b.pid(); }, 10000));
    clickAt(prefs->frameGeometry().center());
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == QCoreApplication::applicationPid(); }, 10000));
    QVERIFY(test::waitUntil(
        [&] { return FocusManager::sharedFocusManager()->secondaryMainApp() == AppProcess(b.pid()); },
        10000));

    prefs->saveButton()->click();
    QVERIFY2(test::waitUntil([&] { return activeWindowPid() == b.pid(); }, 10000),
             qPrintable(
                 QStringLiteral("active: %1, A %2, B %3").arg(activeWindowPid()).arg(a.pid()).arg(b.pid())));
}

void TestAppX11::desktopInFrontIsRecorded()
{
    Peer a;
    QVERIFY(a.start(QStringLiteral("Peer A"), 40));
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), a.window});
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == a.pid(); }, 10000));
    m_app->statusItemPrefences();
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == QCoreApplication::applicationPid(); }, 10000));
    m_app->preferencesWindow()->saveButton()->click();
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == a.pid(); }, 10000));

    // The user clicks the bare desktop (nothing is active then) and minimises A.
    clickAt(QPoint(1000, 650));
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == 0; }, 10000));
    xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), a.window});
    QVERIFY(test::waitUntil([&] { return isIconic(a.window); }, 10000));
    // Past the moment a window manager's passing None could still be followed by a window.
    QVERIFY(test::waitUntil([] { return AppProcess::frontmostProcess() == AppProcess(); }, 10000));

    m_app->statusItemPrefences();
    QVERIFY(test::waitUntil([&] { return activeWindowPid() == QCoreApplication::applicationPid(); }, 10000));
    QVERIFY(test::waitUntil(
        [] { return FocusManager::sharedFocusManager()->secondaryMainApp() == AppProcess(); }, 10000));
    m_app->preferencesWindow()->saveButton()->click();
    QTest::qWait(500);
    // "No application" was in front: the hand-back leaves A where the user put it.
    QVERIFY(isIconic(a.window));
    QVERIFY(activeWindowPid() != a.pid());
}

void TestAppX11::windowsAreCentredByTheirFrames()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(screen.size(), QSize(1280, 800));
    const auto checkCentred = [&](QWidget* window, const QString& shotName) {
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Framed by the window manager: the frame is larger than the window.
        QVERIFY(test::waitUntil([&] { return window->frameGeometry().height() > window->height(); }, 10000));
        const QRect frame = window->frameGeometry();
        QVERIFY2(test::waitUntil(
                     [&] {
                         return window->frameGeometry().topLeft() ==
                                QPoint(FocusManager::centredOrigin(screen.width(), frame.width()),
                                       FocusManager::centredOrigin(screen.height(), frame.height()));
                     },
                     10000),
                 qPrintable(QStringLiteral("frame at %1,%2 %3x%4")
                                .arg(window->frameGeometry().x())
                                .arg(window->frameGeometry().y())
                                .arg(frame.width())
                                .arg(frame.height())));
        QVERIFY(screen.contains(window->frameGeometry()));
        QTest::qWait(300); // let it paint
        QVERIFY(m_display->screenshot(test::artifactDir() + QStringLiteral("/centred-") + shotName +
                                      QStringLiteral(".png")));
    };
    m_app->statusItemPrefences();
    checkCentred(m_app->preferencesWindow(), QStringLiteral("preferences"));
    m_app->preferencesWindow()->orderOut();
    m_app->statusItemLog();
    checkCentred(m_app->logWindow(), QStringLiteral("eventlog"));
    m_app->logWindow()->orderOut();
}

void TestAppX11::signOutThroughTheRealMenu()
{
    test::FakeXmppServer server;
    QVERIFY(server.isListening());
    server.playLegacyLogin().expect("<presence").expect("</stream:stream>");
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    prefs->setStringValue(QStringLiteral("alice@localhost"), QStringLiteral("username"));
    prefs->setStringValue(server.address(), QStringLiteral("server"));
    prefs->setBooleanValue(true, QStringLiteral("allowUnencrypted")); // the scripted peer has no TLS
    m_app->statusItemSignIn();
    QVERIFY(test::waitUntil([&] { return m_app->isSignedOn(); }, 15000));

    QMenu* menu = m_app->menu();
    QAction* signOut = menu->actions().at(3);
    QCOMPARE(signOut->text(), QStringLiteral("Sign Out"));
    QPointer<QAction> clicked = signOut;
    menu->popup(QPoint(200, 200));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    // Clicked with the pointer, through the X server: the menu runs the click and the item's
    // command signs off, and the menu is rebuilt while the click is still being handled.
    clickAt(menu->mapToGlobal(menu->actionGeometry(signOut).center()));
    QVERIFY(test::waitUntil([&] { return !m_app->isSignedOn(); }, 10000));
    QVERIFY(test::waitUntil([&] { return server.scriptDone(); }, 10000));
    QCOMPARE(menu->actions().at(2)->text(), QStringLiteral("Sign In"));
    QVERIFY(test::waitUntil([&] { return clicked.isNull() && !menu->isVisible(); }, 5000));
}

void TestAppX11::trayMenuScreenshot()
{
    QSystemTrayIcon* tray = m_app->trayIcon();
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
