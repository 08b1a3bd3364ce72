// Notices on a real desktop: a real notification daemon (dunst) on a private bus, and the
// pop-ups on a private X server with a window manager, photographed.
#include "notify/GWNotificationWindow.h"
#include "notify/GWNotifications.h"
#include "support/DBusSession.h"
#include "support/NotificationDaemon.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <QtTest>
#include <xcb/xcb.h>

using gw::GWNotifications;
using gw::GWNotificationWindow;
using gw::NoticeFloodBound;
using gw::NoticeSource;
using gw::NoticeType;
using gw::NotificationsOptions;
using gw::test::waitUntil;

namespace {

QByteArray runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000))
        p.kill();
    p.waitForFinished(2000);
    return p.readAllStandardOutput();
}

// The text a markup renderer shows for a markup string: what is left once tags are read as
// tags and entities as characters. Null when the markup is not well formed.
QString renderedText(const QString& markup)
{
    QXmlStreamReader reader(QStringLiteral("<markup>") + markup + QStringLiteral("</markup>"));
    QString text;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::Characters)
            text += reader.text();
    }
    return reader.hasError() ? QString() : text;
}

// Where the X server shows a window, whatever the window manager has wrapped it in.
QPoint positionOnScreen(WId window)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QPoint pos(-100000, -100000);
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* reply = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(window), root, 0, 0), nullptr);
        if (reply)
            pos = QPoint(reply->dst_x, reply->dst_y);
        free(reply);
    }
    xcb_disconnect(c);
    return pos;
}

// True once a compositing manager owns the screen's _NET_WM_CM_S0 selection.
bool compositingActive()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool active = false;
    if (!xcb_connection_has_error(c)) {
        const char name[] = "_NET_WM_CM_S0";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (atom) {
            auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            active = owner && owner->owner != XCB_NONE;
            free(owner);
            free(atom);
        }
    }
    xcb_disconnect(c);
    return active;
}

} // namespace

class TestNotificationsDesktop final : public QObject
{
    Q_OBJECT
public:
    explicit TestNotificationsDesktop(const gw::test::XDisplay& display)
        : m_display(display)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void daemonShowsMessageLiterally();
    void daemonShowActionReportsTheEvent();
    void popupsStackAtTopRightWithoutTakingFocus();

private:
    const gw::test::XDisplay& m_display;
};

void TestNotificationsDesktop::initTestCase()
{
    QVERIFY2(m_display.isValid(), "no private X server");
    QVERIFY2(!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").isEmpty(), "no private bus");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1440, 900));
}

void TestNotificationsDesktop::cleanup()
{
    for (GWNotificationWindow* w : GWNotificationWindow::visibleNotifications())
        w->dispose();
    QVERIFY(waitUntil([] { return GWNotificationWindow::visibleNotifications().empty(); }, 5000));
}

void TestNotificationsDesktop::daemonShowsMessageLiterally()
{
    gw::test::NotificationDaemon daemon;
    QVERIFY2(daemon.isValid(), "dunst did not take org.freedesktop.Notifications");
    GWNotifications notifications(QDBusConnection::sessionBus());
    QVERIFY(notifications.supportsDesktopNotifications());

    const QString message = QStringLiteral("<b>x</b> & <a href='y'>z</a>");
    notifications.notifyWithType(NoticeType::MessageReceived, message);
    QVERIFY(waitUntil([&] { return daemon.displayedCount() == 1; }, 10000));
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());

    const auto history = daemon.closeAllAndReadHistory();
    QCOMPARE(history.size(), std::size_t(1));
    const auto& notice = history.front();
    QCOMPARE(notice.appName, QStringLiteral("Glimwatch"));
    QCOMPARE(notice.summary, QStringLiteral("Message Received"));
    // dunst reads bodies as markup; what it draws ("<b>%s</b>\n%b") is the message as typed,
    // with no bold and no link.
    QCOMPARE(renderedText(notice.message), QStringLiteral("Message Received\n") + message);
    QVERIFY(notice.urls.isEmpty());
    QCOMPARE(renderedText(notice.body), message);
}

