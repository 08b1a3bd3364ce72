/*
 * Writes each message to syslog, to stderr and, when one is set, to a sink callback.
 */
#include "platform/SystemLog.h"

#include <cstdio>
#include <syslog.h>

namespace gw {

namespace {
SystemLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;
} // namespace

void systemLog(const QString& message)
{
    const QByteArray utf8 = message.toUtf8();
    // A static's initialiser runs once, so openlog() precedes the first syslog() and is not
    // repeated.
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

// A null sink ends the forwarding.
void setSystemLogSink(SystemLogSink sink, void* context)
{
    g_sink = sink;
    g_sinkContext = context;
}

} // namespace gw
