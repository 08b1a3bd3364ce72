#pragma once

#include "platform/WindowSystem.h"

#include <QByteArray>
#include <memory>

namespace gw {

// EWMH over a private xcb connection: _NET_ACTIVE_WINDOW and _NET_WM_PID tell the front
// process, _NET_CLIENT_LIST(_STACKING) find a process's windows, and a _NET_ACTIVE_WINDOW
// client message asks the window manager to bring one to the front.
//
// The active window is followed as it changes (PropertyNotify on the root window, read as the
// events arrive in the event loop), so the process that was in front before another one is
// known. Window managers such as openbox set _NET_ACTIVE_WINDOW to None on their way from one
// window to the next; a None that a window follows within `passingNoneMs` of server time is
// such a step and passed over. A None that lasts longer is the user's own: nothing is active.
class X11WindowSystem final : public WindowSystem
{
public:
    static constexpr unsigned kPassingNoneMs = 250;

    // Connects to the given display (empty: $DISPLAY). Check isAvailable() afterwards: it is
    // false without an X server or without an EWMH window manager. Following the active window
    // needs an event loop (a QCoreApplication).
    explicit X11WindowSystem(const QByteArray& display = {}, unsigned passingNoneMs = kPassingNoneMs);
    ~X11WindowSystem() override;

    bool isAvailable() const override;
    // The active process as followed, a passing None passed over.
    pid_t activeProcess() override;
    std::vector<pid_t> clientProcesses() override;
    bool activateProcess(pid_t pid) override;
    void setProcessHidden(pid_t pid, bool hidden) override;
    bool followsActiveProcess() const override;
    void setActiveProcessObserver(ActiveProcessObserver observer) override;

private:
    void readEvents(bool fromSocket);
    void activeWindowChanged(uint32_t serverTime);
    void settle(pid_t now);
    pid_t readActiveProcess();

    struct Connection;
    std::unique_ptr<Connection> m_x;
};

} // namespace gw
