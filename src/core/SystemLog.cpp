#include "core/SystemLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <syslog.h>
#include <unistd.h>

namespace gw {

namespace {
SystemLogSink g_sink = nullptr;
void* g_sinkContext = nullptr;

// Control characters and the Unicode line separators; not tabs.
bool isEscaped(char16_t u)
{
    if (u >= 0x20 && u < 0x7f) // printable ASCII, nearly every character: one test
        return false;
    return (u < 0x20 && u != u'\t') || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
}

// One record is one line: text from a peer (a message body) must not begin lines of its own
// that pass for the program's, nor steer a terminal. Control characters and the Unicode line
// separators are written as escapes; tabs stay.
QByteArray oneLine(const QString& message)
{
    // Most lines hold nothing to escape: written as they are.
    if (std::none_of(message.cbegin(), message.cend(), [](QChar c) { return isEscaped(c.unicode()); }))
        return message.toUtf8();
    QString line;
    line.reserve(message.size());
    for (const QChar c : message) {
        const char16_t u = c.unicode();
        if (!isEscaped(u))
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

// syslog() connects to the log socket at each call until it succeeds. With no log daemon (a
// container, a minimal system) every line would cost a socket, a refused connect and a close,
// about as much as storing an event, and write nothing. Whether the socket is there is looked
// at once a second at most; a daemon that starts later gets the lines from then on.
bool logSocketPresent()
{
    static std::atomic<qint64> nextLook{std::numeric_limits<qint64>::min()};
    static std::atomic<bool> present{false};
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    if (now >= nextLook.load(std::memory_order_relaxed)) {
        present.store(::access(_PATH_LOG, F_OK) == 0, std::memory_order_relaxed);
        nextLook.store(now + 1000, std::memory_order_relaxed);
    }
    return present.load(std::memory_order_relaxed);
}

// Partial writes are continued and interrupted ones retried; any other failure drops the
// line, as stdio would.
void writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= n;
    }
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
    if (logSocketPresent())
        syslog(LOG_NOTICE, "%s", utf8.constData());
    // Straight to the descriptor, one write for the line as it happens (standard error holds
    // no buffer to flush): no format to parse for every message.
    QByteArray line;
    line.reserve(utf8.size() + 12);
    line.append("Glimwatch: ", 11).append(utf8).append('\n');
    writeAll(STDERR_FILENO, line.constData(), line.size());
    if (g_sink)
        g_sink(message, g_sinkContext);
}

void setSystemLogSink(SystemLogSink sink, void* context)
{
    g_sink = sink;
    g_sinkContext = context;
}

} // namespace gw
