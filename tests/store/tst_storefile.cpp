// The store file: what survives a restart, when changes are committed, files that cannot be
// opened (left untouched, one log line, the run goes on in memory) and erasure from disk.
#include "core/SystemLog.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/TempXdgHome.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <QtTest>
#include <memory>
#include <sqlite3.h>
#include <tuple>

using namespace gw;

namespace {

// The sink handed to setSystemLogSink: the context pointer is the fixture's m_log, so what is
// logged during a test can be counted and read there.
void captureLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

// A file that cannot be opened, such as a write-ahead log that does not exist, reads as empty
// bytes. Searches for a text in it then simply find nothing, so callers need no existence check.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates what was there, and a short write counts as failure, so a setup that returns
// true has the given bytes and no others.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds a small SQLite file with the raw C API, as another program (or version) would.
bool makeDatabase(const QString& path, const QByteArray& sql)
{
    sqlite3* db = nullptr;
    // The SQL runs only if the open succeeded, and one failing statement stops the rest and makes
    // the result false.
    bool ok = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // SQLite hands back a handle even when the open fails, so the close runs on both paths. The
    // handle has to be released before a GWDataManager opens the same path, or this connection
    // would still be attached to the file.
    sqlite3_close(db);
    return ok;
}

// A fingerprint of a file or folder tree: its kind and, for a file, its bytes.
QByteArray fingerprint(const QString& path)
{
    const QFileInfo info(path);
    // A folder is described by the names in it, hidden ones included, and not by the bytes of its
    // files. The prefixes keep a folder, a missing path and a file apart, so a file replaced by a
    // folder changes the result.
    if (info.isDir())
        return "dir:" + QDir(path)
                            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                            .join('/')
                            .toUtf8();
    if (!info.exists())
        return "missing";
    return "file:" + QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex();
}

QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

} // namespace

// Each test works on a store in its own temporary data folder and collects log lines in m_log.
// Most of them look at the store from outside as well, through a second manager, the raw SQLite
// API or the bytes on disk, because the manager under test could answer from memory.
class TestStoreFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() and cleanup() around each test function and, for the data-driven ones,
    // around each row, so no row sees the file left by another.
    void init();
    void cleanup();

    void persistsAcrossReopen();
    void eventCountsAreKeptInTheFile();
    void rosterBatchCommitsOnSave();
    void detachedBuddiesStayInFile();
    void unopenableStore_data();
    void unopenableStore();
    void erasedEventsAreGoneFromDisk();
    void erasureWaitsForReader_data();
    void erasureWaitsForReader();
    void largeRemovalInSlices();
    void presenceWithoutARemovalUnderWay();
    void onlineAtSignInIsAPresence();
    void removalByKeys();
    void logCopiedOutsideCommits();

private:
    // Where a default-constructed GWDataManager keeps its file. The tests use it to open a second
    // manager on the same store or to read its bytes.
    QString storePath() const { return m_home->dataHome() + QStringLiteral("/Glimwatch/Accounts.data"); }
    std::unique_ptr<test::TempXdgHome> m_home;
    // The log sink holds a pointer to this list while a test runs, so the list must stay in place
    // until cleanup() takes the sink away.
    QStringList m_log;
};

void TestStoreFile::init()
{
    m_log.clear();
    // The sink goes in before any store is opened, because a store that cannot be opened logs from
    // its constructor.
    setSystemLogSink(captureLog, &m_log);
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
}

void TestStoreFile::cleanup()
{
    m_home.reset();
    // Unhooked after each test, so the sink's pointer into this object does not outlive the test
    // that set it.
    setSystemLogSink(nullptr, nullptr);
}

void TestStoreFile::eventCountsAreKeptInTheFile()
{
    // Each account's count is kept by the file itself, so it stays right whoever writes:
    // this program's adds and removals, and plain SQL from another program.
    {
        GWDataManager store;
        Account* alice = store.accountForUsername(QStringLiteral("alice"));
        Account* carol = store.accountForUsername(QStringLiteral("carol"));
        Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
        Buddy* dan = carol->buddyWithJID(QStringLiteral("dan@chat.example"));
        QList<qint64> ids;
        // The dates differ by one millisecond, which gives the twenty events a definite order.
        // Carol's single event follows them and so has the highest id of the first run.
        for (int i = 0; i < 20; ++i)
            ids.append(bob->addEventOfKind(QStringLiteral("Online"), at(1'700'000'000'000 + i)).id);
        dan->addEventOfKind(QStringLiteral("Offline"), at(1'700'000'000'000));
        // mid(5, 7) takes the ids at positions 5 to 11, seven of the twenty, which leaves 13.
        alice->removeEventLog(ids.mid(5, 7));
        store.saveContext();
        QCOMPARE(alice->eventCount(), 13);
        QCOMPARE(carol->eventCount(), 1);
    }
    // The store above is closed by now, so this SQL runs with no manager around to adjust a count.
    // The copy doubles 13 and 1 to 26 and 2, the two lowest ids are Alice's and bring her to 24,
    // and the highest id is Carol's copy, whose move to no account brings her to 1. The last row
    // never had an account and counts for nobody.
    QVERIFY(makeDatabase(storePath(),
                         "INSERT INTO event (account_id, buddy_id, kind, date) "
                         "SELECT account_id, buddy_id, 'Offline', date + 1 FROM event;"
                         "DELETE FROM event WHERE id IN (SELECT id FROM event ORDER BY id LIMIT 2);"
                         "UPDATE event SET account_id = NULL WHERE id = (SELECT max(id) FROM event);"
                         "INSERT INTO event (account_id, kind, date) VALUES (NULL, 'Online', 1);"));
    GWDataManager store;
    QCOMPARE(store.accounts()[0]->eventCount(), 24); // 13 + 13 - 2
    QCOMPARE(store.accounts()[1]->eventCount(), 1);  // 1 + 1, less the one that left the account
    // Asking for 100 rows of a log of 24 gives the 24 there are. Comparing the rows read with the
    // stored count shows that the two agree.
    QCOMPARE(store.accounts()[0]->eventsInRange(0, 100).size(), 24);
    QCOMPARE(store.accounts()[1]->eventsSortedByDate().size(), 1);
    QVERIFY(m_log.isEmpty());
}

