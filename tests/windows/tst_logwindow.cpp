/*
 * Drives the event log window through its public controls and compares what its models, table,
 * scroll bar and exported files show with a log the test has just written. A window test first
 * creates a WindowsTestEnv, whose shared instances the window works on, then adds events through
 * accounts and buddies, and only then opens or updates the window. The environment is declared
 * before the window so that it is destroyed after it. Spies on the store and the model tell one
 * change from many, and an appended row from a reload. Persistence is checked by reading the store
 * or the settings a second time.
 */
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"

#include "support/ExportReader.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <limits>

using namespace gw;
using namespace gw::test;

namespace {

// Given in UTC, so the instant does not depend on the time zone. That matters because this
// constant is built before main() has set TZ. Event "e<i>" made by addEvents() lies i minutes
// after it: e2 is at 09:32 UTC.
const QDateTime kStart = QDateTime(QDate(2024, 3, 1), QTime(9, 30), Qt::UTC);

// Reads the window's event model, not the table, so rows that are scrolled out of view are listed
// too. With a filter set, the model holds just the matching rows, and so does this list.
QStringList shownKinds(const LogWindow& window)
{
    QStringList kinds;
    const EventTableModel* model = window.eventModel();
    for (int row = 0; row < model->rowCount(); ++row)
        kinds << model->index(row, EventTableModel::DetailsColumn).data().toString();
    return kinds;
}

// count events "e0".."e<n-1>", a minute apart.
void addEvents(Buddy* buddy, int count, int firstNumber = 0)
{
    for (int i = firstNumber; i < firstNumber + count; ++i)
        buddy->addEventOfKind(QStringLiteral("e%1").arg(i), kStart.addSecs(60 * i));
}

bool scrolledToEnd(const LogWindow& window)
{
    // Compares with the bar's own maximum. When all rows fit and the maximum equals the minimum
    // this is true as well, so a test that means to prove scrolling also checks that the maximum
    // is above 0.
    const QScrollBar* bar = window.logScrollBar();
    return bar->value() == bar->maximum();
}

void selectRows(LogWindow& window, const QList<int>& rows)
{
    // The numbers are rows of the event model, not of the table, which may show only a part of
    // them. Each row is added as a range of its own and neighbours merge, so {1, 2} becomes the
    // range 1-2.
    RowRanges selection;
    for (int row : rows)
        selection.add(row, row);
    window.setSelectedRows(selection);
}

// The log's rows the table shows selected.
QList<int> rowsShownSelected(const LogWindow& window)
{
    QList<int> rows;
    // A row number of the table counts from the first row it currently shows, so sourceRow() turns
    // it back into the log's row. Selected rows outside the view are not listed here;
    // window.selectedRows() has those.
    for (const QModelIndex& index : window.eventTable()->selectionModel()->selectedRows())
        rows << window.shownRows()->sourceRow(index.row());
    // selectedRows() promises no order, and the callers compare with an ascending list.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The ranges as "first-last" (or "row"), comma-separated.
QString rangesText(const RowRanges& ranges)
{
    QStringList parts;
    // The upper bound is the largest int, so no range is cut off. The rows 1, 2, 3 and 5 give
    // "1-3,5", and an empty set gives an empty string, which the data table of
    // rowRangesKeepTheirRows relies on.
    for (const auto& [first, last] : ranges.within(0, std::numeric_limits<int>::max()))
        parts << (first == last ? QString::number(first) : QStringLiteral("%1-%2").arg(first).arg(last));
    return parts.join(u',');
}

// The controls in their rows, in the window's margins, none over another.
void checkLayout(const LogWindow& window)
{
    // All rectangles are in the window's coordinates. A failing check returns from this helper
    // only: the test is marked as failed, but its caller carries on with the next statement.
    const QRect popUp = window.accountsPopUp()->geometry();
    const QRect exportButton = window.exportButton()->geometry();
    const QRect search = window.searchField()->geometry();
    const QRect kind = window.kindFilter()->geometry();
    const QRect table = window.eventTable()->geometry();
    const QRect bar = window.logScrollBar()->geometry();
    QCOMPARE(popUp.topLeft(), QPoint(10, 10));
    QVERIFY(popUp.right() < exportButton.left());
    QVERIFY(exportButton.width() >= 90);
    // QRect::right() is left + width - 1, so a margin of 10 pixels ends at width - 11: in a window
    // 700 wide the last column of the button is 689. The same holds for bottom() and the height.
    QCOMPARE(exportButton.right(), window.width() - 11);
    // Controls in one row may differ in height, so the lowest bottom edge of the upper row is
    // compared with the highest top edge of the lower one.
    QVERIFY(std::max(popUp.bottom(), exportButton.bottom()) < std::min(search.top(), kind.top()));
    QVERIFY(search.right() < kind.left());
    QVERIFY(kind.width() >= 150);
    QCOMPARE(kind.right(), window.width() - 11);
    QVERIFY(std::max(search.bottom(), kind.bottom()) < table.top());
    QCOMPARE(table.left(), 10);
    QCOMPARE(bar.top(), table.top());
    QCOMPARE(bar.height(), table.height());
    // The scroll bar starts on the pixel right after the table, with no gap and no overlap.
    QCOMPARE(bar.left(), table.right() + 1);
    QCOMPARE(bar.right(), window.width() - 11);
    QCOMPARE(table.bottom(), window.height() - 11);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test: it fills the table for the slot of the same name, which then runs once per row. A
// new test has to be declared here to be run, and its data slot must match its name exactly. No
// state is kept between tests, since each one makes its own environment.
class TestLogWindow final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void builtWindow();
    void emptyStoreThenFirstAccount();
    void eventsOldestFirstWithShortDates();
    void newEventAppendedAndScrolledTo();
    void outOfOrderEventShownInDateOrder();
    void otherAccountChangesNothing();
    void userChoiceSurvivesNewAccount();
    void deleteKeysRemoveSelectedRows_data();
    void deleteKeysRemoveSelectedRows();
    void deleteWithoutSelectionDoesNothing();
    void idsOfRows();
    void selectEventOnItsAccount();
    void otherKeysDoNothing_data();
    void otherKeysDoNothing();
    void tabLeavesTheTable_data();
    void tabLeavesTheTable();
    void sizeAndColumnsRemembered();
    void cutCellsShowTheirWholeText();
    void tableWithoutTargetIgnoresDelete();
    void orderOutEndsObservation();
    void exportWritesTheShownRows_data();
    void exportWritesTheShownRows();
    void exportFailureWritesNothing();
    void cancelledExportLeavesNoFile_data();
    void cancelledExportLeavesNoFile();
    void exportButtonAsksForTheFile();
    void exportFormatFollowsTheChosenType_data();
    void exportFormatFollowsTheChosenType();
    void searchNarrowsAndEscClears_data();
    void searchNarrowsAndEscClears();
    void deletingFilteredRowsDeletesThoseOnly();
    void filteredLogFollowsNewEvents();
    void rowRangesKeepTheirRows_data();
    void rowRangesKeepTheirRows();
};

// Checks the window as it comes from logWindow(), before it is shown: title, flags, size, controls
// and table setup. The store is empty here, so nothing in these values can come from events or
// accounts.
void TestLogWindow::builtWindow()
{
    WindowsTestEnv env;
    const auto window = LogWindow::logWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Event Log"));
    QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!window->isVisible());
    // At least the usual 500 by 200, opened at its smallest size.
    QVERIFY(window->minimumWidth() >= 500 && window->minimumHeight() >= 200);
    QCOMPARE(window->size(), window->minimumSize());
    QCOMPARE(window->exportButton()->text(), QStringLiteral("Export..."));
    // From the top: pop-up and "Export..."; search field and kind filter; the table with the
    // log's scroll bar right beside it.
    checkLayout(*window);
    QCOMPARE(window->searchField()->text(), QString());
    QCOMPARE(window->kindFilter()->count(), 4);
    QCOMPARE(window->kindFilter()->itemText(1), QStringLiteral("Online and offline"));
    // The search field's clear button, there once it has text, clears it.
    window->searchField()->setText(QStringLiteral("ann"));
    QVERIFY(window->searchField()->isClearButtonEnabled());
    // Qt gives the action behind the clear button this internal object name, and the line edit has
    // no public getter for it. The button itself is then found as the tool button whose default
    // action it is. A Qt release that renames the action would fail the check below, not the
    // window's own code.
    auto* clear = window->searchField()->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction"));
    QVERIFY(clear);
    QToolButton* clearButton = nullptr;
    for (QToolButton* button : window->searchField()->findChildren<QToolButton*>()) {
        if (button->defaultAction() == clear)
            clearButton = button;
    }
    QVERIFY(clearButton);
    // Clicking the real button, not calling clear(), proves that the way a user takes empties the
    // field and also lifts the filter from the model.
    clearButton->click();
    QCOMPARE(window->searchField()->text(), QString());
    QVERIFY(!window->eventModel()->isFiltered());

    GWDeletableTable* table = window->eventTable();
    QCOMPARE(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->deleteTarget(), window.get());
    QVERIFY(table->deleteAction());
    const QStringList headers{QStringLiteral("Buddy Name"), QStringLiteral("Event Details"),
                              QStringLiteral("Date/Time")};
    QCOMPARE(table->model()->columnCount(), 3);
    for (int column = 0; column < 3; ++column) {
        QCOMPARE(table->model()->headerData(column, Qt::Horizontal).toString(), headers.at(column));
        QCOMPARE(table->columnWidth(column), 150);
    }

    // The layout is checked a second time at 700 by 400, since positions that are right at the
    // smallest size need not follow a resize. With margins of 10 pixels the last column is 689 and
    // the last row 389.
    window->show();
    window->resize(700, 400);
    checkLayout(*window);
    QCOMPARE(window->eventTable()->geometry().right(), window->logScrollBar()->geometry().left() - 1);
    QCOMPARE(window->logScrollBar()->geometry().right(), 689);
    QCOMPARE(window->eventTable()->geometry().bottom(), 389);
}

void TestLogWindow::emptyStoreThenFirstAccount()
{
    // The window is opened on a store without accounts and has to pick up the first one by itself.
    // Nothing in the test chooses alice in the pop-up, yet her name becomes current and the events
    // added afterwards appear.
    WindowsTestEnv env;
    const auto window = LogWindow::logWindow();
    QCOMPARE(window->accountsPopUp()->count(), 0);
    QCOMPARE(window->eventModel()->rowCount(), 0);

    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    QCOMPARE(window->accountsPopUp()->currentText(), QStringLiteral("alice"));
    QCOMPARE(window->currentAccount(), alice);
    QCOMPARE(window->eventModel()->rowCount(), 0);

    addEvents(alice->buddyWithJID(QStringLiteral("b@x")), 2);
    QCOMPARE(shownKinds(*window), (QStringList{"e0", "e1"}));
}

void TestLogWindow::eventsOldestFirstWithShortDates()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bob"));
    const QDateTime late = kStart.addDays(1);
    // The later event is stored first, so the expected order can come only from the dates and not
    // from the order of insertion.
    bob->addEventOfKind(QStringLiteral("Offline"), late);
    bob->addEventOfKind(QStringLiteral("Online"), kStart);

