#pragma once

#include "store/EventKind.h"
#include "store/Records.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <limits>
#include <optional>

class QIODevice;

namespace gw {

enum class ExportFormat
{
    Csv,       // RFC 4180: a header line, CRLF line ends, UTF-8
    JsonLines, // one JSON object per line, LF line ends, UTF-8
};

// The classes of kinds a user can ask for (store/EventKind.h), as the Event Log's filter
// offers them: "all", "presence", "messages", "typing"; nothing for any other name.
std::optional<KindClass> kindGroupNamed(const QString& name);
bool kindInGroup(const QString& kind, KindClass group);

// One exported row: when, whose log, which buddy, what happened.
struct ExportRow
{
    QDateTime date;    // written in local time with its offset from UTC
    QString account;   // the account's username
    QString buddyName; // the buddy's nickname when the event was added
    QString jabberID;  // the buddy's JID; empty when no longer known
    QString kind;      // "Online", "Offline", "Message", "Began Typing", "Paused Typing", ...
    QString text;      // a message's text; empty for the other kinds
};

// An event as a row: a message's kind "Message: <text>" splits into "Message" and its text.
ExportRow exportRow(const Event& event, const QString& account, const QString& jabberID);

// Writes rows one at a time to a device (a file, standard output), holding none of them.
class LogExportWriter
{
public:
    static constexpr const char* kColumns[] = {"time", "account", "buddy", "jid", "kind", "text"};

    LogExportWriter(QIODevice* out, ExportFormat format);

    // The CSV header line (nothing for JSON Lines); call once before the rows.
    bool writeHeader();
    bool writeRow(const ExportRow& row);
    // False once a write to the device has failed.
    bool ok() const { return m_ok; }

    // The ISO 8601 text of a date: local time, milliseconds, offset ("2024-03-01T10:30:00.000+01:00").
    QString timeText(const QDateTime& date);

private:
    bool write(const QByteArray& bytes);
    QIODevice* m_out;
    ExportFormat m_format;
    bool m_ok = true;
    // The local offset from UTC holds between two transitions of the zone: asked once per span
    // rather than of the C library for every row.
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    qint64 m_offsetFrom = 0;
    qint64 m_offsetUntil = 0; // exclusive; empty at first
    int m_offset = 0;
};

} // namespace gw