// Writes two accounts through one manager, reads them through a second one while the first is
// open, then closes both and checks a third. Ids, order, dates to the millisecond, non-ASCII text
// and the difference between a null and an empty nickname must all come back.
void TestStoreFile::persistsAcrossReopen()
{
    QList<Event> written;
    {
        GWDataManager store;
        QVERIFY(store.isPersistent());
        Account* alice = store.accountForUsername(QStringLiteral("alice"));
        Account* carol = store.accountForUsername(QStringLiteral("carol"));
        Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
        bob->setNickname(QStringLiteral("Bob"));
        bob->setNotify(true);
        // A null nickname and an empty one are different values here: the first means none was
        // given, the second that it is blank. They are checked separately after the reopen.
        Buddy* noName = alice->addBuddyWithJID(QStringLiteral("x@chat.example"), QString());
        Buddy* emptyName = alice->addBuddyWithJID(QStringLiteral("y@chat.example"), QStringLiteral(""));
        store.saveContext();
        Q_UNUSED(noName);
        Q_UNUSED(emptyName);
        // The same address under another account makes a separate buddy, so a lookup must go by
        // account as well as by address.
        carol->buddyWithJID(QStringLiteral("bob@chat.example"));
        written.append(bob->addEventOfKind(QStringLiteral("Online"), at(1'700'000'000'123)));
        written.append(
            bob->addEventOfKind(QStringLiteral("Message: h\u00e9llo \U0001F600"), at(1'700'000'000'456)));
        // Renamed after both events were added. The events must keep the name they were recorded
        // with, while the buddy itself shows the new one.
        bob->setNickname(QStringLiteral("Robert"));

        // A second manager on the same file, while the first is still open, sees it all.
        GWDataManager second(storePath(), nullptr);
        QCOMPARE(second.accountUsernames(), (QStringList{"alice", "carol"}));
        QCOMPARE(second.accounts()[0]->buddies().size(), 3);
        // The rename was not followed by saveContext(), yet another connection already sees it: a
        // single change like this is committed on its own, unlike the roster batches in
        // rosterBatchCommitsOnSave().
        QCOMPARE(second.accounts()[0]->buddies()[0]->nickname(), QStringLiteral("Robert"));
    }
    QVERIFY(m_log.isEmpty());

    GWDataManager store;
    QVERIFY(store.isPersistent());
    QCOMPARE(store.accountUsernames(), (QStringList{"alice", "carol"}));
    Account* alice = store.accounts()[0];
    // Looking up an existing username gives back the loaded account, not a second record for it.
    QCOMPARE(store.accountForUsername(QStringLiteral("alice")), alice);
    QCOMPARE(alice->buddies().size(), 3);
    Buddy* bob = alice->buddies()[0];
    QCOMPARE(bob->jabberID(), QStringLiteral("bob@chat.example"));
    QCOMPARE(bob->nickname(), QStringLiteral("Robert"));
    QCOMPARE(bob->notify(), true);
    QCOMPARE(bob->account(), alice);
    // Buddies come back in the order they were added, so index 1 is the one with the null nickname
    // and index 2 the one with the empty nickname.
    QVERIFY(alice->buddies()[1]->nickname().isNull());
    QVERIFY(!alice->buddies()[2]->nickname().isNull());
    QVERIFY(alice->buddies()[2]->nickname().isEmpty());
    QCOMPARE(alice->buddyWithJID(QStringLiteral("bob@chat.example")), bob);

    const QList<Event> log = alice->eventsSortedByDate();
    QCOMPARE(log.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(log[i].id, written[i].id);
        QCOMPARE(log[i].kind, written[i].kind);
        QCOMPARE(log[i].date, written[i].date);
        QCOMPARE(log[i].date.toMSecsSinceEpoch(), written[i].date.toMSecsSinceEpoch());
        // Still "Bob", the nickname at the time of the event, although the buddy is called
        // "Robert" by now.
        QCOMPARE(log[i].buddyName, QStringLiteral("Bob"));
        QCOMPARE(log[i].buddyId, bob->id());
    }
    Account* carol = store.accounts()[1];
    QCOMPARE(carol->buddies().size(), 1);
    QVERIFY(carol->buddies()[0] != bob);
    QCOMPARE(carol->eventCount(), 0);
    QVERIFY(m_log.isEmpty());
}

