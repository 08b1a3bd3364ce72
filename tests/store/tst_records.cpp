// The records and their look-ups, the event log in date order, and observation.
#include "core/SystemLog.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/IndexWalks.h"
#include "support/TempXdgHome.h"

#include <QFileInfo>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <random>

using namespace gw;

namespace {

// Runs the store, its accounts, buddies and event log against a real file in a temporary home. A
// fresh home and store are made before each test and taken down after it, and a message in the
// system log fails the test. The log tests mostly read the full sorted log and use it as the
// reference for the paged reads. Signal tests collect what observers see into a list of strings,
// so that order, count and state are compared at once. Where storage itself matters, a second
// store is opened on the same file.
void captureLog(const QString& message, void* context)
{
    // The cast relies on init() passing the address of a QStringList as the context.
    static_cast<QStringList*>(context)->append(message);
}

// Makes a UTC date from milliseconds since the epoch, so small numbers in the tests serve as
// exact, ordered dates.
QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The order the log promises: by date, and by id where dates are equal, so two different events
// never tie.
bool byDateThenId(const Event& a, const Event& b)
{
    return a.date != b.date ? a.date < b.date : a.id < b.id;
}

// Reduces events to their ids in the same order. Comparing two such lists checks both which events
// were returned and how they are sorted.
QList<qint64> idsOf(const QList<Event>& events)
{
    QList<qint64> ids;
    for (const Event& event : events)
        ids.append(event.id);
    return ids;
}

} // namespace

// Each test starts with an empty store and may replace or close m_store itself, as long as the
// home outlives every store opened in it.
class TestRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before every test function and again before each data row, so rows share
    // no stored state.
    void init();
    void cleanup();

    void firstRunMakesFolderAndEmptyStore();
    void storePathFollowsXdg_data();
    void storePathFollowsXdg();
    void sharedInstance();
    void accountForUsername_data();
    void accountForUsername();
    void buddyWithJID_data();
    void buddyWithJID();
    void sameJIDInTwoAccounts();
    void buddiesByJIDLaterWins();
    void rosterMembershipIsStored();
    void emptyLog();
    void dateOrderAndRanges();
    void rangesFollowAppendsAndRemovals();
    void newestRowsReadWithoutWalking();
    void removalsKeepTheAnchors_data();
    void removalsKeepTheAnchors();
    void buddyNameIsACopy();
    void accountsChangedObservation();
    void buddiesChangedObservation();
    void eventObservation();
    void messagesAreLoggedOnce();
    void compareAndDescription();

private:
    // Declared before m_store, so even without cleanup() the store would be destroyed first and
    // the folder after it.
    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<GWDataManager> m_store;
    // Filled by captureLog through a raw pointer, so the sink has to be taken off before this
    // object goes away.
    QStringList m_log;
};

// The order matters: the sink is set first so that messages from opening the store are caught, and
// the home is made before the store, whose default path lies inside it.
void TestRecords::init()
{
    m_log.clear();
    setSystemLogSink(captureLog, &m_log);
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
    m_store = std::make_unique<GWDataManager>();
    // Later tests reopen the file, which would prove nothing if the store had fallen back to
    // something not persistent.
    QVERIFY(m_store->isPersistent());
}

// Closes the store while its folder still exists, and takes the sink off only after that, so
// messages from closing are caught too.
void TestRecords::cleanup()
{
    m_store.reset();
    m_home.reset();
    setSystemLogSink(nullptr, nullptr);
    // A test passes only if nothing was logged. The messages are joined with "|" to show them all
    // in the failure text.
    QVERIFY2(m_log.isEmpty(), qPrintable(m_log.join(QLatin1Char('|'))));
}

void TestRecords::firstRunMakesFolderAndEmptyStore()
{
    const QString folder = m_home->dataHome() + QStringLiteral("/Glimwatch");
    // storeSavePath() must give the same path that the store opened in init() has used, since the
    // file is looked for there next.
    QCOMPARE(GWDataManager::storeSavePath(), folder + QStringLiteral("/Accounts.data"));
    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(QFileInfo(folder + QStringLiteral("/Accounts.data")).isFile());
    // Made by us with its parents: private to the user.
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    // The new file holds no accounts: opening a store creates none by itself.
    QVERIFY(m_store->accounts().isEmpty());
    QVERIFY(m_store->accountUsernames().isEmpty());
}

void TestRecords::storePathFollowsXdg_data()
{
    QTest::addColumn<QByteArray>("dataHome"); // "-": unset
    // An empty value marks the row whose data home is honoured. The test then works out the
    // expected folder from dataHome instead.
    QTest::addColumn<QString>("expectedUnderHome");
    QTest::newRow("set") << QByteArray("elsewhere/data") << QString();
    QTest::newRow("unset") << QByteArray("-") << QStringLiteral("/.local/share/Glimwatch");
    QTest::newRow("relative, so ignored")
        << QByteArray("relative/share") << QStringLiteral("/.local/share/Glimwatch");
}

