#include "store/GWDataManager.h"

#include "core/SharedInstance.h"
#include "core/SystemLog.h"
#include "core/XdgPaths.h"
#include "store/EventDigestWriter_p.h"
#include "store/LogCheckpointer_p.h"
#include "store/LogEraser_p.h"
#include "store/RemovalQueue_p.h"
#include "store/StoreDatabase_p.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sys/stat.h>

namespace gw {

namespace {

// Creates the folder and any missing parents with mode 0700, as the XDG base-directory
// rules ask. Returns an empty string on success, else why it failed.
QString makeFolder(const QString& folder)
{
    const QStringList parts = QDir::cleanPath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        if (QFileInfo(path).isDir())
            continue;
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
            return QStringLiteral("Could not create the folder %1: %2")
                .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (!QFileInfo(path).isDir())
            return QStringLiteral("Could not create the folder %1: %2 is not a folder").arg(folder, path);
    }
    return {};
}

QString storeFolder()
{
    return XdgPaths::dataHome() + QStringLiteral("/Glimwatch");
}

} // namespace

GWDataManager::GWDataManager(QObject* parent)
    : QObject(parent)
{
    const QString folder = storeFolder();
    const QString folderError = makeFolder(folder);
    setUpStore(folder + QStringLiteral("/Accounts.data"), folderError, kStoreSteps);
}

GWDataManager::GWDataManager(const QString& filePath, QObject* parent)
    : GWDataManager(filePath, kStoreSteps, parent)
{}

GWDataManager::GWDataManager(const QString& filePath, std::span<const char* const> storeSteps,
                             QObject* parent)
    : QObject(parent)
{
    if (filePath.isEmpty()) {
        m_db = StoreDatabase::openInMemory();
        makeParts({});
        loadAccounts();
    } else {
        setUpStore(filePath, {}, storeSteps);
    }
}

GWDataManager::~GWDataManager()
{
    if (!m_db)
        return;
    m_removals->stop();
    // The objects go with the manager, so a failure here is only reported.
    if (!m_db->commit())
        reportSaveFailure(m_db->failure());
    m_checkpointer.reset(); // waits for a checkpoint under way; the program's connection is the last
    if (m_removals->finishWritten())
        m_eraser->owe();
    m_eraser->finishAtClose();
}

void GWDataManager::setUpStore(const QString& filePath, const QString& folderError,
                               std::span<const char* const> storeSteps)
{
    QString error = folderError;
    if (error.isEmpty())
        m_db = StoreDatabase::openFile(filePath, &error, storeSteps);
    if (!m_db) {
        if (error.isEmpty())
            error = QStringLiteral("Unknown Error");
        systemLog(QStringLiteral("Store Configuration Failure\n") + error);
        m_db = StoreDatabase::openInMemory();
    }
    makeParts(m_db->isPersistent() ? filePath : QString());
    if (m_db->isPersistent()) {
        // An erase the last run owed comes before any write, then a removal it left unfinished.
        m_eraser->settleDebt();
        if (m_removals->finishWritten())
            m_eraser->owe();
        if (m_eraser->isOwed())
            m_eraser->eraseNow();
        m_checkpointer = std::make_unique<LogCheckpointer>(filePath);
        // The next commit past the mark asks again (a commit after a full copy starts the log
        // over, so the mark counts from there).
        connect(m_checkpointer.get(), &LogCheckpointer::logCopied, this, [this] { m_copyAsked = false; });
        m_eraser->setCheckpointer(m_checkpointer.get());
        if (m_eraser->isOwed())
            m_eraser->erase();
    }
    loadAccounts();
    // Summaries the last run did not write (it ended first, or the file is new to them).
    m_digests->schedule();
}

void GWDataManager::makeParts(const QString& filePath)
{
    m_eraser = std::make_unique<LogEraser>(*m_db, filePath.isEmpty() ? QString()
                                                                     : filePath + QStringLiteral("-erase"));
    m_digests = std::make_unique<EventDigestWriter>(
        *m_db, [this](StoreQuery&& query) { return write(std::move(query)); });
    m_removals = std::make_unique<RemovalQueue>(
        *m_db,
        RemovalQueue::Writes{[this](StoreQuery&& query) { return write(std::move(query)); },
                             [this] { return commitNow(); }},
        *m_digests, kRemovalSlice);
    m_removals->setRetryDelay(m_eraser->firstRetryDelay());
    connect(m_removals.get(), &RemovalQueue::keysWereWrong, this,
            [this](qint64 accountId, const QList<qint64>& ids) {
                if (Account* account = accountWithId(accountId))
                    account->logKeysWereWrong(ids);
            });
    connect(m_removals.get(), &RemovalQueue::drained, this, [this] {
        m_eraser->erase();
        m_digests->schedule();
    });
}

