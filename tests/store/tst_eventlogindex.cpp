// The Event Log's paging index over a plain list of keys: every range read lands on the right
// row after appends (in order and dated back) and removals (contiguous, scattered, of anchors),
// and the newest rows never walk the index.
#include "store/EventLogIndex.h"

#include <QtTest>
#include <algorithm>
#include <limits>
#include <vector>

using namespace gw;

namespace {

// The log as the store keeps it: keys in date order, read as the store's SQL reads them.
struct KeyList
{
    std::vector<EventPlace> keys;
    qint64 reads = 0;
    qint64 walked = 0; // entries stepped over

    EventLogIndex::Source source()
    {
        EventLogIndex::Source s;
        s.count = [this] { return qint64(keys.size()); };
        s.maxDate = [this] { return keys.empty() ? std::numeric_limits<qint64>::min() : keys.back().date; };
        s.keyAfter = [this](const EventPlace& from, qint64 skip) -> std::optional<EventPlace> {
            ++reads;
            walked += skip;
            const auto at = std::lower_bound(keys.begin(), keys.end(), from);
            if (keys.end() - at <= skip)
                return std::nullopt;
            return *(at + skip);
        };
        return s;
    }
    void insert(const EventPlace& key) { keys.insert(std::upper_bound(keys.begin(), keys.end(), key), key); }
    // The position a seek leads to, as the store's range query resolves it.
    qint64 positionOf(const EventLogIndex::RangeSeek& seek) const
    {
        if (seek.fromTail)
            return qint64(keys.size()) - seek.offset - seek.count;
        return (std::lower_bound(keys.begin(), keys.end(), seek.from) - keys.begin()) + seek.offset;
    }
};

enum class Step
{
    AppendInOrder,    // n events after the newest
    AppendDatedBack,  // n events dated before the newest, spread over the log
    RemoveContiguous, // n rows from the middle
    RemoveScattered,  // every third row, n of them
    RemoveAnchors,    // the rows at multiples of the stride
};

} // namespace

Q_DECLARE_METATYPE(Step)

class TestEventLogIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsLandOnTheirRows_data();
    void readsLandOnTheirRows();
    void newestRowsWalkNothing();
};

void TestEventLogIndex::readsLandOnTheirRows_data()
{
    QTest::addColumn<int>("initial");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<int>("amount");
    const int big = int(10 * EventLogIndex::kStride + 37);
    QTest::newRow("empty") << 0 << QList<Step>{} << 0;
    QTest::newRow("one stride") << int(EventLogIndex::kStride) << QList<Step>{} << 0;
    QTest::newRow("many strides") << big << QList<Step>{} << 0;
    QTest::newRow("appends in order") << big << QList<Step>{Step::AppendInOrder} << 2000;
    QTest::newRow("appends dated back") << big << QList<Step>{Step::AppendDatedBack} << 300;
    QTest::newRow("many dated back") << big << QList<Step>{Step::AppendDatedBack} << 3000;
    QTest::newRow("contiguous removal") << big << QList<Step>{Step::RemoveContiguous} << 1500;
    QTest::newRow("scattered removal") << big << QList<Step>{Step::RemoveScattered} << 1000;
    QTest::newRow("anchors removed") << big << QList<Step>{Step::RemoveAnchors} << 0;
    QTest::newRow("everything removed") << 700 << QList<Step>{Step::RemoveContiguous} << 700;
    QTest::newRow("all of it, twice")
        << big
        << QList<Step>{Step::RemoveAnchors, Step::AppendDatedBack, Step::RemoveScattered, Step::AppendInOrder,
                       Step::RemoveContiguous}
        << 600;
}