// Sets the variable in one of three ways and checks both the path reported and the file a new
// store makes there. For "elsewhere/data" the folder becomes the temporary root plus
// /elsewhere/data/Glimwatch.
void TestRecords::storePathFollowsXdg()
{
    QFETCH(QByteArray, dataHome);
    QFETCH(QString, expectedUnderHome);
    // Right for the unset and the relative row. The absolute row replaces it below.
    QString expected = m_home->home() + expectedUnderHome;
    if (dataHome == "-") {
        qunsetenv("XDG_DATA_HOME");
    } else if (expectedUnderHome.isEmpty()) {
        // The row holds only a relative piece, because the temporary root is not known until the
        // test runs.
        const QString absolute = m_home->root() + QLatin1Char('/') + QString::fromLatin1(dataHome);
        qputenv("XDG_DATA_HOME", absolute.toLocal8Bit());
        expected = absolute + QStringLiteral("/Glimwatch");
    } else {
        // Passed on unchanged, so the value stays relative and the default under the home folder
        // is expected.
        qputenv("XDG_DATA_HOME", dataHome);
    }
    QCOMPARE(GWDataManager::storeSavePath(), expected + QStringLiteral("/Accounts.data"));
    // The folder must exist after the path was asked for, before any store is opened there.
    QVERIFY(QFileInfo(expected).isDir()); // made with its missing parents
    // Opened with the default path while m_store still has its own file open elsewhere.
    GWDataManager store;
    QVERIFY(store.isPersistent());
    QVERIFY(QFileInfo(expected + QStringLiteral("/Accounts.data")).isFile());
}

// Covers both ways to get a shared store: one installed by the caller, which stays the caller's,
// and one made on first use.
void TestRecords::sharedInstance()
{
    GWDataManager::setSharedDataManager(m_store.get());
    QCOMPARE(GWDataManager::sharedDataManager(), m_store.get());
    // Asked twice to see that the installed store is kept and not replaced by a look-up.
    QCOMPARE(GWDataManager::sharedDataManager(), m_store.get());
    GWDataManager::setSharedDataManager(nullptr);
    // Nothing installed: the first use makes one, owned by the application object.
    GWDataManager* made = GWDataManager::sharedDataManager();
    QVERIFY(made && made != m_store.get());
    // Having the application object as parent means this store would otherwise live until the
    // application object is destroyed.
    QCOMPARE(made->parent(), QCoreApplication::instance());
    QCOMPARE(GWDataManager::sharedDataManager(), made);
    // The shared pointer is cleared before the delete, so it never points to a destroyed store
    // that a later test could pick up.
    GWDataManager::setSharedDataManager(nullptr);
    delete made;
}

void TestRecords::accountForUsername_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");
    QTest::newRow("same text") << "alice"
                               << "alice" << true;
    // Usernames are compared exactly. This row and the next two would fail if the look-up folded
    // case, trimmed spaces or normalised Unicode.
    QTest::newRow("letter case differs") << "alice"
                                         << "Alice" << false;
    QTest::newRow("trailing space") << "alice"
                                    << "alice " << false;
    // Both look the same on screen, but the first has one code point for the last letter and the
    // second has two.
    QTest::newRow("composed vs decomposed")
        << QStringLiteral("jos\u00e9") << QStringLiteral("jose\u0301") << false;
    // Quotes and semicolons must come back as part of the name, with the look-up still finding the
    // one account.
    QTest::newRow("sql-looking text") << "x'); DROP TABLE account;--"
                                      << "x'); DROP TABLE account;--" << true;
}

// Looks up two usernames in turn and tells from the pointers, the signal count and the list of
// names whether the second look-up found the first account or made another.
void TestRecords::accountForUsername()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    int changes = 0;
    connect(m_store.get(), &GWDataManager::accountsChanged, this, [&] { ++changes; });

    Account* a = m_store->accountForUsername(first);
    Account* b = m_store->accountForUsername(second);
    QVERIFY(a && b);
    // Equal usernames must give the very same object, not a second one for the same record.
    QCOMPARE(a == b, same);
    QCOMPARE(a->username(), first);
    QCOMPARE(b->username(), second);
    // The signal is sent once per account made. A look-up that finds an account sends none.
    QCOMPARE(changes, same ? 1 : 2);
    // Names come in the order the accounts were made: "alice" stays before "Alice", which plain
    // sorting would put first.
    QCOMPARE(m_store->accountUsernames(), (same ? QStringList{first} : QStringList{first, second}));
    QVERIFY(a->buddies().isEmpty());
    QCOMPARE(a->eventCount(), 0);
}

void TestRecords::buddyWithJID_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");
    // The JID begins like a negative number and must still be kept and found as text.
    QTest::newRow("same JID") << "-100@chat.example"
                              << "-100@chat.example" << true;
    QTest::newRow("letter case differs") << "bob@chat.example"
                                         << "Bob@chat.example" << false;
    // The part after the slash counts, so a full JID and its bare form are two buddies.
    QTest::newRow("full vs bare JID") << "bob@chat.example/phone"
                                      << "bob@chat.example" << false;
}

// The first look-up makes the buddy with its defaults. The second either finds it or adds another
// behind it in the list.
void TestRecords::buddyWithJID()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));

    Buddy* a = account->buddyWithJID(first);
    QVERIFY(a);
    QCOMPARE(a->jabberID(), first);
    // A buddy made from a JID alone has no name yet, so the JID stands in as its nickname.
    QCOMPARE(a->nickname(), first);
    QCOMPARE(a->notify(), false);
    QCOMPARE(a->account(), account);
    Buddy* b = account->buddyWithJID(second);
    QCOMPARE(a == b, same);
    // Adding the second buddy must not change what the first JID finds.
    QCOMPARE(account->buddyWithJID(first), a);
    QCOMPARE(account->buddies().size(), same ? 1 : 2);
    QCOMPARE(account->buddies().first(), a);
}

