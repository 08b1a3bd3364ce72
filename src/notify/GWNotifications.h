#pragma once

#include "notify/GWNotificationWindow.h"
#include "notify/NoticeFloodBound.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class QDBusConnection;

namespace gw {

class DesktopNotificationService;

// What a dispatcher is built with besides its bus. The defaults are the program's.
struct NotificationsOptions
{
    // Milliseconds of a monotonic clock for the flood bound; empty: the system's.
    std::function<qint64()> clock;
    // Given to every pop-up the dispatcher shows.
    PopupTiming popupTiming;
};

// The eight notice codes, and no others; each has its title.
enum class NoticeType : int
{
    BuddyOnline = 0,     // "Buddy Online"
    BuddyOffline = 1,    // "Buddy Offline"
    MessageReceived = 2, // "Message Received"
    SignedOnline = 3,    // "Signed Online"
    SignedOffline = 4,   // "Signed Offline"
    SignonFailed = 5,    // "Signon Failed"
    Typing = 6,          // "Typing"
    StoppedTyping = 7,   // "Stopped Typing"
};

// The one door for notices, by NoticeType or its code 0..7.
// Chooses once, at creation, between the desktop notification service and pop-ups. Buddy
// notices (every type but the session's own SignedOnline, SignedOffline and SignonFailed)
// pass one flood bound on either road: past a burst, the rest of a window folds into one
// summary notice at its end.
class GWNotifications final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWNotifications)
public:
    // Asks the session bus whether org.freedesktop.Notifications has an owner or is activatable.
    explicit GWNotifications(QObject* parent = nullptr);
    // The same on a given bus (tests use a private one).
    explicit GWNotifications(const QDBusConnection& bus, QObject* parent = nullptr);
    GWNotifications(const QDBusConnection& bus, NotificationsOptions options, QObject* parent = nullptr);
    ~GWNotifications() override;

    static GWNotifications* sharedNotifications();
    static void setSharedNotifications(GWNotifications* instance);

    bool supportsDesktopNotifications() const { return m_supportsDesktopNotifications; }
    static QString titleForType(int type); // null outside 0..7
    // What a notice shows of a message: at most 500 characters and 8 lines, then "…".
    static QString noticeText(const QString& message);
    // Shows one notice, or folds it into the flood's summary. The source names the buddy for
    // the summary and the event that the notice's "Show" opens.
    void notifyWithType(int type, const QString& message, const NoticeSource& source = {});
    void notifyWithType(NoticeType type, const QString& message, const NoticeSource& source = {})
    {
        notifyWithType(static_cast<int>(type), message, source);
    }

    // The program's own word to the user (no tray to show its icon, where to start): none of the
    // eight types, so it passes no bound and no per-type setting; the same road as the others.
    void notifyProgram(const QString& title, const QString& message);

    // Posts the summary of a window that has ended, if it folded anything. The window's own
    // timer calls it; harmless at any other time.
    void postDueSummary();
    const NoticeFloodBound& floodBound() const { return m_bound; }

    DesktopNotificationService* desktopService() const { return m_service.get(); }

Q_SIGNALS:
    // A desktop notice's "Show" was chosen: the Event Log should open on this source's event
    // (on its account when it has no event; the plain Event Log when it has neither).
    void showRequested(const gw::NoticeSource& source);

private:
    void deliver(const QString& title, const QString& text, const NoticeSource& source);
    void armWindowTimer();

    bool m_supportsDesktopNotifications = false;
    std::unique_ptr<DesktopNotificationService> m_service;
    NoticeFloodBound m_bound;
    std::function<qint64()> m_clock;
    PopupTiming m_popupTiming;
    QTimer m_windowTimer;
};

} // namespace gw
