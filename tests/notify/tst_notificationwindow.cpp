// The pop-up window: placement, layout, life cycle and the bound on pop-ups alive at once.
#include "notify/GWNotificationWindow.h"
#include "support/DBusSession.h"
#include "support/QtMessages.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QtTest>

using gw::GWNotificationWindow;
using gw::PopupTiming;
using gw::test::waitUntil;

// Checks pop-up windows with Qt Test: where they are placed, how they are laid out, when they fade
// and vanish, which clicks dismiss them and how many may live at once. Tests that need a live
// window create it through showPopup, then find its child timer and animation by type to read its
// state. The visibleNotifications() list is shared across the process, so cleanup() must empty it
// before the next test. Dismissed pop-ups are destroyed, so tests hold them in QPointer and wait
// for null. Declaring the metatype lets std::vector<QRect> be a test data column.
Q_DECLARE_METATYPE(std::vector<QRect>)

namespace {

// The placement rule is stated in the toolkit-neutral bottom-left terms (y up from the screen's
// bottom edge); Qt places windows by their top-left corner, y down.
int toTopLeft(int screenHeight, int yBottomLeft, int height)
{
    // The bottom-left y marks the window's lower edge, so its height comes off as well: y 815 and
    // height 55 on a 900-high screen give 900 - 815 - 55 = 30 from the top.
    return screenHeight - yBottomLeft - height;
}

// Only y is converted; x and the size mean the same in both systems. A frame at (1150, 750) of 270
// x 55 becomes (1150, 95).
QRect frameFromBottomLeft(int screenHeight, int x, int yBottomLeft, int w, int h)
{
    return {x, toTopLeft(screenHeight, yBottomLeft, h), w, h};
}

// Looks the timer up by type alone, so it relies on the pop-up having a single QTimer among its
// descendants. Callers use the result without a null check.
QTimer* vanishTimerOf(GWNotificationWindow* w)
{
    return w->findChild<QTimer*>();
}

// One animation object serves both directions: dismissing changes its end value and duration, so a
// connection made once hears the end of the fade-in and of the fade-out.
QPropertyAnimation* fadeOf(GWNotificationWindow* w)
{
    return w->findChild<QPropertyAnimation*>();
}

// Compares addresses and never dereferences the argument, so a null pointer simply yields false.
bool isVisibleNotification(GWNotificationWindow* w)
{
    const auto list = GWNotificationWindow::visibleNotifications();
    return std::find(list.begin(), list.end(), w) != list.end();
}

// Ownership passes to show(), so the returned pointer only observes. Keep it in a QPointer if the
// pop-up may be dismissed while the test still uses it.
GWNotificationWindow* showPopup(const QString& title, const QString& message, const PopupTiming& timing = {})
{
    return GWNotificationWindow::show(std::make_unique<GWNotificationWindow>(title, message, timing));
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data fills the table for
// its namesake, which then runs once per row, with cleanup() after each run.
class TestNotificationWindow final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void placement_data();
    void placement();
    void placementOnScreenAwayFromOrigin();
    void stackingUsesPlacedFrames();
    void measuring();
    void layout();
    void vanishesAfterTimerThenFadesOut();
    void defaultTiming();
    void clickDuringFadeInFadesFromCurrentOpacity();
    void clickAnywhereDismisses_data();
    void clickAnywhereDismisses();
    void otherButtonsDoNotDismiss_data();
    void otherButtonsDoNotDismiss();
    void vanishesNoEarlierThanItsDelay_data();
    void vanishesNoEarlierThanItsDelay();
    void secondClickDuringFadeOutIsHarmless();
    void floodKeepsPopupsBounded();
};

void TestNotificationWindow::initTestCase()
{
    gw::test::ignoreOffscreenPlatformWarnings();
}

void TestNotificationWindow::cleanup()
{
    // Leave no pop-up for the next test: dismiss what is left.
    for (GWNotificationWindow* w : GWNotificationWindow::visibleNotifications())
        w->dispose();
    // dispose() only starts the fade-out and the pop-up stays listed until that ends, so checking
    // without waiting would fail. The default fade-out takes 500 ms, well inside the limit.
    QVERIFY(waitUntil([] { return GWNotificationWindow::visibleNotifications().empty(); }, 5000));
}

// The unequal heights row shows why list order matters. A 120-high window starts at 900 - 30 - 120
// = 750, spanning 750 to 870. It misses the older frame at 685 to 740, then hits the one at 815
// and moves to 815 - 10 - 120 = 685, where the older frame is not tested again.
void TestNotificationWindow::placement_data()
{
    // All figures in bottom-left terms on a 1440 x 900 screen; visible pop-ups oldest first.
    QTest::addColumn<QSize>("window");
    QTest::addColumn<std::vector<QRect>>("visible"); // (x, y_bl, w, h)
    QTest::addColumn<QPoint>("expected");            // (x, y_bl)

    const QSize popup(270, 55);
    // The margins are 20 at the right and 30 at the top: x is 1440 - 20 - 270 = 1150 and y is 900
    // - 30 - 55 = 815.
    QTest::newRow("first, none visible") << popup << std::vector<QRect>{} << QPoint(1150, 815);
    QTest::newRow("second below the first")
        << popup << std::vector<QRect>{{1150, 815, 270, 55}} << QPoint(1150, 750);
    QTest::newRow("third below the second")
        << popup << std::vector<QRect>{{1150, 815, 270, 55}, {1150, 750, 270, 55}} << QPoint(1150, 685);
    // The search starts from the top each time rather than below the newest pop-up, so a gap left
    // by a dismissed one is filled first.
    QTest::newRow("freed top slot reused")
        << popup << std::vector<QRect>{{1150, 750, 270, 55}, {1150, 685, 270, 55}} << QPoint(1150, 815);

    std::vector<QRect> thirteen;
    for (int i = 0; i < 13; ++i)
        thirteen.emplace_back(1150, 815 - 65 * i, 270, 55);
    // The thirteenth frame sits at 815 - 65 * 12 = 35, so the next goes to 35 - 10 - 55 = -30. The
    // stack runs on past the bottom edge and does not wrap or start a new column.
    QTest::newRow("stacks by 65: the fourteenth partly below the screen")
        << popup << thirteen << QPoint(1150, -30);

    // One pass only: moved past the later pop-up at 815, it lands on the earlier one at 685.
    QTest::newRow("unequal heights overlap an older one")
        << QSize(270, 120) << std::vector<QRect>{{1150, 685, 270, 55}, {1150, 815, 270, 55}}
        << QPoint(1150, 685);
    // The visible frame's lower edge at 870 equals the new window's upper edge, 815 + 55. Sharing
    // that edge must not push the window down.
    QTest::newRow("only touching an edge is no overlap")
        << popup << std::vector<QRect>{{1150, 870, 270, 55}} << QPoint(1150, 815);
}

void TestNotificationWindow::placement()
{
    QFETCH(QSize, window);
    QFETCH(std::vector<QRect>, visible);
    QFETCH(QPoint, expected);

    const QRect screen(0, 0, 1440, 900);
    std::vector<QRect> frames;
    // Keeps the oldest-first order of the row, since the result can depend on it.
    for (const QRect& r : visible)
        frames.push_back(frameFromBottomLeft(screen.height(), r.x(), r.y(), r.width(), r.height()));

    const QPoint topLeft = GWNotificationWindow::pointForWindow(screen, window, frames);
    QCOMPARE(topLeft.x(), expected.x());
    // Undoes toTopLeft, so the row's expected value can stay in bottom-left terms: a top-left y of
    // 30 reads back as 900 - 30 - 55 = 815.
    QCOMPARE(screen.height() - topLeft.y() - window.height(), expected.y());
}

void TestNotificationWindow::placementOnScreenAwayFromOrigin()
{
    // A primary screen to the right of another one: the pop-up stays on the primary screen.
    const QRect screen(1920, 0, 1440, 900);
    const QPoint p = GWNotificationWindow::pointForWindow(screen, {270, 55}, {});
    QCOMPARE(p, QPoint(1920 + 1150, 30));
    // The second pop-up goes one height and a gap of 10 lower: 30 + 55 + 10 = 95.
    const QPoint q = GWNotificationWindow::pointForWindow(screen, {270, 55}, {QRect(p, QSize(270, 55))});
    QCOMPARE(q, QPoint(1920 + 1150, 95));
}

void TestNotificationWindow::stackingUsesPlacedFrames()
{
    // A window manager that reparents a window may leave Qt believing it sits at (0, 0); the
    // next pop-up must still go below it.
    GWNotificationWindow* first = showPopup(QStringLiteral("Buddy Online"), QStringLiteral("Bob"));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // QRect::right() is left + width - 1, so the 1 is added back to get the true edge. On a
    // 1440-wide screen at the origin, x is 1439 + 1 - 270 - 20 = 1150.
    const QPoint top(screen.right() + 1 - 270 - 20, screen.top() + 30);
    QCOMPARE(first->placedFrame(), QRect(top, first->size()));
    // Makes pos() disagree with the frame chosen at placement. If stacking read pos(), the top
    // slot would look free and the second pop-up would cover the first one's slot.
    first->move(0, 0);
    GWNotificationWindow* second = showPopup(QStringLiteral("Buddy Online"), QStringLiteral("Carol"));
    QCOMPARE(second->placedFrame().topLeft(), top + QPoint(0, first->height() + 10));
    QCOMPARE(second->pos(), second->placedFrame().topLeft());
}

// Font metrics differ between machines, so apart from the empty string the heights are compared
// with each other and not with fixed numbers.
void TestNotificationWindow::measuring()
{
    QFont font = QApplication::font();
    font.setPixelSize(12);
    // The height of a short text at the pop-up's text width is the yardstick for the checks below.
    const float one = gw::heightForStringDrawing(QStringLiteral("Alice is now online"), font, 250);
    QVERIFY(one > 0);
    QCOMPARE(gw::heightForStringDrawing(QString(), font, 250), 0.0f);

    const QString words = QStringLiteral("lorem ipsum dolor ").repeated(12);
    const float wrapped = gw::heightForStringDrawing(words, font, 250);
    QVERIFY2(wrapped >= 2 * one, qPrintable(QStringLiteral("%1 vs %2").arg(wrapped).arg(one)));
    // A narrower width wraps into more lines.
    QVERIFY(gw::heightForStringDrawing(words, font, 120) > wrapped);
    // A word longer than the width is broken, not left overflowing.
    QVERIFY(gw::heightForStringDrawing(QString(200, QLatin1Char('w')), font, 250) >= 2 * one);
    // Two paragraphs make at least two lines.
    QVERIFY(gw::heightForStringDrawing(QStringLiteral("a\nb"), font, 250) >= 2 * one);
    // A larger font is taller.
    QFont big = font;
    big.setPixelSize(24);
    QVERIFY(gw::heightForStringDrawing(QStringLiteral("Alice"), big, 250) > one);
}

void TestNotificationWindow::layout()
{
    // Tags, an entity sign and format specifiers are mixed in so that the comparison with
    // message() below fails if the text is interpreted or altered on the way.
    const QString message = QStringLiteral("<b>Bob</b> & <a href='x'>%@ %s %n</a> ") +
                            QStringLiteral("and a longer message that wraps ").repeated(4);
    // Built on the stack and never passed to show(), so it must stay hidden and unlisted, and it
    // is destroyed when the test returns.
    GWNotificationWindow popup(QStringLiteral("Message Received"), message);
    const int h = static_cast<int>(std::ceil(popup.messageHeight()));
    QVERIFY(h > 20); // wraps over several lines
    // The extra 40 is 33 above the message and 7 below it. The height is rounded up first so that
    // a fractional last line still fits.
    QCOMPARE(popup.size(), QSize(270, h + 40));
    QVERIFY(popup.isHidden());
    QVERIFY(!isVisibleNotification(&popup));

    const auto labels = popup.findChildren<QLabel*>();
    QCOMPARE(labels.size(), 1);
    QLabel* title = labels.first();
    QCOMPARE(title->text(), QStringLiteral("Message Received"));
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QVERIFY(title->font().bold());
    QCOMPARE(title->font().pixelSize(), 14);
    QCOMPARE(title->geometry(), QRect(10, 7, 250, 18));
    QCOMPARE(popup.message(), message);

    // The title and the message view are children of the background, which fills the pop-up.
    auto* background = popup.findChild<gw::GWNotificationBackground*>();
    QVERIFY(background);
    QCOMPARE(background->geometry(), QRect(0, 0, 270, h + 40));
    // Direct children come in the order they were added, so the title is expected first and the
    // message view second.
    const auto views = background->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(views.size(), 2);
    QCOMPARE(views.at(0), title);
    QCOMPARE(views.at(1)->geometry(), QRect(10, 33, 256, h));
    for (QWidget* v : views)
        QVERIFY(v->testAttribute(Qt::WA_TransparentForMouseEvents));

    const Qt::WindowFlags flags = popup.windowFlags();
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    QCOMPARE(popup.windowType(), Qt::Tool);
    QVERIFY(popup.testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(popup.testAttribute(Qt::WA_TranslucentBackground));

    // The panel: black at 75 % inside, transparent outside the rounded corners.
    const QImage image = popup.grab().toImage();
    // Three pixels above the bottom edge lies within the 7-pixel strip under the message, so no
    // glyph can disturb the sampled colour.
    const QColor inside = image.pixelColor(image.width() / 2, image.height() - 3);
    // 75 % of 255 is 191.25, stored as 191.
    QCOMPARE(inside.alpha(), 191);
    // black() is the CMYK black component, so 255 means fully black, not white.
    QCOMPARE(inside.black(), 255);
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(image.pixelColor(image.width() - 1, image.height() - 1).alpha(), 0);
}

void TestNotificationWindow::vanishesAfterTimerThenFadesOut()
{
    // In milliseconds: delay before vanishing, fade-in, fade-out. The delay runs from the moment
    // of showing, so the fade-in ends near 100, the timer fires near 150 and the window is gone
    // soon after 200.
    const PopupTiming timing{150, 100, 50};
    QPointer<GWNotificationWindow> popup =
        showPopup(QStringLiteral("Buddy Online"), QStringLiteral("Bob"), timing);
    QVERIFY(popup);
    QVERIFY(popup->isVisible());
    QVERIFY(isVisibleNotification(popup));
    QVERIFY(popup->isVanishTimerActive());
    QCOMPARE(fadeOf(popup)->endValue().toDouble(), 1.0);
    QVERIFY(popup->windowOpacity() < 1.0);

    // The handlers record what they saw in flags that are checked after the wait, because a failed
    // check inside a lambda returns from the lambda only and the test would run on.
    bool sawFadeIn = false;
    bool inListWhenTimerFired = false, fadingOutWhenTimerFired = false;
    bool hiddenAndGoneAfterFade = false;
    connect(fadeOf(popup), &QPropertyAnimation::finished, this, [&] {
        // Runs after the pop-up's own handler.
        if (!sawFadeIn) {
            sawFadeIn = true;
            QCOMPARE(popup->windowOpacity(), 1.0);
            return;
        }
        // The pop-up is already hidden and unlisted here but must still exist, as the lambda
        // dereferences it. Its destruction therefore has to come after the finished signal has
        // been delivered.
        hiddenAndGoneAfterFade = popup->isHidden() && !isVisibleNotification(popup);
    });
    // Connected after the pop-up's own slot, so Qt calls it second and the fade-out is already
    // running. The window must still be listed at that moment.
    connect(vanishTimerOf(popup), &QTimer::timeout, this, [&] {
        inListWhenTimerFired = isVisibleNotification(popup);
        fadingOutWhenTimerFired = fadeOf(popup)->state() == QAbstractAnimation::Running &&
                                  fadeOf(popup)->endValue().toDouble() == 0.0;
    });

    QVERIFY(waitUntil([&] { return popup.isNull(); }, 10000));
    QVERIFY(sawFadeIn);
    QVERIFY(inListWhenTimerFired);
    QVERIFY(fadingOutWhenTimerFired);
    QVERIFY(hiddenAndGoneAfterFade);
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());
}

// Reads the configured values instead of waiting 15 seconds for them to take effect.
void TestNotificationWindow::defaultTiming()
{
    QPointer<GWNotificationWindow> popup = showPopup(QStringLiteral("Typing"), QStringLiteral("Bob"));
    QCOMPARE(vanishTimerOf(popup)->interval(), 15000);
    QVERIFY(vanishTimerOf(popup)->isSingleShot());
    // A coarse timer may fire 750 ms either side of 15 s.
    QCOMPARE(vanishTimerOf(popup)->timerType(), Qt::PreciseTimer);
    QCOMPARE(fadeOf(popup)->duration(), 1000);
    QCOMPARE(fadeOf(popup)->propertyName(), QByteArrayLiteral("windowOpacity"));
    popup->dispose();
    QCOMPARE(fadeOf(popup)->duration(), 500);
}

void TestNotificationWindow::clickDuringFadeInFadesFromCurrentOpacity()
{
    // The two-second fade-in leaves time to click in the middle of it, and the 60-second delay
    // keeps the timer from dismissing the pop-up first.
    const PopupTiming timing{60000, 2000, 50};
    QPointer<GWNotificationWindow> popup =
        showPopup(QStringLiteral("Buddy Online"), QStringLiteral("Bob"), timing);
    QVERIFY(waitUntil([&] { return popup->windowOpacity() > 0.05; }, 5000));
    QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, QPoint(135, 20));
    QVERIFY(!popup->isVanishTimerActive());
    QPropertyAnimation* fade = fadeOf(popup);
    QCOMPARE(fade->endValue().toDouble(), 0.0);
    // The fade-out must begin at the opacity reached so far. Starting from 1.0 would make a
    // half-visible pop-up flash before it went.
    const double from = fade->startValue().toDouble();
    QVERIFY2(from > 0.0 && from < 1.0, qPrintable(QString::number(from)));
    QVERIFY(isVisibleNotification(popup));
    QVERIFY(waitUntil([&] { return popup.isNull(); }, 5000));
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());
}

