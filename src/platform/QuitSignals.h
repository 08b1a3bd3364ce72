#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace gw {

// SIGTERM, SIGINT and SIGHUP (a desktop logging out, `systemctl --user stop`, `kill`, Ctrl-C)
// delivered as a Qt signal on the event loop, so that the program can end the way its Quit
// command does. The handler only writes the signal's number into a pipe (a self-pipe: nothing
// else is safe inside a handler); a socket notifier on the other end emits received().
// One instance at a time; it puts the previous handlers back when it goes.
class QuitSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QuitSignals)
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    bool isActive() const { return m_notifier != nullptr; }

Q_SIGNALS:
    void received(int signalNumber);

private:
    void drain();

    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace gw
