// Saves that fail on a full disk: the objects are put back as the file holds them, no row is
// shared by two objects afterwards, the failure is logged once, and once there is room again
// the next saves write the objects as they are then. The disk fills for real: the process's
// file-size limit (RLIMIT_FSIZE) is set to the current size of the write-ahead log, so the
// next frame SQLite appends fails with EFBIG, as a write past the end of a full disk does.
// A write that fails inside a batch, before its COMMIT, is shown with another program holding
// the file's write lock.
#include "core/SystemLog.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/TempXdgHome.h"

#include <QFileInfo>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sqlite3.h>
#include <sys/resource.h>

using namespace gw;

namespace {

void captureLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Files this process writes cannot grow past `bytes` while it lives. SIGXFSZ is ignored, so
// the write fails with EFBIG instead of ending the process.
class FileSizeCap
{
public:
    explicit FileSizeCap(qint64 bytes)
    {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit cap{};
        m_set = getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        cap = m_saved;
        cap.rlim_cur = rlim_t(bytes);
        m_set = m_set && setrlimit(RLIMIT_FSIZE, &cap) == 0;
    }
    ~FileSizeCap() { lift(); }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    bool isSet() const { return m_set; }
    void lift()
    {
        if (m_set)
            setrlimit(RLIMIT_FSIZE, &m_saved);
        if (m_handler != SIG_ERR)
            std::signal(SIGXFSZ, m_handler);
        m_set = false;
        m_handler = SIG_ERR;
    }

private:
    rlimit m_saved{};
    bool m_set = false;
    void (*m_handler)(int) = SIG_ERR;
};

QString integrityCheck(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    QString result;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

} // namespace

class TestStoreFullDisk : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void failedSavesAreUndoneAndRecovered();
    void writeFailingInsideBatch();

private:
    QString storePath() const { return m_home->dataHome() + QStringLiteral("/Glimwatch/Accounts.data"); }
    // The objects of `store` against a second manager that reads the file afresh.
    void compareWithFile(const GWDataManager& store);
    std::unique_ptr<test::TempXdgHome> m_home;
    QStringList m_log;
};

void TestStoreFullDisk::init()
{
    m_log.clear();
    setSystemLogSink(captureLog, &m_log);
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
}

void TestStoreFullDisk::cleanup()
{
    m_home.reset();
    setSystemLogSink(nullptr, nullptr);
}

void TestStoreFullDisk::compareWithFile(const GWDataManager& store)
{
    const GWDataManager file(storePath(), nullptr);
    QCOMPARE(file.accountUsernames(), store.accountUsernames());
    QSet<qint64> buddyIds;
    for (qsizetype a = 0; a < store.accounts().size(); ++a) {
        const Account* mine = store.accounts()[a];
        const Account* read = file.accounts()[a];
        QCOMPARE(read->id(), mine->id());
        QCOMPARE(read->buddies().size(), mine->buddies().size());
        for (qsizetype b = 0; b < mine->buddies().size(); ++b) {
            const Buddy* buddy = mine->buddies()[b];
            QVERIFY(buddy->id() != 0);
            QVERIFY2(!buddyIds.contains(buddy->id()), "two buddies share one row");
            buddyIds.insert(buddy->id());
            QCOMPARE(read->buddies()[b]->id(), buddy->id());
            QCOMPARE(read->buddies()[b]->jabberID(), buddy->jabberID());
            QCOMPARE(read->buddies()[b]->nickname(), buddy->nickname());
            QCOMPARE(read->buddies()[b]->notify(), buddy->notify());
        }
        // The cached count and range anchors against a count made from the file.
        QCOMPARE(mine->eventCount(), read->eventCount());
        const QList<Event> events = read->eventsSortedByDate();
        const QList<Event> range = mine->eventsInRange(0, int(mine->eventCount()));
        QCOMPARE(range.size(), events.size());
        for (qsizetype e = 0; e < events.size(); ++e) {
            QCOMPARE(range[e].id, events[e].id);
            QCOMPARE(range[e].kind, events[e].kind);
            QCOMPARE(range[e].buddyId, events[e].buddyId);
        }
    }
}

