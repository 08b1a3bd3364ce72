#pragma once

#include "notify/NoticeFloodBound.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class QDBusConnection;

namespace gw {

class DesktopNotificationService;

// The one door for notices. Codes 0..7:
//   0 "Buddy Online", 1 "Buddy Offline", 2 "Message Received", 3 "Signed Online",
//   4 "Signed Offline", 5 "Signon Failed", 6 "Typing", 7 "Stopped Typing".
// Chooses once, at creation, between the desktop notification service and pop-ups. Buddy
// notices (every code but the session's own 3, 4 and 5) pass one flood bound on either road:
// past a burst, the rest of a window folds into one summary notice at its end.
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
    // Shows one notice, or folds it into the flood's summary. The source names the buddy for
    // the summary and the event that the notice's "Show" opens.
    void notifyWithType(int type, const QString& message, const NoticeSource& source = {});

    // Posts the summary of a window that has ended, if it folded anything. The window's own
    // timer calls it; harmless at any other time.
    void postDueSummary();
    const NoticeFloodBound& floodBound() const { return m_bound; }
    // Milliseconds of a monotonic clock; tests drive their own.
    void setClockForTesting(std::function<qint64()> clock);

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
    QTimer m_windowTimer;
};

} // namespace gw