// Roster changes gather in one open transaction that ends at saveContext() or, failing that, when
// control returns to the event loop. Another connection sees committed data alone, so a second
// manager on the file shows on which side of the commit the test is.
void TestStoreFile::rosterBatchCommitsOnSave()
{
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    QList<Buddy*> fresh{alice->insertBuddy(QStringLiteral("a@chat.example"), QStringLiteral("A")),
                        alice->insertBuddy(QStringLiteral("b@chat.example"), QStringLiteral("B"))};
    alice->addBuddies(fresh);
    {
        GWDataManager reader(storePath(), nullptr);
        // The account itself is found, so it was committed before the batch began; only the
        // buddies are still held back.
        QVERIFY(reader.accounts()[0]->buddies().isEmpty()); // one transaction, not yet committed
    }
    store.saveContext();
    {
        GWDataManager reader(storePath(), nullptr);
        QCOMPARE(reader.accounts()[0]->buddies().size(), 2);
    }

    // A batch the caller forgets to save is committed on the return to the event loop.
    alice->removeBuddiesObject(fresh[0]);
    // Stands in for the return to the event loop: no saveContext() follows the removal, so this
    // call is what lets the pending commit run.
    QCoreApplication::processEvents();
    GWDataManager reader(storePath(), nullptr);
    QCOMPARE(reader.accounts()[0]->buddies().size(), 1);
    QCOMPARE(reader.accounts()[0]->buddies()[0]->jabberID(), QStringLiteral("b@chat.example"));
}

// Removing a buddy from the roster clears its account but keeps its row, since events in the log
// still point to it. The account no longer lists such a buddy, so the row is looked up with plain
// SQL by the id noted before the removal.
void TestStoreFile::detachedBuddiesStayInFile()
{
    qint64 id = 0;
    {
        GWDataManager store;
        Account* alice = store.accountForUsername(QStringLiteral("alice"));
        Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
        bob->addEventOfKind(QStringLiteral("Online"), at(1));
        id = bob->id();
        alice->removeBuddiesObject(bob);
        store.saveContext();
    }
    GWDataManager store;
    QVERIFY(store.accounts()[0]->buddies().isEmpty());
    // The event went in before the buddy was detached and still counts for the account, so an
    // event's account does not depend on the buddy's.
    QCOMPARE(store.accounts()[0]->eventCount(), 1); // its events stay in the log

    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open_v2(storePath().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr),
             SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // The second column is 1 when the buddy has no account and 0 when it has one, so a detached
    // buddy is told apart from a deleted one, which would give no row at all.
    QCOMPARE(sqlite3_prepare_v2(db, "SELECT jabber_id, account_id IS NULL FROM buddy WHERE id = ?1", -1,
                                &statement, nullptr),
             SQLITE_OK);
    sqlite3_bind_int64(statement, 1, id);
    QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
    // SQLite owns the text and may free it at the next step or finalize, so it is copied into a
    // QByteArray while the row is current.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
             QByteArray("bob@chat.example"));
    QCOMPARE(sqlite3_column_int(statement, 1), 1);
    // The statement goes first: sqlite3_close() refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// The setup column picks the branch that prepares the path in unopenableStore(), and the reason
// column is a piece of text the one log line must contain.
void TestStoreFile::unopenableStore_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a database") << "garbage"
                                    << "not a database";
    QTest::newRow("a few bytes of garbage") << "short"
                                            << "not a database";
    QTest::newRow("a folder where the file should be") << "folder"
                                                       << "unable to open";
    QTest::newRow("a newer store version") << "newer"
                                           << "newer version of Glimwatch";
    QTest::newRow("a newer store version in WAL mode") << "newer-wal"
                                                       << "newer version of Glimwatch";
    QTest::newRow("another program's database") << "foreign"
                                                << "another program";
    QTest::newRow("folder cannot be made") << "blocked"
                                           << "is not a folder";
}