Account* GWDataManager::accountWithId(qint64 id) const
{
    for (Account* account : m_accounts) {
        if (account->m_id == id)
            return account;
    }
    return nullptr;
}

void GWDataManager::loadAccounts()
{
    QHash<qint64, Account*> byId;
    {
        auto query = m_db->query(StoreDatabase::Sql::SelectAccounts);
        while (query.next()) {
            auto* account = new Account(this);
            account->m_id = query.int64(0);
            account->m_username = query.text(1);
            m_accounts.append(account);
            byId.insert(account->m_id, account);
        }
    }
    {
        auto query = m_db->query(StoreDatabase::Sql::SelectAttachedBuddies);
        while (query.next()) {
            Account* account = byId.value(query.int64(1));
            if (!account)
                continue;
            auto buddy = std::unique_ptr<Buddy>(new Buddy(this));
            buddy->m_id = query.int64(0);
            buddy->m_jabberID = query.text(2);
            buddy->m_nickname = query.text(3);
            buddy->m_notify = query.int64(4) != 0;
            buddy->m_inRoster = query.int64(5) != 0;
            buddy->m_account = account;
            account->m_buddies.append(buddy.get());
            m_ownedBuddies.push_back(std::move(buddy));
        }
    }
    auto query = m_db->query(StoreDatabase::Sql::MaxBuddyPosition);
    if (query.next())
        m_nextBuddyPosition = query.int64(0) + 1;
}

GWDataManager* GWDataManager::sharedDataManager()
{
    return SharedInstance<GWDataManager>::get();
}

void GWDataManager::setSharedDataManager(GWDataManager* instance)
{
    SharedInstance<GWDataManager>::install(instance);
}

QString GWDataManager::storeSavePath()
{
    const QString folder = storeFolder();
    makeFolder(folder); // a failure shows when the store is opened
    return folder + QStringLiteral("/Accounts.data");
}

QString GWDataManager::storeFilePath()
{
    return storeFolder() + QStringLiteral("/Accounts.data");
}

bool GWDataManager::isPersistent() const
{
    return m_db->isPersistent();
}

QStringList GWDataManager::accountUsernames() const
{
    QStringList names;
    names.reserve(m_accounts.size());
    for (const Account* account : m_accounts)
        names.append(account->username());
    return names;
}

Account* GWDataManager::accountForUsername(const QString& username)
{
    for (Account* account : std::as_const(m_accounts)) {
        if (account->m_username == username)
            return account;
    }
    Account* account = nullptr;
    for (Account* unsaved : std::as_const(m_unsavedAccounts)) {
        if (unsaved->m_username == username)
            account = unsaved;
    }
    if (!account) {
        account = new Account(this);
        account->m_username = username;
        m_unsavedAccounts.append(account);
    }
    saveAccount(account);
    return account;
}

bool GWDataManager::saveAccount(Account* account)
{
    if (account->m_id)
        return true;
    const bool written = write(m_db->query(StoreDatabase::Sql::InsertAccount).bind(1, account->m_username));
    const qint64 id = m_db->lastInsertId();
    if (!commitNow() || !written)
        return false;
    account->m_id = id;
    m_unsavedAccounts.removeOne(account);
    m_accounts.append(account);
    Q_EMIT accountsChanged();
    return true;
}

void GWDataManager::saveContext()
{
    commitNow();
    Q_EMIT contextSaved();
}

void GWDataManager::setEraseRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    m_eraser->setRetryDelays(first, longest);
    m_removals->setRetryDelay(first);
}

void GWDataManager::setEventDigestDelay(std::chrono::milliseconds delay)
{
    m_digests->setDelay(delay);
}

bool GWDataManager::writeEventDigests(std::chrono::milliseconds budget)
{
    return m_digests->writeSome(budget);
}

bool GWDataManager::isRemoving() const
{
    return !m_removals->isEmpty();
}

bool GWDataManager::isErasing() const
{
    return m_eraser->isOwed();
}

