// The Timeline window: online spans read from a small log of comings and goings and session
// marks, on a clock the test drives; rows in their order, last seen, hours per day on hover,
// following the store, scrolling back, and bars drawn without blended edges at any scale.
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "windows/TimelineWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTimeZone>
#include <numeric>

using namespace gw;
using namespace gw::test;

namespace {

const QDateTime kNow(QDate(2024, 5, 20), QTime(12, 0), Qt::UTC);

QDateTime hoursAgo(double hours)
{
    return kNow.addMSecs(qint64(-hours * 3'600'000));
}

PresenceSpan span(double fromHoursAgo, double toHoursAgo, bool open = false)
{
    return {hoursAgo(fromHoursAgo), hoursAgo(toHoursAgo), open};
}

QString describe(const QList<PresenceSpan>& spans)
{
    QStringList parts;
    for (const PresenceSpan& s : spans)
        parts << QStringLiteral("[%1 .. %2%3]")
                     .arg(s.start.toString(Qt::ISODate), s.end.toString(Qt::ISODate),
                          s.open ? QStringLiteral(" open") : QString());
    return parts.join(u' ');
}

// Two sessions of alice's account. The first runs from 210 h ago to its sign-off 40 h ago; the
// second began 35 h ago and is still signed in. Messages and typing in between count for nothing.
//   bob (ticked): online 50..48 h ago; online 30 h ago, "Online" again at 29 (a second resource),
//                 offline at 27; online since 5 h ago.
//   carol: online 60 h ago until the sign-off; in the second session her first presence was
//          swallowed, so her "Offline" 10 h ago ends a span that began at its sign-on.
//   dave: online 200..100 h ago, across the left edge of the last 7 days.
//   frank: online 3..1 h ago.
//   erin: never online.
struct Fixture
{
    Account* account = nullptr;
    Buddy* bob = nullptr;
    Buddy* carol = nullptr;
    Buddy* dave = nullptr;
    Buddy* erin = nullptr;
    Buddy* frank = nullptr;
};

Fixture addFixture(GWDataManager& store)
{
    Fixture f;
    f.account = store.accountForUsername(QStringLiteral("alice@localhost"));
    f.erin = f.account->addBuddyWithJID(QStringLiteral("erin@localhost"), QStringLiteral("Erin"));
    f.carol = f.account->addBuddyWithJID(QStringLiteral("carol@localhost"), QStringLiteral("Carol"));
    f.dave = f.account->addBuddyWithJID(QStringLiteral("dave@localhost"), QStringLiteral("Dave"));
    f.bob = f.account->addBuddyWithJID(QStringLiteral("bob@localhost"), QStringLiteral("Bob"));
    f.frank = f.account->addBuddyWithJID(QStringLiteral("frank@localhost"), QStringLiteral("Frank"));
    store.saveContext();
    f.bob->setNotify(true);

    const QString on = QStringLiteral("Online");
    const QString off = QStringLiteral("Offline");
    f.account->addSessionMark(true, hoursAgo(210));
    f.dave->addEventOfKind(on, hoursAgo(200));
    f.dave->addEventOfKind(off, hoursAgo(100));
    f.carol->addEventOfKind(on, hoursAgo(60));
    f.bob->addEventOfKind(on, hoursAgo(50));
    f.bob->addEventOfKind(QStringLiteral("Message: hi, carol"), hoursAgo(49));
    f.bob->addEventOfKind(off, hoursAgo(48));
    f.account->addSessionMark(false, hoursAgo(40));
    f.account->addSessionMark(true, hoursAgo(35));
    f.bob->addEventOfKind(on, hoursAgo(30));
    f.bob->addEventOfKind(on, hoursAgo(29));
    f.bob->addEventOfKind(QStringLiteral("Began Typing"), hoursAgo(28));
    f.bob->addEventOfKind(off, hoursAgo(27));
    f.carol->addEventOfKind(off, hoursAgo(10));
    f.bob->addEventOfKind(on, hoursAgo(5));
    f.frank->addEventOfKind(on, hoursAgo(3));
    f.frank->addEventOfKind(off, hoursAgo(1));
    return f;
}

// A dark theme's colours over these.
QPalette darkPalette(QPalette palette)
{
    palette.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
    palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    palette.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
    palette.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    palette.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    return palette;
}

int rowOf(const TimelineView* view, const Buddy* buddy)
{
    for (int i = 0; i < view->rows().size(); ++i)
        if (view->rows().at(i).buddy == buddy)
            return i;
    return -1;
}

} // namespace

