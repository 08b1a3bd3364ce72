/*
 * Answers notification calls on a bus and lets a test play the daemon's side. Each Notify call is
 * appended to m_calls, and its position there gives the id that the signal methods later use to
 * find the sender. The object is exported on construction, but callers reach it by the service
 * name only after registerService().
 */
#include "support/NotificationRecorder.h"

#include <QAtomicInt>

namespace gw::test {

namespace {

// connectToBus() returns the existing connection when a name is already in use, so each recorder
// needs its own.
QString uniqueConnectionName()
{
    static QAtomicInt counter;
    return QStringLiteral("notification-recorder-%1").arg(counter.fetchAndAddRelaxed(1));
}

const QString kServiceName = QStringLiteral("org.freedesktop.Notifications");
const QString kObjectPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

NotificationRecorder::NotificationRecorder(const QString& busAddress, QStringList capabilities,
                                           QObject* parent)
    : QObject(parent)
    , m_connectionName(uniqueConnectionName())
    , m_bus(QDBusConnection::connectToBus(busAddress, m_connectionName))
    , m_capabilities(std::move(capabilities))
{
    // Exported before the service name is taken, so a caller that sees the name also finds the
    // object.
    m_bus.registerObject(kObjectPath, this, QDBusConnection::ExportAllSlots);
}

NotificationRecorder::~NotificationRecorder()
{
    m_bus.unregisterObject(kObjectPath);
    // Lets go of the connection first; while m_bus refers to it, disconnectFromBus() would not
    // close it.
    m_bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(m_connectionName);
}

bool NotificationRecorder::registerService()
{
    return m_bus.isConnected() && m_bus.registerService(kServiceName);
}

void NotificationRecorder::unregisterService()
{
    m_bus.unregisterService(kServiceName);
}

void NotificationRecorder::releaseCapabilities()
{
    // Requests that were held are answered in the order they came; later ones get a direct answer.
    m_holdCapabilities = false;
    for (const QDBusMessage& request : m_heldCapabilityRequests)
        m_bus.send(request.createReply(QVariant(m_capabilities)));
    m_heldCapabilityRequests.clear();
}

uint NotificationRecorder::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                  const QString& summary, const QString& body, const QStringList& actions,
                                  const QVariantMap& hints, int expireTimeout)
{
    // Ids start at 1 and follow the call order: the third call gets 3 and sits at index 2.
    // replacesId is recorded but does not affect the id.
    const uint id = static_cast<uint>(m_calls.size() + 1);
    m_calls.push_back({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout,
                       message().service(), id});
    return id;
}

void NotificationRecorder::invokeAction(uint id, const QString& actionKey)
{
    // An id that was never handed out, 0 included, is ignored.
    if (id >= 1 && id <= m_calls.size())
        sendActionInvoked(m_calls[id - 1].sender, id, actionKey);
}

void NotificationRecorder::sendActionInvoked(const QString& destination, uint id, const QString& actionKey)
{
    QDBusMessage signal = QDBusMessage::createTargetedSignal(destination, kObjectPath, kServiceName,
                                                             QStringLiteral("ActionInvoked"));
    signal << id << actionKey;
    m_bus.send(signal);
}

void NotificationRecorder::closeNotice(uint id)
{
    if (id < 1 || id > m_calls.size())
        return;
    QDBusMessage signal = QDBusMessage::createTargetedSignal(
        m_calls[id - 1].sender, kObjectPath, kServiceName, QStringLiteral("NotificationClosed"));
    // The reason must be unsigned, as the signal carries two uint32 values.
    signal << id << 2u;
    m_bus.send(signal);
}

QStringList NotificationRecorder::GetCapabilities()
{
    ++m_capabilityRequests;
    if (m_holdCapabilities) {
        // The delayed reply makes QtDBus drop the return value below; the caller waits until
        // releaseCapabilities() replies to the stored message.
        setDelayedReply(true);
        m_heldCapabilityRequests.push_back(message());
        return {};
    }
    return m_capabilities;
}

// QtDBus sends the reference parameters as further results after the returned name.
QString NotificationRecorder::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("Glimwatch tests");
    version = QStringLiteral("1.0");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("NotificationRecorder");
}

// Accepts the call without recording it or sending NotificationClosed; closeNotice() sends that
// signal.
void NotificationRecorder::CloseNotification(uint) {}

} // namespace gw::test
