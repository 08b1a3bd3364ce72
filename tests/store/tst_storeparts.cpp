// The store's parts on their own, over a database without the manager: the summary writer,
// the queue of sliced removals, the eraser of the log, and the texts the layout shares with the code.
#include "store/EventDigest.h"
#include "store/EventDigestWriter_p.h"
#include "store/EventKind.h"
#include "store/LogEraser_p.h"
#include "store/RemovalQueue_p.h"
#include "store/StoreDatabase_p.h"
#include "store/StoreSteps_p.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sqlite3.h>

using namespace gw;
using namespace std::chrono_literals;

namespace {

using Sql = StoreDatabase::Sql;

// A database in memory with one account and one buddy, and events added with plain SQL.
struct Log
{
    std::unique_ptr<StoreDatabase> db = StoreDatabase::openInMemory();
    qint64 account = 0;
    qint64 buddy = 0;

    Log() { init(); }
    explicit Log(const QString& path)
        : db(StoreDatabase::openFile(path, &error))
    {
        if (db)
            init();
    }
    QString error;
    void init()
    {
        auto insertAccount = db->query(Sql::InsertAccount).bind(1, QStringLiteral("alice"));
        db->write(insertAccount);
        account = db->lastInsertId();
        auto insertBuddy = db->query(Sql::InsertBuddy)
                               .bind(1, account)
                               .bind(2, 1)
                               .bind(3, QStringLiteral("bob@chat.example"))
                               .bind(4, QStringLiteral("Bob"))
                               .bind(5, 0)
                               .bind(6, 1);
        db->write(insertBuddy);
        buddy = db->lastInsertId();
    }
    bool write(StoreQuery&& query) { return db->write(query); }
    qint64 add(const QString& kind, qint64 date)
    {
        auto query = db->query(Sql::InsertEvent)
                         .bind(1, account)
                         .bind(2, buddy)
                         .bind(3, kind)
                         .bind(4, date)
                         .bind(5, QStringLiteral("Bob"));
        return db->write(query) ? db->lastInsertId() : 0;
    }
    QList<qint64> digestBlocks()
    {
        QList<qint64> blocks;
        auto query = db->query(Sql::SelectDigestBlocks);
        while (query.next())
            blocks.append(query.int64(0));
        std::sort(blocks.begin(), blocks.end());
        return blocks;
    }
    QByteArray digestOf(qint64 block)
    {
        auto query = db->query(Sql::SelectEventDigests).bind(1, block).bind(2, block);
        return query.next() ? query.blob(1) : QByteArray();
    }
    bool has(qint64 id)
    {
        auto query = db->query(Sql::SelectEventById).bind(1, id).bind(2, account);
        return query.next();
    }
    std::vector<EventPlace> keys(qint64 from, qint64 to)
    {
        std::vector<EventPlace> keys;
        auto query = db->query(Sql::SelectEventKeysBetween).bind(1, from).bind(2, to).bind(3, account);
        while (query.next())
            keys.push_back({query.int64(1), query.int64(0)});
        return keys;
    }
};

EventDigestWriter::Write writerOf(Log& log)
{
    return [&log](StoreQuery&& query) { return log.write(std::move(query)); };
}

} // namespace

class TestStoreParts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void digestWriterSummarisesFullBlocks();
    void digestWriterDropsTheBlocksOfRemovedEvents();
    void removalQueueDeletesInSlices();
    void removalQueueFinishesWhatIsWrittenDown();
    void logEraserWritesDownWhatIsOwed();
    void layoutSharesTheBlockSizeAndThePresenceTest();
};

