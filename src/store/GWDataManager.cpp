#include "store/GWDataManager.h"

#include "core/SharedInstance.h"
#include "core/SystemLog.h"
#include "core/XdgPaths.h"
#include "store/EventDigest.h"
#include "store/LogCheckpointer_p.h"
#include "store/StoreDatabase_p.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QtEndian>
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

// One step of writing search summaries: short enough to share a frame with drawing.
constexpr std::chrono::milliseconds kDigestStepBudget{4};
// Delays in a row the summaries wait for a quiet log before they take a step anyway.
constexpr int kDigestMostWaits = 15;

QString storeFolder()
{
    return XdgPaths::dataHome() + QStringLiteral("/Glimwatch");
}

} // namespace

GWDataManager::GWDataManager(QObject* parent)
    : QObject(parent)
{
    connectTimers();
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
    connectTimers();
    if (filePath.isEmpty()) {
        m_db = StoreDatabase::openInMemory();
        loadAccounts();
    } else {
        setUpStore(filePath, {}, storeSteps);
    }
}

void GWDataManager::connectTimers()
{
    m_eraseRetry.setSingleShot(true);
    connect(&m_eraseRetry, &QTimer::timeout, this, &GWDataManager::eraseLogCopies);
    m_digestTimer.setSingleShot(true);
    connect(&m_digestTimer, &QTimer::timeout, this, &GWDataManager::writeEventDigestsStep);
    connect(&m_removalStep, &QTimer::timeout, this, &GWDataManager::removeSlice);
}

GWDataManager::~GWDataManager()
{
    if (!m_db)
        return;
    m_removalStep.stop();
    // The objects go with the manager, so a failure here is only reported.
    if (!m_db->commit())
        reportSaveFailure(m_db->failure());
    m_checkpointer.reset(); // waits for a checkpoint under way; the program's connection is the last
    finishRemovals();
    if (m_erasePending)
        m_db->checkpointAndTruncateLog();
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
    if (m_db->isPersistent()) {
        // A run that ended in the middle of a removal left its rest written down: done first.
        finishRemovals();
        if (m_erasePending && m_db->checkpointAndTruncateLog())
            m_erasePending = false;
        m_checkpointer = std::make_unique<LogCheckpointer>(filePath);
        // The next commit past the mark asks again (a commit after a full copy starts the log
        // over, so the mark counts from there).
        connect(m_checkpointer.get(), &LogCheckpointer::logCopied, this, [this] { m_copyAsked = false; });
        connect(m_checkpointer.get(), &LogCheckpointer::truncated, this, &GWDataManager::eraseFinished);
        if (m_erasePending)
            eraseLogCopies();
    }
    loadAccounts();
    // Summaries the last run did not write (it ended first, or the file is new to them).
    scheduleEventDigests();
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
    m_eraseFirstDelay = first;
    m_eraseLongestDelay = std::max(first, longest);
    m_eraseDelay = first;
}

void GWDataManager::setEventDigestDelay(std::chrono::milliseconds delay)
{
    m_digestDelay = delay;
    if (m_digestTimer.isActive())
        m_digestTimer.start(m_digestDelay);
}

void GWDataManager::noteEventAdded(qint64 id)
{
    m_eventsSinceDigestLook = true;
    // The first event of a new block fills the one before it.
    const qint64 block = EventDigest::blockOf(id);
    if (block == m_lastEventBlock)
        return;
    m_lastEventBlock = block;
    scheduleEventDigests();
}

void GWDataManager::scheduleEventDigests()
{
    if (!m_digestTimer.isActive())
        m_digestTimer.start(m_digestDelay);
}

bool GWDataManager::dropEventDigests(const std::vector<qint64>& ids)
{
    QSet<qint64> blocks;
    for (qint64 id : ids)
        blocks.insert(EventDigest::blockOf(id));
    bool ok = true;
    for (qint64 block : std::as_const(blocks))
        ok = ok && write(m_db->query(StoreDatabase::Sql::DeleteEventDigest).bind(1, block));
    return ok;
}

void GWDataManager::writeEventDigestsStep()
{
    // Idle work: while events keep coming (a roster signing in, a flood of messages) it waits
    // for a delay without any, so a burst is never slowed by it. A log that is never quiet
    // still gets a step every kDigestMostWaits delays.
    if (m_eventsSinceDigestLook && m_digestWaits < kDigestMostWaits) {
        m_eventsSinceDigestLook = false;
        ++m_digestWaits;
        m_digestTimer.start(m_digestDelay);
        return;
    }
    m_eventsSinceDigestLook = false;
    m_digestWaits = 0;
    if (!writeEventDigests(kDigestStepBudget))
        m_digestTimer.start(0); // the next pass of the event loop goes on
}