// Puts something unusable at the store's path, then starts the store on it twice. Each start must
// log once, keep working in memory and leave the path and its folder exactly as they were.
void TestStoreFile::unopenableStore()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    const QString folder = m_home->dataHome() + QStringLiteral("/Glimwatch");
    QVERIFY(QDir().mkpath(folder));
    QString watched = storePath();
    if (setup == QLatin1String("garbage")) {
        QByteArray bytes;
        // A fixed pattern, the same on each run: 7, 138, 13 and so on. Because 131 is odd, each
        // stretch of 256 bytes holds every byte value once. Its start does not match the header
        // that opens an SQLite file.
        for (int i = 0; i < 8192; ++i)
            bytes.append(char((i * 131 + 7) % 256));
        QVERIFY(writeAll(watched, bytes));
    } else if (setup == QLatin1String("short")) {
        QVERIFY(writeAll(watched, "not sqlite"));
    } else if (setup == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(watched));
        // A file inside the folder gives the fingerprint a name to hold, so emptying or replacing
        // the folder would show.
        QVERIFY(writeAll(watched + QStringLiteral("/keep"), "x"));
    } else if (setup.startsWith(QLatin1String("newer"))) {
        // WAL mode is recorded in the database file itself, so the store meets it on opening.
        // Merely reading such a file can create -wal and -shm files beside it, which the
        // comparison of the folder's entries would notice.
        const QByteArray mode = setup.endsWith(QLatin1String("wal")) ? "PRAGMA journal_mode = WAL;" : "";
        QVERIFY(makeDatabase(watched, mode +
                                          "CREATE TABLE account (id INTEGER PRIMARY KEY, username TEXT);"
                                          "CREATE TABLE buddy (id INTEGER PRIMARY KEY);"
                                          "CREATE TABLE event (id INTEGER PRIMARY KEY);"
                                          "INSERT INTO account (username) VALUES ('future');"
                                          "PRAGMA application_id = 1198288215; PRAGMA user_version = 99;"));
    } else if (setup == QLatin1String("foreign")) {
        QVERIFY(makeDatabase(watched, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');"));
    } else if (setup == QLatin1String("blocked")) {
        // XDG_DATA_HOME lies under a regular file, so no folder can be made there.
        const QString file = m_home->root() + QStringLiteral("/plainfile");
        QVERIFY(writeAll(file, "in the way"));
        qputenv("XDG_DATA_HOME", (file + QStringLiteral("/share")).toLocal8Bit());
        // There is no store file to look at in this case, so the file that stands in the way is
        // watched instead and must keep its bytes.
        watched = file;
    }
    const QByteArray before = fingerprint(watched);
    // The neighbours are listed as well as the path itself, so a log, a journal or a renamed copy
    // left beside the file fails the test.
    const QStringList siblingsBefore = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // The second run shows that the first changed nothing that matters: the same problem is met
    // again and reported again, with one line.
    for (int run = 0; run < 2; ++run) {
        m_log.clear();
        {
            GWDataManager store;
            // The line is there as soon as the constructor returns, before the store is used.
            QCOMPARE(m_log.size(), 1);
            QVERIFY2(m_log[0].startsWith(QLatin1String("Store Configuration Failure\n")),
                     qPrintable(m_log[0]));
            QVERIFY2(m_log[0].contains(reason), qPrintable(m_log[0]));
            QVERIFY(!store.isPersistent());
            QVERIFY(store.accounts().isEmpty());

            // The run goes on with the records in memory.
            Account* alice = store.accountForUsername(QStringLiteral("alice"));
            Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
            bob->setNotify(true);
            bob->addEventOfKind(QStringLiteral("Online"), at(1));
            bob->addEventOfKind(QStringLiteral("Offline"), at(2));
            QCOMPARE(alice->eventCount(), 2);
            // The first argument is a position counted from zero and the second a length: from
            // position 1 of two events, one is left even though five were asked for.
            QCOMPARE(alice->eventsInRange(1, 5).size(), 1);
            QCOMPARE(alice->eventsSortedByDate().first().kind, QStringLiteral("Online"));
            store.saveContext();
        }
        // Checked after the store is destroyed, so neither the use in memory, the explicit save
        // nor the shutdown may add a line or write to the path.
        QCOMPARE(m_log.size(), 1);
        QCOMPARE(fingerprint(watched), before);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), siblingsBefore);
    }
}

// A deleted row's text can linger in the free space of the database file and in older pages of the
// log. The test therefore searches the raw bytes of both files, once while the store is open and
// once after it closes.
void TestStoreFile::erasedEventsAreGoneFromDisk()
{
    // A fresh UUID makes the text unique to this run, so a match in the raw bytes can come from
    // nowhere but these events.
    const QByteArray secret = "Message: secret-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray kept = "Message: kept-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    // Both files count as disk: a committed row sits in the write-ahead log until a checkpoint
    // copies it into the main file, so either one alone could miss it.
    auto onDisk = [&](const QByteArray& text) {
        return readAll(storePath()).contains(text) ||
               readAll(storePath() + QStringLiteral("-wal")).contains(text);
    };
    {
        GWDataManager store;
        Account* alice = store.accountForUsername(QStringLiteral("alice"));
        Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
        QList<qint64> secrets;
        for (int i = 0; i < 300; ++i) {
            // Positions 0, 3, 6 and so on are secret: 100 of the 300, which leaves the 200
            // expected below.
            const bool isSecret = i % 3 == 0;
            const Event event = bob->addEventOfKind(QString::fromUtf8(isSecret ? secret : kept), at(i));
            if (isSecret)
                secrets.append(event.id);
        }
        // Proves the search can find the text while it exists; without this, the later checks for
        // its absence could pass for the wrong reason.
        QVERIFY(onDisk(secret));
        alice->removeEventLog(secrets);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isErasing(), 20000); // the log is emptied on the store's thread
        QVERIFY(!onDisk(secret));                            // gone while the program still runs
        QVERIFY(onDisk(kept));
        QCOMPARE(alice->eventCount(), 200);
    }
    // Closing the store may move log pages into the file once more, and that must not bring the
    // text back.
    QVERIFY(!onDisk(secret));
    GWDataManager store;
    // value(0) gives a null pointer for an empty list where operator[] would assert, so a lost
    // account ends as an ordinary test failure on the next line.
    Account* alice = store.accounts().value(0);
    QVERIFY(alice);
    QCOMPARE(alice->eventCount(), 200);
    for (const Event& event : alice->eventsSortedByDate())
        QCOMPARE(event.kind, QString::fromUtf8(kept));
    QVERIFY(m_log.isEmpty());
}

