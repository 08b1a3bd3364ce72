#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace gw {

// Tells when the connection to the chat service deserves a new try at once, rather than after
// the reconnect interval: the system woke from sleep (logind's PrepareForSleep(false) on the
// system bus) or the network became reachable again (QNetworkInformation, where Qt has a
// backend, from the first followNetwork() on). Before the system sleeps it says so, holding
// logind's sleep only briefly (a delay inhibitor) so that the stream can still be closed. Where
// neither facility exists it says nothing, and the reconnect interval alone applies.
class WakeWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WakeWatch)
public:
    explicit WakeWatch(QObject* parent = nullptr);
    ~WakeWatch() override;

    // Starts following the network's reachability. Qt loads every reachability plugin for it,
    // and on some systems those bring glib's GIO and GObject into the process: that waits until
    // a reconnect can wait for the network, which a signed-in program never needs.
    void followNetwork();

    // How long the sleep waits for the goodbye once aboutToSleep() has been emitted.
    static constexpr int kSleepDelayMs = 1'000;

Q_SIGNALS:
    void aboutToSleep();
    void wokeUp();
    void networkReachable();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    void takeSleepDelay();

    QDBusUnixFileDescriptor m_sleepDelay;
    bool m_followingNetwork = false;
};

} // namespace gw