void TestNotificationsDesktop::daemonShowActionReportsTheEvent()
{
    gw::test::NotificationDaemon daemon;
    QVERIFY2(daemon.isValid(), "dunst did not take org.freedesktop.Notifications");
    qint64 now = 0;
    GWNotifications notifications(QDBusConnection::sessionBus(),
                                  NotificationsOptions{[&] { return now; }, {}});
    QVERIFY(notifications.supportsDesktopNotifications());
    std::vector<NoticeSource> shows;
    connect(&notifications, &GWNotifications::showRequested, this,
            [&](const NoticeSource& source) { shows.push_back(source); });

    // The user takes a notice's default action in dunst ("dunstctl action" does what a click
    // does): the notice reports the event that raised it.
    notifications.notifyWithType(NoticeType::MessageReceived, QStringLiteral("Bob: lunch?"),
                                 NoticeSource{QStringLiteral("Bob"), 4, 77});
    // The action as a click takes it: a busy dunst may not yet act on a notice it counts as
    // shown, so the click is repeated until the notice answers (each answers once at most:
    // dunst closes it).
    const auto clickUntilShown = [&](std::size_t count) {
        for (int tries = 0; tries < 10 && shows.size() < count; ++tries) {
            runTool(QStringLiteral("dunstctl"), {QStringLiteral("action")});
            waitUntil([&] { return shows.size() >= count; }, 1000);
        }
        return shows.size() == count;
    };
    QVERIFY(waitUntil([&] { return daemon.displayedCount() == 1; }, 10000));
    QVERIFY(clickUntilShown(1));
    QCOMPARE(shows[0].accountId, 4);
    QCOMPARE(shows[0].eventId, 77);
    const std::size_t before = daemon.closeAllAndReadHistory().size();

    // A flood, in a window of its own: the daemon gets the burst and one summary, whose Show
    // opens the first event it folded.
    now += NoticeFloodBound::kWindowMs;
    for (int i = 0; i < NoticeFloodBound::kBurst + 30; ++i)
        notifications.notifyWithType(NoticeType::BuddyOnline, QStringLiteral("b%1 is now online").arg(i),
                                     NoticeSource{QStringLiteral("b%1").arg(i), 4, 1000 + i});
    // dunst holds some back while its screen is full: count what it has closed.
    QVERIFY(waitUntil(
        [&] { return daemon.closeAllAndReadHistory().size() >= before + NoticeFloodBound::kBurst; }, 10000));
    now += NoticeFloodBound::kWindowMs;
    notifications.postDueSummary();
    QVERIFY(waitUntil([&] { return daemon.displayedCount() == 1; }, 10000));
    QVERIFY(clickUntilShown(2));
    QCOMPARE(shows[1].eventId, 1000 + NoticeFloodBound::kBurst);
    const auto history = daemon.closeAllAndReadHistory();
    // The burst and the summary, nothing else.
    QCOMPARE(history.size(), before + NoticeFloodBound::kBurst + 1);
    QCOMPARE(history.front().summary, QStringLiteral("30 more notices"));
    QCOMPARE(renderedText(history.front().body),
             QStringLiteral("Buddy Online: 30\nFrom b10, b11, b12 and 27 others"));
}

