/*
 * Turns process signals into a Qt signal through a non-blocking pipe. The constructor opens the
 * pipe, publishes its write end in a global and only then installs the handler; the event loop
 * later wakes drain(), which emits each number it reads.
 */
#include "platform/QuitSignals.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace gw {

namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};
// The write end for the handler; -1 while no instance listens.
volatile sig_atomic_t g_writeEnd = -1;
struct sigaction g_previous[kSignals.size()];

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    const int fd = g_writeEnd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe already holds a pending quit: losing this byte loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent)
{
    // An instance made while another listens stays inactive: its pipe stays at -1 and its
    // destructor restores nothing.
    if (g_writeEnd >= 0 || ::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_writeEnd = m_pipe[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
}

QuitSignals::~QuitSignals()
{
    if (m_notifier) {
        // The handlers go back before the pipe closes, so that onSignal never writes to a closed
        // or reused descriptor.
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_writeEnd = -1;
        m_notifier.reset();
    }
    for (int fd : m_pipe) {
        if (fd >= 0)
            ::close(fd);
    }
}

void QuitSignals::drain()
{
    unsigned char bytes[16];
    ssize_t n;
    // Ends at -1 once the non-blocking pipe is empty.
    while ((n = ::read(m_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            Q_EMIT received(bytes[i]);
    }
}

} // namespace gw
