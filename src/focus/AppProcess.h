#pragma once

#include <optional>
#include <sys/types.h>

namespace gw {

// One process of the desktop, named by its PID. The window manager (EWMH) tells which one
// is frontmost and brings one to the front. Without X11 or an EWMH window manager the
// queries answer "no process" and the moves do nothing.
class AppProcess
{
public:
    AppProcess() = default; // pid 0: no process
    explicit AppProcess(pid_t pid)
        : m_pid(pid)
    {}

    static AppProcess currentProcess();
    static AppProcess frontmostProcess(); // pid 0 when unknown
    static std::optional<AppProcess> nextProcess(const AppProcess& after);

    void makeFrontmost() const; // raises only its frontmost window
    void setHidden(bool hidden) const;

    pid_t serial() const { return m_pid; }
    bool isEqual(const AppProcess& other) const { return m_pid == other.m_pid; }
    friend bool operator==(const AppProcess&, const AppProcess&) = default;

private:
    pid_t m_pid = 0;
};

} // namespace gw
