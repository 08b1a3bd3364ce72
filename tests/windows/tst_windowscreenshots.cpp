// The windows on a real X server with a window manager: they stay above other windows,
// and pictures of them with sample data are written as test artifacts.
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/XDisplay.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"
#include "windows/PreferencesWindow.h"
#include "windows/TimelineView.h"
#include "windows/TimelineWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QProcess>
#include <QSet>
#include <QTableView>
#include <QTest>

using namespace gw;
using namespace gw::test;

namespace {

// A small account: buddies with ticks, and a day of their comings and goings.
void addSampleData(GWDataManager& store)
{
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    store.accountForUsername(QStringLiteral("work.account"));
    // Plain literals, turned into QStrings with fromUtf8 below; the "ë" in one of the names needs
    // that decoding.
    struct Sample
    {
        const char* jid;
        const char* name;
        bool notify;
    };
    const Sample samples[] = {
        {"-100001@chat.facebook.com", "Bob Builder", true},
        {"-100002@chat.facebook.com", "Carla Diaz", false},
        {"-100003@chat.facebook.com", "Ann Lee", true},
        {"-100004@chat.facebook.com", "Dmitri Ivanov", false},
        {"-100005@chat.facebook.com", "Zoë Martin", false},
        {"-100006@chat.facebook.com", "eve", true},
    };
    // Kept in the order of samples, so the events below can pick a buddy by index.
    QList<Buddy*> buddies;
    for (const Sample& s : samples) {
        Buddy* b = alice->addBuddyWithJID(QString::fromUtf8(s.jid), QString::fromUtf8(s.name));
        b->setNotify(s.notify);
        buddies << b;
    }
    store.saveContext();
    const QDateTime start(QDate(2024, 5, 14), QTime(8, 5), Qt::LocalTime);
    const QStringList kinds{QStringLiteral("Online"), QStringLiteral("Began Typing"),
                            QStringLiteral("Paused Typing"), QStringLiteral("Message: see you at eight?"),
                            QStringLiteral("Offline")};
    // Buddies go round in sixes and kinds in fives, 427 seconds apart. Event 13, the last, is thus
    // Carla Diaz's message at 09:37:31. The log tests select rows as high as 12, so fewer events
    // could leave them nothing to select.
    for (int i = 0; i < 14; ++i)
        buddies.at(i % buddies.size())->addEventOfKind(kinds.at(i % kinds.size()), start.addSecs(i * 427));
}

// A week of comings and goings of alice's buddies before now, in sessions from 08:00 to 23:00;
// some are online now.
void addWeekOfPresence(GWDataManager& store, const QDateTime& now)
{
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    // Relies on addSampleData having run first: without buddies the loops below would write
    // session marks and nothing else.
    const QList<Buddy*> buddies = alice->buddies();
    // A fixed seed gives the same week on every run, so the pictures can be compared from one run
    // to the next.
    quint32 seed = 7;
    // A linear congruential generator whose unsigned arithmetic wraps by design. It returns 0 to
    // bound - 1, so bound must be positive. The low eight bits are dropped because they repeat
    // soonest. From seed 7 the first call with bound 120 gives 117, which puts the first arrival
    // at 10:07.
    const auto next = [&seed](int bound) {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 8) % quint32(bound));
    };
    // Counts down from 7 to 0, so eight dates are written, the oldest first and today last.
    for (int daysBack = 7; daysBack >= 0; --daysBack) {
        const QDate day = now.toLocalTime().date().addDays(-daysBack);
        const QDateTime signOn(day, QTime(8, 0));
        const QDateTime signOff(day, QTime(23, 0));
        alice->addSessionMark(true, signOn.toUTC());
        for (int b = 0; b < buddies.size(); ++b) {
            // The first arrival falls 10 to 129 minutes after sign-on, between 08:10 and 10:09.
            QDateTime at = signOn.addSecs(60 * (10 + next(120)));
            // At most three visits a day, and none that would begin at or after now or the
            // sign-off.
            for (int visit = 0; visit < 3 && at < now && at < signOff; ++visit) {
                buddies.at(b)->addEventOfKind(QStringLiteral("Online"), at.toUTC());
                const QDateTime leave = at.addSecs(60 * (20 + next(200)));
                // A stay of 20 to 219 minutes that would reach now or 23:00 gets no Offline event.
                // Today this is what leaves a buddy online; on earlier days the sign-off mark
                // follows instead. The buddy's day ends here in both cases.
                if (leave >= now || leave >= signOff)
                    break;
                buddies.at(b)->addEventOfKind(QStringLiteral("Offline"), leave.toUTC());
                // The next visit begins 30 to 269 minutes after this one ended.
                at = leave.addSecs(60 * (30 + next(240)));
            }
        }
        // Today's session stays open, since its 23:00 sign-off would lie after now for the
        // afternoon clock used here.
        if (daysBack > 0)
            alice->addSessionMark(false, signOff.toUTC());
    }
}

