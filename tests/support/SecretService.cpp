/*
 * Runs gnome-keyring-daemon for a test and reads or writes its secrets through secret-tool. The
 * constructor feeds the password to the daemon, waits for the launching process to exit, then
 * polls the session bus until the secrets name has an owner. That owner's PID marks the object as
 * valid and is what the destructor signals. Any step that fails leaves the PID at 0.
 */
#include "support/SecretService.h"

#include "support/DBusSession.h"

#include <QProcess>
#include <QThread>
#include <cerrno>
#include <csignal>

namespace gw::test {

qint64 busNameOwnerPid(const QString& name)
{
    QProcess p;
    p.start(QStringLiteral("busctl"),
            {QStringLiteral("--user"), QStringLiteral("call"), QStringLiteral("org.freedesktop.DBus"),
             QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
             QStringLiteral("GetConnectionUnixProcessID"), QStringLiteral("s"), name});
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return 0;
    // Answer: "u 1234"
    const QList<QByteArray> parts = p.readAllStandardOutput().trimmed().split(' ');
    // Two parts with the type letter "u" give the number; any other shape gives 0, the same answer
    // as a failed call.
    return parts.size() == 2 && parts.at(0) == "u" ? parts.at(1).toLongLong() : 0;
}

SecretService::SecretService(const QString& keyringPassword)
{
    QProcess daemon;
    // It forks; the parent unlocks (creating "login" when new) with the password on stdin.
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
                 {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!daemon.waitForStarted(5000))
        return;
    daemon.write(keyringPassword.toUtf8());
    daemon.closeWriteChannel();
    if (!daemon.waitForFinished(10000) || daemon.exitCode() != 0)
        return;
    // Each poll stores its result, so a timeout leaves m_pid at 0 and isValid() false.
    waitUntil([&] { return (m_pid = busNameOwnerPid(QStringLiteral("org.freedesktop.secrets"))) > 0; },
              10000);
}

SecretService::~SecretService()
{
    // Needed before kill(): a PID of 0 would signal the test's own process group.
    if (m_pid <= 0)
        return;
    const auto pid = static_cast<pid_t>(m_pid);
    ::kill(pid, SIGTERM);
    // Not our child (the daemon forked): poll until it is gone.
    for (int i = 0; i < 300; ++i) {
        // Signal 0 only asks whether the process exists. 300 rounds of 10 ms give it about 3
        // seconds before SIGKILL.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return;
        QThread::msleep(10);
    }
    ::kill(pid, SIGKILL);
}

std::optional<QString> SecretService::lookup(const QString& service, const QString& account)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("service"), service,
                                            QStringLiteral("account"), account});
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    // The output is returned untrimmed; an empty secret is an empty string, not nullopt.
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool SecretService::store(const QString& service, const QString& account, const QString& secret)
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("store"), QStringLiteral("--label=test"), QStringLiteral("service"), service,
             QStringLiteral("account"), account});
    if (!p.waitForStarted(5000))
        return false;
    p.write(secret.toUtf8());
    p.closeWriteChannel();
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace gw::test