void TestStoreParts::digestWriterSummarisesFullBlocks()
{
    // Three full blocks and the newest, which is never summarised: it is still filling.
    Log log;
    const qint64 newest = 3 * EventDigest::kBlockSize + 10;
    for (qint64 i = 1; i <= newest; ++i)
        QCOMPARE(
            log.add(i == 1500 ? QStringLiteral("Message: off to Zanzibar") : QStringLiteral("Online"), i), i);
    EventDigestWriter writer(*log.db, writerOf(log));
    writer.setDelay(1ms);
    writer.schedule(); // on its own, one step per pass of the event loop
    QTRY_COMPARE_WITH_TIMEOUT(log.digestBlocks(), (QList<qint64>{0, 1, 2}), 20000);

    // Each summary tells what its block holds.
    const auto mayHold = [&](qint64 block, const char* word) {
        const std::vector<EventDigest::Key> keys = EventDigest::keysOfWord(QString::fromLatin1(word));
        const QByteArray digest = log.digestOf(block);
        return std::all_of(keys.begin(), keys.end(),
                           [&](EventDigest::Key key) { return EventDigest::mayHold(digest, key); });
    };
    QVERIFY(mayHold(EventDigest::blockOf(1500), "zanzibar"));
    QVERIFY(!mayHold(0, "zanzibar"));
    QVERIFY(!mayHold(2, "zanzibar"));
    QVERIFY(EventDigest::mayHold(log.digestOf(1), EventDigest::keyOfKindClass(KindClass::Messages)));
    QVERIFY(!EventDigest::mayHold(log.digestOf(0), EventDigest::keyOfKindClass(KindClass::Messages)));
    QVERIFY(writer.writeSome(1000ms)); // nothing left

    // Inside an open transaction it writes nothing: that transaction's failure would take
    // the summaries with it.
    QVERIFY(log.write(log.db->query(Sql::DeleteEventDigest).bind(1, 2)));
    log.db->begin();
    QVERIFY(!writer.writeSome(1000ms));
    QVERIFY(log.db->commit());
    QVERIFY(!log.digestBlocks().contains(2));
    QVERIFY(writer.writeSome(1000ms));
    QCOMPARE(log.digestBlocks(), (QList<qint64>{0, 1, 2}));
}

void TestStoreParts::digestWriterDropsTheBlocksOfRemovedEvents()
{
    Log log;
    for (qint64 i = 1; i <= 4 * EventDigest::kBlockSize; ++i)
        log.add(QStringLiteral("Online"), i);
    EventDigestWriter writer(*log.db, writerOf(log));
    QVERIFY(writer.writeSome(1000ms));
    QCOMPARE(log.digestBlocks(), (QList<qint64>{0, 1, 2, 3}));
    QVERIFY(writer.dropBlocksOf({5, EventDigest::firstIdOf(2), EventDigest::lastIdOf(2), 7}));
    QCOMPARE(log.digestBlocks(), (QList<qint64>{1, 3}));
}

void TestStoreParts::removalQueueDeletesInSlices()
{
    Log log;
    for (qint64 i = 1; i <= 40; ++i)
        log.add(QStringLiteral("Message: %1").arg(i), 1000 * i);
    EventDigestWriter digests(*log.db, writerOf(log));
    RemovalQueue queue(*log.db, {writerOf(log), [&log] { return log.db->commit(); }}, digests, 4);
    QSignalSpy drained(&queue, &RemovalQueue::drained);
    QSignalSpy wrong(&queue, &RemovalQueue::keysWereWrong);

    std::vector<EventPlace> keys = log.keys(11, 20); // ten events, ids ascending
    keys.push_back({999, 30});                       // a key whose date is not the event's
    QVERIFY(queue.start(log.account, keys));
    QCOMPARE(queue.pendingFor(log.account), 11);
    QCOMPARE(queue.pendingFor(log.account + 1), 0);
    // Gone from every read at once, though the rows are still there.
    QVERIFY(log.db->isRemoving(11) && log.db->isRemoving(20) && log.db->isRemoving(30));
    QVERIFY(log.has(11));

    QVERIFY(drained.wait(20000));
    QCOMPARE(drained.count(), 1);
    QVERIFY(queue.isEmpty());
    QCOMPARE(queue.pendingFor(log.account), 0);
    for (qint64 id = 11; id <= 20; ++id)
        QVERIFY(!log.has(id) && !log.db->isRemoving(id));
    QVERIFY(log.has(10) && log.has(21));
    QVERIFY(log.has(30) && !log.db->isRemoving(30)); // the wrong key removed nothing, and says so
    QCOMPARE(wrong.count(), 1);
    QCOMPARE(wrong.at(0).at(0).toLongLong(), log.account);
    QCOMPARE(wrong.at(0).at(1).value<QList<qint64>>(), QList<qint64>{30});
    QVERIFY(!queue.finishWritten()); // the last slice took the removal's row with it
}

void TestStoreParts::removalQueueFinishesWhatIsWrittenDown()
{
    // A run that ends between slices: what it wrote down is done by the next, all at once.
    Log log;
    for (qint64 i = 1; i <= 30; ++i)
        log.add(QStringLiteral("Online"), 1000 * i);
    EventDigestWriter digests(*log.db, writerOf(log));
    const RemovalQueue::Writes writes{writerOf(log), [&log] { return log.db->commit(); }};
    {
        RemovalQueue ended(*log.db, writes, digests, 4);
        QVERIFY(ended.start(log.account, log.keys(5, 25)));
        ended.stop();
    }
    RemovalQueue next(*log.db, writes, digests, 4);
    QVERIFY(log.has(5) && log.has(25));
    QVERIFY(next.finishWritten());
    for (qint64 id = 1; id <= 30; ++id)
        QCOMPARE(log.has(id), id < 5 || id > 25);
    QVERIFY(!next.finishWritten()); // nothing left written down
}