void TestStoreFullDisk::failedSavesAreUndoneAndRecovered()
{
    GWDataManager store;
    QVERIFY(store.isPersistent());
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    bob->setNickname(QStringLiteral("Bob"));
    Buddy* carol = alice->buddyWithJID(QStringLiteral("carol@chat.example"));
    QList<qint64> before;
    for (int i = 0; i < 3; ++i)
        before.append(bob->addEventOfKind(QStringLiteral("Message: before %1").arg(i), at(i)).id);
    QCOMPARE(alice->eventCount(), 3);
    QCOMPARE(alice->eventsInRange(0, 3).size(), 3);

    QSignalSpy buddiesChanged(alice, &Account::buddiesChanged);
    int eventAdded = 0;
    connect(alice, &Account::eventAdded, this, [&eventAdded] { ++eventAdded; });
    QSignalSpy eventsRemoved(alice, &Account::eventsRemoved);
    QSignalSpy bobChanged(bob, &Buddy::changed);
    QSignalSpy accountsChanged(&store, &GWDataManager::accountsChanged);

    const qint64 logSize = QFileInfo(storePath() + QStringLiteral("-wal")).size();
    QVERIFY(logSize > 0);
    FileSizeCap cap(logSize);
    QVERIFY(cap.isSet());

    // A roster change as the session makes it: new buddies, one left the roster, one save.
    Buddy* dave = alice->addBuddyWithJID(QStringLiteral("dave@chat.example"), QStringLiteral("Dave"));
    const QList<Buddy*> fresh{
        alice->insertBuddy(QStringLiteral("erin@chat.example"), QStringLiteral("Erin"))};
    alice->addBuddies(fresh);
    alice->removeBuddiesObject(carol);
    QCOMPARE(alice->buddies(), (QList<Buddy*>{bob, dave, fresh[0]}));
    buddiesChanged.clear();
    store.saveContext();
    QCOMPARE(alice->buddies(), (QList<Buddy*>{bob, carol}));
    QCOMPARE(carol->account(), alice);
    QCOMPARE(dave->id(), 0); // the rolled-back rows' ids are free again: nobody may keep them
    QCOMPARE(fresh[0]->id(), 0);
    QCOMPARE(dave->account(), nullptr);
    QCOMPARE(buddiesChanged.count(), 1);
    QCOMPARE(alice->buddyWithJID(QStringLiteral("carol@chat.example")), carol);
    QCOMPARE(m_log.size(), 1);
    QVERIFY2(m_log[0].startsWith(QLatin1String("Store Save Failure\n")), qPrintable(m_log[0]));
    QVERIFY2(m_log[0].contains(QLatin1String("Accounts.data: ")), qPrintable(m_log[0]));

    // Edits, events, removals and a new account fail alike and change nothing.
    bob->setNickname(QStringLiteral("Robert"));
    bob->setNotify(true);
    QCOMPARE(bob->nickname(), QStringLiteral("Bob"));
    QVERIFY(!bob->notify());
    QCOMPARE(bobChanged.count(), 0);
    QCOMPARE(bob->addEventOfKind(QStringLiteral("Message: lost"), at(10)).id, 0);
    QCOMPARE(dave->addEventOfKind(QStringLiteral("Message: no row"), at(11)).id, 0);
    alice->removeEventLog({before[0]});
    QCOMPARE(eventAdded, 0);
    QCOMPARE(eventsRemoved.count(), 0);
    QCOMPARE(alice->eventCount(), 3);
    QCOMPARE(alice->eventsInRange(0, 1).value(0).id, before[0]);
    Account* zed = store.accountForUsername(QStringLiteral("zed"));
    QCOMPARE(zed->id(), 0);
    QCOMPARE(store.accountForUsername(QStringLiteral("zed")), zed);
    QVERIFY(!store.accounts().contains(zed));
    QCOMPARE(accountsChanged.count(), 0);
    QCOMPARE(zed->buddyWithJID(QStringLiteral("bob@chat.example"))->id(), 0);
    QVERIFY(zed->buddies().isEmpty());
    // A buddy without a row is an object in memory only; edits to it are kept for its save.
    dave->setNickname(QStringLiteral("David"));
    QCOMPARE(dave->nickname(), QStringLiteral("David"));
    QCOMPARE(m_log.size(), 1); // one line for the whole run of failures
    compareWithFile(store);

    // Room again: the first new buddy gets a row of its own, not one an undone buddy held.
    cap.lift();
    Buddy* frank = alice->buddyWithJID(QStringLiteral("frank@chat.example"));
    QVERIFY(frank->id() != 0);
    alice->addBuddies({dave, fresh[0]});
    store.saveContext();
    QVERIFY(dave->id() != 0 && fresh[0]->id() != 0);
    QCOMPARE(QSet<qint64>({bob->id(), carol->id(), frank->id(), dave->id(), fresh[0]->id()}).size(), 5);
    QCOMPARE(dave->nickname(), QStringLiteral("David"));
    bob->setNickname(QStringLiteral("Robert")); // the edit that failed, made again, is saved
    bob->setNotify(true);
    QCOMPARE(bobChanged.count(), 2);
    alice->removeEventLog({before[0]});
    QCOMPARE(eventsRemoved.count(), 1);
    QVERIFY(bob->addEventOfKind(QStringLiteral("Message: after"), at(20)).id != 0);
    QVERIFY(frank->addEventOfKind(QStringLiteral("Online"), at(21)).id != 0);
    QCOMPARE(eventAdded, 2);
    QCOMPARE(alice->eventCount(), 4);
    QCOMPARE(store.accountForUsername(QStringLiteral("zed")), zed);
    QVERIFY(zed->id() != 0);
    QCOMPARE(store.accounts(), (QList<Account*>{alice, zed}));
    QCOMPARE(accountsChanged.count(), 1);
    zed->buddyWithJID(QStringLiteral("bob@chat.example"))->setNotify(true);
    QCOMPARE(m_log.size(), 1);
    compareWithFile(store);

    // A second run of failures is logged again. The removal above has the log emptied on the
    // store's thread: once that is done, the next write must grow it.
    QTRY_VERIFY(!store.isErasing());
    FileSizeCap again(QFileInfo(storePath() + QStringLiteral("-wal")).size());
    QVERIFY(again.isSet());
    frank->setNickname(QStringLiteral("Frank"));
    QCOMPARE(m_log.size(), 2);
    again.lift();
    compareWithFile(store);
    QCOMPARE(integrityCheck(storePath()), QStringLiteral("ok"));
}

