// Store upgrades: the version-1 fixture (fixtures/store-v1.data, written by the store's own
// code while version 1 was the newest; see makestorev1.cpp) opens with this version and with
// a later one, with nothing lost; a step that fails leaves the file exactly as it was.
#include "StoreV1Content.h"
#include "core/SystemLog.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "store/StoreDatabase_p.h"
#include "support/TempXdgHome.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <sqlite3.h>
#include <vector>

using namespace gw;
using namespace gw::test;

namespace {

void captureLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program's own steps followed by `extra`.
std::vector<const char*> stepsWith(std::initializer_list<const char*> extra)
{
    // The vector holds pointers and not copies, so the step texts must outlive it. A file's
    // version is the number of steps it has run, so the first extra step leads to kStoreVersion +
    // 1.
    std::vector<const char*> steps(std::begin(kStoreSteps), std::end(kStoreSteps));
    steps.insert(steps.end(), extra);
    return steps;
}

// A later version's upgrade: a new column, a new table filled from the events, and a table
// rebuilt with a new constraint the way SQLite's documentation describes (foreign keys off).
const char* const kLaterStep =
    "ALTER TABLE buddy ADD COLUMN note TEXT;"
    "CREATE TABLE event_word (event_id INTEGER REFERENCES event (id), word TEXT);"
    "INSERT INTO event_word SELECT id, kind FROM event;"
    "CREATE TABLE account_new (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE CHECK (username <> ''));"
    "INSERT INTO account_new SELECT id, username FROM account;"
    "DROP TABLE account;"
    "ALTER TABLE account_new RENAME TO account;";

// One query's rows, every column as text, for comparing tables before and after.
QStringList rows(const QString& path, const char* sql)
{
    // Columns are joined with a bar, so an account 1 with 7 events reads "1|7". An open or a
    // prepare that fails gives an empty list, the same as a query without rows.
    QStringList out;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    // A separate read-only connection for each call, so a query cannot change the file, and it can
    // run while a store has the file open.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList columns;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                // SQLite returns a null pointer for NULL. The marker keeps NULL apart from an
                // empty string, so an upgrade that turned one into the other would show up in a
                // comparison.
                columns.append(text ? QString::fromUtf8(text) : QStringLiteral("<null>"));
            }
            out.append(columns.join(QLatin1Char('|')));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

} // namespace

// Each test function, and each row of its data, starts with an empty home of its own. Most then
// copy the fixture there, open it through GWDataManager in an inner scope, and read the file with
// plain SQLite once the store is closed.
class TestStoreUpgrade : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void opensVersionOne_data();
    void opensVersionOne();
    void failedStepLeavesFileAlone_data();
    void failedStepLeavesFileAlone();
    void newFileRunsEveryStep();
    void upgradedFileLogsEachMessageOnce();

private:
    // Needs m_home, so it can be called just between init() and cleanup().
    QString storePath() const { return m_home->dataHome() + QStringLiteral("/Glimwatch/Accounts.data"); }
    bool copyFixture();
    // `added`: accounts made since, after the fixture's.
    void checkV1Content(GWDataManager& store, int added = 0);
    std::unique_ptr<TempXdgHome> m_home;
    // What the system log received during the current test. An upgrade that works must leave it
    // empty.
    QStringList m_log;
};

// Qt Test runs this before every test function and every data row, on the same object, so the log
// has to be cleared here or messages of an earlier row would be counted again.
void TestStoreUpgrade::init()
{
    m_log.clear();
    setSystemLogSink(captureLog, &m_log);
    m_home = std::make_unique<TempXdgHome>();
    QVERIFY(m_home->isValid());
}

// Runs after a failed test as well, so the sink never stays pointed at m_log once the tests are
// over.
void TestStoreUpgrade::cleanup()
{
    m_home.reset();
    setSystemLogSink(nullptr, nullptr);
}