// setColor without a colour group sets the active, inactive and disabled colours alike. Roles not
// named here keep the values of a default-constructed palette.
QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2d, 0x2d, 0x2d));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x27, 0x27, 0x27));
    dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    dark.setColor(QPalette::ToolTipBase, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ToolTipText, QColor(0xe8, 0xe8, 0xe8));
    return dark;
}

// The window as it is on the screen, with its frame and a margin around it.
bool writeShot(const XDisplay& display, QWidget* window, const QString& name)
{
    QTest::qWait(400); // let the window manager map and the toolkit paint
    // The whole screen goes to a temporary file with the prefix "screen-", which is removed as
    // soon as it is loaded, even if loading failed. Only the cropped picture remains as an
    // artifact.
    const QString full = artifactDir() + QStringLiteral("/screen-") + name;
    if (!display.screenshot(full))
        return false;
    QImage screen(full);
    QFile::remove(full);
    if (screen.isNull())
        return false;
    // frameGeometry includes the window manager's frame. The margin of 12 pixels is clipped to the
    // screen: a frame starting at x = 5 would give -7, which becomes 0, because QImage::copy would
    // otherwise pad the picture with blank pixels.
    const QRect area = window->frameGeometry().adjusted(-12, -12, 12, 12).intersected(screen.rect());
    const QImage shot = screen.copy(area);
    // A real picture, not an empty or single-coloured screen.
    QSet<QRgb> colours;
    // Every third pixel in both directions is enough to count colours and looks at about a ninth
    // of the picture.
    for (int y = 0; y < shot.height(); y += 3)
        for (int x = 0; x < shot.width(); x += 3)
            colours.insert(shot.pixel(x, y));
    // More than eight different colours are required before anything is saved, so a blank screen
    // leaves no artifact and the caller's check fails.
    return colours.size() > 8 && shot.save(artifactDir() + u'/' + name);
}

// Asks the X server through the xprop tool, starting a new process for each call. If the tool
// cannot be started the text is empty, so a caller polling for a state simply sees it as not yet
// set.
QString wmState(const QWidget* window)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_STATE")});
    xprop.waitForFinished(5000);
    return QString::fromLatin1(xprop.readAllStandardOutput());
}

} // namespace

class TestWindowScreenshots final : public QObject
{
    Q_OBJECT
public:
    // The display is borrowed, not owned: main keeps it alive until after the test object is gone.
    explicit TestWindowScreenshots(const XDisplay* display)
        : m_display(display)
    {}

private Q_SLOTS:
    void initTestCase();
    void preferencesWindow();
    void notificationsWindow();
    void logWindow();
    void timelineWindow_data();
    void timelineWindow();
    void logWindowSearched_data();
    void logWindowSearched();
    void fontsAndThemes_data();
    void fontsAndThemes();

private:
    const XDisplay* m_display;
};

