#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <vector>

namespace gw::test {

// Stands in as org.freedesktop.Notifications on a bus and records every Notify call. It uses a
// connection of its own (connectToBus with a name), so that a caller in the same process talks
// to it through the bus as a real client would.
class NotificationRecorder final : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    Q_DISABLE_COPY_MOVE(NotificationRecorder)
public:
    struct Call
    {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        QString sender; // the caller's unique bus name
        uint id = 0;    // what Notify answered
    };

    explicit NotificationRecorder(const QString& busAddress, QStringList capabilities = {},
                                  QObject* parent = nullptr);
    ~NotificationRecorder() override;

    // Takes or gives up the service name; false when the bus refused it.
    bool registerService();
    void unregisterService();

    const std::vector<Call>& calls() const { return m_calls; }
    int capabilityRequests() const { return m_capabilityRequests; }

    // Sends ActionInvoked, or NotificationClosed (reason 2: closed by the user), for the
    // notice of this id, to the connection that posted it, as a notification daemon does.
    void invokeAction(uint id, const QString& actionKey);
    void closeNotice(uint id);
    // The same signal sent to a connection of the test's choice with any id.
    void sendActionInvoked(const QString& destination, uint id, const QString& actionKey);

    // While held, GetCapabilities is answered only when released.
    void holdCapabilities(bool hold) { m_holdCapabilities = hold; }
    void releaseCapabilities();

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);

private:
    QString m_connectionName;
    QDBusConnection m_bus;
    QStringList m_capabilities;
    std::vector<Call> m_calls;
    int m_capabilityRequests = 0;
    bool m_holdCapabilities = false;
    std::vector<QDBusMessage> m_heldCapabilityRequests;
};

} // namespace gw::test