// QFile::copy does not overwrite, so a store already at that path must be removed first. It also
// carries the fixture's permissions over, and these may be read-only; the store needs to write.
bool TestStoreUpgrade::copyFixture()
{
    // Always a copy: the committed fixture is never opened for writing.
    return QDir().mkpath(QFileInfo(storePath()).path()) && QFile::copy(GW_STORE_V1_FIXTURE, storePath()) &&
           QFile::setPermissions(storePath(), QFile::ReadOwner | QFile::WriteOwner);
}

// Checks the fixture's accounts against v1Accounts() by position, first through the store's
// objects, then by search, then in the file itself. A failed check returns from this helper alone,
// so a caller with more to do must ask whether the test has failed.
void TestStoreUpgrade::checkV1Content(GWDataManager& store, int added)
{
    QVERIFY(store.isPersistent());
    const QList<V1Account> expected = v1Accounts();
    QCOMPARE(store.accounts().size(), expected.size() + added);
    for (qsizetype a = 0; a < expected.size(); ++a) {
        Account* account = store.accounts()[a];
        const V1Account& want = expected[a];
        QCOMPARE(account->username(), want.username);
        QCOMPARE(account->buddies().size(), want.buddies.size());
        for (qsizetype b = 0; b < want.buddies.size(); ++b) {
            const Buddy* buddy = account->buddies()[b];
            QCOMPARE(buddy->jabberID(), want.buddies[b].jid);
            QCOMPARE(buddy->nickname(), want.buddies[b].nickname);
            // QString's comparison takes null and empty as equal, so a nickname that was never set
            // needs this second check. The same goes for the buddy name of an event below.
            QCOMPARE(buddy->nickname().isNull(), want.buddies[b].nickname.isNull());
            QCOMPARE(buddy->notify(), want.buddies[b].notify);
            QVERIFY(buddy->inRoster()); // older files knew no strangers: all stay listed
            QCOMPARE(buddy->account(), account);
        }
        const QList<Event> log = account->eventsSortedByDate();
        QCOMPARE(account->eventCount(), qint64(want.log.size()));
        QCOMPARE(log.size(), want.log.size());
        for (qsizetype e = 0; e < log.size(); ++e) {
            const V1Event& event = want.log[e];
            QCOMPARE(log[e].kind, event.kind);
            QCOMPARE(log[e].date.toMSecsSinceEpoch(), event.ms);
            QCOMPARE(log[e].buddyName, event.buddyName);
            QCOMPARE(log[e].buddyName.isNull(), event.buddyName.isNull());
            // The fixture gives the buddy as an index into this account's list. A negative index
            // has no listed buddy whose id could be compared.
            if (event.buddy >= 0)
                QCOMPARE(log[e].buddyId, account->buddies()[event.buddy]->id());
        }
        // The fixture holds 8 events in all, so a range of 100 covers the whole log of any of its
        // accounts.
        QCOMPARE(account->eventsInRange(0, 100).size(), log.size());
    }
    // The old log can be searched: names, JIDs (also of the detached buddy) and texts, any case,
    // words of any length. The upgrade counted it.
    Account* alice = store.accounts()[0];
    // Runs a search and gives each hit as "kind|buddy name". A null name reads as empty, as in
    // "Offline|".
    const auto found = [alice](KindClass kind, const char* words) {
        QList<EventPlace> places =
            alice->findEvents(alice->searchFor({kind, QString::fromUtf8(words)}), 1, 1000);
        // Sorted so that the ids are asked for in one fixed order, whatever order the search finds
        // them in.
        std::sort(places.begin(), places.end());
        QList<qint64> ids;
        for (const EventPlace& place : places)
            ids.append(place.id);
        QStringList kinds;
        for (const Event& event : alice->eventsWithIds(ids))
            kinds << event.kind + u'|' + event.buddyName;
        return kinds;
    };
    const QString message = expected[0].log[3].kind;
    // Bob is "Robert" now: all his events, also those from when he was "Bob".
    QCOMPARE(found(KindClass::All, "ROBERT"),
             (QStringList{"Online|Bob", message + "|Bob", "Offline|Robert"}));
    QCOMPARE(found(KindClass::All, "HÉLLO"), QStringList{message + "|Bob"});
    // The event shows the name "Frank", without the at sign, so this hit has to come from the
    // buddy's JID.
    QCOMPARE(found(KindClass::All, "frank@"), QStringList{"Online|Frank"});
    // The event has no buddy name and its kind does not contain the word, so the hit comes from
    // the buddy it refers to.
    QCOMPARE(found(KindClass::All, "dave"), QStringList{"Offline|"});
    QCOMPARE(found(KindClass::All, "\u2615"),
             (QStringList{"Began Typing|Carol \u2615 \u00e9", "Paused Typing|Carol \u2615 \u00e9"}));
    // Without words the kind class alone decides.
    QCOMPARE(found(KindClass::Typing, ""),
             (QStringList{"Began Typing|Carol \u2615 \u00e9", "Paused Typing|Carol \u2615 \u00e9"}));
    // Class and words must both match: of the three events found for "ROBERT" above, Online and
    // Offline drop out here.
    QCOMPARE(found(KindClass::Messages, "bob"), QStringList{message + "|Bob"});
    QVERIFY(found(KindClass::All, "erased").isEmpty());
    // Limited to two rows because accounts added by an earlier run have tallies of their own after
    // the fixture's. The upgrade counted 7 events for account 1 and 1 for account 2.
    QCOMPARE(rows(storePath(), "SELECT account_id, events FROM event_tally ORDER BY account_id").mid(0, 2),
             (QStringList{"1|7", "2|1"}));
    // The detached buddy stays in the file with its event; the erased text stays erased.
    QCOMPARE(rows(storePath(), "SELECT b.jabber_id, b.account_id IS NULL FROM buddy b "
                               "JOIN event e ON e.buddy_id = b.id WHERE b.account_id IS NULL"),
             QStringList{kV1DetachedJid + QStringLiteral("|1")});
    // Searches the raw bytes, since deleted text can remain in free pages where no SQL query would
    // show it.
    QVERIFY(!readAll(storePath()).contains(kV1ErasedKind.toUtf8()));
    QCOMPARE(rows(storePath(), "PRAGMA integrity_check"), QStringList{QStringLiteral("ok")});
    QCOMPARE(rows(storePath(), "PRAGMA foreign_key_check"), QStringList());
}

