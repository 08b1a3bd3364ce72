#pragma once

#include <functional>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace gw {

// What the focus moves need of the window system: which process owns the active window,
// which processes own windows, and bringing one process's window to the front. Processes
// are named by PID; 0 means "none" or "unknown".
class WindowSystem
{
public:
    WindowSystem() = default;
    virtual ~WindowSystem() = default;
    WindowSystem(const WindowSystem&) = delete;
    WindowSystem& operator=(const WindowSystem&) = delete;

    // False for the do-nothing implementation (no X11, no EWMH window manager).
    virtual bool isAvailable() const = 0;
    virtual pid_t activeProcess() = 0;
    // The PIDs that own managed windows, in the window manager's client-list order, each once.
    virtual std::vector<pid_t> clientProcesses() = 0;
    // Raises and focuses only the top-most normal window of the process; false when it has none.
    virtual bool activateProcess(pid_t pid) = 0;
    // Minimises (hidden) or restores the process's normal windows.
    virtual void setProcessHidden(pid_t pid, bool hidden) = 0;

    // Told of every change of the active process as the window manager makes it, with the
    // process active until then and the one active now (0: no window active). An
    // implementation that cannot follow the changes answers false and never calls it.
    using ActiveProcessObserver = std::function<void(pid_t before, pid_t now)>;
    virtual bool followsActiveProcess() const { return false; }
    virtual void setActiveProcessObserver(ActiveProcessObserver observer) { (void)observer; }
};

// Answers "nothing" and moves nothing.
class NullWindowSystem final : public WindowSystem
{
public:
    bool isAvailable() const override { return false; }
    pid_t activeProcess() override { return 0; }
    std::vector<pid_t> clientProcesses() override { return {}; }
    bool activateProcess(pid_t) override { return false; }
    void setProcessHidden(pid_t, bool) override {}
};

// The window system of this process, chosen on first use once the GUI application exists:
// X11 (EWMH over xcb) under Qt's xcb platform, else the do-nothing one. Before a
// QGuiApplication exists the do-nothing one answers and nothing is chosen yet.
WindowSystem& windowSystem();
// Tests: replace the choice (nullptr: choose again on next use).
void setWindowSystem(std::unique_ptr<WindowSystem> system);

// Sends what the application's own display connection holds so far (under X11 requests wait in
// a buffer until the event loop next waits): a tray icon's dock request then goes out at once,
// and the tray embeds the icon while the rest of the start-up runs.
void sendWindowSystemRequests();

} // namespace gw