// Compares the ways a buddy can come into being: a bare look-up leaves it outside the roster,
// while addBuddyWithJID, or insertBuddy followed by addBuddies, puts it in.
void TestRecords::rosterMembershipIsStored()
{
    // A sender known from messages only is not in the roster; the roster's own buddies are.
    // Once the roster names a stranger it is the same buddy, in the roster, for good.
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* stranger = account->buddyWithJID(QStringLiteral("spam@bad.example"));
    Buddy* friendly = account->addBuddyWithJID(QStringLiteral("bob@chat.example"), QStringLiteral("Bob"));
    // insertBuddy alone attaches the buddy to no account. The addBuddies call does that and sets
    // the roster flag.
    Buddy* batched = account->insertBuddy(QStringLiteral("carol@chat.example"), QStringLiteral("Carol"));
    account->addBuddies({batched});
    Buddy* joining = account->buddyWithJID(QStringLiteral("dave@chat.example"));
    m_store->saveContext();
    QVERIFY(!stranger->inRoster());
    QVERIFY(friendly->inRoster());
    QVERIFY(batched->inRoster());
    QVERIFY(!joining->inRoster());

    QSignalSpy listChanged(account, &Account::buddiesChanged);
    QSignalSpy buddyChanged(joining, &Buddy::changed);
    joining->setInRoster(true);
    QVERIFY(joining->inRoster());
    // One change tells both sides: the account, since its list reads differently now, and the
    // buddy itself.
    QCOMPARE(listChanged.size(), 1);
    QCOMPARE(buddyChanged.size(), 1);
    joining->setInRoster(true); // no change, no signal
    QCOMPARE(listChanged.size(), 1);

    // The store is closed before the file is read again, so the flags compared below come from
    // disk. The account and buddy pointers above are not used after this.
    m_store.reset();
    GWDataManager reopened(GWDataManager::storeSavePath(), nullptr);
    // Keyed by JID, so the comparison does not depend on the order in which the buddies are
    // loaded.
    QHash<QString, bool> stored;
    for (const Buddy* buddy : reopened.accounts().constFirst()->buddies())
        stored.insert(buddy->jabberID(), buddy->inRoster());
    QCOMPARE(stored, (QHash<QString, bool>{{"spam@bad.example", false},
                                           {"bob@chat.example", true},
                                           {"carol@chat.example", true},
                                           {"dave@chat.example", true}}));
}

// The same JID under two accounts gives two separate buddies, and a look-up in one account must
// not return the other's.
void TestRecords::sameJIDInTwoAccounts()
{
    Account* alice = m_store->accountForUsername(QStringLiteral("alice"));
    Account* carol = m_store->accountForUsername(QStringLiteral("carol"));
    const QString jid = QStringLiteral("bob@chat.example");
    Buddy* ofAlice = alice->buddyWithJID(jid);
    Buddy* ofCarol = carol->buddyWithJID(jid);
    QVERIFY(ofAlice != ofCarol);
    QCOMPARE(ofAlice->account(), alice);
    QCOMPARE(ofCarol->account(), carol);
    QCOMPARE(alice->buddyWithJID(jid), ofAlice);
    QCOMPARE(carol->buddyWithJID(jid), ofCarol);

    // A buddy that left one account's roster does not come back through a look-up.
    alice->removeBuddiesObject(ofAlice);
    // Removing detaches the buddy but does not destroy it: the object can still be asked, and it
    // has no account.
    QCOMPARE(ofAlice->account(), nullptr);
    Buddy* again = alice->buddyWithJID(jid);
    // The look-up makes a new buddy instead of reattaching the removed one, which still carries
    // the same JID.
    QVERIFY(again != ofAlice && again != ofCarol);
    QCOMPARE(alice->buddies(), QList<Buddy*>{again});
}

// With two buddies under one JID the two look-ups differ on purpose: buddiesByJID keeps the last,
// buddyWithJID returns the first.
void TestRecords::buddiesByJIDLaterWins()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    const QString jid = QStringLiteral("bob@chat.example");
    Buddy* earlier = account->addBuddyWithJID(jid, QStringLiteral("Bob"));
    // Unlike buddyWithJID, this adds a buddy without looking for one with the same JID.
    Buddy* later = account->addBuddyWithJID(jid, QStringLiteral("Bobby"));
    Buddy* other = account->addBuddyWithJID(QStringLiteral("dan@chat.example"), QStringLiteral("Dan"));
    m_store->saveContext();

    const QHash<QString, Buddy*> byJID = account->buddiesByJID();
    // Three buddies but two keys, since the shared JID takes one entry.
    QCOMPARE(byJID.size(), 2);
    QCOMPARE(byJID.value(jid), later);
    QCOMPARE(byJID.value(QStringLiteral("dan@chat.example")), other);
    // The look-up returns the first match, as the roster order has it.
    QCOMPARE(account->buddyWithJID(jid), earlier);
    QCOMPARE(account->buddies(), (QList<Buddy*>{earlier, later, other}));

    // Renaming a JID is seen by the next look-up.
    earlier->setJabberID(QStringLiteral("renamed@chat.example"));
    // The first holder now has another JID, so the look-up must move on to the next. An index not
    // updated by the rename would still return the earlier buddy.
    QCOMPARE(account->buddyWithJID(jid), later);
    QCOMPARE(account->buddyWithJID(QStringLiteral("renamed@chat.example")), earlier);
}

