/*
 * Posts notices through the desktop's D-Bus notification service and leads a click on one back to
 * what it was about. notify() sends the notice without waiting; when the reply brings its id,
 * remember() stores the source under that id. ActionInvoked then looks the source up for the show
 * handler, and NotificationClosed forgets it. m_sources and m_sourceOrder hold the same ids, the
 * second in order of arrival so that the oldest can be dropped.
 */
#include "notify/DesktopNotificationService.h"

#include "platform/Desktop.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

namespace gw {

DesktopNotificationService::DesktopNotificationService(const QDBusConnection& bus, QObject* parent)
    : QDBusAbstractInterface(QString::fromLatin1(kServiceName), QString::fromLatin1(kObjectPath),
                             kServiceName, bus, parent)
{
    connect(this, &DesktopNotificationService::ActionInvoked, this,
            &DesktopNotificationService::actionInvoked);
    connect(this, &DesktopNotificationService::NotificationClosed, this,
            [this](uint id, uint) { notificationClosed(id); });
}

DesktopNotificationService::~DesktopNotificationService() = default;

bool DesktopNotificationService::isAvailable(const QDBusConnection& bus)
{
    return Desktop::notificationPath(bus) == Desktop::NotificationPath::DesktopService;
}

void DesktopNotificationService::requestCapabilities()
{
    if (m_capabilitiesRequested)
        return;
    // Set before the answer is in, so that calls made meanwhile do not ask again; a failed request
    // is not repeated either.
    m_capabilitiesRequested = true;
    auto* watcher = new QDBusPendingCallWatcher(asyncCall(QStringLiteral("GetCapabilities")), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> reply = *w;
        // No answer: keep escaping, which is right for either kind of service.
        if (reply.isValid())
            m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
        w->deleteLater();
    });
}

void DesktopNotificationService::notify(const QString& title, const QString& message,
                                        const NoticeSource& source)
{
    const QString body = m_bodyMarkup ? escapeMarkup(message) : message;
    // The uchar makes the hint travel as a D-Bus byte, the type the notification specification
    // gives urgency; a plain 1 would go out as a 32-bit integer.
    const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
    // app name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    const QDBusPendingCall call =
        asyncCall(QStringLiteral("Notify"), QStringLiteral("Glimwatch"), 0u, QString(), title, body,
                  QStringList{QStringLiteral("default"), tr("Show")}, hints, -1);
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    // The source is captured by value, because the caller's reference may be gone when the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, source](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isValid())
            remember(reply.value(), source);
        w->deleteLater();
    });
}

void DesktopNotificationService::remember(uint id, const NoticeSource& source)
{
    // An id seen before gets the new source but keeps its place in the queue. A second entry would
    // let the trimming below remove the source while the id was still queued.
    if (!m_sources.contains(id))
        m_sourceOrder.push_back(id);
    m_sources.insert(id, source);
    while (m_sourceOrder.size() > kMaxRememberedNotices) {
        m_sources.remove(m_sourceOrder.front());
        m_sourceOrder.pop_front();
    }
}

void DesktopNotificationService::actionInvoked(uint id, const QString& actionKey)
{
    // Only notices this connection posted, and only the one action they offer.
    const auto it = m_sources.constFind(id);
    // The service's signals also report other programs' notices, whose ids are not found here.
    if (it == m_sources.cend() || actionKey != QLatin1String("default") || !m_showHandler)
        return;
    m_showHandler(*it);
}

void DesktopNotificationService::notificationClosed(uint id)
{
    // The source's presence guarantees that find() meets the id in the queue, so erase() is never
    // given the end.
    if (m_sources.remove(id) > 0)
        m_sourceOrder.erase(std::find(m_sourceOrder.begin(), m_sourceOrder.end(), id));
}

QString DesktopNotificationService::escapeMarkup(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    // A single pass leaves the ampersands it adds alone: a<b & c becomes a&lt;b &amp; c, with
    // nothing escaped twice.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        case u'\'':
            out += QLatin1String("&apos;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace gw
