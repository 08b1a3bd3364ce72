#include "notify/GWNotifications.h"

#include "notify/DesktopNotificationService.h"
#include "notify/GWNotificationWindow.h"
#include "platform/SharedInstance.h"

#include <QDBusConnection>
#include <array>

namespace gw {

namespace {

constexpr std::array<const char*, 8> Titles{"Buddy Online",  "Buddy Offline",  "Message Received",
                                            "Signed Online", "Signed Offline", "Signon Failed",
                                            "Typing",        "Stopped Typing"};

} // namespace

GWNotifications::GWNotifications(QObject* parent)
    : GWNotifications(QDBusConnection::sessionBus(), parent)
{}

GWNotifications::GWNotifications(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
{
    // Decided once for the whole run: a service that appears or goes later changes nothing.
    if (DesktopNotificationService::isAvailable(bus)) {
        m_service = std::make_unique<DesktopNotificationService>(bus);
        m_service->requestCapabilities();
        m_supportsDesktopNotifications = true;
    }
}

GWNotifications::~GWNotifications() = default;

GWNotifications* GWNotifications::sharedNotifications()
{
    return SharedInstance<GWNotifications>::get();
}

void GWNotifications::setSharedNotifications(GWNotifications* instance)
{
    SharedInstance<GWNotifications>::install(instance);
}

QString GWNotifications::titleForType(int type)
{
    if (type < 0 || static_cast<std::size_t>(type) >= Titles.size())
        return {};
    return QString::fromLatin1(Titles[static_cast<std::size_t>(type)]);
}

void GWNotifications::notifyWithType(int type, const QString& message)
{
    const QString title = titleForType(type);
    if (title.isNull())
        return;
    if (m_supportsDesktopNotifications)
        m_service->notify(title, message);
    else
        GWNotificationWindow::show(std::make_unique<GWNotificationWindow>(title, message));
}

} // namespace gw