class TestTimelineWindow final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void spansFromTheStore_data();
    void spansFromTheStore();
    void windowShowsTheLastSevenDays();
    void hoverTellsHoursOnlinePerDay();
    void followsTheStoreAndTheClock();
    void scrollsBackToTheFirstEvent();
    void keysMoveByHourAndDay();
    void focusIsFramed();
    void upAndDownMoveTheCurrentRow();
    void showsTheSignedInAccountOrTheFirst();
    void barsHaveNoBlendedEdges_data();
    void barsHaveNoBlendedEdges();
    void spanToolTipsGiveStartAndEnd_data();
    void spanToolTipsGiveStartAndEnd();
    void hourMarksFitAndFollowTheLocale_data();
    void hourMarksFitAndFollowTheLocale();
    void todayReadsAtAnyHour_data();
    void todayReadsAtAnyHour();
};

void TestTimelineWindow::initTestCase()
{
    // Days and hours on the grid are local; the fixture's are UTC.
    QCOMPARE(QDateTime(QDate(2024, 5, 20), QTime(0, 0)).offsetFromUtc(), 0);
}

void TestTimelineWindow::spansFromTheStore_data()
{
    QTest::addColumn<QString>("buddy");
    QTest::addColumn<double>("from"); // hours ago
    QTest::addColumn<double>("to");
    QTest::addColumn<QList<PresenceSpan>>("expected");

    QTest::newRow("overlapping Online, then one still open")
        << "bob" << 60.0 << 0.0 << QList<PresenceSpan>{span(50, 48), span(30, 27), span(5, 0, true)};
    QTest::newRow("range starting inside a span")
        << "bob" << 29.5 << 0.0 << QList<PresenceSpan>{span(29.5, 27), span(5, 0, true)};
    QTest::newRow("range ending inside a span: open there")
        << "bob" << 31.0 << 28.0 << QList<PresenceSpan>{span(30, 28, true)};
    QTest::newRow("sign-off ends a span; sign-on starts one before a lone Offline")
        << "carol" << 100.0 << 0.0 << QList<PresenceSpan>{span(60, 40), span(35, 10)};
    QTest::newRow("a lone Offline after a sign-on before the range")
        << "carol" << 20.0 << 0.0 << QList<PresenceSpan>{span(20, 10)};
    QTest::newRow("a span ended by a sign-off before the range is not carried in")
        << "carol" << 39.0 << 36.0 << QList<PresenceSpan>{};
    QTest::newRow("online before the range, offline in it")
        << "dave" << 150.0 << 0.0 << QList<PresenceSpan>{span(150, 100)};
    QTest::newRow("never online") << "erin" << 300.0 << 0.0 << QList<PresenceSpan>{};
    QTest::newRow("whole span inside") << "frank" << 24.0 << 0.0 << QList<PresenceSpan>{span(3, 1)};
}

void TestTimelineWindow::spansFromTheStore()
{
    QFETCH(QString, buddy);
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(QList<PresenceSpan>, expected);
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const Buddy* b = f.account->firstBuddyWithJID(buddy + QStringLiteral("@localhost"));
    QVERIFY(b);
    const QList<PresenceSpan> spans = f.account->presenceSpans(b, hoursAgo(from), hoursAgo(to));
    QVERIFY2(spans == expected,
             qPrintable(describe(spans) + QStringLiteral(" | expected ") + describe(expected)));

    // The same from the file, as a restart reads it.
    const auto reopened = env.reopenedStore();
    Account* account = reopened->accounts().constFirst();
    const QList<PresenceSpan> again =
        account->presenceSpans(account->firstBuddyWithJID(b->jabberID()), hoursAgo(from), hoursAgo(to));
    QVERIFY2(again == expected, qPrintable(describe(again)));
}

