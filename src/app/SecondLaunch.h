#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace gw {

// A second launch of Glimwatch (from the application menu, say) asks the running copy to open
// its Preferences window, over a local socket beside the single-instance lock: only the user
// who owns the data folder can reach it. The request is one line, "open-" and the name of a
// command of the tray menu (the names of --open); anything else is logged and ignored, and a
// peer is given a bounded time and size to say it. The desktop entry's actions run
// `glimwatch --open NAME`, which comes here so, as does the demo.
class SecondLaunch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SecondLaunch)
public:
    explicit SecondLaunch(QObject* parent = nullptr);
    ~SecondLaunch() override;

    // The running copy (the holder of the lock) listens; a socket left by a copy that died is
    // replaced. False when it cannot listen (the reason goes to the system log).
    bool listen(const QString& socketPath = socketPathBesideLock());

    // The second copy: asks the running one, waiting at most timeoutMs; true when the request
    // was delivered.
    static bool askRunningCopy(const QString& socketPath = socketPathBesideLock(), int timeoutMs = 3000,
                               const QByteArray& request = kOpenPreferences);
    // The request line for a command named as --open names it.
    static QByteArray requestFor(const QString& command);

    static QString socketPathBesideLock();
    static constexpr const char* kOpenPreferences = "open-preferences\n";
    static constexpr const char* kOpenLog = "open-log\n";
    static constexpr const char* kOpenTimeline = "open-timeline\n";

Q_SIGNALS:
    // A known command (one of CommandLine::openCommands()) was asked for.
    void commandRequested(const QString& command);

private:
    void takeConnection();

    std::unique_ptr<QLocalServer> m_server;
};

} // namespace gw
