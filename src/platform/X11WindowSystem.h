#pragma once

#include "platform/WindowSystem.h"

#include <QByteArray>
#include <memory>

namespace gw {

// EWMH over a private xcb connection: _NET_ACTIVE_WINDOW and _NET_WM_PID tell the front
// process, _NET_CLIENT_LIST(_STACKING) find a process's windows, and a _NET_ACTIVE_WINDOW
// client message asks the window manager to bring one to the front.
class X11WindowSystem final : public WindowSystem
{
public:
    // Connects to the given display (empty: $DISPLAY). Check isAvailable() afterwards: it is
    // false without an X server or without an EWMH window manager.
    explicit X11WindowSystem(const QByteArray& display = {});
    ~X11WindowSystem() override;

    bool isAvailable() const override;
    pid_t activeProcess() override;
    std::vector<pid_t> clientProcesses() override;
    bool activateProcess(pid_t pid) override;
    void setProcessHidden(pid_t pid, bool hidden) override;

private:
    struct Connection;
    std::unique_ptr<Connection> m_x;
};

} // namespace gw