    const auto window = LogWindow::logWindow();
    const EventTableModel* model = window->eventModel();
    QCOMPARE(model->rowCount(), 2);
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("Bob"));
    QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("Online"));
    QCOMPARE(model->index(1, 1).data().toString(), QStringLiteral("Offline"));
    // main() pins the zone to India (UTC+5:30, no summer time) and the locale to C: 09:30 UTC
    // shows as 15:00 there, the next day's 09:30 as the next day's 15:00.
    QCOMPARE(model->index(0, 2).data().toString(), QStringLiteral("1 Mar 2024 15:00:00"));
    QCOMPARE(EventTableModel::dateText(late), QStringLiteral("2 Mar 2024 15:00:00"));
}

void TestLogWindow::newEventAppendedAndScrolledTo()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bob"));
    // A hundred rows are more than the window can show at once. Without that the scroll bar would
    // have no range, and both the jump to the end and the scrolling back would prove nothing.
    addEvents(bob, 100);

    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(window->logScrollBar()->maximum() > 0);
    QVERIFY(scrolledToEnd(*window));

    // The user scrolls up; the next event brings the end back into view.
    window->logScrollBar()->setValue(0);
    QCOMPARE(window->logScrollBar()->value(), 0);
    QCOMPARE(window->logRowAt(0), 0);

    // The spies are created after the window has loaded its rows, so they count just what the next
    // event causes.
    QSignalSpy inserted(window->eventModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(window->eventModel(), &QAbstractItemModel::modelReset);
    bob->addEventOfKind(QStringLiteral("Online"), kStart.addDays(1));
    QCOMPARE(resets.count(), 0); // appended, not reloaded
    QCOMPARE(inserted.count(), 1);
    // The arguments of rowsInserted are parent, first and last. Rows 0 to 99 were there before, so
    // one appended event gives 100 for both first and last.
    QCOMPARE(inserted.at(0).at(1).toInt(), 100);
    QCOMPARE(inserted.at(0).at(2).toInt(), 100);
    QCOMPARE(window->eventModel()->rowCount(), 101);
    QCOMPARE(window->eventModel()->index(100, 1).data().toString(), QStringLiteral("Online"));
    QCOMPARE(window->eventModel()->index(99, 1).data().toString(), QStringLiteral("e99"));
    QVERIFY(scrolledToEnd(*window));
    QVERIFY(window->logScrollBar()->value() > 0);
    // Drawn as the table's last row.
    const ShownRowsModel* shown = window->shownRows();
    // The table holds fewer rows than the log, so its last row is checked as well: the model may
    // have the event while the view has not moved to it.
    QCOMPARE(shown->index(shown->rowCount() - 1, 1).data().toString(), QStringLiteral("Online"));
}

void TestLogWindow::outOfOrderEventShownInDateOrder()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bob"));
    // Events e0, e1 and e2 lie at 0, 60 and 120 seconds. The one added below lies at 30 seconds
    // and therefore belongs in row 1, between e0 and e1.
    addEvents(bob, 3);
    const auto window = LogWindow::logWindow();
    QCOMPARE(shownKinds(*window), (QStringList{"e0", "e1", "e2"}));

    // A clock set back: the event is older than the newest one and lands in its date place.
    bob->addEventOfKind(QStringLiteral("early"), kStart.addSecs(30));
    QCOMPARE(shownKinds(*window), (QStringList{"e0", "early", "e1", "e2"}));
}

void TestLogWindow::otherAccountChangesNothing()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Account* other = env.store->accountForUsername(QStringLiteral("other"));
    addEvents(alice->buddyWithJID(QStringLiteral("a@x")), 2);
    const auto window = LogWindow::logWindow();
    QCOMPARE(window->currentAccount(), alice);

    // Both kinds of change, adding and removing, are made on the account that is not shown.
    // Neither an insertion nor a reset may reach the model, since either could move the user's
    // view or drop the selection.
    QSignalSpy inserted(window->eventModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(window->eventModel(), &QAbstractItemModel::modelReset);
    Buddy* stranger = other->buddyWithJID(QStringLiteral("o@x"));
    addEvents(stranger, 3);
    other->removeEventLog({other->eventsInRange(0, 1).constFirst().id});
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(shownKinds(*window), (QStringList{"e0", "e1"}));
}