void TestNotificationWindow::clickAnywhereDismisses_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("title") << QStringLiteral("title");
    QTest::newRow("message") << QStringLiteral("message");
    QTest::newRow("panel margin") << QStringLiteral("margin");
}

void TestNotificationWindow::clickAnywhereDismisses()
{
    QFETCH(QString, where);
    const PopupTiming timing{60000, 10, 10};
    QPointer<GWNotificationWindow> popup =
        showPopup(QStringLiteral("Message Received"), QStringLiteral("Bob: hello there"), timing);
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    // The title covers y 7 to 25 and the message starts at y 33, both from x 10. So (30, 15) and
    // (30, 40) hit them, while (3, 3) hits only the panel.
    const QPoint pos = where == QLatin1String("title")     ? QPoint(30, 15)
                       : where == QLatin1String("message") ? QPoint(30, 40)
                                                           : QPoint(3, 3);
    // Routed as a real click: by position, through the window.
    QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, pos);
    QVERIFY(!popup->isVanishTimerActive());
    QVERIFY(waitUntil([&] { return popup.isNull(); }, 5000));
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());
}

void TestNotificationWindow::otherButtonsDoNotDismiss_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::newRow("secondary") << Qt::RightButton;
    QTest::newRow("middle") << Qt::MiddleButton;
    QTest::newRow("back") << Qt::BackButton;
}

