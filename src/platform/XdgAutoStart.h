#pragma once

#include "platform/AutoStart.h"

#include <QString>
#include <optional>

namespace gw {

// Start at login as XDG autostart entries: ".desktop" files in $XDG_CONFIG_HOME/autostart.
// An entry counts for the program when the program named first on its Exec= line is the
// program's path (both compared with symbolic links resolved); entries are walked in file-name
// order, and an entry with Hidden true (the way XDG disables one), with
// X-GNOME-Autostart-enabled false (the way GNOME and Cinnamon switch one off) or whose program
// does not exist counts as absent. Booleans are read as GLib's key-file reader reads them:
// "true" or "1", "false" or "0". Nothing is cached: every call reads the folder afresh.
class XdgAutoStart final : public AutoStart
{
public:
    // autostartDir empty: $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), read on each call.
    explicit XdgAutoStart(const QString& program, const QString& autostartDir = {});

    QString program() const override { return m_program; }
    QString location() const override;

    bool isEnabled() const override;
    // Switches the first switched-off entry of the program back on (X-GNOME-Autostart-enabled
    // set to true, the rest of the file kept); without one, adds a new entry (a new file; no
    // existing file is ever overwritten). It does not look for an entry that is on.
    void enable() override;
    // Removes the first matching entry only.
    void disable() override;

    // "~" expanded, made absolute, ".", ".." and repeated or trailing separators removed.
    static QString standardizedPath(const QString& path);
    // The Exec= value for a program path: quoted and escaped per the Desktop Entry rules.
    static QString execValueForProgram(const QString& program);
    // The first argument of an Exec= value (as read from the file, string escapes included),
    // unquoted; nothing when the value is malformed or empty.
    static std::optional<QString> programOfExecValue(const QString& value);

private:
    // The first entry of the program that is on (or, switchedOff, switched off by the session).
    std::optional<QString> firstMatchingItem(bool switchedOff = false) const;
    static bool switchOn(const QString& itemPath);

    QString m_program;
    QString m_autostartDir;
};

} // namespace gw
