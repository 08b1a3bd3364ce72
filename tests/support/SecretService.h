#pragma once

#include <QString>
#include <optional>

namespace gw::test {

// A real Secret Service for tests: gnome-keyring-daemon (secrets component) with an unlocked
// "login" keyring, in the current HOME/XDG folders (use TempXdgHome) on the current session
// bus (use DBusSession; start both first). Ended by its own PID, found through the bus.
class SecretService
{
public:
    explicit SecretService(const QString& keyringPassword = QStringLiteral("testpw"));
    ~SecretService();
    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;

    bool isValid() const { return m_pid > 0; }
    qint64 pid() const { return m_pid; }

    // secret-tool, for checks from outside the program: the secret stored under the
    // attributes service and account, or nothing.
    static std::optional<QString> lookup(const QString& service, const QString& account);
    static bool store(const QString& service, const QString& account, const QString& secret);

private:
    qint64 m_pid = 0;
};

// The PID of the bus name's owner on the current session bus, or 0.
qint64 busNameOwnerPid(const QString& name);

} // namespace gw::test
