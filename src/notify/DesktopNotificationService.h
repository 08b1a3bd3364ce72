#pragma once

#include "notify/NoticeFloodBound.h"

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QHash>
#include <QString>
#include <deque>
#include <functional>

namespace gw {

// The freedesktop Desktop Notifications service (org.freedesktop.Notifications) on a bus,
// as far as Glimwatch uses it: a presence check, the capabilities, Notify and the default
// action. Every call to the service is asynchronous, so a slow or absent service never holds
// up the event loop; a Notify reply only tells which notice a later action belongs to.
class DesktopNotificationService final : public QDBusAbstractInterface
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopNotificationService)
public:
    static constexpr const char* kServiceName = "org.freedesktop.Notifications";
    static constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

    explicit DesktopNotificationService(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotificationService() override;

    // True when the service's name has an owner, or when the bus can start it on demand
    // (a notification daemon is usually D-Bus activated: it need not run until the first
    // notice). Only the bus daemon is asked, with a short time-out; no bus means false.
    static bool isAvailable(const QDBusConnection& bus);

    // Asks once for the capabilities; until the answer arrives bodies are escaped.
    void requestCapabilities();
    bool bodyMarkup() const { return m_bodyMarkup; }

    // Posts one notice: summary = title, body = message (escaped when the service reads markup),
    // with the default action "Show", which hands the source to the show handler.
    void notify(const QString& title, const QString& message, const NoticeSource& source = {});

    // Notices whose source is kept for their action: the service closes most of them and says
    // so, but one that never does must not make the list grow.
    static constexpr std::size_t kMaxRememberedNotices = 64;
    std::size_t rememberedNotices() const { return m_sources.size(); }

    // &, <, >, " and ' as entities, so that markup-reading services show the text literally.
    static QString escapeMarkup(const QString& text);

    // Called when the user chooses a notice's default action ("Show").
    using ShowHandler = std::function<void(const NoticeSource& source)>;
    void setShowHandler(ShowHandler handler) { m_showHandler = std::move(handler); }

Q_SIGNALS:
    // The service's own signals, relayed by QDBusAbstractInterface once connected. It sends
    // them only to the connection that posted the notice.
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    void remember(uint id, const NoticeSource& source);
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id);

    ShowHandler m_showHandler;
    QHash<uint, NoticeSource> m_sources;
    std::deque<uint> m_sourceOrder; // oldest first
    bool m_bodyMarkup = true;       // escaping is the safe default until the service has answered
    bool m_capabilitiesRequested = false;
};

} // namespace gw