void TestStoreParts::logEraserWritesDownWhatIsOwed()
{
    // An erase a reader refuses is written down beside the file at once (a run may end any
    // time), and a later eraser over the same file settles it first thing.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Accounts.data"));
    const QString debt = path + QStringLiteral("-erase");
    Log log(path);
    QVERIFY2(log.db, qPrintable(log.error));
    const QByteArray secret = "Message: secret-in-the-log";
    const qint64 id = log.add(QString::fromUtf8(secret), 1);
    QVERIFY(id != 0);

    sqlite3* reader = nullptr;
    QCOMPARE(sqlite3_open_v2(path.toUtf8().constData(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    QCOMPARE(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM event;", nullptr, nullptr, nullptr),
             SQLITE_OK);
    QVERIFY(log.write(log.db->query(Sql::DeleteEvent).bind(1, id).bind(2, log.account)));
    {
        LogEraser eraser(*log.db, debt);
        eraser.setRetryDelays(24h, 24h);
        eraser.erase(); // no log thread: tried at once, and refused
        QVERIFY(eraser.isOwed());
        QVERIFY(QFile::exists(debt));
    } // the run ends without a retry
    QVERIFY(QFile::exists(debt));
    QCOMPARE(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    LogEraser next(*log.db, debt);
    next.settleDebt();
    QVERIFY(!next.isOwed());
    QVERIFY(!QFile::exists(debt));
    QFile wal(path + QStringLiteral("-wal"));
    QVERIFY(!wal.exists() || wal.size() == 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains(secret));
    sqlite3_close(reader);
}

void TestStoreParts::layoutSharesTheBlockSizeAndThePresenceTest()
{
    // The triggers that drop a block's summary shift ids by the block size the code uses.
    static const QRegularExpression shift(QStringLiteral(R"(>>\s*(\d+))"));
    int triggersShifts = 0;
    bool presenceIndex = false;
    for (const char* step : kStoreSteps) {
        const QString text = QString::fromUtf8(step);
        if (text.contains(QLatin1String("event_digest_added")) ||
            text.contains(QLatin1String("event_digest_changed"))) {
            for (const QRegularExpressionMatch& match : shift.globalMatch(text)) {
                QCOMPARE(match.captured(1).toInt(), EventDigest::kBlockBits);
                ++triggersShifts;
            }
        }
        // The presence queries name the partial index's condition word for word: the index as
        // the newest step that makes it leaves it.
        if (text.contains(QLatin1String("CREATE INDEX event_presence")))
            presenceIndex = text.contains(QLatin1String("WHERE " GW_SQL_KIND_IS_PRESENCE("kind")));
    }
    QCOMPARE(triggersShifts, 3); // new.id in the first trigger, old.id and new.id in the second
    QVERIFY(presenceIndex);
    QVERIFY(QString::fromUtf8(StoreDatabase::sqlText(Sql::SelectPresenceRange))
                .contains(QLatin1String(GW_SQL_KIND_IS_PRESENCE("kind"))));

    // A file upgraded step by step from the first layout ends with that index, and SQLite
    // takes it for the presence queries.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(":memory:", &db), SQLITE_OK);
    const auto rows = [db](const QByteArray& sql, int column) {
        QStringList out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) != SQLITE_OK)
            return QStringList{QString::fromUtf8(sqlite3_errmsg(db))};
        while (sqlite3_step(statement) == SQLITE_ROW)
            out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        sqlite3_finalize(statement);
        return out;
    };
    for (const char* step : kStoreSteps)
        QCOMPARE(sqlite3_exec(db, step, nullptr, nullptr, nullptr), SQLITE_OK);
    const QStringList index = rows("SELECT sql FROM sqlite_master WHERE name = 'event_presence'", 0);
    QCOMPARE(index.size(), 1);
    QVERIFY2(index.first().endsWith(QLatin1String("WHERE " GW_SQL_KIND_IS_PRESENCE("kind"))),
             qPrintable(index.first()));
    for (const Sql query : {Sql::SelectPresenceRange, Sql::LastPresenceBefore}) {
        // The plan's rows: id, parent, unused, detail.
        const QStringList plan = rows(QByteArray("EXPLAIN QUERY PLAN ") + StoreDatabase::sqlText(query), 3);
        QVERIFY2(plan.join(u';').contains(QLatin1String("event_presence")), qPrintable(plan.join(u';')));
    }
    sqlite3_close(db);
}

QTEST_GUILESS_MAIN(TestStoreParts)
#include "tst_storeparts.moc"