void TestNotificationWindow::otherButtonsDoNotDismiss()
{
    QFETCH(Qt::MouseButton, button);
    const PopupTiming timing{60000, 10, 10};
    QPointer<GWNotificationWindow> popup =
        showPopup(QStringLiteral("Buddy Online"), QStringLiteral("Bob"), timing);
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    // Waits out the fade-in, so the opacity of 1.0 expected after the click can only change
    // through a dismissal.
    QVERIFY(waitUntil([&] { return fadeOf(popup)->state() != QAbstractAnimation::Running; }, 5000));
    QTest::mouseClick(popup->windowHandle(), button, {}, QPoint(30, 15));
    // A wrongly started fade-out lasts 10 ms, so after 50 ms it would show as a missing or
    // transparent pop-up.
    QTest::qWait(50);
    QVERIFY(popup);
    QVERIFY(popup->isVanishTimerActive());
    QVERIFY(isVisibleNotification(popup));
    QCOMPARE(popup->windowOpacity(), 1.0);
    // The primary button still does.
    QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, QPoint(30, 15));
    QVERIFY(!popup->isVanishTimerActive());
    QVERIFY(waitUntil([&] { return popup.isNull(); }, 5000));
}

void TestNotificationWindow::vanishesNoEarlierThanItsDelay_data()
{
    QTest::addColumn<int>("vanishMs");
    // Firing 5 % early would be 75 ms here and about 100 ms in the next row, large enough to show
    // up in the elapsed milliseconds.
    QTest::newRow("1.5 s") << 1500;
    QTest::newRow("2.01 s") << 2010;
}