// An account without events answers reads with empty results, and asking it to remove events it
// does not hold changes nothing and sends no signal.
void TestRecords::emptyLog()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    QVERIFY(account->eventsSortedByDate().isEmpty());
    QCOMPARE(account->eventCount(), 0);
    QVERIFY(account->eventsInRange(0, 10).isEmpty());
    // Ids of another account's events are not this log's: nothing is removed or told.
    Account* other = m_store->accountForUsername(QStringLiteral("bob"));
    // These events give real ids that exist in the same file but belong to the other account.
    Buddy* carol = other->addBuddyWithJID(QStringLiteral("carol@chat.example"), QStringLiteral("Carol"));
    QList<qint64> ids;
    for (int i = 0; i < 3; ++i)
        ids << carol->addEventOfKind(QStringLiteral("Online"), QDateTime::currentDateTimeUtc()).id;
    QSignalSpy removedHere(account, &Account::eventsRemoved);
    QSignalSpy removedThere(other, &Account::eventsRemoved);
    account->removeEventLog(ids);
    // This id is past the last one handed out above, so it belongs to no event.
    account->removeEventLog({ids.last() + 1000});
    QCOMPARE(removedHere.count(), 0);
    QCOMPARE(removedThere.count(), 0);
    QCOMPARE(account->eventCount(), 0);
    // All three must survive: removal has to check the account as well as the id.
    QCOMPARE(other->eventCount(), 3);
    // Read again from the file, not from what the account keeps in memory.
    GWDataManager reopened(GWDataManager::storeSavePath(), nullptr);
    // A second store on the same file, opened while the first is still open. It finds the account
    // that was stored as "bob".
    QCOMPARE(reopened.accountForUsername(QStringLiteral("bob"))->eventCount(), 3);
}

// Adds events in random date order, sorts a copy in memory, and expects the store's full read and
// its ranges to agree with that copy.
void TestRecords::dateOrderAndRanges()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    Buddy* dan = account->buddyWithJID(QStringLiteral("dan@chat.example"));
    Account* other = m_store->accountForUsername(QStringLiteral("carol"));
    // Has the same JID as one of alice's buddies, so only the account tells their events apart.
    Buddy* elsewhere = other->buddyWithJID(QStringLiteral("bob@chat.example"));

    // Dates out of order and with many ties, over more than two anchor strides.
    std::mt19937 random(7);
    QList<Event> added;
    for (int i = 0; i < 1300; ++i) {
        // 1300 events fall on at most 400 different seconds, so many share a date and the order by
        // id is put to use.
        const qint64 ms = 1'600'000'000'000 + qint64(random() % 400) * 1000;
        // Every third event is dan's and the others are bob's: one log has to merge the events of
        // several buddies.
        added.append((i % 3 ? bob : dan)->addEventOfKind(QStringLiteral("Message: %1").arg(i), at(ms)));
        // True for i = 0, 100, up to 1200, which gives the 13 events expected in the other
        // account.
        if (i % 100 == 0)
            elsewhere->addEventOfKind(QStringLiteral("Online"), at(ms));
    }
    std::stable_sort(added.begin(), added.end(), byDateThenId);

    const QList<Event> log = account->eventsSortedByDate();
    QCOMPARE(idsOf(log), idsOf(added));
    QCOMPARE(account->eventCount(), added.size());
    QCOMPARE(other->eventCount(), 13);
    for (int i = 0; i < log.size(); ++i) {
        QCOMPARE(log[i].kind, added[i].kind);
        QCOMPARE(log[i].date, added[i].date);
        QCOMPARE(log[i].buddyId, added[i].buddyId);
        // Checked separately because two QDateTime values are equal when they name the same
        // instant, even with different time specs.
        QCOMPARE(log[i].date.timeSpec(), Qt::UTC);
    }

    struct Range
    {
        qint64 first;
        int count;
    };
    // The starts lie on and around multiples of 512. Others run past the end (1290 for 100 gives
    // 10 rows), start at or beyond it (1300, 5000), start below zero, ask for nothing, or ask for
    // more than there is.
    const Range ranges[] = {{700, 100},  {0, 10},   {510, 5},  {511, 3},  {512, 1}, {1023, 2}, {1024, 50},
                            {1290, 100}, {1299, 1}, {1300, 5}, {5000, 5}, {-3, 4},  {10, 0},   {0, 2000}};
    for (const Range& range : ranges) {
        // A negative start is taken as row 0 with the count unchanged: {-3, 4} gives rows 0 to 3,
        // not just row 0.
        const qint64 first = std::max<qint64>(range.first, 0);
        const QList<Event> expected = first < log.size() ? log.mid(first, range.count) : QList<Event>();
        QCOMPARE(idsOf(account->eventsInRange(range.first, range.count)), idsOf(expected));
    }
}

