#include "store/GWDataManager.h"

#include "platform/SharedInstance.h"
#include "platform/SystemLog.h"
#include "store/StoreDatabase.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <cstring>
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
    // A relative XDG_DATA_HOME is invalid and ignored.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return dataHome + QStringLiteral("/Glimwatch");
}

} // namespace

GWDataManager::GWDataManager(QObject* parent)
    : QObject(parent)
{
    const QString folder = storeFolder();
    const QString folderError = makeFolder(folder);
    configureCoreData(folder + QStringLiteral("/Accounts.data"), folderError);
}

GWDataManager::GWDataManager(const QString& filePath, QObject* parent)
    : QObject(parent)
{
    if (filePath.isEmpty()) {
        m_db = StoreDatabase::openInMemory();
        loadAccounts();
        return;
    }
    configureCoreData(filePath, {});
}

GWDataManager::~GWDataManager()
{
    if (m_db)
        m_db->commit();
}

void GWDataManager::configureCoreData(const QString& filePath, const QString& folderError)
{
    QString error = folderError;
    if (error.isEmpty())
        m_db = StoreDatabase::openFile(filePath, &error);
    if (!m_db) {
        if (error.isEmpty())
            error = QStringLiteral("Unknown Error");
        systemLog(QStringLiteral("Store Configuration Failure\n") + error);
        m_db = StoreDatabase::openInMemory();
    }
    loadAccounts();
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
            buddy->m_account = account;
            account->m_buddies.append(buddy.get());
            m_detachedOrAll.push_back(std::move(buddy));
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

QString GWDataManager::coreDataSavePath()
{
    const QString folder = storeFolder();
    makeFolder(folder); // a failure shows when the store is opened
    return folder + QStringLiteral("/Accounts.data");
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
    auto* account = new Account(this);
    account->m_username = username;
    if (m_db->query(StoreDatabase::Sql::InsertAccount).bind(1, username).exec())
        account->m_id = m_db->lastInsertId();
    m_accounts.append(account);
    Q_EMIT accountsChanged();
    commitNow();
    return account;
}

void GWDataManager::saveContext()
{
    m_db->commit();
    Q_EMIT contextSaved();
}

Buddy* GWDataManager::makeBuddy(Account* account, const QString& jid, const QString& nickname)
{
    auto buddy = std::unique_ptr<Buddy>(new Buddy(this));
    buddy->m_jabberID = jid;
    buddy->m_nickname = nickname;
    auto query = m_db->query(StoreDatabase::Sql::InsertBuddy);
    if (account && account->m_id) {
        query.bind(1, account->m_id).bind(2, m_nextBuddyPosition++);
    } else {
        query.bindNull(1).bindNull(2);
    }
    query.bind(3, jid).bind(4, nickname).bind(5, qint64(0));
    if (query.exec())
        buddy->m_id = m_db->lastInsertId();
    m_detachedOrAll.push_back(std::move(buddy));
    return m_detachedOrAll.back().get();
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
            m_db->commit();
        },
        Qt::QueuedConnection);
}

void GWDataManager::commitNow()
{
    m_db->commit();
}

} // namespace gw
