/*
 * Parses whole exported logs held in memory and stops at the first fault. Both readers check the
 * complete input as UTF-8 before looking at its structure, and on a fault they set *error and
 * return an empty list, dropping rows already read. On success *error is left untouched, so a
 * caller must pass it in empty to tell an empty log from a failed one.
 */
#include "support/ExportReader.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

namespace gw::test {

namespace {

bool decodeUtf8(const QByteArray& bytes, QString* text, QString* error)
{
    // Stateless makes a sequence cut off at the end of the input an error, instead of keeping it
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *text = decoder.decode(bytes);
    if (decoder.hasError()) {
        *error = QStringLiteral("invalid UTF-8");
        return false;
    }
    return true;
}

} // namespace

QList<QStringList> readCsv(const QByteArray& bytes, QString* error)
{
    QString text;
    if (!decodeUtf8(bytes, &text, error))
        return {};
    QList<QStringList> records;
    QStringList record;
    QString field;
    qsizetype i = 0;
    const qsizetype n = text.size();
    // Captures i by reference, so the message names the position reached at the moment of failure,
    // counted from 0 in UTF-16 units.
    const auto fail = [&](const char* why) {
        *error = QString::fromLatin1(why) + QStringLiteral(" at character ") + QString::number(i);
        return QList<QStringList>{};
    };
    // Each pass reads one field and the separator behind it, so i stands at the start of a field
    // here. The line a,"b""c" with its CRLF gives the two fields a and b"c.
    while (i < n) {
        // One field.
        field.clear();
        if (text.at(i) == u'"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return fail("unterminated quoted field");
                if (text.at(i) == u'"') {
                    if (i + 1 < n && text.at(i + 1) == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text.at(i++);
            }
        } else {
            // A separator right at the start leaves the field empty, so a lone comma before CRLF
            // gives two empty fields.
            while (i < n && text.at(i) != u',' && text.at(i) != u'\r' && text.at(i) != u'\n') {
                if (text.at(i) == u'"')
                    return fail("quote inside a plain field");
                field += text.at(i++);
            }
        }
        record << field;
        // What ends it.
        if (i >= n)
            return fail("record without CRLF at the end of the file");
        if (text.at(i) == u',') {
            ++i;
            // A comma promises another field. Without this check the loop would end here and
            // silently drop the unfinished record.
            if (i >= n)
                return fail("record without CRLF at the end of the file");
            continue;
        }
        if (text.at(i) == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') {
            i += 2;
            records << record;
            record.clear();
            continue;
        }
        return fail("line break other than CRLF, or text after a closing quote");
    }
    return records;
}

QList<QStringList> readJsonLines(const QByteArray& bytes, const QStringList& keys, QString* error)
{
    // Decoded only for the UTF-8 check; the JSON parser below works on the bytes.
    QString checked;
    if (!decodeUtf8(bytes, &checked, error))
        return {};
    QList<QStringList> rows;
    if (bytes.isEmpty())
        return rows;
    if (!bytes.endsWith('\n')) {
        *error = QStringLiteral("last line without LF");
        return {};
    }
    // Dropping the final LF keeps split() from adding an empty last piece. A blank line in between
    // stays and fails as JSON.
    const QList<QByteArray> lines = bytes.chopped(1).split('\n');
    for (qsizetype l = 0; l < lines.size(); ++l) {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(lines.at(l), &parseError);
        const QString where = QStringLiteral("line ") + QString::number(l + 1) + QStringLiteral(": ");
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            *error = where + (parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                           : QStringLiteral("not an object"));
            return {};
        }
        const QJsonObject object = document.object();
        // Equal counts here, and each key found as a string below, together prove that there is no
        // other key. This needs keys to be free of duplicates.
        if (object.size() != keys.size()) {
            *error = where + QStringLiteral("other keys than ") + keys.join(u',');
            return {};
        }
        QStringList row;
        for (const QString& key : keys) {
            if (!object.value(key).isString()) {
                *error = where + QStringLiteral("no string ") + key;
                return {};
            }
            row << object.value(key).toString();
        }
        rows << row;
    }
    return rows;
}

} // namespace gw::test