void TestStoreUpgrade::opensVersionOne_data()
{
    QTest::addColumn<bool>("later");
    QTest::newRow("this version") << false;
    QTest::newRow("a later version with one more step") << true;
}

// Opens the same copy twice: the first run upgrades it, the second finds it up to date. Each run
// then adds an account, a buddy and an event, so the second also shows that what the first wrote
// can be read back.
void TestStoreUpgrade::opensVersionOne()
{
    QFETCH(bool, later);
    QVERIFY(copyFixture());
    // The left joins keep an event whose buddy or account link is lost: it would show as "<null>"
    // instead of dropping out. Columns are named one by one so that the column the later step adds
    // does not change the result.
    const char* const tables = "SELECT a.username, b.id, b.jabber_id, b.nickname, b.notify, b.position, "
                               "e.id, e.kind, e.date, e.buddy_name, e.buddy_id, e.account_id "
                               "FROM event e LEFT JOIN buddy b ON e.buddy_id = b.id "
                               "LEFT JOIN account a ON e.account_id = a.id ORDER BY e.id";
    const QStringList before = rows(storePath(), tables);
    // The fixed count also makes sure that the query worked, as two failed queries would compare
    // as equal empty lists.
    QCOMPARE(before.size(), 8);
    QCOMPARE(rows(storePath(), "PRAGMA user_version"), QStringList{QStringLiteral("1")});

    // A braced list cannot be an operand of the conditional operator, hence the spelled-out types.
    const std::vector<const char*> steps = stepsWith(later ? std::initializer_list<const char*>{kLaterStep}
                                                           : std::initializer_list<const char*>{});
    for (int run = 0; run < 2; ++run) { // upgraded, then opened again as it is
        {
            // Run 0 expects the fixture's accounts alone, run 1 expects one more, the account that
            // run 0 added. The store is closed at the end of the scope, before the file is
            // inspected.
            GWDataManager store(storePath(), steps, nullptr);
            checkV1Content(store, run);
            // A failed check inside checkV1Content() does not stop this function, and going on
            // would bury the first failure under later ones.
            if (QTest::currentTestFailed())
                return;
            // And it goes on working: a new account, buddy and event in the upgraded file.
            store.accountForUsername(QStringLiteral("new%1@chat.example").arg(run))
                ->buddyWithJID(QStringLiteral("bob@chat.example"))
                ->addEventOfKind(QStringLiteral("Online"),
                                 QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + run));
        }
        QCOMPARE(rows(storePath(), "PRAGMA user_version"), QStringList{QString::number(steps.size())});
        // Rows are ordered by event id and the runs' own events come after the fixture's, so the
        // first 8 must be unchanged. With the later step this also shows that rebuilding the
        // account table kept every name and link.
        QCOMPARE(rows(storePath(), tables).mid(0, 8), before);
        QCOMPARE(rows(storePath(), "PRAGMA integrity_check"), QStringList{QStringLiteral("ok")});
    }
    if (later) {
        // Still 8 although the two runs have added two events: the step copied the events there
        // were at the upgrade, and it did not run again on the second opening.
        QCOMPARE(rows(storePath(), "SELECT count(*) FROM event_word"), QStringList{QStringLiteral("8")});
        // The count includes the buddy that each of the two runs added.
        QCOMPARE(rows(storePath(), "SELECT count(*) FROM buddy WHERE note IS NULL"),
                 QStringList{QStringLiteral("8")});
    }
    QVERIFY(m_log.isEmpty());
}