bool GWDataManager::writeEventDigests(std::chrono::milliseconds budget)
{
    // Not inside a batch of roster changes: its failure would take the summaries with it.
    if (m_db->inTransaction())
        return false;
    QElapsedTimer spent;
    spent.start();
    qint64 firstId = 0;
    qint64 lastId = 0;
    {
        auto query = m_db->query(StoreDatabase::Sql::MinEventId);
        if (query.next())
            firstId = query.int64(0);
    }
    {
        auto query = m_db->query(StoreDatabase::Sql::MaxEventId);
        if (query.next())
            lastId = query.int64(0);
    }
    if (lastId <= 0)
        return true;
    // Full blocks are those below the newest event's; the newest is read by every search.
    const qint64 lowest = EventDigest::blockOf(firstId);
    const qint64 highest = EventDigest::blockOf(lastId) - 1;
    if (highest < lowest)
        return true;
    QSet<qint64> written;
    {
        auto query = m_db->query(StoreDatabase::Sql::SelectDigestBlocks);
        while (query.next())
            written.insert(query.int64(0));
    }
    for (qint64 block = highest; block >= lowest; --block) {
        if (written.contains(block))
            continue;
        if (spent.elapsed() >= budget.count())
            return false;
        EventDigest digest;
        {
            auto rows = m_db->query(StoreDatabase::Sql::SelectDigestRows)
                            .bind(1, EventDigest::firstIdOf(block))
                            .bind(2, EventDigest::lastIdOf(block));
            while (rows.next()) {
                const QByteArrayView name = rows.bytes(1);
                const QByteArrayView kind = rows.bytes(2);
                digest.addEvent(rows.int64(0), name.data(), int(name.size()), kind.data(), int(kind.size()));
            }
        }
        auto insert = m_db->query(StoreDatabase::Sql::InsertEventDigest).bind(1, block);
        insert.bindBlob(2, digest.finish());
        if (!write(std::move(insert)))
            return true; // the file refuses writes: the log is searched without summaries
    }
    return true;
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
    if (m_erasePending)
        eraseLogCopies();
    else
        copyLogIfLong();
}

