// The search summaries of blocks of events: what a summary may rule out, and a store whose
// searches skip blocks and still find exactly what reading every row finds, through additions,
// removals and summaries written again.
#include "store/EventDigest.h"
#include "store/EventSearch.h"
#include "store/GWDataManager.h"
#include "store/Records.h"

#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sqlite3.h>

using namespace gw;

namespace {

const char* const kTexts[] = {"are you coming tonight?", "did you see the flat on Elm Street?",
                              "Grüße aus München",       "ΟΔΥΣΣΕΥΣ",
                              "ok \U0001F600 bye",       "50% off_now"};

QByteArray digestOf(const QList<QPair<QString, QString>>& events) // (stored name, kind)
{
    EventDigest digest;
    qint64 buddy = 1;
    for (const auto& [name, kind] : events) {
        const QByteArray n = name.toUtf8();
        const QByteArray k = kind.toUtf8();
        digest.addEvent(buddy++, n.constData(), int(n.size()), k.constData(), int(k.size()));
    }
    return digest.finish();
}

// Opens the store file beside the store's own connection, as another reader would.
struct Reader
{
    explicit Reader(const QString& path)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    }
    ~Reader() { sqlite3_close(db); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    QMap<qint64, QByteArray> digests() const
    {
        QMap<qint64, QByteArray> blocks;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT block, bits FROM event_digest", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            blocks.insert(sqlite3_column_int64(statement, 0),
                          QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, 1)),
                                     sqlite3_column_bytes(statement, 1)));
        }
        sqlite3_finalize(statement);
        return blocks;
    }
    sqlite3* db = nullptr;
};

} // namespace

class TestEventDigest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wordsOfOneBlock_data();
    void wordsOfOneBlock();
    void summariesOfOtherFormatsHoldAnything();
    void aFullBlockStaysSelective();
    void storeSearchesSkipBlocksAndFindTheSame();
    void summariesWaitForAQuietLog();
};

void TestEventDigest::wordsOfOneBlock_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("mayMatch");
    // Every word a row of the block passes must pass the summary; these others it rules out.
    QTest::newRow("message text, other case") << "FLAT" << true;
    QTest::newRow("one letter") << "Y" << true;
    QTest::newRow("two letters") << "ok" << true;
    QTest::newRow("accented, folded") << "MÜNCHEN" << true;
    QTest::newRow("greek folded") << "οδυσσευσ" << true;
    QTest::newRow("emoji") << "\U0001F600" << true;
    QTest::newRow("percent and underscore") << "% off_" << true;
    QTest::newRow("stored name") << "carol" << true;
    QTest::newRow("nickname now (a buddy named by the word)") << "robert" << true;
    QTest::newRow("words from different rows") << "flat carol" << true;
    QTest::newRow("not there") << "zanzibar" << false;
    QTest::newRow("two letters not there") << "xq" << false;
    QTest::newRow("one letter not there") << "j" << false;
    QTest::newRow("pieces there, word not") << "elms" << false;
    QTest::newRow("the kind's own name") << "message" << false;
    QTest::newRow("one word there, one not") << "flat zanzibar" << false;
    QTest::newRow("another buddy's jid") << "nobody@" << false;
}

void TestEventDigest::wordsOfOneBlock()
{
    QFETCH(QString, words);
    QFETCH(bool, mayMatch);
    QList<QPair<QString, QString>> events;
    for (const char* text : kTexts)
        events.append({QStringLiteral("Carol"), QStringLiteral("Message: ") + QString::fromUtf8(text)});
    events.append({QStringLiteral("Bob"), QStringLiteral("Online")});
    // Buddy 7, now "Robert", is in the block; buddy 9 (nobody@) is not.
    events.append({QString(), QStringLiteral("Offline")});
    EventDigest digest;
    for (int i = 0; i < events.size(); ++i) {
        const QByteArray n = events[i].first.toUtf8();
        const QByteArray k = events[i].second.toUtf8();
        digest.addEvent(i == events.size() - 1 ? 7 : 1, n.constData(), int(n.size()), k.constData(),
                        int(k.size()));
    }
    const QList<EventSearch::BuddyNames> buddies{
        {7, QStringLiteral("rob@chat.example"), QStringLiteral("Robert")},
        {9, QStringLiteral("nobody@chat.example"), QStringLiteral("N")}};
    const EventSearch search({KindClass::All, words}, buddies);
    QCOMPARE(search.mayMatchDigest(digest.finish()), mayMatch);
}

void TestEventDigest::summariesOfOtherFormatsHoldAnything()
{
    const QByteArray real = digestOf({{QStringLiteral("Ann"), QStringLiteral("Online")}});
    const EventDigest::Key absent = EventDigest::keysOfWord(QStringLiteral("zzz")).front();
    QVERIFY(!EventDigest::mayHold(real, absent));
    QByteArray otherFormat = real;
    otherFormat[0] = char(2);
    QByteArray cut = real;
    cut.chop(1);
    for (const QByteArray& digest : {QByteArray(), QByteArray(1, char(1)), otherFormat, cut})
        QVERIFY(EventDigest::mayHold(digest, absent));
}

