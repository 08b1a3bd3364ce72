/*
 * Chooses the autostart backend for a program through Desktop and hands the Desktop Entry helpers
 * on to XdgAutoStart, whichever backend was chosen.
 */
#include "prefs/GWAutoLaunch.h"

#include "platform/Desktop.h"
#include "platform/XdgAutoStart.h"

namespace gw {

std::unique_ptr<GWAutoLaunch> GWAutoLaunch::autoLauncheForCurrentBundle()
{
    return std::make_unique<GWAutoLaunch>(Desktop::makeAutoStart(Desktop::installedProgram()));
}

GWAutoLaunch::GWAutoLaunch(const QString& bundlePath, const QString& autostartDir)
    : m_autoStart(Desktop::makeAutoStart(bundlePath, autostartDir))
{}

// A null argument becomes a NullAutoStart, because the inline methods in the header dereference
// m_autoStart without a check.
GWAutoLaunch::GWAutoLaunch(std::unique_ptr<AutoStart> autoStart)
    : m_autoStart(autoStart ? std::move(autoStart) : std::make_unique<NullAutoStart>())
{}

QString GWAutoLaunch::standardizedPath(const QString& path)
{
    return XdgAutoStart::standardizedPath(path);
}

QString GWAutoLaunch::execValueForProgram(const QString& program)
{
    return XdgAutoStart::execValueForProgram(program);
}

std::optional<QString> GWAutoLaunch::programOfExecValue(const QString& value)
{
    return XdgAutoStart::programOfExecValue(value);
}

} // namespace gw