void TestLogWindow::userChoiceSurvivesNewAccount()
{
    WindowsTestEnv env;
    env.store->accountForUsername(QStringLiteral("alice"));
    Account* bob = env.store->accountForUsername(QStringLiteral("bob"));
    addEvents(bob->buddyWithJID(QStringLiteral("x@x")), 1);
    const auto window = LogWindow::logWindow();

    // setCurrentIndex() does not emit activated(), which QComboBox sends only when the user picks
    // an entry. The test therefore emits it by hand, to act as a user's choice and not as a change
    // made by the program.
    window->accountsPopUp()->setCurrentIndex(1);
    Q_EMIT window->accountsPopUp()->activated(1);
    QCOMPARE(window->currentAccount(), bob);
    QCOMPARE(shownKinds(*window), QStringList{"e0"});

    // Adding an account updates the pop-up while bob is chosen. The choice has to be kept, both as
    // the text shown and as the account whose events are listed.
    env.store->accountForUsername(QStringLiteral("carol"));
    QCOMPARE(window->accountsPopUp()->count(), 3);
    QCOMPARE(window->accountsPopUp()->currentText(), QStringLiteral("bob"));
    QCOMPARE(window->currentAccount(), bob);

    // The shown account is the one observed: its new events arrive, alice's do not.
    addEvents(bob->buddyWithJID(QStringLiteral("x@x")), 1, 1);
    addEvents(env.store->accountForUsername(QStringLiteral("alice"))->buddyWithJID(QStringLiteral("y@x")), 1);
    QCOMPARE(shownKinds(*window), (QStringList{"e0", "e1"}));
}

void TestLogWindow::deleteKeysRemoveSelectedRows_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Backspace") << int(Qt::Key_Backspace);
    QTest::newRow("Delete") << int(Qt::Key_Delete);
}

void TestLogWindow::deleteKeysRemoveSelectedRows()
{
    QFETCH(int, key);
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bob"));
    addEvents(bob, 6);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    // The spies start after the six events were stored, so each counts only what the key press
    // does.
    QSignalSpy removed(alice, &Account::eventsRemoved);
    QSignalSpy saved(env.store.get(), &GWDataManager::contextSaved);
    // Two rows that do not touch are chosen, so the deletion has to handle separate ranges. Row 2
    // between them must stay: of e0 to e5, e1 and e3 go.
    selectRows(*window, {1, 3}); // the second and the fourth
    // Brings the first rows into the table, because rowsShownSelected() can only report rows that
    // the table is showing.
    window->logScrollBar()->setValue(0);
    QCOMPARE(rowsShownSelected(*window), (QList<int>{1, 3}));
    QTest::keyClick(window->eventTable(), Qt::Key(key));

    QCOMPARE(removed.count(), 1); // one change for both rows
    QCOMPARE(saved.count(), 1);   // and one save
    QCOMPARE(removed.at(0).at(0).value<QList<qint64>>().size(), 2);
    QCOMPARE(shownKinds(*window), (QStringList{"e0", "e2", "e4", "e5"}));
    // Both the table's selection and the window's own set must be empty. Row numbers left over
    // would now point at other events, as e2 has moved from row 2 to row 1, and the next Delete
    // would remove those.
    QVERIFY(window->eventTable()->selectionModel()->selectedRows().isEmpty());
    QVERIFY(window->selectedRows().isEmpty());
    QVERIFY(scrolledToEnd(*window));

    // Gone from the file too: a restart does not bring them back.
    const auto reopened = env.reopenedStore();
    QStringList stored;
    for (const Event& e : reopened->accountForUsername(QStringLiteral("alice"))->eventsSortedByDate())
        stored << e.kind;
    QCOMPARE(stored, (QStringList{"e0", "e2", "e4", "e5"}));
    // The window is taken off the screen and a window is asked for again, which must list the same
    // four events from the store that is still open.
    window->orderOut();
    const auto rebuilt = LogWindow::logWindow();
    QCOMPARE(shownKinds(*rebuilt), (QStringList{"e0", "e2", "e4", "e5"}));
}

void TestLogWindow::deleteWithoutSelectionDoesNothing()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    addEvents(alice->buddyWithJID(QStringLiteral("b@x")), 3);
    const auto window = LogWindow::logWindow();
    // With nothing selected, either key must leave the log alone: no removal, no save, and no
    // reset of the model that would make the view jump.
    QSignalSpy removed(alice, &Account::eventsRemoved);
    QSignalSpy saved(env.store.get(), &GWDataManager::contextSaved);
    QSignalSpy resets(window->eventModel(), &QAbstractItemModel::modelReset);
    QTest::keyClick(window->eventTable(), Qt::Key_Backspace);
    QTest::keyClick(window->eventTable(), Qt::Key_Delete);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(alice->eventCount(), 3);
}

void TestLogWindow::idsOfRows()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    addEvents(alice->buddyWithJID(QStringLiteral("b@x")), 10);
    const auto window = LogWindow::logWindow();
    const EventTableModel* model = window->eventModel();
    QList<qint64> expected;
    // The ids are read through eventAt() first, and the fetch counter only afterwards, so rows
    // loaded for this list do not count against the call that is tested.
    for (int row : {2, 3, 7})
        expected.append(model->eventAt(row)->id);
    const qint64 fetched = model->rowsFetched();
    // Any order, twice, or out of range: each row's id once, in row order.
    QCOMPARE(model->eventIdsAt({7, 2, 2, -1, 99, 3}), expected);
    // Looking up the ids must not load any further rows into the model.
    QCOMPARE(model->rowsFetched(), fetched);
    QVERIFY(model->eventIdsAt({}).isEmpty());
}

void TestLogWindow::selectEventOnItsAccount()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Account* other = env.store->accountForUsername(QStringLiteral("other"));
    addEvents(alice->buddyWithJID(QStringLiteral("a@x")), 3);
    addEvents(other->buddyWithJID(QStringLiteral("o@x")), 300);
    // Read at position 40 in date order, so this is the event e40. The store gives the id; the
    // window has to find the row for it.
    const qint64 wanted = other->eventsInRange(40, 1).constFirst().id;
    const auto window = LogWindow::logWindow();
    QCOMPARE(window->currentAccount(), alice);

    // An event of another account, or of none: nothing is selected.
    QVERIFY(!window->selectEvent(alice, wanted));
    QVERIFY(!window->selectEvent(other, 999999));
    QVERIFY(!window->selectEvent(nullptr, wanted));
    QVERIFY(window->eventTable()->selectionModel()->selectedRows().isEmpty());
    QVERIFY(window->selectedRows().isEmpty());

    // Opened on the event's account with its row selected, and shown there rather than at the end.
    QVERIFY(window->selectEvent(other, wanted));
    QCOMPARE(window->currentAccount(), other);
    QCOMPARE(window->accountsPopUp()->currentText(), QStringLiteral("other"));
    QCOMPARE(window->eventModel()->rowCount(), 300);
    QCOMPARE(window->selectedRows().rows(), QList<int>{40});
    QCOMPARE(rowsShownSelected(*window), QList<int>{40});
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    GWDeletableTable* table = window->eventTable();
    // Row 40 of 300 is far from the end, so a window that had scrolled to its last row, as it does
    // for a log just opened, would fail here.
    QVERIFY(!scrolledToEnd(*window));
    const QModelIndexList selected = table->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(window->shownRows()->sourceRow(selected.front().row()), 40);
    // Being selected is not enough, the row must also be visible. The centre of its cell has to
    // lie inside the table's viewport.
    QVERIFY(table->viewport()->rect().contains(table->visualRect(selected.front()).center()));

    // Delete takes the selected event and no other.
    QTest::keyClick(table, Qt::Key_Delete);
    // 299 events remain, and row 40 now holds e41, the one that followed the deleted e40.
    QCOMPARE(other->eventCount(), 299);
    QCOMPARE(window->eventModel()->eventAt(40)->kind, QStringLiteral("e41"));

    // The design's behaviour after that: a new event is scrolled to, as always.
    addEvents(other->buddyWithJID(QStringLiteral("o@x")), 1, 300);
    QVERIFY(scrolledToEnd(*window));
}

