#include "core/SystemLog.h"

#include <cstdio>
#include <syslog.h>

namespace gw {

namespace {
SystemLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;

// One record is one line: text from a peer (a message body) must not begin lines of its own
// that pass for the program's, nor steer a terminal. Control characters and the Unicode line
// separators are written as escapes; tabs stay.
QByteArray oneLine(const QString& message)
{
    QString line;
    line.reserve(message.size());
    for (const QChar c : message) {
        const char16_t u = c.unicode();
        const bool control =
            (u < 0x20 && u != u'\t') || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
        if (!control)
            line += c;
        else if (u == u'\n')
            line += QLatin1String("\\n");
        else if (u == u'\r')
            line += QLatin1String("\\r");
        else if (u <= 0xff)
            line += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        else
            line += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
    }
    return line.toUtf8();
}
} // namespace

void systemLog(const QString& message)
{
    const QByteArray utf8 = oneLine(message);
    static const bool opened = [] {
        openlog("Glimwatch", LOG_PID, LOG_USER);
        return true;
    }();
    Q_UNUSED(opened);
    // "%s": the message is data, never a format.
    syslog(LOG_NOTICE, "%s", utf8.constData());
    std::fprintf(stderr, "Glimwatch: %s\n", utf8.constData());
    std::fflush(stderr);
    if (g_sink)
        g_sink(message, g_sinkContext);
}

void setSystemLogSink(SystemLogSink sink, void* context)
{
    g_sink = sink;
    g_sinkContext = context;
}

} // namespace gw
