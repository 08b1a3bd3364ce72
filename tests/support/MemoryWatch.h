#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

namespace gw::test {

// The growth of this process's peak resident size from the moment it is made (Linux /proc).
class MemoryWatch
{
public:
    MemoryWatch()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        // "5" resets the peak to the current size; without it the peak is the lifetime one.
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        m_base = statusKiB("VmRSS:");
    }
    qint64 growthKiB() const { return statusKiB("VmHWM:") - m_base; }

    // A field of /proc/self/status in KiB; -1 when it cannot be read.
    static qint64 statusKiB(const char* field)
    {
        QFile file(QStringLiteral("/proc/self/status"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

private:
    qint64 m_base = 0;
};

} // namespace gw::test