void TestLogWindow::otherKeysDoNothing_data()
{
    // The keys are those that a standard item view would act on, by moving the current row,
    // extending the selection, scrolling or opening an editor, plus a plain letter, which would
    // start a search by typing. They are stored as int because a data column needs a type that the
    // meta-type system knows.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("letter") << int(Qt::Key_E) << int(Qt::NoModifier);
    QTest::newRow("down") << int(Qt::Key_Down) << int(Qt::NoModifier);
    QTest::newRow("up") << int(Qt::Key_Up) << int(Qt::NoModifier);
    QTest::newRow("shift-down") << int(Qt::Key_Down) << int(Qt::ShiftModifier);
    QTest::newRow("end") << int(Qt::Key_End) << int(Qt::NoModifier);
    QTest::newRow("page down") << int(Qt::Key_PageDown) << int(Qt::NoModifier);
    QTest::newRow("select all") << int(Qt::Key_A) << int(Qt::ControlModifier);
    QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::NoModifier);
    QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("escape") << int(Qt::Key_Escape) << int(Qt::NoModifier);
    QTest::newRow("F2 edit") << int(Qt::Key_F2) << int(Qt::NoModifier);
}

void TestLogWindow::otherKeysDoNothing()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    addEvents(alice->buddyWithJID(QStringLiteral("b@x")), 6);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    GWDeletableTable* table = window->eventTable();
    table->setFocus();
    window->logScrollBar()->setValue(0); // the first rows in view
    // The current index is set before the selection, since setting it can itself select a row. The
    // order makes sure that the selection under test is exactly row 2.
    table->setCurrentIndex(table->model()->index(2, 0));
    selectRows(*window, {2});

    QSignalSpy removed(alice, &Account::eventsRemoved);
    QSignalSpy saved(env.store.get(), &GWDataManager::contextSaved);
    // The key goes straight to the table. Everything that it might have changed is compared
    // afterwards: the store, the current cell, the table's selection, the window's selection and
    // the scroll position.
    QTest::keyClick(table, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(removed.count(), 0);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(alice->eventCount(), 6);
    QCOMPARE(table->currentIndex(), table->model()->index(2, 0));
    QList<int> selected;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        selected << index.row();
    QCOMPARE(selected, QList<int>{2});
    QCOMPARE(window->selectedRows().rows(), QList<int>{2});
    QCOMPARE(window->logScrollBar()->value(), 0);
    QVERIFY(!table->indexWidget(table->currentIndex())); // no editor opened
    // The application may have no focus widget at all when the window is not active, so that case
    // is allowed. What is ruled out is that the focus went to another control.
    QVERIFY(!QApplication::focusWidget() || QApplication::focusWidget() == table);
}

void TestLogWindow::tabLeavesTheTable_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("forward");
    QTest::newRow("tab") << int(Qt::Key_Tab) << int(Qt::NoModifier) << true;
    // A keyboard sends Shift+Tab as Key_Backtab with the Shift modifier, and the rows follow that.
    QTest::newRow("shift-tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << false;
    QTest::newRow("ctrl-tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << true;
    QTest::newRow("ctrl-shift-tab") << int(Qt::Key_Backtab) << int(Qt::ControlModifier | Qt::ShiftModifier)
                                    << false;
}

void TestLogWindow::tabLeavesTheTable()
{
    // The keyboard moves on to the window's next or previous control; the rows, the selection
    // and the log stay as they were.
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, forward);
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    addEvents(alice->buddyWithJID(QStringLiteral("b@x")), 6);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    GWDeletableTable* table = window->eventTable();
    table->setFocus();
    // Asks the window for its focus widget and not the application, so the check works even when
    // the window is not the active one.
    QCOMPARE(window->focusWidget(), table);
    window->logScrollBar()->setValue(0);
    table->setCurrentIndex(table->model()->index(2, 0));
    selectRows(*window, {2});

    QTest::keyClick(table, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QWidget* now = window->focusWidget();
    QVERIFY(now && now != table);
    // Where the window's own Tab order goes from the table.
    QWidget* expected = table;
    // Walks Qt's focus chain from the table and stops at the first widget that Tab could reach: it
    // accepts Tab focus, is visible and enabled, and belongs to this window. If there is none, the
    // walk comes back to the table and the comparison fails, because the focus is already known to
    // have left it. Taking the target from the chain avoids naming a control here that a new
    // layout might change.
    do
        expected = forward ? expected->nextInFocusChain() : expected->previousInFocusChain();
    while (expected != table &&
           !((expected->focusPolicy() & Qt::TabFocus) && expected->isVisibleTo(window.get()) &&
             expected->isEnabled() && expected->window() == window.get()));
    QCOMPARE(now, expected);
    QCOMPARE(window->selectedRows().rows(), QList<int>{2});
    QCOMPARE(window->logScrollBar()->value(), 0);
    QCOMPARE(alice->eventCount(), 6);

    // Back in the table, Delete still removes the selected row.
    table->setFocus();
    // Shows that leaving the table kept the selection usable: row 2 is still the one removed, so
    // five of the six events are left.
    QTest::keyClick(table, Qt::Key_Delete);
    QCOMPARE(alice->eventCount(), 5);
}

void TestLogWindow::sizeAndColumnsRemembered()
{
    WindowsTestEnv env;
    env.store->accountForUsername(QStringLiteral("alice"));
    QSize size;
    QList<int> widths;
    {
        const auto window = LogWindow::logWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The new size and widths differ from the defaults, where each column is 150 wide. A
        // window that restored nothing would therefore not pass by chance.
        window->resize(window->width() + 170, window->height() + 230);
        window->eventTable()->setColumnWidth(EventTableModel::DetailsColumn, 320);
        window->eventTable()->setColumnWidth(EventTableModel::BuddyColumn, 90);
        size = window->size();
        for (int column = 0; column < EventTableModel::ColumnCount; ++column)
            widths << window->eventTable()->columnWidth(column);
        // The window is ordered out and destroyed before another one is built, so the values read
        // below can come only from what was remembered.
        window->orderOut();
    }
    // A fresh window, as the next "Log..." builds, and one over the settings read again.
    for (const bool reread : {false, true}) {
        std::unique_ptr<GWPreferences> rereadPrefs;
        if (reread) {
            // The second round uses a new preferences object on the same settings file. It shows
            // that size and widths were written to disk, whereas the first round would pass even
            // if they were held in memory only.
            rereadPrefs = std::make_unique<GWPreferences>(
                env.home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                std::make_unique<MemorySecretStore>(),
                std::make_unique<GWAutoLaunch>(QStringLiteral("/bin/sh"),
                                               env.home.configHome() + QStringLiteral("/autostart")),
                nullptr);
            GWPreferences::setSharedPreferences(rereadPrefs.get());
        }
        const auto next = LogWindow::logWindow();
        QCOMPARE(next->size(), size);
        QList<int> nextWidths;
        for (int column = 0; column < EventTableModel::ColumnCount; ++column)
            nextWidths << next->eventTable()->columnWidth(column);
        QCOMPARE(nextWidths, widths);
        // The shared pointer goes back to the environment's preferences before rereadPrefs is
        // destroyed at the end of this round; otherwise it would point at a deleted object.
        GWPreferences::setSharedPreferences(env.prefs.get());
    }
}

void TestLogWindow::cutCellsShowTheirWholeText()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* buddy = alice->buddyWithJID(QStringLiteral("b@x"));
    buddy->setNickname(QStringLiteral("Bo"));
    const QString longText = QStringLiteral(
        "Message: can you see the whole of this sentence, which is far wider than its column?");
    // The first event's text is far wider than a column of 150 pixels and the second one's is
    // short, so one table shows both a cut cell and one that fits. The nickname is short for the
    // same reason.
    buddy->addEventOfKind(longText, kStart);
    buddy->addEventOfKind(QStringLiteral("Online"), kStart.addSecs(60));
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->logScrollBar()->setValue(0);
    const GWDeletableTable* table = window->eventTable();
    // Gives the middle of a cell in the viewport's coordinates, the point where a mouse would
    // rest. The row is the table's own, which equals the log's row here because the view was
    // scrolled to the top.
    const auto centre = [table](int row, int column) {
        return table->visualRect(table->model()->index(row, column)).center();
    };
    QCOMPARE(window->cellToolTipAt(centre(0, EventTableModel::DetailsColumn)), longText);
    QCOMPARE(window->cellToolTipAt(centre(1, EventTableModel::DetailsColumn)), QString()); // fits
    QCOMPARE(window->cellToolTipAt(centre(0, EventTableModel::BuddyColumn)), QString());
    // Wide enough, the text is no longer cut.
    window->eventTable()->setColumnWidth(EventTableModel::DetailsColumn,
                                         table->fontMetrics().horizontalAdvance(longText) + 40);
    // The column is now the text's width plus 40 pixels for the cell's margins. The same cell must
    // therefore give no tool tip, which shows that the answer depends on the current width and not
    // on the text's length.
    QCOMPARE(window->cellToolTipAt(centre(0, EventTableModel::DetailsColumn)), QString());
}

