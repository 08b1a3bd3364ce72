#pragma once

#include "logexport/LogExport.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QSaveFile>
#include <QString>
#include <atomic>

namespace gw {

// Which rows of an account's log go into the file, taken when the export starts: the whole log
// or the events' ids in the order written, and the JIDs of the buddies as known then.
struct ExportRequest
{
    QString storePath;           // the store file, read with a connection of the export's own
    QString account;             // the account's username, written in every row
    bool wholeLog = false;       // every event of the account's log, in its order
    QList<qint64> eventIds;      // else the rows, in order
    qint64 rowCount = 0;         // how many rows there are, as far as the window knows
    QHash<qint64, QString> jids; // buddy id -> JID; a buddy not here gets an empty one
    ExportFormat format = ExportFormat::Csv;
};

// One export to a file, whose rows are written on any one thread (a worker's) while the thread
// that made it goes on: it reads the store file through a read-only connection of its own
// (ReadOnlyLog), never the store's, and writes to a temporary file beside the target. Only
// commit(), on the thread that made it, puts the file in place; a cancelled or failed export
// leaves whatever was at the target as it was.
class FileExport
{
    Q_DECLARE_TR_FUNCTIONS(FileExport)
public:
    FileExport(ExportRequest request, const QString& path);
    ~FileExport();
    FileExport(const FileExport&) = delete;
    FileExport& operator=(const FileExport&) = delete;

    // Opens the temporary file: empty on success, else why it failed.
    QString open();
    // Writes the header and every row; empty on success or when cancelled, else why it failed.
    QString write();
    // From any thread: write() stops at its next row, and nothing is kept.
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }
    // From any thread: how far write() has come, in rows of rowCount().
    qint64 rowsWritten() const { return m_written.load(std::memory_order_relaxed); }
    qint64 rowCount() const { return m_request.rowCount; }
    // After write(): the written file in place of the target (empty), or why not. Nothing is
    // put in place once cancelled.
    QString commit();
    // After write(): the temporary file dropped, the target untouched.
    void discard();

    // The reasons given, shared with exports that read rows elsewhere.
    static QString writeFailure(const QString& path, const QString& why);
    static QString readFailure(const QString& path);

private:
    QString writeRows();

    ExportRequest m_request;
    QString m_path;
    QSaveFile m_file;
    QString m_error; // write()'s outcome, for commit()
    std::atomic<bool> m_cancelled{false};
    std::atomic<qint64> m_written{0};
};

} // namespace gw