void TestStoreFile::erasureWaitsForReader_data()
{
    QTest::addColumn<bool>("byTimer");
    QTest::newRow("retried at the next save") << false;
    QTest::newRow("retried on the timer") << true;
}

// While another connection reads from the log, SQLite cannot truncate it, so the erase has to stay
// owed. The rows differ in what triggers the next try once the reader lets go: the store's next
// save or its retry timer.
void TestStoreFile::erasureWaitsForReader()
{
    QFETCH(bool, byTimer);
    const QByteArray secret = "Message: secret-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray kept = "Message: kept-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    auto onDisk = [&](const QByteArray& text) {
        return readAll(storePath()).contains(text) ||
               readAll(storePath() + QStringLiteral("-wal")).contains(text);
    };
    GWDataManager store;
    // Without the timer only a save can be what retries.
    using namespace std::chrono_literals;
    if (byTimer)
        store.setEraseRetryDelays(10ms, 40ms);
    else
        store.setEraseRetryDelays(24h, 24h);
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    QList<qint64> secrets;
    for (int i = 0; i < 60; ++i) {
        const Event event = bob->addEventOfKind(QString::fromUtf8(i % 2 ? secret : kept), at(i));
        if (i % 2)
            secrets.append(event.id);
    }

    // Another program reads the file: its open read transaction holds the log.
    sqlite3* reader = nullptr;
    QCOMPARE(sqlite3_open_v2(storePath().toUtf8().constData(), &reader, SQLITE_OPEN_READONLY, nullptr),
             SQLITE_OK);
    // BEGIN alone takes no lock in SQLite; the SELECT after it starts the read. The open
    // transaction then keeps that view of the log after the rows are fetched, until the COMMIT
    // further down.
    QCOMPARE(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM event;", nullptr, nullptr, nullptr),
             SQLITE_OK);
    alice->removeEventLog(secrets);
    QCOMPARE(alice->eventCount(), 30);
    // The two flags tell different things. isCheckpointing() turns false when an attempt has
    // ended, whatever its outcome, while isErasing() stays true as long as the text is still to be
    // erased.
    QTRY_VERIFY_WITH_TIMEOUT(!store.isCheckpointing(), 20000);
    QVERIFY(onDisk(secret));                               // the truncation was refused
    // This adds a 31st kept event, which is why the count at the end is 31 and not 30.
    bob->addEventOfKind(QString::fromUtf8(kept), at(100)); // a save while the reader still holds
    QTRY_VERIFY_WITH_TIMEOUT(!store.isCheckpointing(), 20000);
    QVERIFY(onDisk(secret));
    QVERIFY(store.isErasing());

    QCOMPARE(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); // it lets go
    if (byTimer) {
        // The text is looked for on disk directly, and the store is given nothing to save, so its
        // disappearance must come from the timer.
        QTRY_VERIFY_WITH_TIMEOUT(!onDisk(secret), 20000);
    } else {
        // The reader's leaving does not by itself erase anything: with 24-hour delays the text
        // stays until something is saved.
        QVERIFY(onDisk(secret));
        // Any committed change will do as the save that retries; this one adds no event, so the
        // counts stay as they are.
        bob->setNotify(true);
        QTRY_VERIFY_WITH_TIMEOUT(!store.isErasing(), 20000);
        QVERIFY(!onDisk(secret));
    }
    QVERIFY(onDisk(kept));
    sqlite3_close(reader);

    // A second manager on the same file confirms that the kept events, and no others, are what was
    // committed.
    GWDataManager again(storePath(), nullptr);
    QCOMPARE(again.accounts()[0]->eventCount(), 31);
    for (const Event& event : again.accounts()[0]->eventsSortedByDate())
        QCOMPARE(event.kind, QString::fromUtf8(kept));
    QVERIFY(m_log.isEmpty());
}

// What a crash leaves: the file and its log as they are on disk now, opened by a new run.
bool copyAsCrashed(const QString& from, const QString& to)
{
    // QFile::copy() does not overwrite, so earlier targets have to go first.
    QFile::remove(to);
    QFile::remove(to + QStringLiteral("-wal"));
    // The -shm file is removed but not copied: it is an index that SQLite rebuilds from the log,
    // and a stale one would describe another log.
    QFile::remove(to + QStringLiteral("-shm"));
    // The log may be missing when there was nothing in it, and that is no failure. When it exists
    // it must be copied too, because commits not yet moved into the main file are found there
    // alone.
    return QFile::copy(from, to) && (!QFile::exists(from + QStringLiteral("-wal")) ||
                                     QFile::copy(from + QStringLiteral("-wal"), to + QStringLiteral("-wal")));
}