void TestTimelineWindow::windowShowsTheLastSevenDays()
{
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    QCOMPARE(window->windowTitle(), QStringLiteral("Timeline"));
    QCOMPARE(window->currentAccount(), f.account);
    const TimelineView* view = window->timeline();

    // Ticked first, then the most recently seen; the never seen last.
    QList<const Buddy*> order;
    for (const TimelineView::Row& row : view->rows())
        order << row.buddy.data();
    QCOMPARE(order, (QList<const Buddy*>{f.bob, f.frank, f.carol, f.dave, f.erin}));
    QCOMPARE(view->rows().at(0).lastSeen, kNow);
    QCOMPARE(view->lastSeenText(view->rows().at(0)), QStringLiteral("online now"));
    QCOMPARE(view->rows().at(1).lastSeen, hoursAgo(1));
    QCOMPARE(view->rows().at(2).lastSeen, hoursAgo(10));
    QCOMPARE(view->rows().at(3).lastSeen, hoursAgo(100));
    QVERIFY(!view->rows().at(4).lastSeen.isValid());
    QCOMPARE(view->lastSeenText(view->rows().at(4)), QStringLiteral("never seen"));

    // Seven days up to the hour after now; Dave's span is cut at the left edge.
    QCOMPARE(view->shownTo(), kNow.addSecs(3600));
    QCOMPARE(view->shownFrom(), kNow.addSecs(3600).addDays(-7));
    const QList<QPair<const Buddy*, QList<PresenceSpan>>> expected = {
        {f.bob, {span(50, 48), span(30, 27), span(5, 0, true)}},
        {f.frank, {span(3, 1)}},
        {f.carol, {span(60, 40), span(35, 10)}},
        {f.dave, {span(167, 100)}},
        {f.erin, {}},
    };
    for (const auto& [buddy, spans] : expected) {
        const QList<PresenceSpan> shown = view->spansShown(rowOf(view, buddy));
        QVERIFY2(shown == spans, qPrintable(buddy->nickname() + u' ' + describe(shown)));
    }
}

void TestTimelineWindow::hoverTellsHoursOnlinePerDay()
{
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const TimelineView* view = window->timeline();
    const int bob = rowOf(view, f.bob);
    const QLocale locale;
    // 19 May: online 06:00 to 09:00 (two Online events, one span). 20 May: since 07:00, now 12:00.
    const QString may19 = view->toolTipAt(view->pointAt(bob, hoursAgo(20)));
    QCOMPARE(may19, QStringLiteral("Bob\n") + locale.toString(QDate(2024, 5, 19), QLocale::LongFormat) +
                        QStringLiteral(": 3 h 0 min online"));
    const QString may20 = view->toolTipAt(view->pointAt(bob, hoursAgo(11)));
    QVERIFY2(may20.endsWith(QStringLiteral(": 5 h 0 min online")), qPrintable(may20));
    // Carol on 18 May: online from midnight until the sign-off at 20:00, again from 01:00 next day.
    const QString carol = view->toolTipAt(view->pointAt(rowOf(view, f.carol), hoursAgo(48)));
    QVERIFY2(carol.endsWith(QStringLiteral(": 20 h 0 min online")), qPrintable(carol));
    const QString erin = view->toolTipAt(view->pointAt(rowOf(view, f.erin), hoursAgo(48)));
    QVERIFY2(erin.endsWith(QStringLiteral(": 0 h 0 min online")), qPrintable(erin));
    // Over the names: when last seen.
    QCOMPARE(view->toolTipAt(QPoint(20, view->pointAt(bob, kNow).y())), QStringLiteral("Bob: online now"));
    QVERIFY(view->toolTipAt(QPoint(20, view->pointAt(rowOf(view, f.erin), kNow).y())).contains(u"never"));
}

