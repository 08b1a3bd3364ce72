// The Event Log over a million events: it opens without reading the log and takes new
// events without copying it.
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "store/StoreFile.h"
#include "support/IndexWalks.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/ShownRowsModel.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <sqlite3.h>

using namespace gw;
using namespace gw::test;

namespace {

constexpr int kEvents = 1'000'000;
constexpr qint64 kStartMs = 1'700'000'000'000;

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One account "alice" with one buddy and kEvents events "e0".."e999999", a second apart,
// written in one transaction through the store's own schema and statements.
bool writeMillionEventStore(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool ok = StoreFile::applyConnectionSettings(db) && StoreFile::createSchema(db) && exec(db, "BEGIN") &&
              exec(db, "INSERT INTO account (username) VALUES ('alice')");
    sqlite3_stmt* buddy = nullptr;
    ok = ok && sqlite3_prepare_v2(db, StoreFile::insertSql(StoreFile::Insert::Buddy), -1, &buddy, nullptr) ==
                   SQLITE_OK;
    if (ok) {
        sqlite3_bind_int64(buddy, 1, 1);
        sqlite3_bind_int64(buddy, 2, 1);
        sqlite3_bind_text(buddy, 3, "bob@x", -1, SQLITE_STATIC);
        sqlite3_bind_text(buddy, 4, "Bob", -1, SQLITE_STATIC);
        sqlite3_bind_int64(buddy, 5, 0);
        sqlite3_bind_int64(buddy, 6, 1); // in the roster
        ok = sqlite3_step(buddy) == SQLITE_DONE;
    }
    sqlite3_finalize(buddy);
    sqlite3_stmt* event = nullptr;
    ok = ok && sqlite3_prepare_v2(db, StoreFile::insertSql(StoreFile::Insert::Event), -1, &event, nullptr) ==
                   SQLITE_OK;
    for (int i = 0; ok && i < kEvents; ++i) {
        const QByteArray kind = "e" + QByteArray::number(i);
        sqlite3_bind_int64(event, 1, 1);
        sqlite3_bind_int64(event, 2, 1);
        sqlite3_bind_text(event, 3, kind.constData(), int(kind.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(event, 4, kStartMs + qint64(i) * 1000);
        sqlite3_bind_text(event, 5, "Bob", -1, SQLITE_STATIC);
        ok = sqlite3_step(event) == SQLITE_DONE;
        sqlite3_reset(event);
    }
    sqlite3_finalize(event);
    ok = ok && exec(db, "COMMIT") && exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return ok;
}

constexpr int kCacheLimit = EventTableModel::kPageSize * EventTableModel::kMaxCachedPages;

// The table's row r (its own model's) as the log's row.
int logRowOf(const LogWindow& window, int row)
{
    return window.shownRows()->sourceRow(row);
}

// The table holds the rows in view and no others: a header section each, nothing per row of
// the log.
bool holdsOnlyRowsInView(const LogWindow& window)
{
    const int rows = window.eventTable()->model()->rowCount();
    return rows <= window.shownRows()->pageRows() + 1 &&
           window.eventTable()->verticalHeader()->count() == rows;
}

bool scrolledToEndOf(const LogWindow& window)
{
    return window.logScrollBar()->value() == window.logScrollBar()->maximum();
}

// A mouse event on the table's viewport with the left button held (or let go).
void sendMouse(QWidget* viewport, QEvent::Type type, const QPoint& at)
{
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, viewport->mapToGlobal(at), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &event);
}

// The point of the table's row r (its own model's), for the mouse.
QPoint pointOfRow(const LogWindow& window, int row)
{
    const GWDeletableTable* table = window.eventTable();
    return QPoint(20, table->rowViewportPosition(row) + table->rowHeight(row) / 2);
}

} // namespace

class TestLogWindowLarge final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void opensReadingOnlyPages();
    void selectEventFindsItsRowFromTheEnd();
    void newEventAppendedWithoutReload();
    void scrollingReadsOnlyWhatIsShown();
    void scrollBarMovesTheRowsShown_data();
    void scrollBarMovesTheRowsShown();
    void wheelScrollsTheLog();
    void deleteNearTheEnd();
    void deleteTwentyThousandRows();
    void selectionOverManyScreensDeletesThoseEvents();
    void dragSelectsAndScrollsPastTheEdge();
    void removalElsewhereKeepsTheRowsShown();
    void searchAddingOlderRowsKeepsTheRowsShown();
    void exportStreamsEveryRowOnce();
    void startedExportKeepsTheWindowGoing();

private:
    std::unique_ptr<test::IndexWalks> m_walks; // made once QTest's own message handler is in place
    std::unique_ptr<WindowsTestEnv> m_env;
    std::unique_ptr<LogWindow> m_window;
};