void TestStoreFullDisk::writeFailingInsideBatch()
{
    GWDataManager store;
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->buddyWithJID(QStringLiteral("bob@chat.example"));
    sqlite3* other = nullptr;
    QCOMPARE(sqlite3_open_v2(storePath().toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr),
             SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // The first insert fails (the file is locked); the rest of the batch must not be written
    // on its own, and all of it is undone at the save.
    const QList<Buddy*> fresh{
        alice->insertBuddy(QStringLiteral("carol@chat.example"), QStringLiteral("Carol")),
        alice->insertBuddy(QStringLiteral("dave@chat.example"), QStringLiteral("Dave"))};
    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); // the lock is gone
    alice->addBuddies(fresh);
    alice->removeBuddiesObject(bob);
    QCOMPARE(alice->buddies(), fresh);
    store.saveContext();
    QCOMPARE(alice->buddies(), (QList<Buddy*>{bob}));
    QCOMPARE(bob->account(), alice);
    QCOMPARE(fresh[0]->id(), 0);
    QCOMPARE(fresh[1]->id(), 0);
    QCOMPARE(m_log.size(), 1);
    QVERIFY2(m_log[0].contains(QLatin1String("locked")), qPrintable(m_log[0]));
    compareWithFile(store);

    alice->addBuddies(fresh);
    store.saveContext();
    QCOMPARE(alice->buddies(), (QList<Buddy*>{bob, fresh[0], fresh[1]}));
    compareWithFile(store);
    sqlite3_close(other);
}

QTEST_GUILESS_MAIN(TestStoreFullDisk)
#include "tst_storefulldisk.moc"
