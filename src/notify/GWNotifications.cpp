#include "notify/GWNotifications.h"

#include "notify/DesktopNotificationService.h"
#include "notify/GWNotificationWindow.h"
#include "platform/SharedInstance.h"

#include <QDBusConnection>
#include <algorithm>
#include <array>

namespace gw {

namespace {

constexpr std::array<const char*, 8> Titles{"Buddy Online",  "Buddy Offline",  "Message Received",
                                            "Signed Online", "Signed Offline", "Signon Failed",
                                            "Typing",        "Stopped Typing"};

// A notice is a glance, and its text comes from peers: a megabyte-long or thousand-line message
// would make a pop-up taller than any screen (and a window buffer of hundreds of megabytes).
// The event log keeps the whole message; a notice shows its start.
constexpr qsizetype MaxNoticeCharacters = 500;
constexpr qsizetype MaxNoticeLines = 8;

} // namespace

QString GWNotifications::noticeText(const QString& message)
{
    qsizetype cut = message.size();
    qsizetype lines = 1;
    for (qsizetype i = 0; i < message.size() && i < cut; ++i) {
        if (message.at(i) == u'\n' && ++lines > MaxNoticeLines)
            cut = i;
    }
    cut = std::min(cut, MaxNoticeCharacters);
    if (cut == message.size())
        return message;
    if (cut > 0 && message.at(cut - 1).isHighSurrogate())
        --cut;
    return message.left(cut) + QChar(0x2026); // "…"
}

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
    const QString text = noticeText(message);
    if (m_supportsDesktopNotifications)
        m_service->notify(title, text);
    else
        GWNotificationWindow::show(std::make_unique<GWNotificationWindow>(title, text));
}

} // namespace gw
