/*
 * Runs the helper processes of the tests: a dbus-daemon that forks away and is tracked by the PID
 * it prints, and child programs held through QProcess. The bus constructor puts its address into
 * the environment only once the socket exists, so an early return leaves the environment untouched
 * and the object invalid. Both ways of ending a process ask with SIGTERM first and kill after a
 * grace time. The polling loop waitUntil() serves the start and the end of the bus alike.
 */
#include "support/DBusSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <csignal>
#include <sys/types.h>

namespace gw::test {

DBusSession::DBusSession(bool withServices)
{
    if (!m_dir.isValid())
        return;
    const QString socket = m_dir.path() + QStringLiteral("/bus");
    const QString address = QStringLiteral("unix:path=") + socket;
    // With --fork the started process exits once the daemon runs in the background, so its exit
    // code tells whether the start worked. The PID printed on standard output is the only handle
    // on the daemon.
    QStringList args{QStringLiteral("--fork"), QStringLiteral("--print-pid=1"),
                     QStringLiteral("--address=") + address};
    if (withServices) {
        args << QStringLiteral("--session");
    } else {
        const QString config = m_dir.path() + QStringLiteral("/bus.conf");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly))
            return;
        // The --address argument overrides the listen element here, so the bus still gets its
        // socket in m_dir.
        f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
        f.close();
        args << QStringLiteral("--config-file=") + config;
    }
    QProcess p;
    p.start(QStringLiteral("dbus-daemon"), args);
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return;
    m_pid = QString::fromLatin1(p.readAllStandardOutput()).trimmed().toLongLong();
    if (m_pid <= 0)
        return;
    if (!waitUntil([&] { return QFile::exists(socket); }, 5000))
        return;
    // Remembers whether the variable was set at all, so that the destructor can unset it instead
    // of leaving it empty.
    m_hadPrevious = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    m_previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());
    m_address = address;
}

DBusSession::~DBusSession()
{
    if (m_pid > 0) {
        // The daemon forked away from us, so it cannot be reaped here: wait until it is gone
        // so that its socket folder can be removed.
        const auto pid = static_cast<pid_t>(m_pid);
        const auto gone = [pid] {
            if (::kill(pid, 0) != 0)
                return true;
            // Orphans may stay zombies where nothing reaps them; a zombie has let go of its socket.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                return true;
            const QByteArray line = stat.readAll();
            // The program name in parentheses may itself hold a ')', so the last one counts. In
            // "42 (dbus-daemon) S 1" the state letter S stands two characters after it.
            const qsizetype paren = line.lastIndexOf(')');
            return paren >= 0 && line.mid(paren + 2, 1) == "Z";
        };
        ::kill(pid, SIGTERM);
        if (!waitUntil(gone, 3000)) {
            ::kill(pid, SIGKILL);
            waitUntil(gone, 2000);
        }
    }
    // Tested apart from m_pid: when the socket never appeared, there is a daemon to end but no
    // variable to restore.
    if (!m_address.isEmpty()) {
        if (m_hadPrevious)
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_previous);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

bool ManagedProcess::start(const QString& program, const QStringList& arguments, const QString& logFile)
{
    stop();
    m_process = std::make_unique<QProcess>();
    if (!logFile.isEmpty()) {
        m_process->setStandardOutputFile(logFile);
        m_process->setStandardErrorFile(logFile, QIODevice::Append);
    } else {
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->setStandardOutputFile(QProcess::nullDevice());
    }
    m_process->start(program, arguments);
    return m_process->waitForStarted(10000);
}

void ManagedProcess::stop(int graceMs)
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(graceMs)) {
            m_process->kill();
            m_process->waitForFinished(graceMs);
        }
    }
    m_process.reset();
}

bool ManagedProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 ManagedProcess::pid() const
{
    return m_process ? m_process->processId() : 0;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!cond()) {
        // One last look, so that a condition that came true during the final sleep still counts.
        if (deadline.hasExpired())
            return cond();
        // Without an application object there are no events to process, and the loop just sleeps
        // between checks.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

} // namespace gw::test
