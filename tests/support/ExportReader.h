#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace gw::test {

// Readers of exported event logs, written from the formats' definitions rather than from the
// writer, so that a test reads a file the way another program would.

// A strict RFC 4180 reader over UTF-8: records end in CRLF, a field is either plain (no comma,
// quote, CR or LF) or quoted with its quotes doubled. Anything else (a bare quote in a plain
// field, a lone CR or LF outside quotes, text after a closing quote, a missing final CRLF,
// invalid UTF-8) fails with a reason.
QList<QStringList> readCsv(const QByteArray& bytes, QString* error);

// JSON Lines: each LF-ended line one JSON object (QJsonDocument), read as the values of these
// keys in order; a line that is no object, lacks a key, holds a non-string value or another key,
// or invalid UTF-8 fails with a reason.
QList<QStringList> readJsonLines(const QByteArray& bytes, const QStringList& keys, QString* error);

} // namespace gw::test