void TestEventDigest::aFullBlockStaysSelective()
{
    // A block of long, varied messages: the summary grows rather than fill up.
    QList<QPair<QString, QString>> events;
    for (int i = 0; i < int(EventDigest::kBlockSize); ++i)
        events.append(
            {QStringLiteral("Buddy %1").arg(i % 50),
             QStringLiteral("Message: note %1 about item %2, ref %3").arg(i * 7919).arg(i * 104729).arg(i)});
    const QByteArray digest = digestOf(events);
    QVERIFY2(digest.size() > 4096, QByteArray::number(digest.size()));
    for (const auto& [name, kind] : events) {
        for (const QString& word : kind.mid(9).split(QLatin1Char(' '))) {
            for (EventDigest::Key key : EventDigest::keysOfWord(word.toCaseFolded()))
                QVERIFY(EventDigest::mayHold(digest, key));
        }
    }
    int ruledOut = 0;
    for (const char* word : {"zebra", "quiz", "jamboree", "vexed", "kayak", "whisky", "fjord", "xylophone"})
        ruledOut +=
            EventSearch({KindClass::All, QString::fromLatin1(word)}, {}).mayMatchDigest(digest) ? 0 : 1;
    QVERIFY2(ruledOut >= 7, QByteArray::number(ruledOut));
}