void TestStoreFile::largeRemovalInSlices()
{
    // More events than one slice: written down at once, gone from every read at once, deleted
    // a slice per pass of the event loop; a run that stops in between has the next open finish.
    const QByteArray secret = "Message: secret-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray kept = "Message: kept-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    // Three full slices and a rest of 7, so the removal has to take several passes and the last
    // one is not full.
    const int removedCount = 3 * GWDataManager::kRemovalSlice + 7;
    const QString crashed = m_home->dataHome() + QStringLiteral("/crashed.data");
    auto onDisk = [&](const QString& path, const QByteArray& text) {
        return readAll(path).contains(text) || readAll(path + QStringLiteral("-wal")).contains(text);
    };
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    QList<qint64> secrets;
    // Secret and kept events alternate, so removed rows lie throughout the log and each range read
    // below has to step over them.
    for (int i = 0; i < 2 * removedCount; ++i) {
        const bool isSecret = i % 2 == 1;
        const Event event = bob->addEventOfKind(QString::fromUtf8(isSecret ? secret : kept), at(i));
        if (isSecret)
            secrets.append(event.id);
    }
    // Reading by position before the removal matters: positions remembered from this read are out
    // of date afterwards, and the range checks below would show it if they were still used.
    QCOMPARE(alice->eventsInRange(700, 10).size(), 10); // the log's anchors are placed
    QSignalSpy removed(alice, &Account::eventsRemoved);
    alice->removeEventLog(secrets + secrets.mid(0, 5)); // some twice
    QCOMPARE(removed.count(), 1);
    // Five ids were passed twice, yet the signal lists each removed event once.
    QCOMPARE(removed.at(0).at(0).value<QList<qint64>>().size(), removedCount);
    // The slices are deleted from the event loop, and nothing from here to the wait near the end
    // runs it. The reads in between therefore all meet the half-done state; a wait or
    // processEvents() added here would take that away.
    QVERIFY(store.isRemoving());

    // Nothing that reads the log shows them, though the rows are still in the file.
    const int left = removedCount;
    QCOMPARE(alice->eventCount(), left);
    const QList<Event> all = alice->eventsSortedByDate();
    QCOMPARE(all.size(), left);
    for (const Event& event : all)
        QCOMPARE(event.kind, QString::fromUtf8(kept));
    const QList<Event> middle = alice->eventsInRange(left / 2, 300);
    QCOMPARE(middle.size(), 300);
    for (const Event& event : middle)
        QCOMPARE(event.kind, QString::fromUtf8(kept));
    // The end of the log is where a wrong count would show first: the last three positions must
    // end at the same event as the full list.
    QCOMPARE(alice->eventsInRange(left - 3, 3).constLast().id, all.constLast().id);
    // Reads the ids by position and compares them with the full list, so both ways of reading must
    // leave out the same rows in the same order.
    QCOMPARE(alice->eventIdsInRange(0, left), [&] {
        QList<qint64> ids;
        for (const Event& event : all)
            ids.append(event.id);
        return ids;
    }());
    // Even asking for removed events by their own ids gives nothing.
    QVERIFY(alice->eventsWithIds(secrets.mid(0, 50)).isEmpty());
    EventFilter filter;
    filter.search = QStringLiteral("secret");
    const EventSearch search = alice->searchFor(filter);
    QVERIFY(alice->findEvents(search, 1, alice->lastEventId()).isEmpty());
    // The text is still on disk, so the empty results above come from the reads leaving the rows
    // out and not from the rows being gone.
    QVERIFY(onDisk(storePath(), secret));

    // A crash now: the next run finishes the removal before anything reads the file.
    QVERIFY(copyAsCrashed(storePath(), crashed));
    {
        GWDataManager next(crashed, nullptr);
        QVERIFY(next.isPersistent());
        // True right after the constructor, with no pass of the event loop in between: opening the
        // file completes the leftover removal before it returns.
        QVERIFY(!next.isRemoving());
        QCOMPARE(next.accounts().value(0)->eventCount(), left);
        QCOMPARE(next.accounts().value(0)->eventsSortedByDate().size(), left);
        QVERIFY(!onDisk(crashed, secret));
    }
    // Looked at again once that manager has closed, since closing may write to the file.
    QVERIFY(!onDisk(crashed, secret));

    // This run goes on: one slice per pass, then the log is emptied.
    QTRY_VERIFY_WITH_TIMEOUT(!store.isRemoving() && !store.isErasing(), 20000);
    QVERIFY(!onDisk(storePath(), secret));
    QVERIFY(onDisk(storePath(), kept));
    QCOMPARE(alice->eventCount(), left);
    // The same positions must give the same events before and after the rows are really deleted.
    QCOMPARE(alice->eventsInRange(left / 2, 300).constFirst().id, middle.constFirst().id);
    QCOMPARE(alice->eventsInRange(left / 2, 300).constLast().id, middle.constLast().id);
    // The removal was announced once, when it was asked for; finishing it in the background must
    // not announce it again.
    QCOMPARE(removed.count(), 1);
    QVERIFY(m_log.isEmpty());
}