void TestTimelineWindow::followsTheStoreAndTheClock()
{
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    QDateTime now = kNow;
    const auto window = std::make_unique<TimelineWindow>([&now] { return now; });
    const TimelineView* view = window->timeline();

    // Frank comes back a minute later: his new span is open and he leads the unticked rows.
    now = kNow.addSecs(60);
    f.frank->addEventOfKind(QStringLiteral("Online"), now);
    QCOMPARE(view->spansShown(rowOf(view, f.frank)).constLast(), (PresenceSpan{now, now, true}));
    QCOMPARE(rowOf(view, f.frank), 1);

    // Frank leaves at the very millisecond the window reads the clock: seen now, not online.
    now = kNow.addSecs(120);
    f.frank->addEventOfKind(QStringLiteral("Offline"), now);
    QCOMPARE(view->rows().at(rowOf(view, f.frank)).lastSeen, now);
    QVERIFY(!view->rows().at(rowOf(view, f.frank)).online);
    QCOMPARE(view->lastSeenText(view->rows().at(rowOf(view, f.frank))), QStringLiteral("12:02"));
    f.frank->addEventOfKind(QStringLiteral("Online"), now);
    QVERIFY(view->rows().at(rowOf(view, f.frank)).online);

    // Ten minutes on, the session signs off: every open span ends there, nobody is online now.
    now = kNow.addSecs(660);
    QVERIFY(f.account->addSessionMark(false, now));
    QCOMPARE(view->spansShown(rowOf(view, f.frank)).constLast(),
             (PresenceSpan{kNow.addSecs(120), now, false}));
    QCOMPARE(view->spansShown(rowOf(view, f.bob)).constLast(), (PresenceSpan{hoursAgo(5), now, false}));
    QCOMPARE(view->rows().at(0).lastSeen, now);

    // Ticking Carol moves her to the top; a new buddy gets a row.
    f.carol->setNotify(true);
    QCOMPARE(rowOf(view, f.carol), 1); // after Bob, seen later
    Buddy* gina = f.account->addBuddyWithJID(QStringLiteral("gina@localhost"), QStringLiteral("Gina"));
    env.store->saveContext();
    QCOMPARE(rowOf(view, gina), view->rows().size() - 1);

    // Deleting Bob's last events takes his spans back with them.
    f.bob->addEventOfKind(QStringLiteral("Online"), now.addSecs(60));
    now = now.addSecs(120);
    window->timeline()->reload();
    QVERIFY(view->spansShown(rowOf(view, f.bob)).constLast().open);
    const QList<qint64> newest = f.account->eventIdsInRange(f.account->eventCount() - 1, 1);
    f.account->removeEventLog(newest);
    QVERIFY(!view->spansShown(rowOf(view, f.bob)).constLast().open);

    // Ordered out, it no longer follows.
    const QDateTime frankSeen = view->rows().at(rowOf(view, f.frank)).lastSeen;
    window->orderOut();
    f.frank->addEventOfKind(QStringLiteral("Online"), now);
    QCOMPARE(view->rows().at(rowOf(view, f.frank)).lastSeen, frankSeen);
}

void TestTimelineWindow::scrollsBackToTheFirstEvent()
{
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    TimelineView* view = window->timeline();
    QScrollBar* bar = view->horizontalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());

    // All the way back: the first day shown is the day of the first event (Dave, 200 h ago).
    bar->setValue(bar->minimum());
    QCOMPARE(view->shownFrom(), hoursAgo(200).date().startOfDay());
    QCOMPARE(view->spansShown(rowOf(view, f.dave)), QList<PresenceSpan>{span(200, 100)});
    QCOMPARE(view->spansShown(rowOf(view, f.frank)), QList<PresenceSpan>{});
    // An hour a step.
    const QDateTime before = view->shownFrom();
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(view->shownFrom(), before.addSecs(3600));
    // Seven days ending 30 h ago: Bob's span that begins then is not in them yet.
    view->showUntil(hoursAgo(30));
    QCOMPARE(view->shownTo(), hoursAgo(30));
    QCOMPARE(view->spansShown(rowOf(view, f.bob)), (QList<PresenceSpan>{span(50, 48)}));
}

