#pragma once

#include "logexport/LogExport.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3;

namespace gw {

// Which events to read: one account or all, a span of time, a group of kinds.
struct LogSelection
{
    QString account;             // null: every account
    std::optional<qint64> since; // ms since the epoch, inclusive
    std::optional<qint64> until; // ms since the epoch, inclusive
    KindClass kinds = KindClass::All;
};

// The store file opened for reading only, beside a running Glimwatch or without one: the file
// is never created, written or locked, and nothing of it is loaded beyond the rows asked for.
class ReadOnlyLog
{
public:
    // Null with a reason when there is no store file at path, or it is not a store this program
    // can read (another program's database, a newer store version).
    static std::unique_ptr<ReadOnlyLog> open(const QString& path, QString* error);
    ~ReadOnlyLog();
    ReadOnlyLog(const ReadOnlyLog&) = delete;
    ReadOnlyLog& operator=(const ReadOnlyLog&) = delete;

    QStringList accountUsernames() const;

    // Hands each selected event to `row`, account by account (in the order they were made),
    // each in date order, all from one snapshot of the file. Stops early when `row` answers
    // false. False with a reason when the file could not be read.
    bool readEvents(const LogSelection& selection, const std::function<bool(const ExportRow&)>& row,
                    QString* error) const;
    // Hands the events of these ids to `event` in the order given, all from one snapshot of the
    // file; an id no longer in it (or whose removal is under way) is left out. Stops early when
    // `event` answers false. False with a reason when the file could not be read.
    // Hands every event of this account's log to `event` in the log's order (date, then id),
    // all from one snapshot of the file, leaving out those whose removal is under way. Stops
    // early when `event` answers false. False with a reason when the file could not be read.
    bool readAccountLog(const QString& username, const std::function<bool(const Event&)>& event,
                        QString* error) const;
    bool readEventsWithIds(const QList<qint64>& ids, const std::function<bool(const Event&)>& event,
                           QString* error) const;

private:
    bool readInSnapshot(const std::function<bool(const std::vector<qint64>& removing)>& read,
                        QString* error) const;
    explicit ReadOnlyLog(sqlite3* db);
    QString lastError() const;
    sqlite3* m_db;
};

} // namespace gw
