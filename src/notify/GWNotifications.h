#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QDBusConnection;

namespace gw {

class DesktopNotificationService;

// The one door for notices. Codes 0..7:
//   0 "Buddy Online", 1 "Buddy Offline", 2 "Message Received", 3 "Signed Online",
//   4 "Signed Offline", 5 "Signon Failed", 6 "Typing", 7 "Stopped Typing".
// Chooses once, at creation, between the desktop notification service and pop-ups.
class GWNotifications final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWNotifications)
public:
    // Asks the session bus whether org.freedesktop.Notifications has an owner or is activatable.
    explicit GWNotifications(QObject* parent = nullptr);
    // The same on a given bus (tests use a private one).
    explicit GWNotifications(const QDBusConnection& bus, QObject* parent = nullptr);
    ~GWNotifications() override;

    static GWNotifications* sharedNotifications();
    static void setSharedNotifications(GWNotifications* instance);

    bool supportsDesktopNotifications() const { return m_supportsDesktopNotifications; }
    static QString titleForType(int type); // null outside 0..7
    // What a notice shows of a message: at most 500 characters and 8 lines, then "…".
    static QString noticeText(const QString& message);
    void notifyWithType(int type, const QString& message);

private:
    bool m_supportsDesktopNotifications = false;
    std::unique_ptr<DesktopNotificationService> m_service;
};

} // namespace gw
