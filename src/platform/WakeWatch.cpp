/*
 * Listens to logind's PrepareForSleep on the system bus and, once asked, to Qt's network
 * reachability. A delay inhibitor is requested at construction, let go shortly after sleep is
 * announced and requested again on waking, so that the next sleep is held too.
 */
#include "platform/WakeWatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QNetworkInformation>
#include <QTimer>

namespace gw {

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kLogin1Path = QStringLiteral("/org/freedesktop/login1");
const QString kLogin1Manager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

WakeWatch::WakeWatch(QObject* parent)
    : QObject(parent)
{
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        system.connect(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(prepareForSleep(bool)));
        takeSleepDelay();
    }
}

WakeWatch::~WakeWatch() = default;

void WakeWatch::followNetwork()
{
    if (m_followingNetwork)
        return;
    // Set before the backend is loaded, so a failed load is not tried again.
    m_followingNetwork = true;
    // Reachability comes from a plugin (NetworkManager on most desktops); without one, nothing.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QNetworkInformation* network = QNetworkInformation::instance();
        connect(network, &QNetworkInformation::reachabilityChanged, this,
                [this](QNetworkInformation::Reachability reachability) {
                    if (reachability == QNetworkInformation::Reachability::Online)
                        Q_EMIT networkReachable();
                });
    }
}

void WakeWatch::takeSleepDelay()
{
    // A delay still held is kept rather than doubled.
    if (m_sleepDelay.isValid())
        return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogin1, kLogin1Path, kLogin1Manager, QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode, in that order; "delay" only postpones the sleep,
    // where "block" would forbid it.
    call << QStringLiteral("sleep") << QStringLiteral("Glimwatch")
         << QStringLiteral("Signing off from the chat service") << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // On an error the descriptor stays invalid: sleep is not held, and the next waking asks
        // again.
        if (reply.isValid())
            m_sleepDelay = reply.value();
        w->deleteLater();
    });
}

void WakeWatch::prepareForSleep(bool sleeping)
{
    if (!sleeping) {
        takeSleepDelay();
        Q_EMIT wokeUp();
        return;
    }
    // Directly connected slots run here, before the timer starts, so the 1000 ms count from their
    // return. Overwriting the descriptor then closes it, which is what releases the inhibitor.
    Q_EMIT aboutToSleep();
    // Give the goodbye a moment on the wire, then let the system sleep.
    QTimer::singleShot(kSleepDelayMs, this, [this] { m_sleepDelay = QDBusUnixFileDescriptor(); });
}

} // namespace gw