// QtTest runs this before the other slots and skips them if it fails, so a missing X server is
// reported once instead of by each window's test.
void TestWindowScreenshots::initTestCase()
{
    QVERIFY2(m_display->isValid(), "Xvfb did not start");
    // wmState passes winId to xprop, which makes sense only when Qt itself runs on X11.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestWindowScreenshots::preferencesWindow()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("correct horse"));
    env.prefs->setAutomaticallyReconnect(true);
    const auto window = PreferencesWindow::preferencesWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The window manager sets this property in its own time after the window is mapped, so it is
    // polled for up to five seconds rather than read once.
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    QVERIFY(writeShot(*m_display, window.get(), QStringLiteral("prefs-window.png")));
}

void TestWindowScreenshots::notificationsWindow()
{
    WindowsTestEnv env;
    addSampleData(*env.store);
    const auto window = NotificationsWindow::notificationsWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    window->buddyTable()->selectRow(1);
    QVERIFY(writeShot(*m_display, window.get(), QStringLiteral("notifications-window.png")));
}

void TestWindowScreenshots::logWindow()
{
    WindowsTestEnv env;
    addSampleData(*env.store);
    const auto window = LogWindow::logWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    // Two ranges of one row each, with row 11 left out between them, so the picture shows a
    // selection with a gap.
    RowRanges selected;
    for (int row : {10, 12})
        selected.add(row, row);
    window->setSelectedRows(selected);
    QVERIFY(writeShot(*m_display, window.get(), QStringLiteral("log-window.png")));
}

void TestWindowScreenshots::timelineWindow_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestWindowScreenshots::timelineWindow()
{
    QFETCH(bool, dark);
    WindowsTestEnv env;
    addSampleData(*env.store);
    // Local time. Seven days back from here is 14 May, the day of the addSampleData events, so
    // both sets of data lie within the same week.
    const QDateTime now(QDate(2024, 5, 21), QTime(17, 40));
    addWeekOfPresence(*env.store, now);
    // The palette belongs to the whole application and is kept here so that the next row starts
    // from the usual one.
    const QPalette before = QApplication::palette();
    if (dark)
        QApplication::setPalette(darkPalette());
    // The clock captures now by value and hands it out in UTC, so the window's present agrees with
    // the moment up to which the week was written.
    const auto window = std::make_unique<TimelineWindow>([now] { return now.toUTC(); });
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    // The first row must have something to draw; a picture of the axes alone could still pass the
    // colour count in writeShot.
    QVERIFY(!window->timeline()->spansShown(0).isEmpty());
    const bool written = writeShot(*m_display, window.get(),
                                   dark ? QStringLiteral("timeline-window-dark.png")
                                        : QStringLiteral("timeline-window-light.png"));
    // Restored before written is verified, because a failing QVERIFY returns at once.
    QApplication::setPalette(before);
    QVERIFY(written);
}

void TestWindowScreenshots::logWindowSearched_data()
{
    // The same "dark" column and the same two rows serve here; a change to the Timeline's data
    // therefore changes this test too.
    timelineWindow_data();
}

void TestWindowScreenshots::logWindowSearched()
{
    QFETCH(bool, dark);
    WindowsTestEnv env;
    addSampleData(*env.store);
    const QPalette before = QApplication::palette();
    if (dark)
        QApplication::setPalette(darkPalette());
    const auto window = LogWindow::logWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    // The kind filter is set explicitly, so the result does not depend on the choice the window
    // opens with.
    window->kindFilter()->setCurrentIndex(0);
    window->searchField()->setText(QStringLiteral("eve"));
    // The search finishes some time after the text is set. The row count and the selection below
    // wait for it, as they would otherwise refer to a list still being filled.
    QTRY_VERIFY_WITH_TIMEOUT(!window->eventModel()->isSearching(), 5000);
    // Read now, while the results are there, but verified last, after the picture is written and
    // the palette restored. The sample buddy "eve" has two of the fourteen events, numbers 5 and
    // 11.
    const int shown = window->eventModel()->rowCount();
    RowRanges first;
    first.add(0, 0);
    window->setSelectedRows(first);
    const bool written = writeShot(*m_display, window.get(),
                                   dark ? QStringLiteral("log-window-search-dark.png")
                                        : QStringLiteral("log-window-search-light.png"));
    QApplication::setPalette(before);
    QVERIFY(written);
    QVERIFY(shown > 0);
}