void TestLogWindow::tableWithoutTargetIgnoresDelete()
{
    // Uses a table on its own, without a log window. The action runs only if a target is set as
    // well, so the count stays 0 with neither and with an action alone, and becomes 1 once both
    // are there.
    WindowsTestEnv env;
    GWDeletableTable table;
    int calls = 0;
    QTest::keyClick(&table, Qt::Key_Backspace); // neither target nor action
    table.setDeleteAction([&calls](GWDeletableTable*) { ++calls; });
    QTest::keyClick(&table, Qt::Key_Delete); // an action but no target
    QCOMPARE(calls, 0);
    {
        // The target lives only in this block. Its destruction must clear the table's pointer, so
        // that the key press after the block neither calls the action nor touches a deleted
        // object.
        QObject target;
        table.setDeleteTarget(&target);
        QTest::keyClick(&table, Qt::Key_Backspace);
        QCOMPARE(calls, 1);
    }
    QVERIFY(!table.deleteTarget()); // the target went away: nothing is called
    QTest::keyClick(&table, Qt::Key_Backspace);
    QCOMPARE(calls, 1);
}

void TestLogWindow::orderOutEndsObservation()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("b@x"));
    addEvents(bob, 2);
    const auto window = LogWindow::logWindow();
    window->show();
    window->orderOut();
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isRegistered());

    // The window object still exists after orderOut(), so its models can be watched. An added
    // event, a removed event and a new account must all pass it by: no row changes, and the pop-up
    // keeps its single entry.
    QSignalSpy inserted(window->eventModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(window->eventModel(), &QAbstractItemModel::modelReset);
    addEvents(bob, 1, 2);
    alice->removeEventLog({alice->eventsInRange(0, 1).constFirst().id});
    env.store->accountForUsername(QStringLiteral("bob"));
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(window->accountsPopUp()->count(), 1);
}

void TestLogWindow::exportWritesTheShownRows_data()
{
    // The format is stored as int and cast back in the test. The rows cover both formats, both
    // ways to run the export, and a filtered log for each format, without listing every
    // combination.
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("started");      // on its thread (the button's way), else before returning
    QTest::addColumn<bool>("messagesOnly"); // the kind filter set
    QTest::newRow("CSV") << int(ExportFormat::Csv) << false << false;
    QTest::newRow("JSON Lines") << int(ExportFormat::JsonLines) << false << false;
    QTest::newRow("CSV, started") << int(ExportFormat::Csv) << true << false;
    QTest::newRow("JSON Lines, started") << int(ExportFormat::JsonLines) << true << false;
    QTest::newRow("CSV, messages") << int(ExportFormat::Csv) << false << true;
    QTest::newRow("JSON Lines, started, messages") << int(ExportFormat::JsonLines) << true << true;
}

void TestLogWindow::exportWritesTheShownRows()
{
    QFETCH(int, format);
    QFETCH(bool, started);
    QFETCH(bool, messagesOnly);
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    // The names and texts hold what each format has to escape: commas, double quotes, a line break
    // inside a text, braces, a backslash and marks for right-to-left writing. The other account's
    // event must not show up in the file at all.
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("bob@x"), QStringLiteral("Smith, \"Bob\""));
    Buddy* carol = alice->addBuddyWithJID(QStringLiteral("carol@x"), QStringLiteral("\u202ECarol"));
    Account* other = env.store->accountForUsername(QStringLiteral("zed"));
    other->addBuddyWithJID(QStringLiteral("z@x"), QStringLiteral("Zed"))
        ->addEventOfKind(QStringLiteral("Message: not alice's"), kStart);
    const QStringList texts{QStringLiteral("Message: one, two"),
                            QStringLiteral("Online"),
                            QStringLiteral("Message: \"quoted\"\r\nnext line"),
                            QStringLiteral("Message: \u05E9\u05DC\u05D5\u05DD \u200Fmixed\u200E"),
                            QStringLiteral("Began Typing"),
                            QStringLiteral("Message: {\"json\": [1,2]}\\")};
    // Odd positions go to carol and even ones to bob, so neighbouring rows differ in name and JID.
    // An export that mixed up the buddies would be noticed.
    for (int i = 0; i < texts.size(); ++i)
        (i % 2 ? carol : bob)->addEventOfKind(texts.at(i), kStart.addSecs(60 * i));
    // More rows than one page of the model, so the export reads beyond the rows on screen.
    addEvents(bob, EventTableModel::kPageSize + 10, 100);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The rows shown are not the whole log: two are deleted.
    selectRows(*window, {1, 4});
    window->deleteLogItems(window->eventTable());
    if (messagesOnly) {
        // Entry 2 of the filter is messages only. The search can still be running when this
        // returns, so the test waits until the model has finished before it counts or exports
        // rows.
        window->kindFilter()->setCurrentIndex(2);
        QTRY_VERIFY_WITH_TIMEOUT(!window->eventModel()->isSearching(), 10000);
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.out"));
    {
        // The old file is filled with bytes that fit neither format. If any of them stayed in the
        // new file, the parsing below would fail.
        QFile old(path); // an earlier export, replaced whole
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
    }
    if (started) {
        QSignalSpy finished(window.get(), &LogWindow::exportFinished);
        QString error;
        // startExport() only begins the work. The result comes with exportFinished, which carries
        // true and an empty text on success.
        QVERIFY2(window->startExport(path, ExportFormat(format), &error), qPrintable(error));
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.constFirst(), (QVariantList{true, QString()}));
        QVERIFY(!window->isExporting());
    } else {
        QCOMPARE(window->exportToFile(path, ExportFormat(format)), QString());
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QStringList keys{QStringLiteral("time"), QStringLiteral("account"), QStringLiteral("buddy"),
                           QStringLiteral("jid"),  QStringLiteral("kind"),    QStringLiteral("text")};
    QString error;
    QList<QStringList> rows;
    if (ExportFormat(format) == ExportFormat::Csv) {
        rows = test::readCsv(bytes, &error);
        // The first CSV record is the header. It is compared with the keys and taken off in the
        // same step, so from here on both formats give data rows only. JSON Lines has no header,
        // and its reader is given the keys instead.
        QVERIFY2(!rows.isEmpty() && rows.takeFirst() == keys, qPrintable(error));
    } else {
        rows = test::readJsonLines(bytes, keys, &error);
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const EventTableModel* model = window->eventModel();
    QCOMPARE(rows.size(), model->rowCount());
    // The two deleted rows were "Online" and "Began Typing": every message is left.
    QCOMPARE(rows.size(), messagesOnly ? 4 : texts.size() - 2 + EventTableModel::kPageSize + 10);
    for (int row = 0; row < model->rowCount(); ++row) {
        const Event event = model->eventAt(row).value();
        const QStringList& got = rows.at(row);
        // Rows of the file and of the model are compared in step, so the order is checked too. The
        // dates are compared as instants after parsing, not as text.
        QCOMPARE(QDateTime::fromString(got.at(0), Qt::ISODateWithMs), event.date);
        QCOMPARE(got.at(1), QStringLiteral("alice"));
        QCOMPARE(got.at(2), event.buddyName);
        QCOMPARE(got.at(3), event.buddyId == bob->id() ? QStringLiteral("bob@x") : QStringLiteral("carol@x"));
        // A message is split in the file: "Message: one, two" is written with "one, two" in the
        // text column, so the prefix is put back before comparing. Any other event, such as
        // "Online", has its whole text in the kind column.
        QCOMPARE(event.kind.startsWith(QStringLiteral("Message: ")) ? QStringLiteral("Message: ") + got.at(5)
                                                                    : got.at(4),
                 event.kind);
    }
    // With rows 1 and 4 deleted, the quoted text has moved from row 2 to row 1. This holds with
    // the filter as well, because the row before it is a message too. Its quotes and its line
    // break must come back unchanged.
    QCOMPARE(rows.at(1).at(5), QStringLiteral("\"quoted\"\r\nnext line"));
    // Hidden files are listed too, so a temporary file that the export had left beside its target
    // would show up.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("log.out")});
}

void TestLogWindow::exportFailureWritesNothing()
{
    WindowsTestEnv env;
    addEvents(env.store->accountForUsername(QStringLiteral("alice"))->buddyWithJID(QStringLiteral("b@x")), 3);
    const auto window = LogWindow::logWindow();
    QTemporaryDir dir;
    {
        // An empty file that the second path below uses as if it were a folder.
        QFile file(dir.filePath(QStringLiteral("a file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A folder in the file's place, and a file in a folder's.
    for (const QString& path : {dir.path(), dir.filePath(QStringLiteral("a file/log.csv"))}) {
        // The call returns the error text, which must name the path that failed; an empty string
        // would mean success.
        const QString error = window->exportToFile(path, ExportFormat::Csv);
        QVERIFY2(error.startsWith(QStringLiteral("The event log could not be written to ") + path),
                 qPrintable(error));
    }
    // After both failures the folder holds the one file from before, still empty, and no partial
    // export, not even a hidden one.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a file")});
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("a file"))).size(), 0);
}

void TestLogWindow::cancelledExportLeavesNoFile_data()
{
    QTest::addColumn<bool>("fileBefore");
    QTest::addColumn<bool>("fromTheDialog"); // its Cancel button, else cancelExport()
    QTest::newRow("new file") << false << false;
    QTest::newRow("existing file") << true << false;
    QTest::newRow("existing file, dialog's Cancel") << true << true;
}

void TestLogWindow::cancelledExportLeavesNoFile()
{
    QFETCH(bool, fileBefore);
    QFETCH(bool, fromTheDialog);
    WindowsTestEnv env;
    // Three pages of events, so that the export has more to do than a single page.
    addEvents(env.store->accountForUsername(QStringLiteral("alice"))->buddyWithJID(QStringLiteral("b@x")),
              EventTableModel::kPageSize * 3);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    const QByteArray before("an earlier export\r\n");
    if (fileBefore) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(before);
    }
    QSignalSpy finished(window.get(), &LogWindow::exportFinished);
    QString error;
    QVERIFY2(window->startExport(path, ExportFormat::Csv, &error), qPrintable(error));
    // No event loop has run since the start, so the window cannot have handled the end of the
    // export yet, even if the thread is already done. That makes this check and the cancelling
    // below independent of the thread's speed.
    QVERIFY(window->isExporting());
    // Cancelled before the window has heard back: however far the thread got, nothing is kept.
    if (fromTheDialog) {
        // Takes the first push button of the progress dialog as Cancel, and clicks it as a user
        // would.
        auto* cancel = window->exportProgress()->findChild<QPushButton*>();
        QVERIFY(cancel);
        cancel->click();
    } else {
        window->cancelExport();
    }
    QVERIFY(finished.wait(30000));
    // A cancelled export reports false with an empty text, which tells it apart from a failure
    // that has a message to show.
    QCOMPARE(finished.constFirst(), (QVariantList{false, QString()}));
    QVERIFY(!window->isExporting());
    QVERIFY(!window->exportProgress()->isVisible());
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    if (!fileBefore) {
        QCOMPARE(left, QStringList());
        return;
    }
    QCOMPARE(left, QStringList{QStringLiteral("log.csv")});
    QFile old(path);
    // A file that was there before must keep its exact bytes, so a cancelled export may not have
    // emptied or begun to overwrite it.
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), before);

    // The next export goes through and replaces it.
    finished.clear();
    QVERIFY2(window->startExport(path, ExportFormat::Csv, &error), qPrintable(error));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.constFirst(), (QVariantList{true, QString()}));
    // Closed and opened again, so that the bytes come from the file that now stands at this path
    // and are read from its start.
    old.close();
    QVERIFY(old.open(QIODevice::ReadOnly));
    // The events are numbered from 0, so e767 is the last of 768, three pages of 256. The buddy
    // has no name of its own and shows its JID in both columns, and the text column is empty
    // because the event is not a message.
    QVERIFY(old.readAll().endsWith(",alice,b@x,b@x,e767,\r\n"));
}

