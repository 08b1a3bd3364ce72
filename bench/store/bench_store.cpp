// The program's real write pattern, one event added and committed at a time
// (Buddy::addEventOfKind), on a store that already holds a million events, against a bare
// SQLite insert-and-commit loop over the same schema and settings in the same run.
// Also: opening that store, and reading a 100-event range from the middle of its log.
#include "../common/FixtureStore.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "store/StoreFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <vector>

using namespace gw;

namespace {

// Event i of the fixture is dated kStartMs + i * 1000, so the log holds one event a second in
// rising date order. The range check and the appends in main rely on this spacing.
constexpr int kFixtureEvents = 1'000'000;
constexpr int kBuddies = 200;
// Six rounds of 20,000 make 120,000 appends on each side. An even number of rounds gives each side
// the first turn equally often, three times.
constexpr int kRounds = 6;
constexpr int kPerRound = 20'000;
constexpr qint64 kStartMs = 1'600'000'000'000;

// Picked by i % 6 while buddies go by i % 200. Both divisors are even, so a buddy meets three of
// the six kinds: buddy 0 gets entries 0, 2 and 4.
const char* const kKinds[] = {"Online",
                              "Offline",
                              "Began Typing",
                              "Paused Typing",
                              "Message: are you coming tonight?",
                              "Message: ok, see you at eight"};
constexpr int kKindCount = int(sizeof(kKinds) / sizeof(kKinds[0]));

double msSince(const QElapsedTimer& timer)
{
    // Nanoseconds keep the fraction of a millisecond, which the short range reads need: 20,000 ns
    // gives 0.02, where whole milliseconds would give 0.
    return double(timer.nsecsElapsed()) / 1e6;
}

// The fixture: one account, its buddies and a million events, written in one transaction.
bool buildFixture(const QString& path)
{
    QList<bench::FixtureBuddy> buddies;
    for (int i = 0; i < kBuddies; ++i) {
        const QByteArray jid = "buddy" + QByteArray::number(i) + "@chat.example";
        buddies.append({jid, jid});
    }
    // Event 1000, for example, goes to buddy 0 with kind 1000 % 6 = 4, dated 1,000,000 ms after
    // kStartMs.
    return bench::writeFixtureStore(path, "bench", buddies, kFixtureEvents, [](qint64 i) {
        return bench::FixtureEvent{int(i % kBuddies), kKinds[i % kKindCount], kStartMs + i * 1000,
                                   "Some Buddy"};
    });
}

// The baseline: the same insert, bound and stepped in autocommit mode, one commit per event.
class BareLoop
{
public:
    explicit BareLoop(const QString& path)
    {
        // The chain stops at the first failure. Without SQLITE_OPEN_CREATE a missing file is an
        // error, not a new empty database. The connection settings are applied before the insert
        // is prepared, and the statement is prepared once and reused for every add.
        m_ok =
            sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            StoreFile::applyConnectionSettings(m_db) &&
            sqlite3_prepare_v3(m_db, StoreFile::insertSql(StoreFile::Insert::Event), -1,
                               SQLITE_PREPARE_PERSISTENT, &m_insert, nullptr) == SQLITE_OK;
    }
    ~BareLoop()
    {
        // The statement goes first: sqlite3_close refuses to close a connection that still has an
        // unfinalized statement. Both calls accept null, so a constructor that stopped halfway is
        // cleaned up here too.
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }
    bool ok() const { return m_ok; }
    bool add(qint64 buddyId, const QByteArray& kind, qint64 ms, const QByteArray& name)
    {
        // Account id 1 is the fixture's single account.
        sqlite3_bind_int64(m_insert, 1, 1);
        sqlite3_bind_int64(m_insert, 2, buddyId);
        // SQLITE_STATIC makes SQLite read the caller's bytes without copying them, so kind and
        // name must stay alive and unchanged until the step below has run.
        sqlite3_bind_text(m_insert, 3, kind.constData(), int(kind.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_insert, 4, ms);
        sqlite3_bind_text(m_insert, 5, name.constData(), int(name.size()), SQLITE_STATIC);
        const bool done = sqlite3_step(m_insert) == SQLITE_DONE;
        // A stepped statement must be reset before it can be bound again. The bindings survive the
        // reset, but the next add replaces all five before stepping.
        sqlite3_reset(m_insert);
        return done;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    bool m_ok = false;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the store and the bare connection, so it is destroyed after them and the
    // folder is removed once both have closed their files.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString fixture = dir.filePath(QStringLiteral("fixture.data"));
    const QString storePath = dir.filePath(QStringLiteral("store.data"));
    const QString barePath = dir.filePath(QStringLiteral("bare.data"));

    QElapsedTimer timer;
    timer.start();
    // Both copies are taken before either side opens its file, so the two start from the same
    // contents. The fixture itself receives no appends.
    if (!buildFixture(fixture) || !QFile::copy(fixture, storePath) || !QFile::copy(fixture, barePath)) {
        std::fprintf(stderr, "could not build the fixture\n");
        return 1;
    }
    std::printf("fixture: %d events, %d buddies, built in %.0f ms (%.1f MB)\n", kFixtureEvents, kBuddies,
                msSince(timer), double(QFile(fixture).size()) / 1e6);

    timer.restart();
    auto store = std::make_unique<GWDataManager>(storePath, nullptr);
    const double openMs = msSince(timer);
    // The account count is tested before accounts()[0] is touched.
    if (!store->isPersistent() || store->accounts().size() != 1 ||
        store->accounts()[0]->buddies().size() != kBuddies) {
        std::fprintf(stderr, "the store did not open the fixture\n");
        return 1;
    }
    Account* account = store->accounts()[0];
    std::printf("open store (account list and %d buddies, no events): %.2f ms\n", kBuddies, openMs);

    // The order of these three calls is part of the measurement: the count comes first, then the
    // cold range, then the warm one. The results are checked only after the last timing.
    timer.restart();
    const qint64 count = account->eventCount();
    const double countMs = msSince(timer);
    timer.restart();
    const QList<Event> firstRange = account->eventsInRange(count / 2, 100);
    const double coldMs = msSince(timer);
    timer.restart();
    // Starts at 487,655 instead of 500,000, so the second read fetches different rows from the
    // first.
    const QList<Event> secondRange = account->eventsInRange(count / 2 - 12'345, 100);
    const double warmMs = msSince(timer);
    // The sizes are tested before firstRange[0] is read. Event 500,000 must be dated 500,000,000
    // ms after kStartMs.
    if (count != kFixtureEvents || firstRange.size() != 100 || secondRange.size() != 100 ||
        firstRange[0].date.toMSecsSinceEpoch() != kStartMs + (count / 2) * 1000) {
        std::fprintf(stderr, "wrong range read\n");
        return 1;
    }
    std::printf("eventCount (first call, counts the index): %.2f ms\n", countMs);
    std::printf("read 100 events from the middle, first time (walks the index keys once): %.2f ms\n", coldMs);
    std::printf("read 100 events from the middle, again: %.3f ms\n", warmMs);
    {
        // For comparison: the same range by LIMIT/OFFSET, which steps over every row before it.
        sqlite3* db = nullptr;
        sqlite3_open_v2(fixture.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT id, buddy_id, kind, date, buddy_name FROM event WHERE account_id = 1 "
                           "ORDER BY date, id LIMIT 100 OFFSET ?1",
                           -1, &statement, nullptr);
        sqlite3_bind_int64(statement, 1, count / 2 - 12'345);
        timer.restart();
        // The rows are discarded; stepping through them is the work being timed.
        while (sqlite3_step(statement) == SQLITE_ROW) {
        }
        std::printf("  (bare LIMIT 100 OFFSET %lld on the same index: %.2f ms)\n", count / 2 - 12'345,
                    msSince(timer));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    BareLoop bare(barePath);
    if (!bare.ok()) {
        std::fprintf(stderr, "could not open the baseline file\n");
        return 1;
    }
    QList<Buddy*> buddies = account->buddies();
    // The kinds are converted once in each side's own form, outside the timed loops, so neither
    // side is charged for it.
    QStringList kinds;
    QList<QByteArray> kindsUtf8;
    for (const char* kind : kKinds) {
        kinds.append(QString::fromUtf8(kind));
        kindsUtf8.append(QByteArray(kind));
    }
    const QByteArray bareName = buddies[0]->nickname().toUtf8();

    qint64 storeNs = 0;
    qint64 bareNs = 0;
    // One second after the fixture's last event. It keeps rising across rounds, so each append
    // lands at the end of the date order.
    qint64 nextMs = kStartMs + qint64(kFixtureEvents) * 1000;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<QDateTime> dates;
        std::vector<qint64> ms;
        dates.reserve(kPerRound);
        ms.reserve(kPerRound);
        // The same instants are prepared in both forms before either clock starts.
        for (int i = 0; i < kPerRound; ++i) {
            ms.push_back(nextMs);
            dates.push_back(QDateTime::fromMSecsSinceEpoch(nextMs, Qt::UTC));
            nextMs += 250;
        }
        auto runStore = [&] {
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kPerRound; ++i)
                buddies[i % kBuddies]->addEventOfKind(kinds[i % kKindCount], dates[size_t(i)]);
            storeNs += t.nsecsElapsed();
        };
        auto runBare = [&] {
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < kPerRound; ++i)
                bare.add(1 + i % kBuddies, kindsUtf8[i % kKindCount], ms[size_t(i)], bareName);
            bareNs += t.nsecsElapsed();
        };
        // Alternate which goes first, so neither always meets a warmer cache.
        if (round % 2) {
            runBare();
            runStore();
        } else {
            runStore();
            runBare();
        }
    }
    const qint64 appended = qint64(kRounds) * kPerRound;
    // Expects 1,120,000 events, the last at index 1,119,999. value(0) yields a default Event if
    // the range is empty, where indexing would be out of bounds. nextMs already points one step
    // past the last append, hence the 250 taken off.
    if (account->eventCount() != kFixtureEvents + appended ||
        account->eventsInRange(kFixtureEvents + appended - 1, 1).value(0).date.toMSecsSinceEpoch() !=
            nextMs - 250) {
        std::fprintf(stderr, "the store lost appended events\n");
        return 1;
    }
    const double storeRate = double(appended) / (double(storeNs) / 1e9);
    const double bareRate = double(appended) / (double(bareNs) / 1e9);
    std::printf("append, one commit each, %lld events in %d rounds:\n", appended, kRounds);
    std::printf("  store (Buddy::addEventOfKind): %.0f events/s (%.2f us each)\n", storeRate,
                double(storeNs) / 1e3 / double(appended));
    std::printf("  bare SQLite insert + commit:   %.0f events/s (%.2f us each)\n", bareRate,
                double(bareNs) / 1e3 / double(appended));
    // Both sides append the same number, so this equals bareNs / storeNs: 9 s bare against 12 s
    // for the store gives 0.75. Below 1 the store is the slower.
    std::printf("store append ratio: %.2f\n", storeRate / bareRate);
    return 0;
}
