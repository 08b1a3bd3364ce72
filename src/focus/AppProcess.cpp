/*
 * Wraps the PIDs that windowSystem() reports as AppProcess values, and passes requests to raise or
 * hide a process back to it by PID.
 */
#include "focus/AppProcess.h"

#include "core/SystemLog.h"
#include "platform/WindowSystem.h"

#include <QString>
#include <algorithm>
#include <unistd.h>

namespace gw {

AppProcess AppProcess::currentProcess()
{
    return AppProcess(::getpid());
}

AppProcess AppProcess::frontmostProcess()
{
    return AppProcess(windowSystem().activeProcess());
}

std::optional<AppProcess> AppProcess::nextProcess(const AppProcess& after)
{
    // The walk follows the window manager's client list; "no process" starts it at the top.
    const std::vector<pid_t> pids = windowSystem().clientProcesses();
    auto it = pids.begin();
    // With clients 10, 20, 30, after 10 comes 20. After 30, or after a PID that is not in the
    // list, there is none: the walk does not start over.
    if (after.serial() != 0) {
        it = std::find(pids.begin(), pids.end(), after.serial());
        if (it != pids.end())
            ++it;
    }
    if (it == pids.end()) {
        systemLog(QStringLiteral("No next process"));
        return std::nullopt;
    }
    return AppProcess(*it);
}

void AppProcess::makeFrontmost() const
{
    if (m_pid > 0)
        windowSystem().activateProcess(m_pid);
}

void AppProcess::setHidden(bool hidden) const
{
    if (m_pid > 0)
        windowSystem().setProcessHidden(m_pid, hidden);
}

} // namespace gw