void GWDataManager::copyLogIfLong()
{
    // About a megabyte of log: copied into the file beside the program, never in a commit.
    constexpr int kCopyLogFrames = 256;
    if (m_checkpointer && !m_copyAsked && !m_truncateAsked && m_db->logFrames() >= kCopyLogFrames) {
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

void GWDataManager::eraseLogCopies()
{
    m_erasePending = true;
    if (!m_checkpointer) {
        eraseFinished(m_db->checkpointAndTruncateLog());
        return;
    }
    // Emptied by the checkpointer; a removal made while it works needs another pass after it.
    if (m_truncateAsked) {
        m_truncateAgain = true;
        return;
    }
    if (m_db->inTransaction()) {
        eraseFinished(false); // the batch's commit tries again
        return;
    }
    m_truncateAsked = true;
    m_checkpointer->truncateLog();
}

void GWDataManager::eraseFinished(bool ok)
{
    m_truncateAsked = false;
    if (std::exchange(m_truncateAgain, false)) {
        eraseLogCopies();
        return;
    }
    if (ok) {
        m_erasePending = false;
        m_eraseRetry.stop();
        m_eraseDelay = m_eraseFirstDelay;
        return;
    }
    scheduleEraseRetry();
}

void GWDataManager::scheduleEraseRetry()
{
    // A reader of the file holds the log (or a batch is open): the old pages stay in it until
    // that reader lets go. Try again after the next save or, backing off, on the timer.
    if (!m_eraseRetry.isActive()) {
        m_eraseRetry.start(m_eraseDelay);
        m_eraseDelay = std::min(m_eraseDelay * 2, m_eraseLongestDelay);
    }
}

bool GWDataManager::isCheckpointing() const
{
    return m_checkpointer && m_checkpointer->isBusy();
}

qint64 GWDataManager::removalsPendingFor(qint64 accountId) const
{
    qint64 pending = 0;
    for (const Removal& removal : m_removals) {
        if (removal.accountId == accountId)
            pending += qint64(removal.keys.size() - removal.next);
    }
    return pending;
}

namespace {

// A removal's keys as the file keeps them: id then date, each 64-bit little-endian.
QByteArray packKeys(const std::vector<EventPlace>& keys)
{
    QByteArray packed(qsizetype(keys.size() * 2 * sizeof(qint64)), Qt::Uninitialized);
    char* out = packed.data();
    for (const EventPlace& key : keys) {
        qToLittleEndian<qint64>(key.id, out);
        qToLittleEndian<qint64>(key.date, out + sizeof(qint64));
        out += 2 * sizeof(qint64);
    }
    return packed;
}

std::vector<EventPlace> unpackKeys(const QByteArray& packed)
{
    std::vector<EventPlace> keys;
    const char* in = packed.constData();
    for (qsizetype at = 0; at + 16 <= packed.size(); at += 16)
        keys.push_back({qFromLittleEndian<qint64>(in + at + 8), qFromLittleEndian<qint64>(in + at)});
    return keys;
}

std::vector<qint64> idsOf(std::vector<EventPlace>::const_iterator from,
                          std::vector<EventPlace>::const_iterator to)
{
    std::vector<qint64> ids;
    ids.reserve(size_t(to - from));
    for (auto it = from; it != to; ++it)
        ids.push_back(it->id);
    return ids;
}

} // namespace

bool GWDataManager::deleteEventKeys(qint64 accountId, std::vector<EventPlace>::const_iterator first,
                                    std::vector<EventPlace>::const_iterator last, QList<qint64>* missing)
{
    for (auto key = first; key != last; ++key) {
        if (!write(m_db->query(StoreDatabase::Sql::DeleteEventKey)
                       .bind(1, key->id)
                       .bind(2, accountId)
                       .bind(3, key->date)))
            return false;
        if (missing && m_db->changes() == 0)
            missing->append(key->id);
    }
    return dropEventDigests(idsOf(first, last));
}

bool GWDataManager::startRemoval(Account* account, const std::vector<EventPlace>& keys)
{
    const bool written = write(
        m_db->query(StoreDatabase::Sql::InsertRemoval).bind(1, account->m_id).bindBlob(2, packKeys(keys)));
    const qint64 row = m_db->lastInsertId();
    if (!commitNow() || !written)
        return false;
    m_db->markRemoving(idsOf(keys.begin(), keys.end()));
    m_removals.push_back({row, account, account->m_id, keys, 0});
    m_removalStep.start(0);
    return true;
}

void GWDataManager::removeSlice()
{
    if (m_removals.empty()) {
        m_removalStep.stop();
        return;
    }
    Removal& removal = m_removals.front();
    const size_t end = std::min(removal.keys.size(), removal.next + size_t(kRemovalSlice));
    const auto first = removal.keys.cbegin() + qsizetype(removal.next);
    const auto last = removal.keys.cbegin() + qsizetype(end);
    m_db->begin();
    QList<qint64> missing; // keys that were not the log's
    bool ok = deleteEventKeys(removal.accountId, first, last, &missing);
    if (end == removal.keys.size())
        ok = ok && write(m_db->query(StoreDatabase::Sql::DeleteRemoval).bind(1, removal.row));
    if (!commitNow() || !ok) {
        m_removalStep.start(m_eraseFirstDelay); // a full disk, say: the slice is tried again
        return;
    }
    m_db->unmarkRemoving(idsOf(first, last));
    removal.next = end;
    Account* account = removal.account;
    if (end == removal.keys.size())
        m_removals.pop_front();
    if (!missing.isEmpty())
        account->logKeysWereWrong(missing);
    if (m_removals.empty()) {
        m_removalStep.stop();
        eraseLogCopies();
        scheduleEventDigests();
    } else {
        m_removalStep.start(0);
    }
}

void GWDataManager::finishRemovals()
{
    struct Written
    {
        qint64 row;
        qint64 accountId;
        QByteArray keys;
    };
    std::vector<Written> written;
    {
        auto query = m_db->query(StoreDatabase::Sql::SelectRemovals);
        while (query.next())
            written.push_back({query.int64(0), query.int64(1), query.blob(2)});
    }
    if (written.empty())
        return;
    m_db->begin();
    bool ok = true;
    for (const Written& removal : written) {
        const std::vector<EventPlace> keys = unpackKeys(removal.keys);
        ok = ok && deleteEventKeys(removal.accountId, keys.cbegin(), keys.cend(), nullptr);
        ok = ok && write(m_db->query(StoreDatabase::Sql::DeleteRemoval).bind(1, removal.row));
    }
    if (!commitNow() || !ok)
        return; // still written down: the next open tries again
    m_removals.clear();
    m_erasePending = true; // the caller empties the log
}

} // namespace gw
