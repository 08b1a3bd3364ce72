#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace gw {

// Tells when the connection to the chat service deserves a new try at once, rather than after
// the reconnect interval: the system woke from sleep (logind's PrepareForSleep(false) on the
// system bus) or the network became reachable again (QNetworkInformation, where Qt has a
// backend). Before the system sleeps it says so, holding logind's sleep only briefly (a delay
// inhibitor) so that the stream can still be closed. Where neither facility exists it says
// nothing, and the reconnect interval alone applies.
class WakeWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WakeWatch)
public:
    explicit WakeWatch(QObject* parent = nullptr);
    ~WakeWatch() override;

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
};

} // namespace gw