void TestLogWindow::exportButtonAsksForTheFile()
{
    WindowsTestEnv env;
    addEvents(env.store->accountForUsername(QStringLiteral("alice"))->buddyWithJID(QStringLiteral("b@x")), 3);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTemporaryDir dir;
    // The save dialog: JSON Lines chosen, in another folder.
    bool answered = false;
    QStringList filters;
    bool saving = false;
    QTimer answer;
    // The click further down does not return while the save dialog is open, so the test cannot go
    // on by itself. This timer fires inside the dialog's own event loop and looks every 20 ms for
    // a file dialog that is the active modal widget. The flag makes sure that the dialog is
    // answered only once.
    answer.setInterval(20);
    QSignalSpy finished(window.get(), &LogWindow::exportFinished);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || answered)
            return;
        answered = true;
        filters = dialog->nameFilters();
        saving = dialog->acceptMode() == QFileDialog::AcceptSave;
        dialog->selectNameFilter(QStringLiteral("JSON Lines (*.jsonl)"));
        // The offered name is kept: the dialog may still be reading its first folder, and a name
        // typed now can be replaced by the offered one when that listing arrives. Typed names
        // and their suffixes are checked in exportFormatFollowsTheChosenType.
        dialog->setDirectory(dir.path());
        // accept() is protected in QFileDialog but public in QDialog. The call through the base
        // class is virtual and still runs the file dialog's version.
        static_cast<QDialog*>(dialog)->accept();
    });
    answer.start();
    QTest::mouseClick(window->exportButton(), Qt::LeftButton);
    answer.stop();
    QVERIFY(answered);
    // Written on a thread of its own: the file is there once the window says so.
    QVERIFY(finished.count() == 1 || finished.wait(30000));
    QCOMPARE(finished.constFirst().at(0).toBool(), true);
    QCOMPARE(filters, (QStringList{QStringLiteral("CSV (*.csv)"), QStringLiteral("JSON Lines (*.jsonl)")}));
    QVERIFY(saving);
    // The name offered by the dialog has no suffix for this format; ".jsonl" follows from the
    // chosen type.
    QFile file(dir.filePath(QStringLiteral("Event Log.jsonl")));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(QDir(dir.path()).entryList().join(u',')));
    QString error;
    const QList<QStringList> rows =
        test::readJsonLines(file.readAll(),
                            {QStringLiteral("time"), QStringLiteral("account"), QStringLiteral("buddy"),
                             QStringLiteral("jid"), QStringLiteral("kind"), QStringLiteral("text")},
                            &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(2).at(4), QStringLiteral("e2"));
}

void TestLogWindow::exportFormatFollowsTheChosenType_data()
{
    // The type chosen in the dialog decides the format, and the typed name never does. A missing
    // suffix is added, a matching one is kept whatever its case, and a different one is kept with
    // the right one behind it: "/t/log.csv" as JSON Lines becomes "/t/log.csv.jsonl", not
    // "/t/log.jsonl".
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("written");
    QTest::newRow("CSV, named") << "CSV (*.csv)"
                                << "/t/log.csv" << int(ExportFormat::Csv) << "/t/log.csv";
    QTest::newRow("CSV, no suffix") << "CSV (*.csv)"
                                    << "/t/log" << int(ExportFormat::Csv) << "/t/log.csv";
    QTest::newRow("CSV, capitals") << "CSV (*.csv)"
                                   << "/t/LOG.CSV" << int(ExportFormat::Csv) << "/t/LOG.CSV";
    QTest::newRow("JSON Lines") << "JSON Lines (*.jsonl)"
                                << "/t/log" << int(ExportFormat::JsonLines) << "/t/log.jsonl";
    QTest::newRow("JSON Lines, other suffix typed")
        << "JSON Lines (*.jsonl)"
        << "/t/log.csv" << int(ExportFormat::JsonLines) << "/t/log.csv.jsonl";
}

