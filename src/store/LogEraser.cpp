#include "store/LogEraser_p.h"

#include "store/LogCheckpointer_p.h"
#include "store/StoreDatabase_p.h"

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <utility>

namespace gw {

LogEraser::LogEraser(StoreDatabase& db, const QString& debtPath, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_debtPath(debtPath)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &LogEraser::erase);
}

void LogEraser::settleDebt()
{
    if (m_debtPath.isEmpty() || !QFile::exists(m_debtPath))
        return;
    m_owed = true;
    m_debtWritten = true;
    // Before any write: a write after the log starts over would leave the erased pages in
    // the rest of the log file.
    eraseNow();
}

bool LogEraser::eraseNow()
{
    if (m_db.checkpointAndTruncateLog()) {
        m_owed = false;
        clearDebt();
        return true;
    }
    writeDebt();
    return false;
}

void LogEraser::setCheckpointer(LogCheckpointer* checkpointer)
{
    m_checkpointer = checkpointer;
    if (m_checkpointer)
        connect(m_checkpointer, &LogCheckpointer::truncated, this, &LogEraser::finished);
}

void LogEraser::setRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    m_firstDelay = first;
    m_longestDelay = std::max(first, longest);
    m_delay = first;
}

void LogEraser::erase()
{
    m_owed = true;
    if (!m_checkpointer) {
        finished(m_db.checkpointAndTruncateLog());
        return;
    }
    // Emptied by the checkpointer; a removal made while it works needs another pass after it.
    if (m_truncateAsked) {
        m_truncateAgain = true;
        return;
    }
    if (m_db.inTransaction()) {
        scheduleRetry(); // the batch's commit tries again
        return;
    }
    m_truncateAsked = true;
    m_checkpointer->truncateLog();
}

void LogEraser::finished(bool ok)
{
    m_truncateAsked = false;
    if (std::exchange(m_truncateAgain, false)) {
        erase();
        return;
    }
    if (ok) {
        m_owed = false;
        m_retry.stop();
        m_delay = m_firstDelay;
        clearDebt();
        return;
    }
    // Refused by a reader of the file: should this run end before a retry works, the next one
    // must not forget it.
    writeDebt();
    scheduleRetry();
}

void LogEraser::scheduleRetry()
{
    // A reader of the file holds the log (or a batch is open): the old pages stay in it until
    // that reader lets go. Try again after the next save or, backing off, on the timer.
    if (!m_retry.isActive()) {
        m_retry.start(m_delay);
        m_delay = std::min(m_delay * 2, m_longestDelay);
    }
}

void LogEraser::finishAtClose()
{
    m_retry.stop();
    if (m_owed)
        eraseNow();
}

void LogEraser::writeDebt()
{
    if (m_debtPath.isEmpty() || m_debtWritten)
        return;
    // Saved whole or not at all; its presence is what counts.
    QSaveFile file(m_debtPath);
    if (file.open(QIODevice::WriteOnly) &&
        file.write("The write-ahead log still holds erased events: empty it before writing.\n") > 0 &&
        file.commit())
        m_debtWritten = true;
}

void LogEraser::clearDebt()
{
    if (!m_debtWritten)
        return;
    if (QFile::remove(m_debtPath) || !QFile::exists(m_debtPath))
        m_debtWritten = false;
}

} // namespace gw
