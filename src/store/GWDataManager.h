#pragma once

#include "store/Records.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace gw {

class EventDigestWriter;
class LogCheckpointer;
class LogEraser;
class RemovalQueue;
class StoreQuery;

// The account store: accounts and buddies held in memory as the one object per record,
// events read from the file on demand. SQLite in WAL mode, every change committed when made.
// A change whose save fails is undone in memory as well, so the objects always show what the
// file holds (README.md).
class GWDataManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWDataManager)
public:
    // Opens the store at storeSavePath().
    explicit GWDataManager(QObject* parent = nullptr);
    // Opens the store at the given file path (tests, benchmarks). An empty path: in memory.
    GWDataManager(const QString& filePath, QObject* parent);
    // The same with other layout steps in place of the program's own (tests of upgrades).
    GWDataManager(const QString& filePath, std::span<const char* const> storeSteps, QObject* parent);
    ~GWDataManager() override;

    static GWDataManager* sharedDataManager();
    static void setSharedDataManager(GWDataManager* instance);

    // $XDG_DATA_HOME/Glimwatch/Accounts.data (default ~/.local/share/...); creates the folder.
    static QString storeSavePath();
    // The same path; nothing is made (readers of the file).
    static QString storeFilePath();

    // false when the file could not be opened and this run keeps its records in memory only.
    bool isPersistent() const;

    const QList<Account*>& accounts() const { return m_accounts; }
    QStringList accountUsernames() const;
    Account* accountForUsername(const QString& username);
    // Commits whatever is pending. Changes are written when made, so this rarely has work.
    void saveContext();
    // Frees a buddy that no account holds and that has no row: one whose save failed, which
    // its caller gives up. Any other buddy is left alone.
    void discardUnsavedBuddy(Buddy* buddy);

    // How soon an erase of the write-ahead log that a reader of the file refused is tried
    // again: after `first`, then twice as long each time up to `longest`; also after every
    // successful save. 1 s and 64 s unless set. An erase still owed at the end of a run is
    // written down beside the file and done first at the next open.
    void setEraseRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest);

    // Writes the search summaries (EventDigest) that full blocks of the log lack, newest block
    // first, until `budget` has passed; true when none is left. The store does this by itself
    // in short steps, a while after the log changes (setEventDigestDelay).
    bool writeEventDigests(std::chrono::milliseconds budget);
    // How long after opening, or after a change to the log, the summaries are written: 2 s
    // unless set, and once the log has had no new event for as long. Each step then takes a
    // few milliseconds of one pass of the event loop.
    void setEventDigestDelay(std::chrono::milliseconds delay);
    // A removal of more events than this is written down at once and done a slice at a time,
    // one slice per pass of the event loop; what is being removed is already gone from every
    // read of the log. A run that ends first finishes it at quit, or a crash at the next open.
    static constexpr int kRemovalSlice = 256;
    // Whether removed events are still being deleted from the file, or old copies of their
    // pages still wait to leave the write-ahead log (tests, benchmarks).
    bool isRemoving() const;
    bool isErasing() const;
    // Whether the store's log thread has a checkpoint asked of it and not yet answered.
    bool isCheckpointing() const;

Q_SIGNALS:
    void accountsChanged(); // once per account added, after it is in accounts()
    void contextSaved();    // after each saveContext()

private:
    friend class Account;
    friend class Buddy;
    friend class EventLog;
    void setUpStore(const QString& filePath, const QString& folderError,
                    std::span<const char* const> storeSteps);
    // The parts that work on the open file: the erase of the log, the summaries, the removals.
    void makeParts(const QString& filePath);
    void loadAccounts();
    Buddy* newBuddy(const QString& jid, const QString& nickname); // no row yet
    bool insertBuddyRow(Buddy* buddy, Account* account);          // in the open batch
    // Gives an account created while saves failed its row: a change that commits.
    bool saveAccount(Account* account);
    // Roster changes gather in one transaction until saveContext(), the next change that
    // commits, or at the latest the return to the event loop.
    void openBatch();
    // Runs a statement that changes the file (see StoreDatabase::write); a failure outside a
    // batch is reported here.
    bool write(StoreQuery&& query);
    // Ends the open batch. On failure it is rolled back, undone in memory and reported; false.
    bool commitNow();
    // How to put the objects back should the open batch fail, and whose buddies it touches.
    void recordUndo(std::initializer_list<Account*> touched, std::function<void()> undo);
    void undoBatch();
    void saveSucceeded();
    void reportSaveFailure(const QString& reason);
    void copyLogIfLong();
    Account* accountWithId(qint64 id) const;

    QList<Account*> m_accounts;
    QList<Account*> m_unsavedAccounts; // created while saves failed; no row, not in m_accounts
    std::vector<std::unique_ptr<Buddy>> m_ownedBuddies; // owner of every Buddy object
    std::unique_ptr<StoreDatabase> m_db;
    qint64 m_nextBuddyPosition = 1;
    bool m_commitQueued = false;
    std::vector<std::function<void()>> m_undo; // of the open batch, oldest first
    QList<Account*> m_undoTouched;
    bool m_failureLogged = false; // since the last successful save
    // The parts below work on m_db, so they are declared after it and go before it.
    std::unique_ptr<LogEraser> m_eraser;
    std::unique_ptr<EventDigestWriter> m_digests;
    std::unique_ptr<RemovalQueue> m_removals;
    std::unique_ptr<LogCheckpointer> m_checkpointer; // none in memory
    bool m_copyAsked = false;
};

} // namespace gw