void TestStoreFile::presenceWithoutARemovalUnderWay()
{
    // While a large removal is under way, the buddy's presence (the Timeline's spans, the last
    // time seen) is already read without the removed events, as it will be once they are gone.
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    const int events = 4 * GWDataManager::kRemovalSlice;
    // Even positions are "Online" and odd ones "Offline", one second apart, so each pair makes one
    // span.
    for (int i = 0; i < events; ++i)
        bob->addEventOfKind(QString::fromLatin1(i % 2 ? "Offline" : "Online"), at(1000 * i));
    const QDateTime now = at(1000 * events);
    // Gathers the three answers in one tuple, so exactly the same questions are put during the
    // removal and after it.
    const auto presence = [&] {
        bool online = true;
        const QDateTime seen = alice->lastSeen(bob, now, &online);
        return std::make_tuple(alice->presenceSpans(bob, at(0), now), seen, online);
    };
    // The newest events go, the last one kept an "Online": online now, seen now.
    QList<qint64> newest;
    // The odd count moves the cut by one so that an "Online" is left last. With a slice of 2 there
    // would be 8 events: positions 3 to 7 go, and 0, 1 and 2 stay as Online, Offline, Online.
    for (const Event& event : alice->eventsInRange(events - 2 * GWDataManager::kRemovalSlice - 1,
                                                   2 * GWDataManager::kRemovalSlice + 1))
        newest.append(event.id);
    alice->removeEventLog(newest);
    QVERIFY(store.isRemoving());
    // Taken before the event loop runs again, while the rows are still waiting to be deleted.
    const auto during = presence();
    QTRY_VERIFY_WITH_TIMEOUT(!store.isRemoving(), 20000);
    const auto after = presence();
    QCOMPARE(std::get<0>(during), std::get<0>(after));
    QCOMPARE(std::get<1>(during), std::get<1>(after));
    QCOMPARE(std::get<2>(during), std::get<2>(after));
    QVERIFY(std::get<2>(after));
    // One span for each "Online" that is left. With a slice of 2 that is 8 / 2 - 2 = 2 spans, one
    // closed and one still open.
    QCOMPARE(std::get<0>(after).size(), events / 2 - GWDataManager::kRemovalSlice);
    QVERIFY(std::get<0>(after).constLast().open);
}

void TestStoreFile::onlineAtSignInIsAPresence()
{
    // A buddy found online in the sign-in burst is online from the sign-in on, for the
    // Timeline, "last seen" and the presence filter, and until the session ends.
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    Buddy* carol = alice->buddyWithJID(QStringLiteral("carol@chat.example"));
    QVERIFY(alice->addSessionMark(true, at(1000)));
    QVERIFY(bob->addEventOfKind(QStringLiteral("Online at sign-in"), at(1500)).id);
    carol->addEventOfKind(QStringLiteral("Online at sign-in"), at(1600));
    // A message whose body quotes the presence text must not be taken for a presence, neither in
    // the spans nor by the filters below.
    carol->addEventOfKind(QStringLiteral("Message: Online at sign-in"), at(1700));
    carol->addEventOfKind(QStringLiteral("Offline"), at(2000));

    bool online = false;
    // For a buddy who is online, the last time seen is the moment passed in as now.
    QCOMPARE(alice->lastSeen(bob, at(3000), &online), at(3000));
    QVERIFY(online);
    // The span starts at 1000, when the session began, and not at 1500, when the event was
    // recorded; true marks it as still open.
    QCOMPARE(alice->presenceSpans(bob, at(0), at(3000)), (QList<PresenceSpan>{{at(1000), at(3000), true}}));
    QCOMPARE(alice->presenceSpans(carol, at(0), at(3000)),
             (QList<PresenceSpan>{{at(1000), at(2000), false}}));
    // A window that begins inside the span cuts its start to 2000, but the span still counts as
    // open.
    QCOMPARE(alice->presenceSpans(bob, at(2000), at(3000)),
             (QList<PresenceSpan>{{at(2000), at(3000), true}}));
    QCOMPARE(alice->lastSeen(carol, at(3000), &online), at(2000));
    QVERIFY(!online);

    // The connection lost: the span ends there, not at the buddy's next event.
    QVERIFY(alice->addSessionMark(false, at(4000)));
    // The session mark at 4000 closes the span although no "Offline" was recorded for the buddy,
    // and the time last seen moves to the same moment.
    QCOMPARE(alice->presenceSpans(bob, at(0), at(5000)), (QList<PresenceSpan>{{at(1000), at(4000), false}}));
    QCOMPARE(alice->lastSeen(bob, at(5000), &online), at(4000));
    QVERIFY(!online);

    // The presence filter (in SQL, then on each row) takes it; the messages filter does not.
    EventFilter presence;
    presence.kind = KindClass::Presence;
    // Three rows: both "Online at sign-in" events and Carol's "Offline". The session marks and the
    // message are not among them.
    QCOMPARE(alice->findEvents(alice->searchFor(presence), 1, alice->lastEventId()).size(), 3);
    EventFilter messages;
    messages.kind = KindClass::Messages;
    // The one match is the message that quotes the presence text; what counts is the prefix, not
    // the words after it.
    QCOMPARE(alice->findEvents(alice->searchFor(messages), 1, alice->lastEventId()).size(), 1);
}

