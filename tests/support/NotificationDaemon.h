#pragma once

#include "support/DBusSession.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <vector>

namespace gw::test {

// A real notification daemon (dunst) on the current session bus and display: start a
// DBusSession and an XDisplay first. Started and stopped by its own PID; ready once it owns
// org.freedesktop.Notifications.
class NotificationDaemon
{
public:
    struct Notice
    {
        QString appName;
        QString summary;
        QString body;    // as received
        QString message; // as dunst formats it for display
        QStringList urls;
    };

    NotificationDaemon();
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    bool isValid() const { return m_ready; }
    qint64 pid() const { return m_process.pid(); }
    QString logFile() const { return m_dir.path() + QStringLiteral("/dunst.log"); }

    // Notices on screen now (dunstctl count displayed); -1 when dunst did not answer.
    int displayedCount() const;
    // Closes every open notice and returns the history, newest first (dunstctl history).
    std::vector<Notice> closeAllAndReadHistory() const;

private:
    QTemporaryDir m_dir;
    ManagedProcess m_process;
    bool m_ready = false;
};

} // namespace gw::test