void TestNotificationWindow::vanishesNoEarlierThanItsDelay()
{
    QFETCH(int, vanishMs);
    const PopupTiming timing{vanishMs, 10, 10};
    // Started before the pop-up is shown, so the measured time can exceed the timer's own interval
    // but not fall short of it.
    QElapsedTimer clock;
    clock.start();
    QPointer<GWNotificationWindow> popup = showPopup(QStringLiteral("Typing"), QStringLiteral("Bob"), timing);
    qint64 firedAfter = -1;
    connect(vanishTimerOf(popup), &QTimer::timeout, this, [&] { firedAfter = clock.elapsed(); });
    QVERIFY(waitUntil([&] { return firedAfter >= 0; }, vanishMs + 10000));
    // Never early (a coarse timer may be up to 5 % early); late only by the load of the machine.
    QVERIFY2(firedAfter >= vanishMs, qPrintable(QString::number(firedAfter)));
    QVERIFY(waitUntil([&] { return popup.isNull(); }, 5000));
}

void TestNotificationWindow::secondClickDuringFadeOutIsHarmless()
{
    // The 200 ms fade-out keeps the window alive long enough for the second click and the
    // dispose() call to reach it.
    const PopupTiming timing{60000, 10, 200};
    QPointer<GWNotificationWindow> popup =
        showPopup(QStringLiteral("Buddy Offline"), QStringLiteral("Bob"), timing);
    QPointer<GWNotificationWindow> other =
        showPopup(QStringLiteral("Buddy Online"), QStringLiteral("Carol"), timing);
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    int removals = 0;
    connect(fadeOf(popup), &QPropertyAnimation::finished, this, [&] { ++removals; });
    QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
    QVERIFY(isVisibleNotification(popup));
    QTest::mouseClick(popup->windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
    popup->dispose();
    QVERIFY(waitUntil([&] { return popup.isNull(); }, 5000));
    // Two clicks and a direct dispose() must together end in a single finish.
    QCOMPARE(removals, 1);
    // The other pop-up is untouched.
    QVERIFY(other);
    QCOMPARE(GWNotificationWindow::visibleNotifications(), std::vector<GWNotificationWindow*>{other.data()});
}

void TestNotificationWindow::floodKeepsPopupsBounded()
{
    const PopupTiming timing{60000, 10, 10};
    constexpr std::size_t bound = GWNotificationWindow::kMaxVisibleNotifications;
    std::vector<QPointer<GWNotificationWindow>> shown;
    for (std::size_t i = 0; i < bound + 5; ++i)
        shown.emplace_back(
            showPopup(QStringLiteral("Message Received"), QStringLiteral("flood %1").arg(i), timing));

    // The loop above does not wait for events, so the null checks below require displaced pop-ups
    // to be destroyed within show() itself, without a fade-out.
    const auto visible = GWNotificationWindow::visibleNotifications();
    QCOMPARE(visible.size(), bound);
    // The five oldest made room at once; the rest are in the order they were shown.
    for (std::size_t i = 0; i < 5; ++i)
        QVERIFY(shown[i].isNull());
    // The five oldest are gone, so the list is shifted by five: visible[0] is shown[5].
    for (std::size_t i = 0; i < bound; ++i)
        QCOMPARE(visible[i], shown[i + 5].data());

    // Thousands more leave as many windows as before.
    for (int i = 0; i < 2000; ++i)
        showPopup(QStringLiteral("Message Received"), QStringLiteral("more %1").arg(i), timing);
    QCoreApplication::processEvents();
    QCOMPARE(GWNotificationWindow::visibleNotifications().size(), bound);
    // Counts the widgets that exist, not the listed ones, to catch pop-ups that were dropped from
    // the list but never destroyed.
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        windows += qobject_cast<GWNotificationWindow*>(w) ? 1 : 0;
    QCOMPARE(windows, static_cast<int>(bound));
    QCOMPARE(GWNotificationWindow::visibleNotifications().back()->message(), QStringLiteral("more 1999"));
}

// Generates main() with the QApplication that widgets need. The class is declared in a source
// file, so its moc output has to be included after it.
QTEST_MAIN(TestNotificationWindow)
#include "tst_notificationwindow.moc"
