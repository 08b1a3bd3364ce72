#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace gw::test {

// A private D-Bus session bus on a socket in a temporary folder. While it lives,
// DBUS_SESSION_BUS_ADDRESS points at it (restored afterwards), so QDBusConnection::sessionBus()
// and every process a test starts use it. Start it before the first use of sessionBus().
class DBusSession
{
public:
    // withServices=false uses a configuration without service directories, so nothing
    // (no notification daemon, no keyring) is ever started on demand.
    explicit DBusSession(bool withServices = true);
    ~DBusSession();
    DBusSession(const DBusSession&) = delete;
    DBusSession& operator=(const DBusSession&) = delete;

    bool isValid() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    QString folder() const { return m_dir.path(); }
    qint64 pid() const { return m_pid; }

private:
    QTemporaryDir m_dir;
    QString m_address;
    qint64 m_pid = 0;
    bool m_hadPrevious = false;
    QByteArray m_previous;
};

// Starts a program with the current environment and ends it (SIGTERM, then SIGKILL) by its own PID.
class ManagedProcess
{
public:
    ManagedProcess() = default;
    ~ManagedProcess() { stop(); }
    ManagedProcess(const ManagedProcess&) = delete;
    ManagedProcess& operator=(const ManagedProcess&) = delete;

    bool start(const QString& program, const QStringList& arguments, const QString& logFile = {});
    void stop(int graceMs = 3000);
    bool isRunning() const;
    qint64 pid() const;
    QProcess* process() { return m_process.get(); }

private:
    std::unique_ptr<QProcess> m_process;
};

// Polls until cond() is true or timeoutMs passes, spinning the event loop. Returns cond().
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

} // namespace gw::test