// Changes the log step by step and after each step compares ranges with a fresh full read, so a
// paging index left behind by any one change shows up under that step's name.
void TestRecords::rangesFollowAppendsAndRemovals()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    for (int i = 0; i < 1100; ++i)
        bob->addEventOfKind(QStringLiteral("Online"), at(1000 * i));

    // The full read is the reference. The last start is two rows before the end, so asking for
    // seven there must give two.
    auto check = [&](const char* step) {
        const QList<Event> log = account->eventsSortedByDate();
        QCOMPARE(account->eventCount(), log.size());
        for (qint64 first :
             {qint64(0), qint64(500), qint64(511), qint64(512), qint64(1023), qint64(1024), log.size() - 2}) {
            QVERIFY2(idsOf(account->eventsInRange(first, 7)) == idsOf(log.mid(first, 7)), step);
        }
    };
    check("initial");
    // In order: appended at the end, across an anchor position.
    for (int i = 1100; i < 1540; ++i)
        bob->addEventOfKind(QStringLiteral("Offline"), at(1000 * i));
    check("appended");
    // Older than the newest: lands in the middle.
    bob->addEventOfKind(QStringLiteral("Began Typing"), at(1000 * 700 + 1));
    // Shares its date with the event at 3000 ms and has a higher id, so it lands right after it
    // and moves every later row down by one.
    bob->addEventOfKind(QStringLiteral("Paused Typing"), at(1000 * 3));
    check("inserted in the middle");
    // Equal dates: ordered by id, the new one after the old.
    const Event tie = bob->addEventOfKind(QStringLiteral("Online"), at(1000 * 1539));
    // The log now has 1543 rows. The new event shares the newest date, and its higher id makes it
    // the last row.
    QCOMPARE(account->eventsInRange(account->eventCount() - 1, 1).first().id, tie.id);
    check("tie at the end");

    const QList<Event> log = account->eventsSortedByDate();
    // One row near the start, two further in, and the last one, which is the tie added above. Rows
    // after each gap move up by a different amount.
    QList<qint64> gone = {log[2].id, log[600].id, log[1200].id, log.last().id};
    account->removeEventLog(gone);
    check("removed");
    const QList<qint64> remaining = idsOf(account->eventsSortedByDate());
    for (qint64 id : gone)
        QVERIFY(!remaining.contains(id));
    // Newer than anything left, so it goes to the end, whose position has changed with the
    // removal.
    bob->addEventOfKind(QStringLiteral("Online"), at(1000 * 2000));
    check("appended after removal");
}

// Counts the entries stepped over in the index. Reads near the end must cost none, and a read
// further back pays once for the part up to it.
void TestRecords::newestRowsReadWithoutWalking()
{
    const test::IndexWalks walks;
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    for (int i = 0; i < 3000; ++i)
        bob->addEventOfKind(QStringLiteral("Online"), at(1000 * i));
    // This full read is made before the zero is checked, so it must not walk the index either.
    const QList<Event> log = account->eventsSortedByDate();

    // What a window shows first: the newest rows, read from the end of the index.
    QCOMPARE(idsOf(account->eventsInRange(3000 - 256, 256)), idsOf(log.mid(3000 - 256)));
    // Ten rows asked for at the last position give the one row there is.
    QCOMPARE(idsOf(account->eventsInRange(2999, 10)), idsOf(log.mid(2999)));
    // 700 ids, rows 2300 to 2999, still close enough to the end to be read from there.
    QCOMPARE(account->eventIdsInRange(3000 - 700, 700), idsOf(log.mid(3000 - 700)));
    QCOMPARE(walks.total(), 0);
    // Further back the anchors are placed, once.
    QCOMPARE(idsOf(account->eventsInRange(700, 7)), idsOf(log.mid(700, 7)));
    const qint64 walked = walks.total();
    // Shows that the counter works, so the zero above means something.
    QVERIFY(walked > 0);
    QCOMPARE(idsOf(account->eventsInRange(300, 7)), idsOf(log.mid(300, 7)));
    // Row 300 lies before row 700, so the anchors placed for the earlier read already cover it and
    // the total stays the same.
    QCOMPARE(walks.total(), walked);
}

void TestRecords::removalsKeepTheAnchors_data()
{
    QTest::addColumn<QList<int>>("positions");
    // Lists count positions from first, step apart: run(600, 1000, 3) gives 600, 603 and so on to
    // 3597.
    auto run = [](int first, int count, int step) {
        QList<int> positions;
        for (int i = 0; i < count; ++i)
            positions.append(first + i * step);
        return positions;
    };
    QTest::newRow("contiguous in the middle") << run(1000, 2000, 1);
    QTest::newRow("every third") << run(600, 1000, 3);
    QTest::newRow("the oldest") << run(0, 100, 1);
    // Multiples of 512, the rows that anchors stand on, so here the anchors themselves are removed
    // and not just rows between them.
    QTest::newRow("anchor rows") << QList<int>{0, 512, 1024, 1536, 4096, 5632};
    QTest::newRow("the newest thousand") << run(5000, 1000, 1);
    // Leaves one row, the oldest. The next case leaves the newest instead.
    QTest::newRow("all but the first") << run(1, 5999, 1);
    QTest::newRow("all but the last") << run(0, 5999, 1);
}

