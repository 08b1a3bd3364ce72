#pragma once

#include <QDBusConnection>
#include <QObject>
#include <memory>

namespace gw {

// Whether the desktop has a system tray that can show Glimwatch's icon, followed while the
// program runs: a StatusNotifierWatcher on the session bus with a host registered (KDE Plasma,
// GNOME with the AppIndicator extension), or an XEmbed tray manager owning the selection
// _NET_SYSTEM_TRAY_S<screen> on X11 (most X11 panels). Stock GNOME has neither.
//
// A watch made with the plain constructor follows nothing and knows no tray until told with the
// two setters; followDesktop() makes one that follows the desktop's trays itself.
class TrayWatch : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TrayWatch)
public:
    explicit TrayWatch(QObject* parent = nullptr);
    ~TrayWatch() override;

    // Follows the StatusNotifierWatcher on bus (its name coming and going, its host registered
    // signal) and, when Qt runs on X11, the tray manager selection of the default screen (its
    // owner announced on the root window, and gone when its window is destroyed). The first
    // answers are read before it returns, each bounded by a short time-out.
    static std::unique_ptr<TrayWatch> followDesktop(const QDBusConnection& bus);

    bool isAvailable() const { return m_statusNotifierHost || m_xembedTray; }
    bool hasStatusNotifierHost() const { return m_statusNotifierHost; }
    bool hasXEmbedTray() const { return m_xembedTray; }

    void setStatusNotifierHost(bool registered);
    void setXEmbedTray(bool owned);

Q_SIGNALS:
    // The tray came or went (isAvailable() changed).
    void availabilityChanged(bool available);

private Q_SLOTS:
    // From the watcher's own signals over D-Bus (connected by name, hence slots).
    void statusNotifierHostRegistered();
    void statusNotifierHostUnregistered();

private:
    struct XEmbedFollower;
    void followStatusNotifierWatcher(const QDBusConnection& bus);
    void askStatusNotifierWatcher(bool wait);
    void followXEmbedTray();
    void change(bool& field, bool value);

    bool m_statusNotifierHost = false;
    bool m_xembedTray = false;
    std::unique_ptr<QDBusConnection> m_bus;
    std::unique_ptr<QObject> m_busWatch;
    std::unique_ptr<XEmbedFollower> m_xembed;
};

} // namespace gw