void TestTimelineWindow::keysMoveByHourAndDay()
{
    WindowsTestEnv env;
    addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    TimelineView* view = window->timeline();
    QCOMPARE(view->focusPolicy(), Qt::StrongFocus);
    const QDateTime lastTo = view->shownTo();
    const QDateTime firstFrom = hoursAgo(200).date().startOfDay();

    QTest::keyClick(view, Qt::Key_Home); // the day of the first event
    QCOMPARE(view->shownFrom(), firstFrom);
    QTest::keyClick(view, Qt::Key_PageDown); // a day on
    QCOMPARE(view->shownFrom(), firstFrom.addDays(1));
    QTest::keyClick(view, Qt::Key_Right); // an hour on, as before
    QCOMPARE(view->shownFrom(), firstFrom.addDays(1).addSecs(3600));
    QTest::keyClick(view, Qt::Key_PageUp); // a day back
    QCOMPARE(view->shownFrom(), firstFrom.addSecs(3600));
    QTest::keyClick(view, Qt::Key_PageUp); // never before the first day
    QCOMPARE(view->shownFrom(), firstFrom);
    QTest::keyClick(view, Qt::Key_End); // now
    QCOMPARE(view->shownTo(), lastTo);
    QTest::keyClick(view, Qt::Key_PageDown); // never after now
    QCOMPARE(view->shownTo(), lastTo);
    QTest::keyClick(view, Qt::Key_PageUp);
    QCOMPARE(view->shownTo(), lastTo.addDays(-1));
}

void TestTimelineWindow::focusIsFramed()
{
    WindowsTestEnv env;
    addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    TimelineView* view = window->timeline();
    const QColor mark = view->palette().color(QPalette::Highlight);
    const auto leftEdge = [view] {
        const QImage picture = view->viewport()->grab().toImage();
        return picture.pixelColor(0, picture.height() * 3 / 4);
    };
    window->accountsPopUp()->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(window->accountsPopUp()->hasFocus(), 5000);
    QVERIFY(leftEdge() != mark);
    QTest::keyClick(window->accountsPopUp(), Qt::Key_Tab); // the next control is the chart
    QTRY_VERIFY_WITH_TIMEOUT(view->hasFocus(), 5000);
    QCOMPARE(leftEdge(), mark);
}

void TestTimelineWindow::upAndDownMoveTheCurrentRow()
{
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    TimelineView* view = window->timeline();
    // Fewer rows in view than there are: moving down must scroll.
    view->setFixedHeight(view->height() - view->viewport()->height() + 3 * view->rowRect(0).height());
    QTRY_VERIFY(view->viewport()->height() < view->rowRect(int(view->rows().size())).top());
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(view);
    QCOMPARE(chart->role(), QAccessible::List);
    QCOMPARE(chart->childCount(), view->rows().size());

    const int last = int(view->rows().size()) - 1;
    QCOMPARE(view->currentRow(), 0);
    QTest::keyClick(view, Qt::Key_Up); // never above the first
    QCOMPARE(view->currentRow(), 0);
    for (int row = 1; row <= last; ++row) {
        QTest::keyClick(view, Qt::Key_Down);
        QCOMPARE(view->currentRow(), row);
        const QRect shown = view->rowRect(row);
        QVERIFY2(shown.top() >= view->rowRect(0).height() && shown.bottom() < view->viewport()->height(),
                 "the current row is scrolled into view, below the header");
        // A screen reader's focus is the current row, named by its buddy.
        QAccessibleInterface* focused = chart->focusChild();
        QVERIFY(focused);
        QCOMPARE(chart->indexOfChild(focused), row);
        QVERIFY(focused->state().focused);
        QCOMPARE(focused->text(QAccessible::Name), view->rows().at(row).name);
        QCOMPARE(focused->text(QAccessible::Description), view->lastSeenSpoken(row));
        QVERIFY(!chart->child(row - 1)->state().focused);
    }
    QTest::keyClick(view, Qt::Key_Down); // never below the last
    QCOMPARE(view->currentRow(), last);

    // Ticked, Erin sorts near the top: the current row goes with her.
    QCOMPARE(view->rows().at(last).buddy, f.erin);
    f.erin->setNotify(true);
    QTRY_VERIFY(view->rows().at(last).buddy != f.erin);
    QCOMPARE(view->rows().at(view->currentRow()).buddy, f.erin);
    QCOMPARE(chart->focusChild()->text(QAccessible::Name), QStringLiteral("Erin"));
}

void TestTimelineWindow::showsTheSignedInAccountOrTheFirst()
{
    WindowsTestEnv env;
    env.store->accountForUsername(QStringLiteral("first@localhost"));
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    QCOMPARE(window->currentAccount(), env.store->accounts().constFirst());
    QVERIFY(window->timeline()->rows().isEmpty());
    window->accountsPopUp()->setCurrentIndex(1);
    window->accountSelectionChanged();
    QCOMPARE(window->currentAccount(), f.account);
    QCOMPARE(window->timeline()->rows().size(), 5);
}

