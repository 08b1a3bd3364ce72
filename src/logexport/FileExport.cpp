/*
 * Runs one log export from start to finish: open() starts a save file, write() streams event rows
 * from a read-only log through a LogExportWriter into it, and commit() puts the result in place or
 * discards it. The outcome of write() is kept in m_error so that commit() can refuse a failed
 * file. The cancel flag and the row counter are atomics, since another thread may use them while
 * rows are being written.
 */
#include "logexport/FileExport.h"

#include "logexport/ReadOnlyLog.h"

#include <memory>

#include <utility>

namespace gw {

FileExport::FileExport(ExportRequest request, const QString& path)
    : m_request(std::move(request))
    , m_path(path)
    , m_file(path)
{}

FileExport::~FileExport()
{
    discard();
}

QString FileExport::writeFailure(const QString& path, const QString& why)
{
    return tr("The event log could not be written to %1: %2").arg(path, why);
}

QString FileExport::readFailure(const QString& path)
{
    return tr("The event log could not be read from the store; nothing was written to %1").arg(path);
}

QString FileExport::open()
{
    if (!m_file.open(QIODevice::WriteOnly))
        return writeFailure(m_path, m_file.errorString());
    return {};
}

QString FileExport::write()
{
    m_error = writeRows();
    return m_error;
}

QString FileExport::writeRows()
{
    QString readError;
    const std::unique_ptr<ReadOnlyLog> log = ReadOnlyLog::open(m_request.storePath, &readError);
    if (!log)
        return readFailure(m_path);
    LogExportWriter writer(&m_file, m_request.format);
    writer.writeHeader();
    qint64 written = 0;
    const auto writeRow = [&](const Event& event) {
        if (isCancelled() || !writer.ok())
            return false;
        writer.writeRow(exportRow(event, m_request.account, m_request.jids.value(event.buddyId)));
        m_written.store(++written, std::memory_order_relaxed);
        return true;
    };
    const bool read = m_request.wholeLog ? log->readAccountLog(m_request.account, writeRow, &readError)
                                         : log->readEventsWithIds(m_request.eventIds, writeRow, &readError);
    // Cancellation is asked first because a false from writeRow ends the read without an error:
    // read is still true then. The same holds when the writer fails, so writer.ok() needs its own
    // check below.
    if (isCancelled())
        return {};
    if (!read)
        return readFailure(m_path);
    if (!writer.ok())
        return writeFailure(m_path, m_file.errorString());
    // Events removed meanwhile are skipped, so the count can fall short: with rowCount() 10 and 8
    // rows written, progress still ends at 10.
    m_written.store(rowCount(), std::memory_order_relaxed);
    return {};
}

QString FileExport::commit()
{
    if (isCancelled() || !m_error.isEmpty()) {
        discard();
        return m_error;
    }
    // Only a complete file replaces what was there.
    if (!m_file.commit()) {
        const QString why = m_file.errorString();
        discard();
        return writeFailure(m_path, why);
    }
    return {};
}

void FileExport::discard()
{
    // The temporary file goes now, not when this object does.
    if (m_file.isOpen()) {
        m_file.cancelWriting();
        m_file.commit();
    }
}

} // namespace gw