void TestEventLogIndex::readsLandOnTheirRows()
{
    QFETCH(int, initial);
    QFETCH(QList<Step>, steps);
    QFETCH(int, amount);
    KeyList log;
    qint64 nextId = 1;
    for (int i = 0; i < initial; ++i)
        log.keys.push_back({1000 * qint64(i), nextId++});
    EventLogIndex index(log.source());

    const auto checkEveryRead = [&](const char* when) {
        const qint64 n = qint64(log.keys.size());
        QCOMPARE(index.count(), n);
        // Reads from the end first (the window opens there), then from the start, so the
        // anchors are placed as they are in use.
        for (qint64 first :
             {n - 1, n - 300, qint64(0), qint64(1), EventLogIndex::kStride - 1, EventLogIndex::kStride, n / 2,
              n / 3 + 7, n - EventLogIndex::kTailReach - 1, n - 1}) {
            if (first < 0 || first >= n)
                continue;
            const EventLogIndex::RangeSeek seek = index.seekRange(first, 50);
            QVERIFY2(seek.valid, when);
            QCOMPARE(seek.count, std::min<qint64>(50, n - first));
            QVERIFY2(log.positionOf(seek) == first,
                     qPrintable(QStringLiteral("%1: row %2").arg(when).arg(first)));
        }
        QVERIFY(!index.seekRange(n, 10).valid);
        QVERIFY(!index.seekRange(0, 0).valid);
    };
    checkEveryRead("as made");
    for (Step step : steps) {
        const qint64 n = qint64(log.keys.size());
        switch (step) {
        case Step::AppendInOrder:
            for (int i = 0; i < amount; ++i) {
                const EventPlace key{(log.keys.empty() ? 0 : log.keys.back().date) + 10, nextId++};
                log.insert(key);
                index.noteAppended(key);
            }
            break;
        case Step::AppendDatedBack:
            for (int i = 0; i < amount; ++i) {
                const qint64 date = n ? log.keys[size_t((i * 7919) % n)].date : 0; // ties broken by id
                const EventPlace key{date, nextId++};
                log.insert(key);
                index.noteAppended(key);
            }
            break;
        case Step::RemoveContiguous:
        case Step::RemoveScattered:
        case Step::RemoveAnchors: {
            std::vector<EventPlace> removed;
            for (qint64 i = 0; i < n; ++i) {
                const bool take = step == Step::RemoveContiguous
                                      ? i >= (n - amount) / 2 && i < (n - amount) / 2 + amount
                                  : step == Step::RemoveScattered ? i % 3 == 1 && i / 3 < amount
                                                                  : i % EventLogIndex::kStride == 0;
                if (take)
                    removed.push_back(log.keys[size_t(i)]);
            }
            std::erase_if(log.keys, [&removed](const EventPlace& key) {
                return std::binary_search(removed.begin(), removed.end(), key);
            });
            index.noteRemoved(removed);
            break;
        }
        }
        checkEveryRead("after a step");
        if (QTest::currentTestFailed())
            return;
    }
}

void TestEventLogIndex::newestRowsWalkNothing()
{
    KeyList log;
    for (qint64 i = 0; i < 100'000; ++i)
        log.keys.push_back({i, i + 1});
    EventLogIndex index(log.source());
    // Opening the window: the count and the last screens, then new events at the end.
    QCOMPARE(index.count(), 100'000);
    for (qint64 first = 100'000 - 40; first > 100'000 - EventLogIndex::kTailReach; first -= 40)
        QVERIFY(index.seekRange(first, 40).fromTail);
    for (qint64 i = 0; i < 100; ++i) {
        const EventPlace key{200'000 + i, 200'000 + i};
        log.insert(key);
        index.noteAppended(key);
    }
    QCOMPARE(log.walked, 0);
    QCOMPARE(log.reads, 0);
    // A read from the middle places anchors up to it, and only that far.
    QVERIFY(index.seekRange(50'000, 40).valid);
    QVERIFY(log.walked <= 50'000);
    QVERIFY(log.walked > 50'000 - EventLogIndex::kStride);
}

QTEST_GUILESS_MAIN(TestEventLogIndex)
#include "tst_eventlogindex.moc"