void TestStoreUpgrade::failedStepLeavesFileAlone_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("reason");
    // The step runs after a good one, which accounts for kStoreVersion + 1. The failure is
    // therefore reported on the way from there to kStoreVersion + 2.
    QTest::newRow("a statement fails") << "CREATE TABLE later (x); INSERT INTO nowhere VALUES (1);"
                                       << QStringLiteral("from version %1 to %2: no such table")
                                              .arg(kStoreVersion + 1)
                                              .arg(kStoreVersion + 2);
    // No statement fails here: with foreign keys off the rows can be deleted although buddies and
    // events refer to them. It takes the check after the step to notice.
    QTest::newRow("a rebuild loses the rows others refer to")
        << "CREATE TABLE later (x); DELETE FROM account;"
        << "foreign key check";
    // Gives all accounts the username of account 1. The fixture has at least two accounts, so the
    // second one breaks the unique constraint.
    QTest::newRow("a step that breaks a constraint")
        << "UPDATE account SET username = (SELECT username FROM account WHERE id = 1);"
        << "UNIQUE constraint";
}

// After a failed upgrade the file must have the same bytes, with no new files beside it, and must
// still open with the program's own steps.
void TestStoreUpgrade::failedStepLeavesFileAlone()
{
    QFETCH(QString, step);
    QFETCH(QString, reason);
    QVERIFY(copyFixture());
    const QByteArray before = QCryptographicHash::hash(readAll(storePath()), QCryptographicHash::Sha256);
    // Hidden files are listed too, so a journal, a backup or a temporary file left behind would be
    // noticed as well.
    const QStringList files = QDir(QFileInfo(storePath()).path()).entryList(QDir::Files | QDir::Hidden);
    // The steps hold a bare pointer into this array, so it has to live as long as they are used.
    const QByteArray stepText = step.toUtf8();
    // A good step first, so the failure comes after work the transaction must also undo.
    const std::vector<const char*> steps = stepsWith({"CREATE TABLE good (x)", stepText.constData()});
    {
        GWDataManager store(storePath(), steps, nullptr);
        QVERIFY(!store.isPersistent());
        // The fixture has accounts, so an empty list shows that the store in memory did not take
        // over anything from the file it gave up on.
        QVERIFY(store.accounts().isEmpty());
        // One failure gives one message, however many steps were to run.
        QCOMPARE(m_log.size(), 1);
        QVERIFY2(m_log[0].startsWith(QLatin1String("Store Configuration Failure\n")), qPrintable(m_log[0]));
        QVERIFY2(m_log[0].contains(reason), qPrintable(m_log[0]));
        // The run goes on in memory.
        store.accountForUsername(QStringLiteral("alice"))->buddyWithJID(QStringLiteral("bob@chat.example"));
    }
    // Compared after the store is closed, so this also covers the account and buddy added in
    // memory: neither may reach the file on the way out.
    QCOMPARE(QCryptographicHash::hash(readAll(storePath()), QCryptographicHash::Sha256), before);
    QCOMPARE(QDir(QFileInfo(storePath()).path()).entryList(QDir::Files | QDir::Hidden), files);

    // This version still opens it.
    GWDataManager store(storePath(), nullptr);
    checkV1Content(store);
    // Still the one message of the failed run: the normal opening that followed logged nothing.
    QCOMPARE(m_log.size(), 1);
}