// Reads through the log so that its anchors are in place, removes the given rows in one call, then
// checks that every range is right and that the anchors were adjusted and not built again.
void TestRecords::removalsKeepTheAnchors()
{
    QFETCH(QList<int>, positions);
    const test::IndexWalks walks;
    constexpr int kEvents = 6000;
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    // Events 10 and 11 are both dated 5000 ms. Removing one of a pair leaves a row with the same
    // date, so ids must tell them apart.
    for (int i = 0; i < kEvents; ++i)
        bob->addEventOfKind(QStringLiteral("e%1").arg(i), at(1000 * (i / 2))); // pairs share a date
    const QList<Event> before = account->eventsSortedByDate();
    // Steps through the whole log, so anchors have been placed along it before anything is
    // removed.
    for (int first = 0; first < kEvents; first += 100)
        QCOMPARE(idsOf(account->eventsInRange(first, 3)), idsOf(before.mid(first, 3)));
    // The cost up to here. Only what is walked beyond it counts against the removal.
    const qint64 walked = walks.total();

    QList<qint64> gone;
    // Positions are turned into ids using the log as it was before, since the positions shift once
    // rows are gone.
    for (int position : positions)
        gone.append(before[position].id);
    QSignalSpy removed(account, &Account::eventsRemoved);
    account->removeEventLog(gone);
    // One signal for the whole batch, however many rows it takes out.
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<QList<qint64>>().size(), positions.size());

    const QList<Event> after = account->eventsSortedByDate();
    QCOMPARE(after.size(), kEvents - positions.size());
    QCOMPARE(account->eventCount(), after.size());
    // 97 shares no factor with 512, so the starts fall at ever different distances from the
    // anchors.
    for (qint64 first = 0; first < after.size(); first += 97) {
        QCOMPARE(idsOf(account->eventsInRange(first, 5)), idsOf(after.mid(first, 5)));
        // A longer range read by ids alone, which has to agree with the same reference.
        QCOMPARE(account->eventIdsInRange(first, 300), idsOf(after.mid(first, 300)));
    }
    // The very last row, asked for with a count beyond the end. In the two cases that leave a
    // single row, this is row 0.
    QCOMPARE(idsOf(account->eventsInRange(after.size() - 1, 5)), idsOf(after.mid(after.size() - 1)));
    // The anchors moved with the removal: nothing was walked again from the start.
    QVERIFY2(walks.total() - walked <= 512, qPrintable(QString::number(walks.total() - walked)));

    // And they still follow appends, in order and out of it.
    bob->addEventOfKind(QStringLiteral("late"), at(1000 * kEvents));
    // Dated 1 ms after the pair at 1,200,000 ms and older than the event just added, so it goes
    // into the middle wherever newer rows remain.
    bob->addEventOfKind(QStringLiteral("early"), at(1000 * 1200 + 1));
    const QList<Event> appended = account->eventsSortedByDate();
    for (qint64 first = 0; first < appended.size(); first += 97)
        QCOMPARE(idsOf(account->eventsInRange(first, 5)), idsOf(appended.mid(first, 5)));
}

// An event keeps the name its buddy had when it was logged. Renaming the buddy affects later
// events only.
void TestRecords::buddyNameIsACopy()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    bob->setNickname(QStringLiteral("Bob"));
    const Event event = bob->addEventOfKind(QStringLiteral("Online"), at(5));
    QCOMPARE(event.buddyName, QStringLiteral("Bob"));
    // The id is what still ties the event to its buddy once the names differ.
    QCOMPARE(event.buddyId, bob->id());
    bob->setNickname(QStringLiteral("Robert"));
    const Event later = bob->addEventOfKind(QStringLiteral("Offline"), at(6));
    const QList<Event> log = account->eventsSortedByDate();
    QCOMPARE(log.size(), 2);
    // Read back from the log after the rename, so this is the stored name and not the buddy's
    // present one.
    QCOMPARE(log[0].buddyName, QStringLiteral("Bob"));
    QCOMPARE(log[1].buddyName, QStringLiteral("Robert"));
    QCOMPARE(later.buddyName, QStringLiteral("Robert"));
}

// Observers run in the order they were connected and already find the new account in the list.
void TestRecords::accountsChangedObservation()
{
    QStringList calls;
    auto subscriber = [&](const char* name) {
        // The name is captured by value, because it is a parameter that is gone when the observer
        // runs. The list outlives the calls and is captured by reference.
        return [&, name] {
            calls.append(QString::fromLatin1(name) + QLatin1Char(':') +
                         m_store->accountUsernames().join(','));
        };
    };
    connect(m_store.get(), &GWDataManager::accountsChanged, this, subscriber("first"));
    connect(m_store.get(), &GWDataManager::accountsChanged, this, subscriber("second"));
    m_store->accountForUsername(QStringLiteral("alice"));
    m_store->accountForUsername(QStringLiteral("alice"));
    m_store->accountForUsername(QStringLiteral("bob"));
    // Three look-ups but two rounds of calls: the second one for "alice" finds the account and
    // sends nothing.
    QCOMPARE(calls, (QStringList{"first:alice", "second:alice", "first:alice,bob", "second:alice,bob"}));
}

