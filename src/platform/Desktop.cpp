/*
 * Picks the implementation behind each desktop interface at run time. The window system depends on
 * the Qt platform and on what X11WindowSystem reports, the notification path on two questions to
 * the bus daemon. One window system is kept for the whole process: windowSystem() makes it on
 * first use, and setWindowSystem() can put another in its place.
 */
#include "platform/Desktop.h"

#include "platform/DBusSecretStore.h"
#include "platform/X11WindowSystem.h"
#include "platform/XdgAutoStart.h"

#include <QDBusMessage>
#include <QGuiApplication>
#include <QStringList>

namespace gw {

namespace {

constexpr int BusDaemonTimeoutMs = 2000;
const QString NotificationServiceName = QStringLiteral("org.freedesktop.Notifications");

// False on an error, a time-out or a reply without arguments; *answer is then left as it was.
bool askBusDaemon(const QDBusConnection& bus, const QString& method, const QVariantList& args,
                  QVariant* answer)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), method);
    call.setArguments(args);
    const QDBusMessage reply = bus.call(call, QDBus::Block, BusDaemonTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    *answer = reply.arguments().constFirst();
    return true;
}

// The slot shared by windowSystem() and setWindowSystem(), empty until one of them fills it.
std::unique_ptr<WindowSystem>& chosenWindowSystem()
{
    static std::unique_ptr<WindowSystem> system;
    return system;
}

} // namespace

std::unique_ptr<SecretStore> Desktop::makeSecretStore()
{
    return std::make_unique<DBusSecretStore>();
}

std::unique_ptr<WindowSystem> Desktop::makeWindowSystem()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto x11 = std::make_unique<X11WindowSystem>();
        if (x11->isAvailable())
            return x11;
    }
    return std::make_unique<NullWindowSystem>();
}

Desktop::NotificationPath Desktop::notificationPath(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return NotificationPath::PopUps;
    QVariant answer;
    if (askBusDaemon(bus, QStringLiteral("NameHasOwner"), {NotificationServiceName}, &answer) &&
        answer.toBool())
        return NotificationPath::DesktopService;
    // Not running now, but the bus may start it on the first call (D-Bus activation).
    if (askBusDaemon(bus, QStringLiteral("ListActivatableNames"), {}, &answer) &&
        answer.toStringList().contains(NotificationServiceName))
        return NotificationPath::DesktopService;
    return NotificationPath::PopUps;
}

std::unique_ptr<AutoStart> Desktop::makeAutoStart(const QString& program, const QString& autostartDir)
{
    return std::make_unique<XdgAutoStart>(program, autostartDir);
}

QString Desktop::installedProgram()
{
    QString program = qEnvironmentVariable("APPIMAGE");
    if (program.isEmpty())
        program = QCoreApplication::applicationFilePath();
    return program;
}

WindowSystem& windowSystem()
{
    std::unique_ptr<WindowSystem>& chosen = chosenWindowSystem();
    if (!chosen) {
        // Without a QGuiApplication the do-nothing system is returned but not kept in the slot, so
        // a later call, once the application exists, still makes the real choice.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
            static NullWindowSystem nothing;
            return nothing;
        }
        chosen = Desktop::makeWindowSystem();
    }
    return *chosen;
}

// Destroys the previous system, so references obtained earlier from windowSystem() must no longer
// be used. Passing null empties the slot, and the next windowSystem() call chooses afresh.
void setWindowSystem(std::unique_ptr<WindowSystem> system)
{
    chosenWindowSystem() = std::move(system);
}

} // namespace gw
