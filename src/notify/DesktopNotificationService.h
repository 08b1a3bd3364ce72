#pragma once

#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QString>

namespace gw {

// The freedesktop Desktop Notifications service (org.freedesktop.Notifications) on a bus,
// as far as Glimwatch uses it: a presence check, the capabilities and Notify. Every call
// to the service is asynchronous and its reply ignored, so a slow or absent service never
// holds up the event loop.
class DesktopNotificationService final : public QDBusAbstractInterface
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DesktopNotificationService)
public:
    static constexpr const char* ServiceName = "org.freedesktop.Notifications";
    static constexpr const char* ObjectPath = "/org/freedesktop/Notifications";

    explicit DesktopNotificationService(const QDBusConnection& bus, QObject* parent = nullptr);
    ~DesktopNotificationService() override;

    // True when the service's name has an owner, or when the bus can start it on demand
    // (a notification daemon is usually D-Bus activated: it need not run until the first
    // notice). Only the bus daemon is asked, with a short time-out; no bus means false.
    static bool isAvailable(const QDBusConnection& bus);

    // Asks once for the capabilities; until the answer arrives bodies are escaped.
    void requestCapabilities();
    bool bodyMarkup() const { return m_bodyMarkup; }

    // Posts one notice: summary = title, body = message (escaped when the service reads markup).
    void notify(const QString& title, const QString& message);

    // &, <, >, " and ' as entities, so that markup-reading services show the text literally.
    static QString escapeMarkup(const QString& text);

private:
    bool m_bodyMarkup = true; // escaping is the safe default until the service has answered
    bool m_capabilitiesRequested = false;
};

} // namespace gw
