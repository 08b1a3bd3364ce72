#pragma once

#include "store/Records.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace gw {

// The account store: accounts and buddies held in memory as the one object per record,
// events read from the file on demand. SQLite in WAL mode, every change committed when made.
class GWDataManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWDataManager)
public:
    // Opens the store at coreDataSavePath().
    explicit GWDataManager(QObject* parent = nullptr);
    // Opens the store at the given file path (tests, benchmarks). An empty path: in memory.
    GWDataManager(const QString& filePath, QObject* parent);
    ~GWDataManager() override;

    static GWDataManager* sharedDataManager();
    static void setSharedDataManager(GWDataManager* instance);

    // $XDG_DATA_HOME/Glimwatch/Accounts.data (default ~/.local/share/...); creates the folder.
    static QString coreDataSavePath();

    // false when the file could not be opened and this run keeps its records in memory only.
    bool isPersistent() const;

    const QList<Account*>& accounts() const { return m_accounts; }
    QStringList accountUsernames() const;
    Account* accountForUsername(const QString& username);
    // Commits whatever is pending. Changes are written when made, so this rarely has work.
    void saveContext();

Q_SIGNALS:
    void accountsChanged(); // once per account added, after it is in accounts()
    void contextSaved();    // after each saveContext()

private:
    friend class Account;
    friend class Buddy;
    void configureCoreData(const QString& filePath, const QString& folderError);
    void loadAccounts();
    Buddy* makeBuddy(Account* account, const QString& jid, const QString& nickname);
    // Roster changes gather in one transaction until saveContext(), the next change that
    // commits, or at the latest the return to the event loop.
    void openBatch();
    void commitNow();

    QList<Account*> m_accounts;
    std::vector<std::unique_ptr<Buddy>> m_detachedOrAll; // owner of every Buddy object
    std::unique_ptr<StoreDatabase> m_db;
    qint64 m_nextBuddyPosition = 1;
    bool m_commitQueued = false;
};

} // namespace gw
