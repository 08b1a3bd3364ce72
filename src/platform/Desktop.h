#pragma once

#include "platform/AutoStart.h"
#include "platform/SecretStore.h"
#include "platform/WindowSystem.h"

#include <QDBusConnection>
#include <QString>
#include <memory>

namespace gw {

// The desktop facilities Glimwatch uses, chosen here and nowhere else: where the password is
// kept, how windows are brought to the front, where notices go and how the program starts at
// login. Everything else sees only the interfaces.
class Desktop
{
public:
    Desktop() = delete;

    // The freedesktop Secret Service.
    static std::unique_ptr<SecretStore> makeSecretStore();

    // EWMH over X11 under Qt's xcb platform with an EWMH window manager; otherwise the
    // do-nothing one (Wayland, offscreen, no window manager). Needs the QGuiApplication.
    static std::unique_ptr<WindowSystem> makeWindowSystem();

    enum class NotificationPath
    {
        DesktopService, // org.freedesktop.Notifications on the session bus
        PopUps,         // Glimwatch's own pop-up windows
    };
    // The desktop's notification service when its name has an owner on the bus, or the bus
    // can start it on demand (a notification daemon is usually D-Bus activated: it need not
    // run until the first notice); otherwise the pop-ups. Only the bus daemon is asked, with
    // a short time-out; no bus means the pop-ups.
    static NotificationPath notificationPath(const QDBusConnection& bus);

    // XDG autostart entries for the program; autostartDir empty: $XDG_CONFIG_HOME/autostart
    // (or ~/.config/autostart), read on each call.
    static std::unique_ptr<AutoStart> makeAutoStart(const QString& program, const QString& autostartDir = {});
    // The program to start at login: $APPIMAGE when set (an AppImage runs from a temporary
    // mount, so the entry must name the image itself), else the running executable.
    static QString installedProgram();
};

} // namespace gw