void TestLogWindow::exportFormatFollowsTheChosenType()
{
    QFETCH(QString, filter);
    QFETCH(QString, typed);
    QFETCH(int, format);
    QFETCH(QString, written);
    // Both functions are static and work on strings alone, so this test needs neither an
    // environment nor a window, and the paths need not exist.
    QCOMPARE(int(LogWindow::formatOfFilter(filter)), format);
    QCOMPARE(LogWindow::withSuffix(typed, ExportFormat(format)), written);
}

namespace {

// A log to search: two buddies, messages with cases and accents, presence and typing.
void addSearchSample(Account* alice)
{
    // The JIDs share their domain but not the part before it, and zoe's JID does not contain her
    // name. A hit therefore shows whether it was found by nickname or by JID.
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("bob@chat.example"), QStringLiteral("Bob"));
    Buddy* zoe = alice->addBuddyWithJID(QStringLiteral("zm@chat.example"), QStringLiteral("Zoë Martin"));
    const QList<std::pair<Buddy*, QString>> events{
        {bob, QStringLiteral("Online")},
        {zoe, QStringLiteral("Online")},
        {bob, QStringLiteral("Message: the FLAT on Elm Street")},
        {zoe, QStringLiteral("Began Typing")},
        {zoe, QStringLiteral("Message: Grüße aus München, \"flat\" 50%")},
        {bob, QStringLiteral("Paused Typing")},
        {zoe, QStringLiteral("Offline")},
    };
    // The events lie one minute apart in the order listed, which is also the order of the rows:
    // bob has rows 0, 2 and 5, zoe has 1, 3, 4 and 6.
    for (qsizetype i = 0; i < events.size(); ++i)
        events[i].first->addEventOfKind(events[i].second, kStart.addSecs(60 * i));
}

// Types the text one key at a time, as a keyboard would (QTest's own helper takes Latin-1 only).
void typeInto(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        // The key code is that of the capital letter, as Qt's key values for letters are, while
        // the text carries the character as typed. The line edit inserts the text, so accents and
        // lower case arrive unchanged.
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

QStringList shownRows(const LogWindow& window)
{
    // Each row is given as "buddy|details", so that equal texts from different buddies, such as
    // the two "Online" rows, can be told apart.
    QStringList rows;
    const EventTableModel* model = window.eventModel();
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString() + u'|' +
                    model->index(row, EventTableModel::DetailsColumn).data().toString();
    return rows;
}

} // namespace

void TestLogWindow::searchNarrowsAndEscClears_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("expected");
    // These three rows are used in several cases. The number in each case is the entry of the kind
    // filter: 0 for all, 1 for online and offline, 2 for messages, 3 for typing.
    const QString flat = QStringLiteral("Bob|Message: the FLAT on Elm Street");
    const QString gruss = QStringLiteral("Zoë Martin|Message: Grüße aus München, \"flat\" 50%");
    const QString zoeOnline = QStringLiteral("Zoë Martin|Online");
    // Case and substrings, of any length; the kind's own name is not searched.
    QTest::newRow("word, other case") << "flat" << 0 << QStringList{flat, gruss};
    QTest::newRow("inside a word") << "lm st" << 0 << QStringList{flat};
    // "fl" also occurs in "Offline", but that row is not expected, as the name of a kind is not
    // searched.
    QTest::newRow("two letters") << "fl" << 0 << QStringList{flat, gruss};
    QTest::newRow("one letter, accented, upper case") << "Ü" << 0 << QStringList{gruss};
    QTest::newRow("accented word, upper case") << "MÜNCHEN" << 0 << QStringList{gruss};
    QTest::newRow("nickname") << "zoë mar" << 0
                              << QStringList{zoeOnline, "Zoë Martin|Began Typing", gruss,
                                             "Zoë Martin|Offline"};
    QTest::newRow("JID") << "bob@chat" << 0 << QStringList{"Bob|Online", flat, "Bob|Paused Typing"};
    QTest::newRow("every word must occur") << "bob flat" << 0 << QStringList{flat};
    // Only one message has the word in quotation marks, so the quotes must be compared as
    // characters. If they were dropped, the question would be the same as for flat alone apart
    // from the percentage.
    QTest::newRow("quotes and percent are text") << "\"flat\" 50%" << 0 << QStringList{gruss};
    // Read as an operator, OR would find the two messages. As plain text all three words would
    // have to occur in one event, and no event has them.
    QTest::newRow("query syntax is text") << "flat OR online" << 0 << QStringList{};
    QTest::newRow("nothing") << "carol" << 0 << QStringList{};
    // The kinds, alone and with words.
    QTest::newRow("online and offline")
        << "" << 1 << QStringList{"Bob|Online", zoeOnline, "Zoë Martin|Offline"};
    QTest::newRow("messages") << "" << 2 << QStringList{flat, gruss};
    QTest::newRow("typing") << "" << 3 << QStringList{"Zoë Martin|Began Typing", "Bob|Paused Typing"};
    QTest::newRow("messages of zoë") << "zo" << 2 << QStringList{gruss};
    QTest::newRow("online of bob") << "BOB" << 1 << QStringList{"Bob|Online"};
}

void TestLogWindow::searchNarrowsAndEscClears()
{
    QFETCH(QString, typed);
    QFETCH(int, kind);
    QFETCH(QStringList, expected);
    WindowsTestEnv env;
    addSearchSample(env.store->accountForUsername(QStringLiteral("alice")));
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QStringList everything = shownRows(*window);
    QCOMPARE(everything.size(), 7);

    // The kind is set before the words are typed, so every key press narrows a log that is already
    // filtered. The search may go on after the last key, which is why the test waits for the
    // model.
    window->kindFilter()->setCurrentIndex(kind);
    window->searchField()->setFocus();
    typeInto(window->searchField(), typed); // narrowed key by key
    QTRY_VERIFY_WITH_TIMEOUT(!window->eventModel()->isSearching(), 10000);
    QCOMPARE(shownRows(*window), expected);
    QVERIFY(scrolledToEnd(*window));

    // Esc clears the words; the kind stays as chosen.
    QTest::keyClick(window->searchField(), Qt::Key_Escape);
    QCOMPARE(window->searchField()->text(), QString());
    // Where the kind was already 0 this changes nothing, and the full list has to come from Esc
    // alone. In the other cases it lifts the kind filter, which Esc left in place.
    window->kindFilter()->setCurrentIndex(0);
    QCOMPARE(shownRows(*window), everything);
}

void TestLogWindow::deletingFilteredRowsDeletesThoseOnly()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    addSearchSample(alice);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->searchField()->setText(QStringLiteral("zoë"));
    // The count is read without waiting, so the test needs the search of this small log to be
    // complete when setText() returns.
    QCOMPARE(window->eventModel()->rowCount(), 4);
    // The ids are noted before the deletion. Rows 1 and 3 of the filtered list are zoe's "Began
    // Typing" and "Offline", which are rows 3 and 6 of the whole log. Taken as rows of the whole
    // log, 1 and 3 would wrongly hit her "Online" as well.
    const qint64 beganTyping = window->eventModel()->eventAt(1)->id;
    const qint64 offline = window->eventModel()->eventAt(3)->id;

    QSignalSpy removed(alice, &Account::eventsRemoved);
    QSignalSpy saved(env.store.get(), &GWDataManager::contextSaved);
    selectRows(*window, {1, 3});
    QTest::keyClick(window->eventTable(), Qt::Key_Delete);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(saved.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<QList<qint64>>(), (QList<qint64>{beganTyping, offline}));
    QCOMPARE(shownRows(*window),
             (QStringList{"Zoë Martin|Online", "Zoë Martin|Message: Grüße aus München, \"flat\" 50%"}));

    // Gone from the file; every other event stays.
    const auto reopened = env.reopenedStore();
    Account* stored = reopened->accountForUsername(QStringLiteral("alice"));
    QStringList kinds;
    for (const Event& e : stored->eventsSortedByDate())
        kinds << e.kind;
    QCOMPARE(kinds, (QStringList{"Online", "Online", "Message: the FLAT on Elm Street",
                                 "Message: Grüße aus München, \"flat\" 50%", "Paused Typing"}));
    QCOMPARE(stored->eventCount(), 5);
    // The deleted events must not be found through the store's search either, for words of three,
    // two and one letters and for no words at all. The upper bound lies beyond the last id, so no
    // stored event is left out.
    for (const char* words : {"zoë", "zo", "ë", ""}) {
        const EventSearch search = stored->searchFor({KindClass::All, QString::fromUtf8(words)});
        for (const EventPlace& place : stored->findEvents(search, 1, stored->lastEventId() + 100))
            QVERIFY2(place.id != beganTyping && place.id != offline, words);
    }
    // Two typing events were stored and "Began Typing" is gone, so only "Paused Typing" is found.
    QCOMPARE(stored->findEvents(stored->searchFor({KindClass::Typing, {}}), 1, 100).size(), 1);

    // Cleared, the search shows the whole remaining log.
    QTest::keyClick(window->searchField(), Qt::Key_Escape);
    QCOMPARE(window->eventModel()->rowCount(), 5);
}