// Writes down what each observer sees as name, username, number of buddies and whether every buddy
// points back to the account. Each step then compares the whole list, so a missing, doubled or
// early signal shows.
void TestRecords::buddiesChangedObservation()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Account* other = m_store->accountForUsername(QStringLiteral("carol"));
    QStringList calls;
    auto subscriber = [&](const char* name, Account* observed) {
        // Name and account are copied into the observer, since both parameters end when subscriber
        // returns.
        return [&, name, observed] {
            // The inverse side is already set for every buddy in the list.
            bool linked = true;
            for (Buddy* buddy : observed->buddies())
                linked = linked && buddy->account() == observed;
            calls.append(QStringLiteral("%1:%2:%3:%4")
                             .arg(QLatin1String(name), observed->username())
                             .arg(observed->buddies().size())
                             .arg(linked ? "linked" : "UNLINKED"));
        };
    };
    connect(account, &Account::buddiesChanged, this, subscriber("first", account));
    connect(account, &Account::buddiesChanged, this, subscriber("second", account));
    connect(other, &Account::buddiesChanged, this, subscriber("other", other));

    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    QCOMPARE(calls, (QStringList{"first:alice:1:linked", "second:alice:1:linked"}));
    calls.clear();
    // Finds the buddy made just above, so nothing changes and nothing is sent.
    account->buddyWithJID(QStringLiteral("bob@chat.example"));
    QVERIFY(calls.isEmpty());

    // Roster mirroring: several new buddies attached in one change.
    QList<Buddy*> fresh;
    for (int i = 0; i < 3; ++i) {
        fresh.append(
            account->insertBuddy(QStringLiteral("n%1@chat.example").arg(i), QStringLiteral("N%1").arg(i)));
        // Not attached yet, which is why no observer has been called by the time the loop ends.
        QCOMPARE(fresh.last()->account(), nullptr);
    }
    QVERIFY(calls.isEmpty());
    account->addBuddies(fresh);
    m_store->saveContext();
    // One signal for the batch, and it comes when all three are in: bob and three new ones make
    // four.
    QCOMPARE(calls, (QStringList{"first:alice:4:linked", "second:alice:4:linked"}));
    calls.clear();
    account->addBuddies(fresh); // already there: no change
    QVERIFY(calls.isEmpty());

    // Leaving the roster: link cleared before the observers run.
    bool clearedFirst = false;
    // Connected only around this removal. It looks at both sides of the link from inside the
    // signal, where a link cleared too late would still be seen.
    auto probe = connect(account, &Account::buddiesChanged, this, [&] {
        clearedFirst = bob->account() == nullptr && !account->buddies().contains(bob);
    });
    account->removeBuddiesObject(bob);
    // Taken off before the later steps, since it would otherwise run on each of them.
    disconnect(probe);
    QVERIFY(clearedFirst);
    QCOMPARE(calls, (QStringList{"first:alice:3:linked", "second:alice:3:linked"}));
    calls.clear();
    account->removeBuddiesObject(bob); // no longer a member: no change
    QVERIFY(calls.isEmpty());

    // Attaching a buddy of another account moves it; each side is told once.
    other->addBuddies({fresh[0]});
    QCOMPARE(fresh[0]->account(), other);
    // The old account is told first and is down from three to two. The new one then reports its
    // single buddy, already linked to it.
    QCOMPARE(calls, (QStringList{"first:alice:2:linked", "second:alice:2:linked", "other:carol:1:linked"}));
    m_store->saveContext();
}

// Observers read the log from inside the signal, so the test fails if a signal is sent before the
// log has taken in the change.
void TestRecords::eventObservation()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    QStringList calls;
    auto onAdded = [&](const char* name) {
        return [&, name](const Event& event) {
            // The event is complete and already in the log when observers run.
            const QList<Event> last = account->eventsInRange(account->eventCount() - 1, 1);
            // The events here are added in date order, so the new one must be the last row, with
            // the same id and kind as the one passed.
            const bool visible = last.size() == 1 && last[0].id == event.id && last[0].kind == event.kind;
            calls.append(QStringLiteral("%1:%2:%3")
                             .arg(QLatin1String(name), event.kind,
                                  visible ? QStringLiteral("in log") : QStringLiteral("MISSING")));
        };
    };
    auto onRemoved = [&](const char* name) {
        return [&, name](const QList<qint64>& ids) {
            // A full read, so an id that was reported as removed but is still stored would be
            // found.
            const QList<qint64> remaining = idsOf(account->eventsSortedByDate());
            bool gone = true;
            for (qint64 id : ids)
                gone = gone && !remaining.contains(id);
            calls.append(QStringLiteral("%1:removed %2:%3")
                             .arg(QLatin1String(name))
                             .arg(ids.size())
                             .arg(gone ? QStringLiteral("gone") : QStringLiteral("STILL THERE")));
        };
    };
    connect(account, &Account::eventAdded, this, onAdded("first"));
    connect(account, &Account::eventAdded, this, onAdded("second"));
    connect(account, &Account::eventsRemoved, this, onRemoved("first"));
    connect(account, &Account::eventsRemoved, this, onRemoved("second"));

    const Event online = bob->addEventOfKind(QStringLiteral("Online"), QDateTime::currentDateTimeUtc());
    const Event message = bob->addEventOfKind(QStringLiteral("Message: hi"), QDateTime::currentDateTimeUtc());
    bob->addEventOfKind(QStringLiteral("Offline"), QDateTime::currentDateTimeUtc());
    // Both observers hear of one event before the next is added.
    QCOMPARE(calls,
             (QStringList{"first:Online:in log", "second:Online:in log", "first:Message: hi:in log",
                          "second:Message: hi:in log", "first:Offline:in log", "second:Offline:in log"}));
    calls.clear();
    // The last id belongs to no event. It is passed over, and the signal lists only the two that
    // were removed.
    account->removeEventLog({online.id, message.id, 999999});
    QCOMPARE(calls, (QStringList{"first:removed 2:gone", "second:removed 2:gone"}));
    QCOMPARE(account->eventCount(), 1);

    // A detached buddy's events are kept but belong to no log.
    calls.clear();
    account->removeBuddiesObject(bob);
    // The buddy object can still be used without an account. Its event gets an id, but no
    // account's observers hear of it.
    const Event orphan = bob->addEventOfKind(QStringLiteral("Online"), QDateTime::currentDateTimeUtc());
    QVERIFY(orphan.id != 0);
    QVERIFY(calls.isEmpty());
    // The "Offline" event logged while bob was a member stays in the account's log after he has
    // left.
    QCOMPARE(account->eventCount(), 1);
}