void TestTimelineWindow::barsHaveNoBlendedEdges_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<bool>("dark");
    QTest::newRow("1x light") << 1.0 << false;
    QTest::newRow("1.5x light") << 1.5 << false;
    QTest::newRow("2x light") << 2.0 << false;
    QTest::newRow("2x dark") << 2.0 << true;
}

void TestTimelineWindow::barsHaveNoBlendedEdges()
{
    QFETCH(qreal, ratio);
    QFETCH(bool, dark);
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    if (dark)
        window->setPalette(darkPalette(window->palette()));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    TimelineView* view = window->timeline();
    QWidget* chart = view->viewport();

    QImage image(chart->size() * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    chart->render(&image);
    image.save(artifactDir() + QStringLiteral("/timeline-%1-%2x.png")
                                   .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                   .arg(ratio));

    // Along the middle of Bob's row, from the chart's left edge to now: the row's background,
    // the grid's two shades and the bar colour, nothing in between.
    const int row = rowOf(view, f.bob);
    const QColor bar = view->palette().color(QPalette::Highlight);
    const int y = int(view->pointAt(row, kNow).y() * ratio);
    const int left = int(view->pointAt(row, view->shownFrom()).x() * ratio) + 2;
    const int right = int(view->pointAt(row, kNow).x() * ratio) - 2;
    QSet<QRgb> colours;
    int barPixels = 0;
    for (int x = left; x < right; ++x) {
        colours.insert(image.pixel(x, y));
        barPixels += image.pixel(x, y) == bar.rgb();
    }
    QVERIFY2(colours.size() <= 4, qPrintable(QStringLiteral("%1 colours").arg(colours.size())));
    // Bob was online 2 + 3 + 5 of the 167 hours shown.
    const double share = double(barPixels) / (right - left);
    QVERIFY2(share > 8.5 / 167 && share < 11.5 / 167, qPrintable(QString::number(share)));
}

namespace {

// The locale's texts in use while the object lives.
class DefaultLocale
{
public:
    explicit DefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(m_before); }
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

private:
    QLocale m_before;
};

// Every text of a mark drawn whole in its place, none over another, all in the chart's part
// of the header.
void checkMarksFit(const TimelineView& view, const QList<TimelineView::Mark>& marks)
{
    const QFontMetrics metrics = view.fontMetrics();
    for (qsizetype i = 0; i < marks.size(); ++i) {
        const TimelineView::Mark& mark = marks.at(i);
        QVERIFY2(metrics.horizontalAdvance(mark.text) <= mark.rect.width(), qPrintable(mark.text));
        QVERIFY2(metrics.height() <= mark.rect.height(), qPrintable(mark.text));
        QVERIFY2(mark.rect.right() <= view.viewport()->width(), qPrintable(mark.text));
        if (i > 0)
            QVERIFY2(marks.at(i - 1).rect.right() <= mark.rect.left(), qPrintable(mark.text));
    }
}

} // namespace

void TestTimelineWindow::spanToolTipsGiveStartAndEnd_data()
{
    QTest::addColumn<QString>("buddy");
    QTest::addColumn<double>("hoursAgo");
    QTest::addColumn<QString>("span"); // the line between the name and the day's total; none off the bars
    QTest::newRow("within a day") << "Bob" << 28.5 << "Online from 06:00 to 09:00";
    QTest::newRow("still online") << "Bob" << 2.0 << "Online since 07:00";
    QTest::newRow("until the sign-off") << "Carol" << 48.0 << "Online from 00:00 to 20:00";
    QTest::newRow("into the next day") << "Carol" << 20.0 << "Online from 01:00 to Mon 20 May 02:00";
    QTest::newRow("from before the days shown")
        << "Dave" << 120.0 << "Online from Sun 12 May 04:00 to Thu 16 May 08:00";
    QTest::newRow("shortly before now") << "Frank" << 2.0 << "Online from 09:00 to 11:00";
    QTest::newRow("off the bars") << "Bob" << 20.0 << "";
    QTest::newRow("never online") << "Erin" << 48.0 << "";
}

