// The Event Log over a million events: it opens without reading the log and takes new
// events without copying it.
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "store/StoreFile.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"

#include <QFile>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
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
    void deleteNearTheEnd();
    void deleteTwentyThousandRows();
    void exportStreamsEveryRowOnce();

private:
    std::unique_ptr<WindowsTestEnv> m_env;
    std::unique_ptr<LogWindow> m_window;
};

void TestLogWindowLarge::initTestCase()
{
    m_env = std::make_unique<WindowsTestEnv>(writeMillionEventStore);
    QVERIFY(m_env->prepared);
    QCOMPARE(m_env->store->accounts().size(), 1);
}

void TestLogWindowLarge::cleanupTestCase()
{
    m_window.reset();
    m_env.reset();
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
    QCOMPARE(m_env->store->accounts().constFirst()->eventKeysWalked(), 0);

    // Scrolled to the newest event, which is read correctly.
    const QScrollBar* bar = m_window->eventTable()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(model->index(kEvents - 1, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("e999999"));
    QCOMPARE(model->index(kEvents - 1, EventTableModel::BuddyColumn).data().toString(),
             QStringLiteral("Bob"));
    QVERIFY(m_window->eventTable()->rowAt(m_window->eventTable()->viewport()->height() - 2) >= kEvents - 20);
}

void TestLogWindowLarge::selectEventFindsItsRowFromTheEnd()
{
    // Ids follow the rows here: the event of row r has id r + 1.
    Account* alice = m_env->store->accounts().constFirst();
    const auto window = LogWindow::logWindow();
    QVERIFY(window->selectEvent(alice, kEvents - 20));
    QCOMPARE(window->eventTable()->selectionModel()->selectedRows().front().row(), kEvents - 21);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const EventTableModel* model = window->eventModel();
    QCOMPARE(model->index(kEvents - 21, EventTableModel::DetailsColumn).data().toString(),
             QStringLiteral("e999979"));
    // A recent event is found from the end: no row read beyond what is shown, no index walked.
    QVERIFY2(model->rowsFetched() <= kCacheLimit, qPrintable(QString::number(model->rowsFetched())));
    QCOMPARE(alice->eventKeysWalked(), 0);

    // An old one is found too, with ids read from the index, not rows.
    QVERIFY(window->selectEvent(alice, 6));
    QCOMPARE(window->eventTable()->selectionModel()->selectedRows().front().row(), 5);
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
    const QScrollBar* bar = m_window->eventTable()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
}

void TestLogWindowLarge::scrollingReadsOnlyWhatIsShown()
{
    QVERIFY(m_window);
    EventTableModel* model = m_window->eventModel();
    const qint64 fetchedBefore = model->rowsFetched();
    m_window->eventTable()->scrollToTop();
    QCoreApplication::processEvents();
    m_window->eventTable()->viewport()->repaint();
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
    table->clearSelection();
    for (int row : {rows - 4, rows - 2})
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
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
    constexpr int kLast = EventTableModel::ColumnCount - 1;
    // Every third row of 30,000 from row 100,000, and the 10,000 rows from row 600,000.
    QItemSelection selection;
    for (int i = 0; i < 10'000; ++i)
        selection.select(model->index(100'000 + 3 * i, 0), model->index(100'000 + 3 * i, kLast));
    selection.select(model->index(600'000, 0), model->index(609'999, kLast));
    table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    QCOMPARE(table->selectionModel()->selectedRows().size(), 20'000);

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
    const QScrollBar* bar = table->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());

    // The rows left, read without walking the log again.
    const qint64 walked = alice->eventKeysWalked();
    QCOMPARE(model->rowCount(), rows - 20'000);
    QCOMPARE(alice->eventCount(), qint64(rows - 20'000));
    const QList<QPair<int, QString>> expected = {
        {99'999, "e99999"},   {100'000, "e100001"}, {100'001, "e100002"}, {100'002, "e100004"},
        {119'999, "e129999"}, {120'000, "e130000"}, {589'999, "e599999"}, {590'000, "e610000"},
    };
    for (const auto& [row, kind] : expected)
        QCOMPARE(model->index(row, EventTableModel::DetailsColumn).data().toString(), kind);
    QCOMPARE(alice->eventKeysWalked(), walked);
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

QTEST_MAIN(TestLogWindowLarge)
#include "tst_logwindow_large.moc"