void TestNotificationsDesktop::popupsStackAtTopRightWithoutTakingFocus()
{
    // A compositing manager, when there is one, shows the panels' translucency and corners.
    gw::test::ManagedProcess compositor;
    if (!QStandardPaths::findExecutable(QStringLiteral("xcompmgr")).isEmpty()) {
        compositor.start(QStringLiteral("xcompmgr"), {});
        QVERIFY(waitUntil(compositingActive, 10000));
    } else {
        qInfo("xcompmgr is not installed: the screenshot shows the panels without translucency");
    }

    // Something in front to keep the focus, and a light background to show the panels on.
    QWidget main;
    main.setWindowTitle(QStringLiteral("Glimwatch test backdrop"));
    main.setStyleSheet(QStringLiteral("background: #d8dee9; color: #2e3440; font-size: 28px;"));
    auto* label = new QLabel(QStringLiteral("Backdrop window with the focus"), &main);
    label->setGeometry(40, 40, 800, 60);
    main.setGeometry(0, 0, 1440, 900);
    main.show();
    main.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&main));

    const gw::PopupTiming timing{60000, 100, 50};
    const QStringList messages{
        QStringLiteral("Bob is now online"),
        QStringLiteral("Carol: are we still on for lunch tomorrow? I found a new place near the "
                       "station & it has <b>great</b> soup"),
        QStringLiteral("Dave is typing..."),
    };
    const QStringList titles{QStringLiteral("Buddy Online"), QStringLiteral("Message Received"),
                             QStringLiteral("Typing")};
    std::vector<QPointer<GWNotificationWindow>> popups;
    for (int i = 0; i < 3; ++i)
        popups.emplace_back(GWNotificationWindow::show(
            std::make_unique<GWNotificationWindow>(titles[i], messages[i], timing)));
    for (const auto& p : popups) {
        QVERIFY(QTest::qWaitForWindowExposed(p));
        QVERIFY(waitUntil([&] { return p->windowOpacity() == 1.0; }, 5000));
    }

    // Top right, 20 from the right edge and 30 below the top, each 10 below the one before,
    // as the X server has them.
    int expectedY = 30;
    for (const auto& p : popups) {
        const WId id = p->winId();
        QVERIFY(waitUntil([&] { return positionOnScreen(id) == QPoint(1150, expectedY); }, 5000));
        expectedY += p->height() + 10;
    }
    QVERIFY(popups[1]->height() > popups[0]->height()); // the long message wraps

    // Above other windows, and the focus stayed where it was.
    for (const auto& p : popups) {
        const QByteArray state =
            runTool(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), QString::number(p->winId()), QStringLiteral("_NET_WM_STATE")});
        QVERIFY2(state.contains("_NET_WM_STATE_ABOVE"), state.constData());
        QVERIFY(!p->isActiveWindow());
    }
    QCOMPARE(QApplication::activeWindow(), &main);
    // The window manager agrees: the backdrop is its active window, never a pop-up.
    bool popupActive = false;
    const auto backdropActive = [&] {
        const qulonglong active =
            runTool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed().toULongLong();
        for (const auto& p : popups)
            popupActive = popupActive || active == static_cast<qulonglong>(p->winId());
        return active == static_cast<qulonglong>(main.winId());
    };
    // The window manager may take a while under load; a pop-up never becomes active meanwhile.
    QVERIFY(waitUntil(backdropActive, 15000));
    QVERIFY(!popupActive);

    // Inside a panel it is dark, the backdrop beside it is light, and the title is white. The
    // screen is photographed again until it shows that (the compositor paints on its own time).
    const QString shot = gw::test::artifactDir() + QStringLiteral("/notify-popups.png");
    const QRect first(positionOnScreen(popups[0]->winId()), popups[0]->size());
    const auto looksRight = [&] {
        if (!m_display.screenshot(shot))
            return false;
        const QImage image(shot);
        if (image.isNull() || qGray(image.pixel(first.center().x(), first.bottom() - 3)) >= 100 ||
            qGray(image.pixel(first.left() - 20, first.center().y())) <= 180)
            return false;
        for (int x = first.left() + 10; x < first.left() + 150; ++x)
            for (int y = first.top() + 7; y < first.top() + 25; ++y)
                if (qGray(image.pixel(x, y)) > 230)
                    return true;
        return false;
    };
    QVERIFY(waitUntil(looksRight, 20000));

    // A click dismisses one; the others stay.
    QTest::mouseClick(popups[1]->windowHandle(), Qt::LeftButton, {}, QPoint(100, 40));
    QVERIFY(waitUntil([&] { return popups[1].isNull(); }, 5000));
    QCOMPARE(GWNotificationWindow::visibleNotifications().size(), std::size_t(2));
    QCOMPARE(QApplication::activeWindow(), &main);
}

int main(int argc, char** argv)
{
    // The private bus, a fresh home and the X server come first: Qt and every process the test
    // starts pick them up from the environment.
    gw::test::DBusSession bus(false);
    gw::test::TempXdgHome home;
    gw::test::XDisplay display(gw::test::XDisplay::Options{1440, 900, true, false});
    QApplication app(argc, argv);
    TestNotificationsDesktop test(display);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notificationsdesktop.moc"
