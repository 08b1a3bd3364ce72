#pragma once

#include <QString>

namespace gw {

// Writes one plain line per message to the system log (syslog, ident "Glimwatch") and to
// standard error. A message may contain newlines; it is still one log record, one line: line
// breaks and other control characters are written as escapes ("\n", "\x1b").
void systemLog(const QString& message);

// Tests capture what would have been logged. The sink receives every message in full, as
// given (in addition to syslog and stderr); pass an empty function to remove it.
using SystemLogSink = void (*)(const QString& message, void* context);
void setSystemLogSink(SystemLogSink sink, void* context);

} // namespace gw