void TestLogWindow::filteredLogFollowsNewEvents()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    addSearchSample(alice);
    const auto window = LogWindow::logWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->kindFilter()->setCurrentIndex(2);
    window->searchField()->setText(QStringLiteral("FLAT"));
    // Two of the seven events pass both filters. The view is then moved to the top, so that the
    // final check can tell whether a new match scrolls it to the end.
    QCOMPARE(window->eventModel()->rowCount(), 2);
    window->logScrollBar()->setValue(0);

    Buddy* bob = alice->firstBuddyWithJID(QStringLiteral("bob@chat.example"));
    QSignalSpy inserted(window->eventModel(), &QAbstractItemModel::rowsInserted);
    bob->addEventOfKind(QStringLiteral("Online"), kStart.addDays(1));                  // not a message
    bob->addEventOfKind(QStringLiteral("Message: no match"), kStart.addDays(1));       // no word
    bob->addEventOfKind(QStringLiteral("Message: a flat at last"), kStart.addDays(2)); // both
    bob->addEventOfKind(QStringLiteral("Message: flat, sent late"), kStart.addSecs(90));
    // Four events were added but only two pass the kind and the word, so the model must announce
    // two insertions and nothing for the others.
    QCOMPARE(inserted.count(), 2);
    // The late one is dated 90 seconds after the start, the FLAT message 120 seconds, so it goes
    // in before it although it was stored last.
    QCOMPARE(shownKinds(*window),
             (QStringList{"Message: flat, sent late", "Message: the FLAT on Elm Street",
                          "Message: Grüße aus München, \"flat\" 50%", "Message: a flat at last"}));
    QVERIFY(scrolledToEnd(*window));
}

void TestLogWindow::rowRangesKeepTheirRows_data()
{
    // Steps, each "op a b": add, remove, toggle a, insert b rows at a, delete rows a..b.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("ranges");
    QTest::newRow("apart") << "add 1 3; add 7 9"
                           << "1-3,7-9";
    QTest::newRow("touching ranges merge") << "add 1 3; add 4 6"
                                           << "1-6";
    QTest::newRow("a gap filled") << "add 1 3; add 7 9; add 4 6"
                                  << "1-9";
    QTest::newRow("overlapping several") << "add 1 2; add 4 5; add 8 9; add 2 8"
                                         << "1-9";
    QTest::newRow("inside one") << "add 1 9; add 3 4"
                                << "1-9";
    // The bounds of add, remove and delete are inclusive: taking 4 and 5 out of 1-9 leaves 1-3 and
    // 6-9. Remove only deselects rows, so the numbers of the others stay.
    QTest::newRow("remove splits") << "add 1 9; remove 4 5"
                                   << "1-3,6-9";
    QTest::newRow("remove over several") << "add 1 2; add 4 5; add 8 9; remove 2 8"
                                         << "1,9";
    QTest::newRow("remove outside") << "add 4 5; remove 6 9; remove 0 3"
                                    << "4-5";
    QTest::newRow("toggle") << "add 1 3; toggle 2; toggle 5"
                            << "1,3,5";
    QTest::newRow("toggle back") << "toggle 2; toggle 2"
                                 << "";
    QTest::newRow("rows inserted before") << "add 5 6; insert 2 3"
                                          << "8-9";
    // Two new rows at 7 are not selected themselves. They split 5-8, and the old rows 7 and 8
    // become 9 and 10.
    QTest::newRow("rows inserted inside") << "add 5 8; insert 7 2"
                                          << "5-6,9-10";
    QTest::newRow("rows inserted after") << "add 5 8; insert 9 2"
                                         << "5-8";
    QTest::newRow("rows inserted at the first") << "add 5 8; insert 5 1"
                                                << "6-9";
    QTest::newRow("rows deleted before") << "add 5 6; delete 0 2"
                                         << "2-3";
    QTest::newRow("rows deleted inside") << "add 5 9; delete 6 7"
                                         << "5-7";
    // Delete takes rows out of the log, so later ones move up. Without rows 4 and 5 the range 6-8
    // becomes 4-6, which touches 1-3 and merges to 1-6.
    QTest::newRow("rows deleted join two") << "add 1 3; add 6 8; delete 4 5"
                                           << "1-6";
    // Of 1-3 only row 1 is left, and of 6-8 rows 7 and 8, which move up by five to 2 and 3.
    QTest::newRow("rows deleted with them") << "add 1 3; add 6 8; delete 2 6"
                                            << "1-3";
    QTest::newRow("a million rows") << "add 0 999999; remove 1 999998"
                                    << "0,999999";
}

void TestLogWindow::rowRangesKeepTheirRows()
{
    QFETCH(QString, steps);
    QFETCH(QString, ranges);
    RowRanges rows;
    for (const QString& step : steps.split(u';')) {
        // The steps are cut at semicolons and trimmed, then split into words. Toggle has just one
        // number: value(2) gives an empty string when there is no third word, and toInt() makes
        // that 0, which toggle does not use.
        const QStringList words = step.trimmed().split(u' ');
        const int a = words.at(1).toInt();
        const int b = words.value(2).toInt();
        // The last branch stands for "delete", but it also takes any word that is not listed
        // above, so a misspelt step would delete rows.
        if (words.at(0) == u"add")
            rows.add(a, b);
        else if (words.at(0) == u"remove")
            rows.remove(a, b);
        else if (words.at(0) == u"toggle")
            rows.toggle(a);
        else if (words.at(0) == u"insert")
            rows.insertRows(a, b);
        else
            rows.removeRows(a, b);
    }
    QCOMPARE(rangesText(rows), ranges);
    // Empty text is expected exactly when the set is empty, as after toggling the same row twice.
    QCOMPARE(rows.isEmpty(), ranges.isEmpty());
    // Each row listed once, in order, and each one found.
    const QList<int> listed = rows.rows();
    QVERIFY(std::is_sorted(listed.begin(), listed.end()));
    // Equal neighbours in a sorted list are the only way a row could occur twice, so this proves
    // that overlapping steps did not leave a row in two ranges.
    QVERIFY(std::adjacent_find(listed.begin(), listed.end()) == listed.end());
    for (int row : listed)
        QVERIFY(rows.contains(row));
    QVERIFY(!rows.contains(-1));
}

int main(int argc, char* argv[])
{
    // Dates are shown in the user's time zone and locale: both pinned, so the expected texts are
    // fixed ones. Set before Qt reads them.
    qputenv("TZ", "Asia/Kolkata");
    // LC_ALL overrides the other locale variables, so those need no change. LANGUAGE is a separate
    // list of preferred languages and is removed on its own.
    qputenv("LC_ALL", "C.UTF-8");
    qunsetenv("LANGUAGE");
    // A widget test needs the application object before any window is made. It is declared before
    // the test object, so it is destroyed after it.
    QApplication app(argc, argv);
    TestLogWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_logwindow.moc"
