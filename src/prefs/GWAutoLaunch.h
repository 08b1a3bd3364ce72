#pragma once

#include "platform/AutoStart.h"

#include <QString>
#include <memory>
#include <optional>

namespace gw {

// Start-at-login for the running program ("the bundle"): the preferences' view of it. The
// entries themselves are an `AutoStart` of the desktop (platform/Desktop chooses it: XDG
// autostart entries, see platform/XdgAutoStart.h), to which every call is handed.
class GWAutoLaunch
{
public:
    // The installed executable: $APPIMAGE when set, else the running program's path.
    static std::unique_ptr<GWAutoLaunch> autoLauncheForCurrentBundle();

    // The desktop's entries for the bundle (Desktop::makeAutoStart); autostartDir empty:
    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), read on each call.
    explicit GWAutoLaunch(const QString& bundlePath, const QString& autostartDir = {});
    // Any other way of starting at login (NullAutoStart: none).
    explicit GWAutoLaunch(std::unique_ptr<AutoStart> autoStart);

    QString bundlePath() const { return m_autoStart->program(); }
    QString autostartDir() const { return m_autoStart->location(); }

    bool bundleExistsInLaunchItems() const { return m_autoStart->isEnabled(); }
    // Switches the first switched-off entry of the bundle back on; without one, adds a new
    // entry. It does not look for an entry that is on: setStartAtLogin does.
    void addBundleToLaunchItems() const { m_autoStart->enable(); }
    // Removes the first matching entry only.
    void removeBundleFromLaunchItems() const { m_autoStart->disable(); }

    // The Desktop Entry rules the XDG entries follow (see XdgAutoStart).
    static QString standardizedPath(const QString& path);
    static QString execValueForProgram(const QString& program);
    static std::optional<QString> programOfExecValue(const QString& value);

private:
    std::unique_ptr<AutoStart> m_autoStart;
};

} // namespace gw
