/*
 * Turns events into rows of text and writes them as CSV or JSON Lines to a device. exportRow()
 * flattens an event, then writeRow() formats its date with timeText(), quotes or escapes each
 * field for the format, and sends the finished line as UTF-8 in one write. The writer carries two
 * pieces of state from row to row: whether a write has failed, after which nothing more is sent,
 * and the span of time for which the last UTC offset holds.
 */
#include "logexport/LogExport.h"

#include <QIODevice>

namespace gw {

namespace {

// RFC 4180: a field with a comma, a quote or a line break goes in quotes, its quotes doubled.
void appendCsvField(QString& line, const QString& field)
{
    // Other fields go out bare. For example, the field a "b", c has both a comma and quotes, so it
    // becomes "a ""b"", c".
    const bool quoted =
        field.contains(u',') || field.contains(u'"') || field.contains(u'\n') || field.contains(u'\r');
    if (!quoted) {
        line += field;
        return;
    }
    line += u'"';
    for (const QChar c : field) {
        if (c == u'"')
            line += u'"';
        line += c;
    }
    line += u'"';
}

// A JSON string (RFC 8259): quote, backslash and control characters escaped.
void appendJsonString(QString& out, const QString& text)
{
    static const char kHex[] = "0123456789abcdef";
    out += u'"';
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (u < 0x20) {
                out += QLatin1String("\\u00");
                out += QLatin1Char(kHex[u >> 4]);
                out += QLatin1Char(kHex[u & 0xf]);
            } else {
                out += c;
            }
        }
    }
    out += u'"';
}

// A lone surrogate has no UTF-8 form: it becomes U+FFFD, the replacement character.
QByteArray utf8(QString& text)
{
    // The scan runs only when something is malformed. A high surrogate directly followed by a low
    // one is stepped over as a whole, so that its second half is not taken for a lone one. Text is
    // changed in place, one unit for one unit, so the length and the index stay right.
    if (!text.isValidUtf16()) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const bool pair =
                text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
            if (pair)
                ++i;
            else if (text.at(i).isSurrogate())
                text[i] = QChar::ReplacementCharacter;
        }
    }
    return text.toUtf8();
}

} // namespace

std::optional<KindClass> kindGroupNamed(const QString& name)
{
    if (name == QLatin1String("all"))
        return KindClass::All;
    if (name == QLatin1String("presence"))
        return KindClass::Presence;
    if (name == QLatin1String("messages"))
        return KindClass::Messages;
    if (name == QLatin1String("typing"))
        return KindClass::Typing;
    return std::nullopt;
}

bool kindInGroup(const QString& kind, KindClass group)
{
    return eventkind::inClass(kind, group);
}

ExportRow exportRow(const Event& event, const QString& account, const QString& jabberID)
{
    ExportRow row{event.date, account, event.buddyName, jabberID, event.kind, {}};
    // Other kinds keep the text they were stored with and leave the text column empty.
    if (eventkind::isMessage(event.kind)) {
        row.kind = QStringLiteral("Message");
        row.text = eventkind::messageText(event.kind).toString();
    }
    return row;
}

LogExportWriter::LogExportWriter(QIODevice* out, ExportFormat format)
    : m_out(out)
    , m_format(format)
{}

QString LogExportWriter::timeText(const QDateTime& date)
{
    const qint64 ms = date.toMSecsSinceEpoch();
    // The cached offset covers m_offsetFrom up to, but not including, m_offsetUntil. Both start at
    // 0, an empty span, so the first row always comes in here; rows in date order then seldom do.
    if (ms < m_offsetFrom || ms >= m_offsetUntil) {
        const QDateTime utc = date.toUTC();
        if (m_zone.isValid()) {
            m_offset = m_zone.offsetFromUtc(utc);
            m_offsetFrom = std::numeric_limits<qint64>::min();
            m_offsetUntil = std::numeric_limits<qint64>::max();
            // A zone without transitions (UTC, a fixed offset) has one offset for all time.
            if (m_zone.hasTransitions()) {
                // previousTransition() looks strictly before its argument. The extra millisecond
                // makes a date exactly on a transition find that transition, and so start the new
                // span rather than fall in the old one. A side without a transition keeps the open
                // limit set above.
                const QTimeZone::OffsetData before = m_zone.previousTransition(utc.addMSecs(1));
                const QTimeZone::OffsetData after = m_zone.nextTransition(utc);
                if (before.atUtc.isValid())
                    m_offsetFrom = before.atUtc.toMSecsSinceEpoch();
                if (after.atUtc.isValid())
                    m_offsetUntil = after.atUtc.toMSecsSinceEpoch();
            }
        } else {
            // No zone Qt can read: the C library's answer, for this instant only.
            m_offset = date.toLocalTime().offsetFromUtc();
            // An empty span again, so the next row asks anew.
            m_offsetFrom = m_offsetUntil = 0;
        }
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, m_offset).toString(Qt::ISODateWithMs);
}

bool LogExportWriter::write(const QByteArray& bytes)
{
    // A short write counts as a failure too. Once m_ok is false it stays so, and later rows cannot
    // land after a gap.
    if (m_ok)
        m_ok = m_out->write(bytes) == bytes.size();
    return m_ok;
}

bool LogExportWriter::writeHeader()
{
    if (m_format != ExportFormat::Csv)
        return m_ok;
    QByteArray line;
    for (const char* column : kColumns) {
        if (!line.isEmpty())
            line += ',';
        line += column;
    }
    return write(line + "\r\n");
}

bool LogExportWriter::writeRow(const ExportRow& row)
{
    // The order must match kColumns: the CSV header and the JSON keys are paired with these values
    // by index alone.
    const QString fields[] = {timeText(row.date), row.account, row.buddyName,
                              row.jabberID,       row.kind,    row.text};
    QString line;
    if (m_format == ExportFormat::Csv) {
        for (size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0)
                line += u',';
            appendCsvField(line, fields[i]);
        }
        line += QLatin1String("\r\n");
    } else {
        line += u'{';
        for (size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0)
                line += u',';
            appendJsonString(line, QString::fromLatin1(kColumns[i]));
            line += u':';
            appendJsonString(line, fields[i]);
        }
        line += QLatin1String("}\n");
    }
    return write(utf8(line));
}

} // namespace gw
