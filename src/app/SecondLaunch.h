#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace gw {

// A second launch of Glimwatch (from the application menu, say) asks the running copy to open
// its Preferences window, over a local socket beside the single-instance lock: only the user
// who owns the data folder can reach it. The request is one fixed line; anything else is
// ignored, and a peer is given a bounded time and size to say it. The Event Log and the
// Timeline can be asked for the same way (the demo opens them so).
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
                               const char* request = kOpenPreferences);

    static QString socketPathBesideLock();
    static constexpr const char* kOpenPreferences = "open-preferences\n";
    static constexpr const char* kOpenLog = "open-log\n";
    static constexpr const char* kOpenTimeline = "open-timeline\n";

Q_SIGNALS:
    void preferencesRequested();
    void logRequested();
    void timelineRequested();

private:
    void takeConnection();

    std::unique_ptr<QLocalServer> m_server;
};

} // namespace gw