void TestLogWindowLarge::initTestCase()
{
    m_walks = std::make_unique<test::IndexWalks>();
    m_env = std::make_unique<WindowsTestEnv>(writeMillionEventStore);
    QVERIFY(m_env->prepared);
    QCOMPARE(m_env->store->accounts().size(), 1);
}

void TestLogWindowLarge::cleanupTestCase()
{
    m_window.reset();
    m_env.reset();
    m_walks.reset();
}

void TestLogWindowLarge::opensReadingOnlyPages()
{
    m_window = LogWindow::logWindow();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    const EventTableModel* model = m_window->eventModel();
    QCOMPARE(model->rowCount(), kEvents);
    QVERIFY2(model->rowsFetched() <= kCacheLimit, qPrintable(QString::number(model->rowsFetched())));
    QVERIFY(model->cachedPageCount() <= EventTableModel::kMaxCachedPages);
    // The newest rows are read from the end of the index: opening walks none of it.
    QCOMPARE(m_walks->total(), 0);

    // Scrolled to the newest event, which is read correctly.
    const QScrollBar* bar = m_window->logScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->maximum(), kEvents - m_window->shownRows()->pageRows());
    QVERIFY(holdsOnlyRowsInView(*m_window));
    QCOMPARE(logRowOf(*m_window, m_window->eventTable()->model()->rowCount() - 1), kEvents - 1);
    QCOMPARE(model->index(kEvents - 1, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("e999999"));
    QCOMPARE(model->index(kEvents - 1, EventTableModel::BuddyColumn).data().toString(),
             QStringLiteral("Bob"));
    QVERIFY(m_window->logRowAt(0) >= kEvents - 20);
}