void TestEventDigest::storeSearchesSkipBlocksAndFindTheSame()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store.data"));
    GWDataManager store(path, nullptr);
    store.setEventDigestDelay(std::chrono::hours(1)); // written when the test says
    Account* account = store.accountForUsername(QStringLiteral("me@chat.example"));
    QVERIFY(account);
    Buddy* ann = account->addBuddyWithJID(QStringLiteral("ann@chat.example"), QStringLiteral("Ann"));
    Buddy* bob = account->addBuddyWithJID(QStringLiteral("bob@chat.example"), QStringLiteral("Bob"));
    store.saveContext();
    // Four and a half blocks; "zanzibar" once in the second block, Bob only in the third.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    const int total = int(EventDigest::kBlockSize) * 4 + 500;
    qint64 zanzibarId = 0;
    for (int i = 1; i <= total; ++i) {
        const bool inThird = EventDigest::blockOf(i) == 2;
        Buddy* buddy = inThird && i % 2 ? bob : ann;
        const QString kind = i == 1500 ? QStringLiteral("Message: off to Zanzibar")
                             : i % 3 == 0
                                 ? QStringLiteral("Message: ") + QString::fromUtf8(kTexts[(i / 3) % 6])
                                 : QString::fromLatin1(i % 2 ? "Online" : "Offline");
        const Event event = buddy->addEventOfKind(kind, start.addSecs(i));
        QCOMPARE(event.id, qint64(i));
        if (i == 1500)
            zanzibarId = event.id;
    }

    // Every search, with and without summaries, against reading each row by hand.
    const QStringList searches{QStringLiteral("zanzibar"), QStringLiteral("bob"),    QStringLiteral("flat"),
                               QStringLiteral("münchen"),  QStringLiteral("xq"),     QStringLiteral("ann ok"),
                               QStringLiteral("o"),        QStringLiteral("bob elm")};
    const auto expected = [&](const QString& words, KindClass kind) {
        const EventSearch search = account->searchFor({kind, words});
        QList<qint64> ids;
        for (const Event& event : account->eventsSortedByDate()) {
            Buddy* buddy = event.buddyId == bob->id() ? bob : ann;
            if (search.matches(event, buddy->jabberID(), buddy->nickname()))
                ids.append(event.id);
        }
        return ids;
    };
    const auto found = [&](const QString& words, KindClass kind = KindClass::All) {
        const EventSearch search = account->searchFor({kind, words});
        QList<qint64> ids;
        for (const EventPlace& place : account->findEvents(search, 1, account->lastEventId()))
            ids.append(place.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto compareAll = [&]() {
        for (const QString& words : searches + QStringList{QString()}) {
            for (auto kind : {KindClass::All, KindClass::Presence, KindClass::Messages, KindClass::Typing}) {
                if (found(words, kind) != expected(words, kind))
                    return QStringLiteral("%1, kind %2").arg(words).arg(int(kind));
            }
        }
        return QString();
    };
    QCOMPARE(compareAll(), QString());

    // The full blocks get summaries, the one still filling does not.
    Reader reader(path);
    QVERIFY(store.writeEventDigests(std::chrono::hours(1)));
    QCOMPARE(reader.digests().keys(), (QList<qint64>{0, 1, 2, 3}));
    QCOMPARE(compareAll(), QString());
    const auto mayMatch = [&](const QString& words, KindClass kind = KindClass::All) {
        const EventSearch search = account->searchFor({kind, words});
        QList<qint64> blocks;
        const QMap<qint64, QByteArray> digests = reader.digests();
        for (auto it = digests.begin(); it != digests.end(); ++it) {
            if (search.mayMatchDigest(it.value()))
                blocks.append(it.key());
        }
        return blocks;
    };
    QCOMPARE(mayMatch(QStringLiteral("zanzibar")), (QList<qint64>{1}));
    QCOMPARE(mayMatch(QStringLiteral("bob")), (QList<qint64>{2}));
    QCOMPARE(mayMatch(QStringLiteral("xq")), QList<qint64>());
    QCOMPARE(mayMatch(QStringLiteral("flat")), (QList<qint64>{0, 1, 2, 3}));
    // The kind filter alone: no typing anywhere, messages everywhere.
    QCOMPARE(mayMatch(QString(), KindClass::Typing), QList<qint64>());
    QCOMPARE(mayMatch(QString(), KindClass::Messages), (QList<qint64>{0, 1, 2, 3}));
    QCOMPARE(mayMatch(QStringLiteral("zanzibar"), KindClass::Typing), QList<qint64>());

    // A removal drops its block's summary in its own commit; written again, it no longer
    // holds what was removed.
    account->removeEventLog({zanzibarId});
    QCOMPARE(reader.digests().keys(), (QList<qint64>{0, 2, 3}));
    QCOMPARE(compareAll(), QString());
    QVERIFY(store.writeEventDigests(std::chrono::hours(1)));
    QCOMPARE(reader.digests().keys(), (QList<qint64>{0, 1, 2, 3}));
    QCOMPARE(mayMatch(QStringLiteral("zanzibar")), QList<qint64>());
    QCOMPARE(compareAll(), QString());

    // The newest rows removed: their ids are handed out again, into a block that had a summary.
    QList<qint64> newest;
    for (qint64 id = EventDigest::firstIdOf(3) - 10; id <= total; ++id)
        newest.append(id);
    account->removeEventLog(newest);
    QTRY_VERIFY(!store.isRemoving()); // a slice per pass of the event loop
    QCOMPARE(account->lastEventId(), EventDigest::firstIdOf(3) - 11);
    QVERIFY(store.writeEventDigests(std::chrono::hours(1)));
    QCOMPARE(reader.digests().keys(), (QList<qint64>{0, 1}));
    const Event again =
        bob->addEventOfKind(QStringLiteral("Message: back from Zanzibar"), start.addSecs(total + 1));
    QCOMPARE(EventDigest::blockOf(again.id), 2);
    QCOMPARE(found(QStringLiteral("zanzibar")), (QList<qint64>{again.id}));
    QCOMPARE(compareAll(), QString());

    // A step with no time left writes nothing and says so; the next one finishes.
    for (int i = 0; i < int(EventDigest::kBlockSize) * 2; ++i)
        ann->addEventOfKind(QStringLiteral("Online"), start.addSecs(total + 2 + i));
    QVERIFY(!store.writeEventDigests(std::chrono::milliseconds(0)));
    QVERIFY(store.writeEventDigests(std::chrono::hours(1)));
    QCOMPARE(reader.digests().keys(), (QList<qint64>{0, 1, 2, 3}));
    QCOMPARE(compareAll(), QString());
}

void TestEventDigest::summariesWaitForAQuietLog()
{
    // With no delay, "quiet" is one pass of the event loop without a new event: the passes
    // drive the summaries' clock, and each pass below brings one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store.data"));
    GWDataManager store(path, nullptr);
    store.setEventDigestDelay(std::chrono::milliseconds(0));
    Account* account = store.accountForUsername(QStringLiteral("me@chat.example"));
    QVERIFY(account);
    Buddy* ann = account->addBuddyWithJID(QStringLiteral("ann@chat.example"), QStringLiteral("Ann"));
    store.saveContext();
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    int added = 0;
    const auto addOne = [&] { ann->addEventOfKind(QStringLiteral("Online"), start.addSecs(++added)); };
    while (added <= int(EventDigest::kBlockSize))
        addOne(); // the first block is full
    Reader reader(path);

    // A burst: no summary while every pass brings an event.
    for (int pass = 0; pass < 10; ++pass) {
        addOne();
        QCoreApplication::processEvents();
    }
    QCOMPARE(reader.digests().keys(), QList<qint64>());
    // Once quiet, it is written.
    QTRY_COMPARE(reader.digests().keys(), (QList<qint64>{0}));

    // A log that is never quiet still gets its summaries, a step now and then.
    while (added <= int(EventDigest::kBlockSize) * 2)
        addOne();
    for (int pass = 0; pass < 1000 && reader.digests().size() < 2; ++pass) {
        addOne();
        QCoreApplication::processEvents();
    }
    QCOMPARE(reader.digests().keys(), (QList<qint64>{0, 1}));
}

QTEST_GUILESS_MAIN(TestEventDigest)
#include "tst_eventdigest.moc"