void TestWindowScreenshots::fontsAndThemes_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<int>("points"); // 0: the usual font
    QTest::addColumn<bool>("dark");
    for (const QString& window : {QStringLiteral("prefs"), QStringLiteral("log"),
                                  QStringLiteral("notifications"), QStringLiteral("timeline")}) {
        // Three light rows and two dark ones for each of the four windows make twenty. Each
        // combination gives its own file name in fontsAndThemes, so no picture overwrites another.
        for (int points : {9, 14, 16})
            QTest::addRow("%s %d pt", qPrintable(window), points) << window << points << false;
        QTest::addRow("%s dark", qPrintable(window)) << window << 0 << true;
        QTest::addRow("%s dark 14 pt", qPrintable(window)) << window << 14 << true;
    }
}

void TestWindowScreenshots::fontsAndThemes()
{
    // The windows in the font and palette they are given: laid out for the text, never cut,
    // and readable on a dark theme.
    QFETCH(QString, window);
    QFETCH(int, points);
    QFETCH(bool, dark);
    WindowsTestEnv env;
    addSampleData(*env.store);
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("correct horse"));
    // Palette and font are both process-wide, so both are kept before either is changed, and both
    // changes are made before the window is built.
    const QPalette palette = QApplication::palette();
    const QFont font = QApplication::font();
    if (dark)
        QApplication::setPalette(darkPalette());
    if (points > 0) {
        QFont larger = font;
        larger.setPointSize(points);
        QApplication::setFont(larger);
    }
    // Held as a plain QWidget because the class depends on the row; the qobject_casts below find
    // the Log or the Timeline again and give null for the rest. The Timeline's clock stands at
    // noon on the sample day, after the last event at 09:37:31.
    std::unique_ptr<QWidget> shown;
    if (window == QStringLiteral("prefs"))
        shown = PreferencesWindow::preferencesWindow();
    else if (window == QStringLiteral("log"))
        shown = LogWindow::logWindow();
    else if (window == QStringLiteral("notifications"))
        shown = NotificationsWindow::notificationsWindow();
    else
        shown = std::make_unique<TimelineWindow>(
            [] { return QDateTime(QDate(2024, 5, 14), QTime(12, 0), Qt::LocalTime).toUTC(); });
    env.focus->showAndCenterWindow(shown.get());
    const bool exposed = QTest::qWaitForWindowExposed(shown.get());
    if (auto* log = qobject_cast<LogWindow*>(shown.get())) {
        RowRanges selected;
        selected.add(10, 10);
        log->setSelectedRows(selected);
        log->eventTable()->setFocus();
    }
    if (auto* timeline = qobject_cast<TimelineWindow*>(shown.get()))
        timeline->timeline()->setFocus(); // its focus frame
    // Gives names such as "prefs-9pt.png", "log-dark.png" and "timeline-14pt-dark.png"; the size
    // is left out when points is 0.
    const QString name = window + (points > 0 ? QStringLiteral("-%1pt").arg(points) : QString()) +
                         (dark ? QStringLiteral("-dark") : QString()) + QStringLiteral(".png");
    // A window that was never exposed is not photographed, and the test then fails on exposed
    // below.
    const bool written = exposed && writeShot(*m_display, shown.get(), name);
    QApplication::setPalette(palette);
    QApplication::setFont(font);
    QVERIFY(exposed);
    QVERIFY(written);
}

// Written by hand instead of with QTEST_MAIN, because the test object needs the display and the
// display must be running before QApplication is constructed.
int main(int argc, char* argv[])
{
    // The X server and window manager come first: QApplication connects at once.
    XDisplay display(XDisplay::Options{1024, 700, true, false});
    // Locals are destroyed in reverse order: the application goes before the bus, and the bus
    // before the X server, so Qt never loses its display while it is still running.
    DBusSession bus(false);
    QApplication app(argc, argv);
    TestWindowScreenshots test(&display);
    // qExec returns the number of failed tests, which becomes the exit code; passing the arguments
    // on lets single tests be chosen on the command line.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowscreenshots.moc"