void TestTimelineWindow::spanToolTipsGiveStartAndEnd()
{
    QFETCH(QString, buddy);
    QFETCH(double, hoursAgo);
    QFETCH(QString, span);
    const DefaultLocale english(QLocale(QLocale::English, QLocale::UnitedKingdom));
    WindowsTestEnv env;
    addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const TimelineView* view = window->timeline();
    int row = -1;
    for (int i = 0; i < view->rows().size(); ++i)
        if (view->rows().at(i).name == buddy)
            row = i;
    QVERIFY(row >= 0);
    // The name, the span pointed at, the day's total as before.
    const QDateTime at = ::hoursAgo(hoursAgo);
    const QStringList lines = view->toolTipAt(view->pointAt(row, at)).split(u'\n');
    QVERIFY2(lines.size() == (span.isEmpty() ? 2 : 3), qPrintable(lines.join(u'|')));
    QCOMPARE(lines.constFirst(), buddy);
    if (!span.isEmpty())
        QCOMPARE(lines.at(1), span);
    QVERIFY2(lines.constLast().startsWith(QLocale().toString(at.date(), QLocale::LongFormat) + u':'),
             qPrintable(lines.constLast()));
}

void TestTimelineWindow::hourMarksFitAndFollowTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("points");
    QTest::addColumn<QString>("noon"); // the locale's short time of 12:00
    QTest::newRow("usual size") << "en_GB" << TimelineWindow::kWidth << 9 << "12:00";
    QTest::newRow("usual size, 14 pt") << "en_GB" << TimelineWindow::kWidth << 14 << "12:00";
    QTest::newRow("wide") << "en_GB" << 1600 << 9 << "12:00";
    QTest::newRow("wide, 14 pt") << "en_GB" << 1600 << 14 << "12:00";
    QTest::newRow("very wide") << "en_GB" << 3000 << 9 << "12:00";
    QTest::newRow("wide, 12-hour clock") << "en_US" << 1600 << 9 << "12:00\u202fPM";
    QTest::newRow("wide, German") << "de_DE" << 1600 << 9 << "12:00";
}

void TestTimelineWindow::hourMarksFitAndFollowTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(int, width);
    QFETCH(int, points);
    QFETCH(QString, noon);
    const DefaultLocale shown{QLocale(locale)};
    WindowsTestEnv env;
    addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([] { return kNow; });
    QFont font = window->font();
    font.setPointSize(points);
    window->setFont(font);
    window->resize(width, TimelineWindow::kHeight);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const TimelineView* view = window->timeline();
    const QList<TimelineView::Mark> marks = view->hourMarks();
    checkMarksFit(*view, marks);

    // Whole hours, a step of 1, 2, 3, 6 or 12 apart; never at midnight, which the days' rule
    // marks; noon marked on every day shown in full; the texts in the locale's short format.
    int step = 24;
    QHash<QDate, QString> noons;
    for (const TimelineView::Mark& mark : marks) {
        const QTime time = mark.time.toLocalTime().time();
        QCOMPARE(time.minute(), 0);
        QVERIFY(time.hour() != 0);
        step = std::gcd(step, time.hour());
        if (time.hour() == 12)
            noons.insert(mark.time.toLocalTime().date(), mark.text.simplified());
    }
    QVERIFY2(QList<int>({1, 2, 3, 6, 12}).contains(step), qPrintable(QString::number(step)));
    for (QDate day = view->shownFrom().date().addDays(1); day < view->shownTo().date(); day = day.addDays(1))
        QCOMPARE(noons.value(day), QString(noon).simplified());
    // Twice as wide: the marks as often or more.
    window->resize(2 * width, TimelineWindow::kHeight);
    QTRY_COMPARE_WITH_TIMEOUT(view->width() > width, true, 5000);
    const QList<TimelineView::Mark> wider = view->hourMarks();
    checkMarksFit(*view, wider);
    QVERIFY(wider.size() >= marks.size());
}