// A message may arrive several times, each time with one or more names. It is logged if none of
// its names is known to the account, and refused if any one is.
void TestRecords::messagesAreLoggedOnce()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    // A log longer than a few anchor strides, read once so its index is in use.
    for (int i = 0; i < 1600; ++i)
        bob->addEventOfKind(QStringLiteral("Online"), at(1000 * i));
    // Reads well before the end, so the late message below has to be fitted into an index that is
    // already in use.
    QCOMPARE(account->eventsInRange(1200, 3).size(), 3);
    // Collects what the account announces, to show later that a refused message is not announced
    // either.
    QList<Event> heard;
    connect(account, &Account::eventAdded, this, [&](const Event& event) { heard.append(event); });

    // An offline message, written long before it arrives: it lands at its date, not at the end.
    const QStringList names{QStringLiteral("archive:A1"), QStringLiteral("origin:bob@chat.example:O1")};
    // The date lies between rows 700 and 701, 1 ms after the first of them, so the message becomes
    // row 701 and the old row 701 moves to 702.
    const auto first =
        bob->addMessageEvent(QStringLiteral("Message: sent while away"), at(1000 * 700 + 1), names);
    QVERIFY(first && first->id != 0);
    QCOMPARE(account->eventCount(), 1601);
    QCOMPARE(idsOf(account->eventsInRange(701, 1)), QList<qint64>{first->id});
    QCOMPARE(account->eventsInRange(700, 3).size(), 3);
    QCOMPARE(account->eventsInRange(700, 3)[0].date, at(1000 * 700));
    QCOMPARE(account->eventsInRange(700, 3)[2].date, at(1000 * 701));
    // The full read must put the message at the same row as the paged read did.
    QCOMPARE(idsOf(account->eventsSortedByDate().mid(701, 1)), QList<qint64>{first->id});
    // The search finds it by its text.
    const QList<EventPlace> found = account->findEvents(
        account->searchFor({KindClass::Messages, QStringLiteral("away")}), 1, account->lastEventId());
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].id, first->id);
    // A place holds its date as a number of milliseconds, so it is compared with the number and
    // not with a QDateTime.
    QCOMPARE(found[0].date, 1000 * 700 + 1);

    // The same message again, by any one of its names (a carbon, the archive): not logged.
    QVERIFY(!bob->addMessageEvent(QStringLiteral("Message: sent while away"), at(1000 * 2000),
                                  {QStringLiteral("origin:bob@chat.example:O1")}));
    // The first name is new and the second is known. One known name is enough to refuse the
    // message, whatever its date.
    QVERIFY(!bob->addMessageEvent(QStringLiteral("Message: sent while away"), at(1000 * 2000),
                                  {QStringLiteral("archive:A9"), QStringLiteral("archive:A1")}));
    QCOMPARE(account->eventCount(), 1601);
    QCOMPARE(heard.size(), 1);
    // Another message, and messages without names, are logged each time.
    QVERIFY(bob->addMessageEvent(QStringLiteral("Message: new"), at(1000 * 2000),
                                 {QStringLiteral("archive:A2")}));
    // Sent twice with the same text and date but no names. Nothing marks the second as a repeat,
    // so both are kept.
    QVERIFY(bob->addMessageEvent(QStringLiteral("Message: same"), at(1000 * 2001), {}));
    QVERIFY(bob->addMessageEvent(QStringLiteral("Message: same"), at(1000 * 2001), {}));
    // 1601 from before, plus the new message and the two without names.
    QCOMPARE(account->eventCount(), 1604);
    // Names belong to their account.
    Buddy* elsewhere = m_store->accountForUsername(QStringLiteral("carol"))
                           ->buddyWithJID(QStringLiteral("bob@chat.example"));
    // The same names as the first message, but under carol's account, where they have not been
    // seen.
    QVERIFY(elsewhere->addMessageEvent(QStringLiteral("Message: sent while away"), at(1000), names));

    // Kept in the file, also once the event is removed: a removed message does not come back.
    account->removeEventLog({first->id});
    // Closes the store, so what is known afterwards was read from the file. It also ends the
    // account and buddy objects, which is why both pointers are fetched again below.
    m_store.reset();
    m_store = std::make_unique<GWDataManager>();
    account = m_store->accountForUsername(QStringLiteral("alice"));
    bob = account->buddyWithJID(QStringLiteral("bob@chat.example"));
    // The event is gone, but its name is still remembered, so the message is refused under a new
    // date too.
    QVERIFY(!bob->addMessageEvent(QStringLiteral("Message: sent while away"), at(1000 * 3000),
                                  {QStringLiteral("archive:A1")}));
    // 1604 less the one removed, with nothing added by the last attempt.
    QCOMPARE(account->eventCount(), 1603);
}

// Comparing buddies looks at the nickname character by character, without folding case. The
// description shows the JID and the quoted nickname.
void TestRecords::compareAndDescription()
{
    Account* account = m_store->accountForUsername(QStringLiteral("alice"));
    Buddy* a = account->addBuddyWithJID(QStringLiteral("a@chat.example"), QStringLiteral("anna"));
    Buddy* b = account->addBuddyWithJID(QStringLiteral("b@chat.example"), QStringLiteral("Bert"));
    Buddy* c = account->addBuddyWithJID(QStringLiteral("c@chat.example"), QStringLiteral("anna"));
    m_store->saveContext();
    QVERIFY(a->compareWithBuddy(b) > 0); // plain comparison: upper case first
    QVERIFY(b->compareWithBuddy(a) < 0);
    // The JIDs differ, yet the result is 0: equal nicknames count as equal, and no second key
    // breaks the tie.
    QCOMPARE(a->compareWithBuddy(c), 0);
    QCOMPARE(a->description(), QStringLiteral("Buddy(a@chat.example, \"anna\")"));
}

// Makes a core application without a GUI, which sharedInstance() needs as the parent of the store
// made on first use.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