Buddy* GWDataManager::newBuddy(const QString& jid, const QString& nickname)
{
    auto buddy = std::unique_ptr<Buddy>(new Buddy(this));
    buddy->m_jabberID = jid;
    buddy->m_nickname = nickname;
    m_ownedBuddies.push_back(std::move(buddy));
    return m_ownedBuddies.back().get();
}

void GWDataManager::discardUnsavedBuddy(Buddy* buddy)
{
    if (!buddy || buddy->m_store != this || buddy->m_account || buddy->m_id)
        return;
    // Usually the newest: looked for from the end.
    const auto owned =
        std::find_if(m_ownedBuddies.rbegin(), m_ownedBuddies.rend(),
                     [buddy](const std::unique_ptr<Buddy>& each) { return each.get() == buddy; });
    if (owned != m_ownedBuddies.rend())
        m_ownedBuddies.erase(std::next(owned).base());
}

bool GWDataManager::insertBuddyRow(Buddy* buddy, Account* account)
{
    auto query = m_db->query(StoreDatabase::Sql::InsertBuddy);
    if (account)
        query.bind(1, account->m_id).bind(2, m_nextBuddyPosition++);
    else
        query.bindNull(1).bindNull(2);
    query.bind(3, buddy->m_jabberID)
        .bind(4, buddy->m_nickname)
        .bind(5, qint64(buddy->m_notify))
        .bind(6, qint64(buddy->m_inRoster));
    if (!write(std::move(query)))
        return false;
    buddy->m_id = m_db->lastInsertId();
    // Should the batch fail, the row is gone and its id will be handed out again: forget it.
    recordUndo({}, [buddy] { buddy->m_id = 0; });
    return true;
}

void GWDataManager::openBatch()
{
    m_db->begin();
    if (m_commitQueued)
        return;
    m_commitQueued = true;
    // Whatever the caller forgets to save is committed once control is back in the event loop.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_commitQueued = false;
            commitNow();
        },
        Qt::QueuedConnection);
}

bool GWDataManager::write(StoreQuery&& query)
{
    const bool inBatch = m_db->inTransaction();
    if (m_db->write(query)) {
        if (!inBatch)
            saveSucceeded();
        return true;
    }
    if (!inBatch)
        reportSaveFailure(m_db->failure()); // SQLite rolled the statement back
    return false;
}

bool GWDataManager::commitNow()
{
    if (!m_db->inTransaction())
        return true;
    if (m_db->commit()) {
        // Released, not just emptied: the list of a big batch (the roster at sign-in) would
        // otherwise stay allocated for the small batches that follow. (Assigning {} would
        // pick the initializer-list overload, which keeps the allocation.)
        m_undo = decltype(m_undo)();
        m_undoTouched.clear();
        saveSucceeded();
        return true;
    }
    undoBatch();
    reportSaveFailure(m_db->failure());
    return false;
}

void GWDataManager::recordUndo(std::initializer_list<Account*> touched, std::function<void()> undo)
{
    if (!m_db->inTransaction())
        return;
    m_undo.push_back(std::move(undo));
    for (Account* account : touched) {
        if (account && !m_undoTouched.contains(account))
            m_undoTouched.append(account);
    }
}

void GWDataManager::undoBatch()
{
    // Newest first, so each step finds the objects as it left them.
    const auto undo = std::exchange(m_undo, {});
    const QList<Account*> touched = std::exchange(m_undoTouched, {});
    for (auto it = undo.rbegin(); it != undo.rend(); ++it)
        (*it)();
    for (Account* account : touched) {
        account->buddiesAltered();
        Q_EMIT account->buddiesChanged();
    }
}

void GWDataManager::saveSucceeded()
{
    m_failureLogged = false;
    if (m_eraser->isOwed())
        m_eraser->erase();
    else
        copyLogIfLong();
}

void GWDataManager::copyLogIfLong()
{
    // About a megabyte of log: copied into the file beside the program, never in a commit.
    constexpr int kCopyLogFrames = 256;
    if (m_checkpointer && !m_copyAsked && !m_eraser->isTruncating() && m_db->logFrames() >= kCopyLogFrames) {
        m_copyAsked = true;
        m_checkpointer->copyLog();
    }
}

void GWDataManager::reportSaveFailure(const QString& reason)
{
    // One line for a run of failures (a full disk fails every save until space is freed).
    if (m_failureLogged)
        return;
    m_failureLogged = true;
    systemLog(QStringLiteral("Store Save Failure\n") + reason);
}

bool GWDataManager::isCheckpointing() const
{
    return m_checkpointer && m_checkpointer->isBusy();
}

} // namespace gw