void TestTimelineWindow::todayReadsAtAnyHour_data()
{
    QTest::addColumn<QTime>("now");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("points");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("shot"); // saved among the test's artifacts
    for (const QTime& now : {QTime(0, 20), QTime(3, 0), QTime(11, 30), QTime(17, 40), QTime(23, 30)}) {
        const QString hhmm = now.toString(QStringLiteral("HHmm"));
        for (const int width : {TimelineWindow::kWidth, 1600})
            QTest::addRow("%s, %d px", qPrintable(hhmm), width) << now << width << 9 << false << QString();
        for (const bool dark : {false, true}) {
            QTest::addRow("%s, 14 pt%s", qPrintable(hhmm), dark ? ", dark" : "")
                << now << int(TimelineWindow::kWidth) << 14 << dark
                << QStringLiteral("timeline-14pt-%1%2.png")
                       .arg(hhmm, dark ? QStringLiteral("-dark") : QString());
        }
    }
}

void TestTimelineWindow::todayReadsAtAnyHour()
{
    QFETCH(QTime, now);
    QFETCH(int, width);
    QFETCH(int, points);
    QFETCH(bool, dark);
    QFETCH(QString, shot);
    const QDateTime clock(kNow.date(), now, Qt::UTC);
    WindowsTestEnv env;
    const Fixture f = addFixture(*env.store);
    const auto window = std::make_unique<TimelineWindow>([clock] { return clock; });
    if (dark)
        window->setPalette(darkPalette(window->palette()));
    QFont font = window->font();
    font.setPointSize(points);
    window->setFont(font);
    window->resize(width, TimelineWindow::kHeight);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const TimelineView* view = window->timeline();
    const QList<TimelineView::Mark> days = view->dayMarks();
    QVERIFY(days.size() >= 7);
    checkMarksFit(*view, days);
    // Today is named as a day is, and is at least half a day wide or as wide as its short name
    // needs: never a sliver at the edge.
    const TimelineView::Mark& today = days.constLast();
    QCOMPARE(today.time, kNow.date().startOfDay().toUTC());
    const qreal fullDay = days.at(days.size() - 2).rect.width();
    const int shortName =
        view->fontMetrics().horizontalAdvance(QLocale().toString(kNow.date(), QStringLiteral("ddd d")));
    QVERIFY2(today.rect.width() >= std::min(fullDay / 2, qreal(shortName + 8)) - 1,
             qPrintable(QStringLiteral("%1 of %2").arg(today.rect.width()).arg(fullDay)));
    QVERIFY(today.text.contains(QString::number(kNow.date().day())));
    // After noon, today's own share: the hour after now ends the days shown.
    QVERIFY(view->shownTo() > clock);
    if (now.hour() >= 12)
        QCOMPARE(view->shownTo(), QDateTime(kNow.date(), QTime(now.hour(), 0), Qt::UTC).addSecs(3600));
    // Nothing is drawn after now; a bar still going ends there.
    for (int row = 0; row < view->rows().size(); ++row) {
        for (const PresenceSpan& span : view->spansShown(row))
            QVERIFY(span.end <= clock);
    }
    QCOMPARE(view->toolTipAt(view->pointAt(rowOf(view, f.bob), clock.addSecs(3000))), QString());
    if (shot.isEmpty())
        return;
    QVERIFY(window->grab().save(artifactDir() + u'/' + shot));
    // The header's texts in the palette's own text colour, light or dark, not a fixed one.
    const QImage chart = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb text = view->palette().color(QPalette::WindowText).rgb();
    const qreal ratio = chart.devicePixelRatio();
    for (const TimelineView::Mark& mark : view->hourMarks() + QList<TimelineView::Mark>{today}) {
        const QRect area((mark.rect.topLeft() * ratio).toPoint(),
                         (mark.rect.bottomRight() * ratio).toPoint());
        int inText = 0;
        for (int y = area.top(); y <= area.bottom() && y < chart.height(); ++y)
            for (int x = area.left(); x <= area.right() && x < chart.width(); ++x)
                inText += chart.pixel(x, y) == text;
        QVERIFY2(inText > 0, qPrintable(mark.text));
    }
}

int main(int argc, char* argv[])
{
    // The hour grid and days are local time: the fixture's times are read in UTC.
    qputenv("TZ", "UTC");
    QApplication app(argc, argv);
    TestTimelineWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_timelinewindow.moc"