void TestLogWindowLarge::selectEventFindsItsRowFromTheEnd()
{
    // Ids follow the rows here: the event of row r has id r + 1.
    Account* alice = m_env->store->accounts().constFirst();
    const auto window = LogWindow::logWindow();
    QVERIFY(window->selectEvent(alice, kEvents - 20));
    QCOMPARE(window->selectedRows().rows(), QList<int>{kEvents - 21});
    const QModelIndexList shown = window->eventTable()->selectionModel()->selectedRows();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(logRowOf(*window, shown.front().row()), kEvents - 21);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const EventTableModel* model = window->eventModel();
    QCOMPARE(model->index(kEvents - 21, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("e999979"));
    // A recent event is found from the end: no row read beyond what is shown, no index walked.
    QVERIFY2(model->rowsFetched() <= kCacheLimit, qPrintable(QString::number(model->rowsFetched())));
    QCOMPARE(m_walks->total(), 0);

    // An old one is found too, with ids read from the index, not rows.
    QVERIFY(window->selectEvent(alice, 6));
    QCOMPARE(window->selectedRows().rows(), QList<int>{5});
    QCOMPARE(window->eventTable()->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(logRowOf(*window, window->eventTable()->selectionModel()->selectedRows().front().row()), 5);
    QVERIFY(holdsOnlyRowsInView(*window));
    QVERIFY2(model->rowsFetched() <= 2 * kCacheLimit, qPrintable(QString::number(model->rowsFetched())));
}

void TestLogWindowLarge::newEventAppendedWithoutReload()
{
    QVERIFY(m_window);
    EventTableModel* model = m_window->eventModel();
    const qint64 fetchedBefore = model->rowsFetched();
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);

    Buddy* bob = m_env->store->accounts().constFirst()->buddyWithJID(QStringLiteral("bob@x"));
    bob->addEventOfKind(QStringLiteral("Online"),
                        QDateTime::fromMSecsSinceEpoch(kStartMs, Qt::UTC).addDays(30));
    QCoreApplication::processEvents();

    QCOMPARE(resets.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(1).toInt(), kEvents);
    QCOMPARE(model->rowCount(), kEvents + 1);
    QCOMPARE(model->index(kEvents, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("Online"));
    // The cached last page took the event: nothing was read again.
    QVERIFY2(model->rowsFetched() - fetchedBefore <= EventTableModel::kPageSize,
             qPrintable(QString::number(model->rowsFetched() - fetchedBefore)));
    const QScrollBar* bar = m_window->logScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    // And drawn as the table's last row.
    const QAbstractItemModel* table = m_window->eventTable()->model();
    QCOMPARE(table->index(table->rowCount() - 1, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("Online"));
    QCOMPARE(logRowOf(*m_window, table->rowCount() - 1), kEvents);
}

void TestLogWindowLarge::scrollingReadsOnlyWhatIsShown()
{
    QVERIFY(m_window);
    EventTableModel* model = m_window->eventModel();
    const qint64 fetchedBefore = model->rowsFetched();
    m_window->logScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    m_window->eventTable()->viewport()->repaint();
    QCOMPARE(m_window->eventTable()->model()->index(0, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("e0"));
    QCOMPARE(model->index(0, EventTableModel::DetailsColumn).data().toString(), QStringLiteral("e0"));
    QCOMPARE(model->index(500'000, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("e500000"));
    QVERIFY(model->rowsFetched() - fetchedBefore <= kCacheLimit);
    QVERIFY(model->cachedPageCount() <= EventTableModel::kMaxCachedPages);
}

void TestLogWindowLarge::deleteNearTheEnd()
{
    QVERIFY(m_window);
    Account* alice = m_env->store->accounts().constFirst();
    GWDeletableTable* table = m_window->eventTable();
    const int rows = m_window->eventModel()->rowCount();
    RowRanges selection;
    selection.add(rows - 4, rows - 4);
    selection.add(rows - 2, rows - 2);
    m_window->setSelectedRows(selection);
    QSignalSpy removed(alice, &Account::eventsRemoved);
    QTest::keyClick(table, Qt::Key_Backspace);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(m_window->eventModel()->rowCount(), rows - 2);
    QCOMPARE(alice->eventCount(), qint64(rows - 2));
    const EventTableModel* model = m_window->eventModel();
    QCOMPARE(model->index(rows - 5, 1).data().toString(), QStringLiteral("e999996"));
    QCOMPARE(model->index(rows - 4, 1).data().toString(), QStringLiteral("e999998"));
    QCOMPARE(model->index(rows - 3, 1).data().toString(), QStringLiteral("Online"));
}

void TestLogWindowLarge::deleteTwentyThousandRows()
{
    QVERIFY(m_window);
    Account* alice = m_env->store->accounts().constFirst();
    GWDeletableTable* table = m_window->eventTable();
    EventTableModel* model = m_window->eventModel();
    const int rows = model->rowCount();
    // Every third row of 30,000 from row 100,000, and the 10,000 rows from row 600,000.
    RowRanges selection;
    for (int i = 0; i < 10'000; ++i)
        selection.add(100'000 + 3 * i, 100'000 + 3 * i);
    selection.add(600'000, 609'999);
    m_window->setSelectedRows(selection);
    QCOMPARE(m_window->selectedRows().rows().size(), 20'000);

    const qint64 fetchedBefore = model->rowsFetched();
    QSignalSpy removed(alice, &Account::eventsRemoved);
    QSignalSpy saved(m_env->store.get(), &GWDataManager::contextSaved);
    QTest::keyClick(table, Qt::Key_Delete);
    QCoreApplication::processEvents();
    QCOMPARE(removed.count(), 1); // one change
    QCOMPARE(removed.at(0).at(0).value<QList<qint64>>().size(), 20'000);
    QCOMPARE(saved.count(), 1); // and one save
    // The ids came from the index, not from reading the selected rows.
    QVERIFY2(model->rowsFetched() - fetchedBefore <= kCacheLimit,
             qPrintable(QString::number(model->rowsFetched() - fetchedBefore)));
    QVERIFY(table->selectionModel()->selectedRows().isEmpty());
    QVERIFY(m_window->selectedRows().isEmpty());
    const QScrollBar* bar = m_window->logScrollBar();
    QCOMPARE(bar->value(), bar->maximum());

    // The rows left, read without walking the log again.
    const qint64 walked = m_walks->total();
    QCOMPARE(model->rowCount(), rows - 20'000);
    QCOMPARE(alice->eventCount(), qint64(rows - 20'000));
    const QList<QPair<int, QString>> expected = {
        {99'999, "e99999"},   {100'000, "e100001"}, {100'001, "e100002"}, {100'002, "e100004"},
        {119'999, "e129999"}, {120'000, "e130000"}, {589'999, "e599999"}, {590'000, "e610000"},
    };
    for (const auto& [row, kind] : expected)
        QCOMPARE(model->index(row, EventTableModel::DetailsColumn).data().toString(), kind);
    QCOMPARE(m_walks->total(), walked);
}

void TestLogWindowLarge::scrollBarMovesTheRowsShown_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("firstRow");
    QTest::newRow("top") << 0 << 0;
    QTest::newRow("second row") << 1 << 1;
    QTest::newRow("middle") << 500'000 << 500'000;
    QTest::newRow("past the end") << kEvents + 5 << -1; // kept at the end
    QTest::newRow("end") << -1 << -1;
}

void TestLogWindowLarge::scrollBarMovesTheRowsShown()
{
    QFETCH(int, value);
    QFETCH(int, firstRow);
    QVERIFY(m_window);
    QScrollBar* bar = m_window->logScrollBar();
    const int rows = m_window->eventModel()->rowCount(); // the million and one new event
    const int page = m_window->shownRows()->pageRows();
    QCOMPARE(bar->maximum(), rows - page);
    QCOMPARE(bar->pageStep(), page);
    bar->setValue(value < 0 ? bar->maximum() : value);
    if (firstRow < 0)
        firstRow = rows - page;
    QCOMPARE(bar->value(), firstRow);
    QCoreApplication::processEvents();
    m_window->eventTable()->viewport()->repaint();

    // The table shows the log's rows from there, as many as fit, and nothing beyond its end.
    QVERIFY(holdsOnlyRowsInView(*m_window));
    const QAbstractItemModel* table = m_window->eventTable()->model();
    QVERIFY(table->rowCount() >= page);
    QCOMPARE(m_window->logRowAt(0), firstRow);
    for (int row = 0; row < table->rowCount(); ++row) {
        QCOMPARE(logRowOf(*m_window, row), firstRow + row);
        QCOMPARE(
            table->index(row, EventTableModel::DetailsColumn).data().toString(),
            m_window->eventModel()->index(firstRow + row, EventTableModel::DetailsColumn).data().toString());
    }
    if (firstRow + table->rowCount() >= rows)
        QCOMPARE(logRowOf(*m_window, table->rowCount() - 1), rows - 1);
    else
        QCOMPARE(table->rowCount(), page + 1); // and the row partly in view
    if (firstRow == 500'000)
        QCOMPARE(table->index(0, EventTableModel::DetailsColumn).data().toString(),
                 QStringLiteral("e500000"));
    QVERIFY(m_window->eventModel()->cachedPageCount() <= EventTableModel::kMaxCachedPages);
}

void TestLogWindowLarge::wheelScrollsTheLog()
{
    QVERIFY(m_window);
    QScrollBar* bar = m_window->logScrollBar();
    bar->setValue(300'000);
    QWidget* viewport = m_window->eventTable()->viewport();
    const QPointF at(20, 20);
    for (const int delta :
         {-int(QWheelEvent::DefaultDeltasPerStep), int(QWheelEvent::DefaultDeltasPerStep)}) {
        const int before = bar->value();
        QWheelEvent wheel(at, viewport->mapToGlobal(at), {}, QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &wheel);
        // Down a notch moves the log by the lines of one notch (a page at most), up brings it
        // back.
        const int moved = std::min(QApplication::wheelScrollLines(), m_window->shownRows()->pageRows());
        QCOMPARE(bar->value(), before + (delta < 0 ? moved : -moved));
        QCOMPARE(m_window->logRowAt(0), bar->value());
        QCOMPARE(m_window->eventTable()->verticalScrollBar()->value(), 0);
    }
}

void TestLogWindowLarge::selectionOverManyScreensDeletesThoseEvents()
{
    // Here row r of the log shows "e<r + 10000>" (row 120,000 on), whose id is r + 10,001.
    QVERIFY(m_window);
    Account* alice = m_env->store->accounts().constFirst();
    EventTableModel* model = m_window->eventModel();
    QCOMPARE(model->eventAt(200'000)->kind, QStringLiteral("e210000"));
    QWidget* viewport = m_window->eventTable()->viewport();
    QScrollBar* bar = m_window->logScrollBar();

    // A click on the top row, a shift-click 504 rows further down after scrolling there with the
    // scroll bar, and a Ctrl-click far beyond.
    bar->setValue(200'000);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, pointOfRow(*m_window, 0));
    QCOMPARE(m_window->selectedRows().rows(), QList<int>{200'000});
    bar->setValue(200'500);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, pointOfRow(*m_window, 4));
    bar->setValue(300'000);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, pointOfRow(*m_window, 2));
    const QList<int> selected = m_window->selectedRows().rows();
    QCOMPARE(selected.size(), 506);
    QCOMPARE(selected.front(), 200'000);
    QCOMPARE(selected.at(504), 200'504);
    QCOMPARE(selected.back(), 300'002);
    QCOMPARE(m_window->eventTable()->selectionModel()->selectedRows().size(), 1); // the one in view

    // Back where the range ends: the table shows its part of it selected, and no more.
    bar->setValue(200'502);
    QList<int> shownSelected;
    for (const QModelIndex& index : m_window->eventTable()->selectionModel()->selectedRows())
        shownSelected << logRowOf(*m_window, index.row());
    std::sort(shownSelected.begin(), shownSelected.end());
    QCOMPARE(shownSelected, (QList<int>{200'502, 200'503, 200'504}));

    QSignalSpy removed(alice, &Account::eventsRemoved);
    QTest::keyClick(m_window->eventTable(), Qt::Key_Delete);
    QCOMPARE(removed.count(), 1);
    QList<qint64> ids = removed.at(0).at(0).value<QList<qint64>>();
    std::sort(ids.begin(), ids.end());
    QList<qint64> expected;
    for (qint64 id = 210'001; id <= 210'505; ++id)
        expected << id;
    expected << 310'003;
    QCOMPARE(ids, expected);
    QVERIFY(m_window->selectedRows().isEmpty());
    QCOMPARE(model->eventAt(199'999)->kind, QStringLiteral("e209999"));
    QCOMPARE(model->eventAt(200'000)->kind, QStringLiteral("e210505"));
    QCOMPARE(model->eventAt(299'496)->kind, QStringLiteral("e310001"));
    QCOMPARE(model->eventAt(299'497)->kind, QStringLiteral("e310003"));
}

void TestLogWindowLarge::dragSelectsAndScrollsPastTheEdge()
{
    QVERIFY(m_window);
    QWidget* viewport = m_window->eventTable()->viewport();
    QScrollBar* bar = m_window->logScrollBar();
    const int page = m_window->shownRows()->pageRows();
    bar->setValue(700'000);

    // Pressed on the second row and dragged to the fourth: those three.
    sendMouse(viewport, QEvent::MouseButtonPress, pointOfRow(*m_window, 1));
    sendMouse(viewport, QEvent::MouseMove, pointOfRow(*m_window, 3));
    RowRanges expected;
    expected.add(700'001, 700'003);
    QVERIFY(m_window->selectedRows() == expected);

    // Held below the table: it scrolls on, and the selection runs to its last row wholly in
    // view; let go, it stops.
    sendMouse(viewport, QEvent::MouseMove, QPoint(20, viewport->height() + 10));
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= 700'010, 10'000);
    sendMouse(viewport, QEvent::MouseButtonRelease, QPoint(20, viewport->height() + 10));
    const int first = bar->value();
    const QList<int> selected = m_window->selectedRows().rows();
    QCOMPARE(selected.front(), 700'001);
    QCOMPARE(selected.back(), first + page - 1);
    QCOMPARE(selected.size(), selected.back() - selected.front() + 1);
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), first);

    // Pressed below the last row of the log: nothing selected.
    bar->setValue(bar->maximum());
    sendMouse(viewport, QEvent::MouseButtonPress, QPoint(20, viewport->height() - 1));
    sendMouse(viewport, QEvent::MouseButtonRelease, QPoint(20, viewport->height() - 1));
    if (m_window->logRowAt(viewport->height() - 1) < 0)
        QVERIFY(m_window->selectedRows().isEmpty());
    m_window->setSelectedRows({});
}

void TestLogWindowLarge::removalElsewhereKeepsTheRowsShown()
{
    QVERIFY(m_window);
    Account* alice = m_env->store->accounts().constFirst();
    EventTableModel* model = m_window->eventModel();
    const QAbstractItemModel* table = m_window->eventTable()->model();
    QScrollBar* bar = m_window->logScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(!m_env->store->isRemoving(), 30'000); // what came before
    m_window->logScrollBar()->setValue(400'000);
    const QString topBefore = table->index(0, EventTableModel::DetailsColumn).data().toString();
    const qint64 rows = model->rowCount();

    // The 4,000 events of rows 1,000 to 4,999, more than the store removes at once: it goes on
    // in slices. The table goes to the end, as after any removal; scrolled back, it shows the
    // log's rows at the same places, read afresh, while the removal is under way and once it
    // is through.
    QList<qint64> ids;
    for (const Event& event : alice->eventsInRange(1'000, 4'000))
        ids << event.id;
    const QString shiftedTop = model->eventAt(404'000)->kind;
    const QString last = model->eventAt(int(rows) - 1)->kind;
    alice->removeEventLog(ids);
    QCOMPARE(model->rowCount(), rows - 4'000);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(bar->maximum(), int(rows) - 4'000 - m_window->shownRows()->pageRows());
    QCOMPARE(table->index(table->rowCount() - 1, EventTableModel::DetailsColumn).data().toString(), last);
    for (const bool finished : {false, true}) {
        if (finished)
            QTRY_VERIFY_WITH_TIMEOUT(!m_env->store->isRemoving(), 30'000);
        else
            QVERIFY(m_env->store->isRemoving());
        bar->setValue(400'000);
        QCoreApplication::processEvents();
        QCOMPARE(model->rowCount(), rows - 4'000);
        QCOMPARE(table->index(0, EventTableModel::DetailsColumn).data().toString(), shiftedTop);
        QVERIFY(shiftedTop != topBefore);
        for (int row = 0; row < table->rowCount(); ++row)
            QCOMPARE(table->index(row, EventTableModel::DetailsColumn).data().toString(),
                     model->eventAt(400'000 + row)->kind);
        QVERIFY(holdsOnlyRowsInView(*m_window));
    }
}

void TestLogWindowLarge::searchAddingOlderRowsKeepsTheRowsShown()
{
    QVERIFY(m_window);
    EventTableModel* model = m_window->eventModel();
    QScrollBar* bar = m_window->logScrollBar();
    m_window->searchField()->setText(QStringLiteral("bob")); // every event, newest first
    QVERIFY(model->isSearching());
    QVERIFY(model->rowCount() > m_window->shownRows()->pageRows());
    QVERIFY(scrolledToEndOf(*m_window));

    // Scrolled up a little, with the top row selected, while older matches keep coming on top:
    // the same events stay in view and selected.
    bar->setValue(bar->maximum() - 2);
    const int top = bar->value();
    const qint64 topId = model->eventAt(top)->id;
    RowRanges selected;
    selected.add(top, top);
    m_window->setSelectedRows(selected);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QTRY_VERIFY_WITH_TIMEOUT(!inserted.isEmpty(), 30'000);
    QCOMPARE(inserted.at(0).at(1).toInt(), 0);
    const int added = inserted.at(0).at(2).toInt() + 1;
    QCOMPARE(bar->value(), top + added);
    QCOMPARE(model->eventAt(m_window->logRowAt(0))->id, topId);
    QCOMPARE(m_window->selectedRows().rows(), QList<int>{top + added});
    QVERIFY(bar->value() < bar->maximum());

    m_window->searchField()->clear();
    QVERIFY(!model->isFiltered());
    QVERIFY(scrolledToEndOf(*m_window));
}

void TestLogWindowLarge::exportStreamsEveryRowOnce()
{
    QVERIFY(m_window);
    EventTableModel* model = m_window->eventModel();
    const int rows = model->rowCount();
    const qint64 fetchedBefore = model->rowsFetched();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    QCOMPARE(m_window->exportToFile(path, ExportFormat::Csv), QString());
    // No row read twice (pages already cached are not read again), a page at a time, never
    // more than the model's few pages held.
    QVERIFY2(model->rowsFetched() - fetchedBefore <= rows, qPrintable(QString::number(model->rowsFetched())));
    QVERIFY(model->cachedPageCount() <= EventTableModel::kMaxCachedPages);

    // Read back a line at a time: the header, then every row shown in order.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), QByteArray("time,account,buddy,jid,kind,text\r\n"));
    int lines = 0;
    QByteArray last;
    while (!file.atEnd()) {
        last = file.readLine();
        ++lines;
    }
    QCOMPARE(lines, rows);
    QVERIFY2(last.endsWith(",alice,Bob,bob@x,Online,\r\n"), last.constData());
}

void TestLogWindowLarge::startedExportKeepsTheWindowGoing()
{
    QVERIFY(m_window);
    const int rows = m_window->eventModel()->rowCount();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    // The window's own timers go on while the rows are written on the export's thread.
    int ticksWhileExporting = 0;
    QTimer tick;
    tick.setInterval(1);
    connect(&tick, &QTimer::timeout, this, [&] {
        if (m_window->isExporting())
            ++ticksWhileExporting;
    });
    QSignalSpy finished(m_window.get(), &LogWindow::exportFinished);
    QString error;
    tick.start();
    QVERIFY2(m_window->startExport(path, ExportFormat::Csv, &error), qPrintable(error));
    QVERIFY(finished.wait(300'000));
    tick.stop();
    QCOMPARE(finished.constFirst(), (QVariantList{true, QString()}));
    QVERIFY(ticksWhileExporting > 0);

    // Byte for byte what the writer gives for the rows the table's model shows, in its order:
    // the file an export read through the model, on the window's thread, used to be.
    const EventTableModel* model = m_window->eventModel();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), QByteArray("time,account,buddy,jid,kind,text\r\n"));
    QBuffer expected;
    expected.open(QIODevice::ReadWrite);
    LogExportWriter writer(&expected, ExportFormat::Csv);
    int row = 0;
    for (; !file.atEnd() && row < rows; ++row) {
        const QByteArray line = file.readLine();
        const std::optional<Event> event = model->eventAt(row);
        QVERIFY(event);
        expected.buffer().clear();
        expected.seek(0);
        QVERIFY(writer.writeRow(exportRow(*event, QStringLiteral("alice"), QStringLiteral("bob@x"))));
        if (line != expected.buffer())
            QFAIL(qPrintable(QStringLiteral("row %1: %2 instead of %3")
                                 .arg(row)
                                 .arg(QString::fromUtf8(line), QString::fromUtf8(expected.buffer()))));
    }
    QCOMPARE(row, rows);
    QVERIFY(file.atEnd());
}

QTEST_MAIN(TestLogWindowLarge)
#include "tst_logwindow_large.moc"