void TestStoreFile::removalByKeys()
{
    // The Event Log removes rows by the keys its reads of the index gave; a key that is not the
    // log's (a wrong date) removes nothing, and the log's length is read afresh once it shows.
    const int events = 3 * GWDataManager::kRemovalSlice;
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    for (int i = 0; i < events; ++i)
        bob->addEventOfKind(QStringLiteral("Message: %1").arg(i), at(1000 * i));
    // Ten keys more than a slice, so this removal also takes more than one pass. The keys cover
    // positions 100 up to 109 plus the slice size.
    QList<EventPlace> keys = alice->eventKeysInRange(100, GWDataManager::kRemovalSlice + 10);
    QCOMPARE(keys.size(), GWDataManager::kRemovalSlice + 10);
    const Event wrong = alice->eventsInRange(events - 1, 1).constFirst();
    // The id exists but the date is one millisecond off. A key is the pair of both, so it matches
    // no row and the last event must survive.
    keys.append({wrong.date.toMSecsSinceEpoch() + 1, wrong.id});
    QSignalSpy removed(alice, &Account::eventsRemoved);
    alice->removeEventsWithKeys(keys);
    // The first signal comes at once, before the deletion has found that one of the keys matches
    // nothing.
    QCOMPARE(removed.count(), 1);
    QVERIFY(store.isRemoving());
    QTRY_VERIFY_WITH_TIMEOUT(!store.isRemoving() && !store.isErasing(), 20000);
    QCOMPARE(removed.count(), 2); // the wrong key told of again, with the length read afresh
    // The second signal names just the event whose key was wrong, the one that was announced as
    // removed but is still in the log.
    QCOMPARE(removed.at(1).at(0).value<QList<qint64>>(), QList<qint64>{wrong.id});
    const int left = events - GWDataManager::kRemovalSlice - 10;
    QCOMPARE(alice->eventCount(), left);
    // The event with the wrong key is still the last one, now at the position given by the
    // shortened log.
    QCOMPARE(alice->eventsInRange(left - 1, 1).constFirst().id, wrong.id);
    // Position 99 lies before the gap and position 100 is the first event after it, so its number
    // jumps by the count of removed events.
    QCOMPARE(alice->eventsInRange(99, 2).constLast().kind,
             QStringLiteral("Message: %1").arg(100 + GWDataManager::kRemovalSlice + 10));
    GWDataManager again(storePath(), nullptr);
    QCOMPARE(again.accounts().value(0)->eventCount(), left);
}

void TestStoreFile::logCopiedOutsideCommits()
{
    // The log is copied into the file by the store's thread while events keep coming; every
    // commit is there after a crash at any point, and the file itself holds the early ones.
    const QByteArray first = "Message: first-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QString crashed = m_home->dataHome() + QStringLiteral("/crashed.data");
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    QVERIFY(bob->addEventOfKind(QString::fromUtf8(first), at(0)).id != 0);
    // The total with the first event included: the loop adds numbers 1 to 2999.
    constexpr int kEvents = 3000;
    for (int i = 1; i < kEvents; ++i) {
        QVERIFY(bob->addEventOfKind(QStringLiteral("Message: %1").arg(i), at(i)).id != 0);
        // Without these passes the results of the background copies would wait until the loop
        // ends, and the copying would not overlap with the writing as the test intends.
        if (i % 50 == 0)
            QCoreApplication::processEvents(); // the copies' answers come back
    }
    // Looks in the main file alone, not in the log: finding the first event there shows that
    // copying happens while the store is open and not just when it closes.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(storePath()).contains(first), 20000);
    // The two files are copied one after the other below, so the store's thread should have
    // finished moving pages between them by then.
    QTRY_VERIFY_WITH_TIMEOUT(!store.isCheckpointing(), 20000);

    QVERIFY(copyAsCrashed(storePath(), crashed));
    GWDataManager next(crashed, nullptr);
    Account* again = next.accounts().value(0);
    QVERIFY(again);
    // Events not yet moved into the main file are recovered from the copied log, so the count must
    // be complete wherever each one was.
    QCOMPARE(again->eventCount(), kEvents);
    const QList<Event> events = again->eventsSortedByDate();
    QCOMPARE(events.size(), kEvents);
    QCOMPARE(events.constFirst().kind, QString::fromUtf8(first));
    QCOMPARE(events.constLast().kind, QStringLiteral("Message: %1").arg(kEvents - 1));
    QVERIFY(m_log.isEmpty());
}

// Runs with a QCoreApplication and no display, which still provides the event loop that the waits
// and processEvents() calls depend on.
QTEST_GUILESS_MAIN(TestStoreFile)
#include "tst_storefile.moc"
