#include "store/LogCheckpointer_p.h"

#include <QFile>
#include <sqlite3.h>

namespace gw {

class LogCheckpointer::Worker final : public QObject
{
    Q_OBJECT
public:
    explicit Worker(const QString& filePath)
        : m_path(QFile::encodeName(filePath))
    {}
    ~Worker() override { sqlite3_close(m_db); }

    // Runs in the checkpointer's thread.
    void checkpoint(bool truncate)
    {
        const bool ok = open() && sqlite3_wal_checkpoint_v2(m_db, nullptr,
                                                            truncate ? SQLITE_CHECKPOINT_TRUNCATE
                                                                     : SQLITE_CHECKPOINT_PASSIVE,
                                                            nullptr, nullptr) == SQLITE_OK;
        if (truncate)
            Q_EMIT truncated(ok);
        else
            Q_EMIT logCopied();
    }

Q_SIGNALS:
    void logCopied();
    void truncated(bool ok);

private:
    bool open()
    {
        if (m_db)
            return true;
        // No busy handler: a checkpoint that cannot have its locks at once is refused, never
        // waited for, and the owner decides when to ask again.
        if (sqlite3_open_v2(m_path.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            return false;
        }
        // Never checkpoints on its own at close: the program's connection decides that.
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // A first read opens the write-ahead log; until then a checkpoint finds none to copy.
        if (sqlite3_exec(m_db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            return false;
        }
        return true;
    }

    QByteArray m_path;
    sqlite3* m_db = nullptr;
};

LogCheckpointer::LogCheckpointer(const QString& filePath, QObject* parent)
    : QObject(parent)
    , m_worker(new Worker(filePath))
{
    m_thread.setObjectName(QStringLiteral("store log"));
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &Worker::logCopied, this, [this] {
        --m_waiting;
        Q_EMIT logCopied();
    });
    connect(m_worker, &Worker::truncated, this, [this](bool ok) {
        --m_waiting;
        Q_EMIT truncated(ok);
    });
    m_thread.start(QThread::LowPriority);
}

LogCheckpointer::~LogCheckpointer()
{
    disconnect(m_worker, nullptr, this, nullptr);
    m_thread.quit();
    m_thread.wait();
}

void LogCheckpointer::copyLog()
{
    ++m_waiting;
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->checkpoint(false); }, Qt::QueuedConnection);
}

void LogCheckpointer::truncateLog()
{
    ++m_waiting;
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->checkpoint(true); }, Qt::QueuedConnection);
}

} // namespace gw

#include "LogCheckpointer.moc"