void TestStoreUpgrade::newFileRunsEveryStep()
{
    // A new store and an upgraded one end up with the same layout.
    const std::vector<const char*> steps = stepsWith({kLaterStep});
    QVERIFY(QDir().mkpath(QFileInfo(storePath()).path()));
    {
        // Opening and closing is enough, as the constructor creates the file and runs the steps.
        GWDataManager store(storePath(), steps, nullptr);
    }
    // The SQL text is compared too, so the order of columns and the wording of constraints have to
    // agree, not just the names. Sorting by name hides the order in which things were created.
    const char* const layout = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name";
    const QStringList fresh = rows(storePath(), layout);
    QCOMPARE(rows(storePath(), "PRAGMA user_version"), QStringList{QString::number(steps.size())});
    QCOMPARE(rows(storePath(), "PRAGMA application_id"),
             QStringList{QString::number(StoreDatabase::kApplicationId)});
    // copyFixture() would fail if the new store were still in its place.
    QVERIFY(QFile::remove(storePath()));
    QVERIFY(copyFixture());
    {
        GWDataManager store(storePath(), steps, nullptr);
    }
    QCOMPARE(rows(storePath(), layout), fresh);
    QVERIFY(m_log.isEmpty());
}

void TestStoreUpgrade::upgradedFileLogsEachMessageOnce()
{
    // A file from before messages were known by name: its messages stay as they were, and new
    // ones are logged once each from the first run on.
    QVERIFY(copyFixture());
    // The same text as a message already in the old log, which has no key. The first run must add
    // it all the same, because a match of text alone does not make it a repeat.
    const QString oldMessage = v1Accounts()[0].log[3].kind;
    for (int run = 0; run < 2; ++run) {
        GWDataManager store(storePath(), nullptr);
        QVERIFY(store.isPersistent());
        Account* alice = store.accounts()[0];
        Buddy* bob = alice->buddies()[0];
        const qint64 before = alice->eventCount();
        const QDateTime date = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
        // Run 0 adds the event and records its key. Run 1 finds the key in the file and gets no
        // value, which shows that the key outlives the store object.
        const auto added = bob->addMessageEvent(oldMessage, date, {QStringLiteral("archive:A1")});
        QCOMPARE(added.has_value(), run == 0);
        // A repeat within the same run is refused too, whether the key was recorded a moment ago
        // or in the run before.
        QVERIFY(!bob->addMessageEvent(oldMessage, date, {QStringLiteral("archive:A1")}));
        // The fixture gives alice 7 events: run 0 goes from 7 to 8, and run 1 begins and ends with
        // 8.
        QCOMPARE(alice->eventCount(), before + (run == 0 ? 1 : 0));
    }
    QCOMPARE(rows(storePath(), "PRAGMA user_version"), QStringList{QString::number(kStoreVersion)});
    // Four attempts over two runs leave a single key, and the old messages were given none by the
    // upgrade.
    QCOMPARE(rows(storePath(), "SELECT key FROM message_key"), QStringList{QStringLiteral("archive:A1")});
    QCOMPARE(rows(storePath(), "PRAGMA foreign_key_check"), QStringList());
    QVERIFY(m_log.isEmpty());
}

QTEST_GUILESS_MAIN(TestStoreUpgrade)
#include "tst_storeupgrade.moc"
