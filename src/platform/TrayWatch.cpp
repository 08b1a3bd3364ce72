/*
 * Combines two independent signs of a tray into one availability flag. followDesktop() takes a
 * first reading before it returns: the StatusNotifierWatcher by a blocking D-Bus call and, under
 * Qt's xcb platform, the tray selection's owner over a private X connection. Later changes arrive
 * on the event loop, through D-Bus signals and a socket notifier. Both paths end in change(),
 * which emits only when the combined answer flips.
 */
#include "platform/TrayWatch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <xcb/xcb.h>

#include <cstdlib>

namespace gw {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
// A watcher that hangs may not hold the launch for long.
constexpr int kWatcherTimeoutMs = 1000;

bool hostRegisteredIn(const QDBusMessage& reply)
{
    // An error reply, be it a time-out or a missing service, counts as no host registered.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Properties.Get returns its value wrapped in a D-Bus variant, so the boolean is unwrapped
    // twice.
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

xcb_atom_t internAtom(xcb_connection_t* conn, const QByteArray& name)
{
    // The 0 (only_if_exists off) creates a missing atom, so the name can be compared even if no
    // tray manager has run yet.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

// The tray manager selection, read on a connection of its own so that its events never mix with
// Qt's.
struct TrayWatch::XEmbedFollower
{
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t manager = XCB_ATOM_NONE;
    xcb_window_t owner = XCB_WINDOW_NONE;
    std::unique_ptr<QSocketNotifier> notifier;

    ~XEmbedFollower()
    {
        // The notifier goes first because it watches the descriptor that xcb_disconnect() closes.
        notifier.reset();
        if (conn)
            xcb_disconnect(conn);
    }

    // The selection's owner now; its window is watched so that its end is seen.
    void readOwner()
    {
        // Reset first, so that a failed query reads as no owner.
        owner = XCB_WINDOW_NONE;
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr);
        if (reply) {
            owner = reply->owner;
            std::free(reply);
        }
        if (owner != XCB_WINDOW_NONE) {
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(conn, owner, XCB_CW_EVENT_MASK, &mask);
        }
        xcb_flush(conn);
    }

    // Reads what came; true when the owner may have changed.
    bool readEvents()
    {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            // The top bit marks events sent by another client, as the manager's announcement is;
            // left in, it would keep the type from matching.
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // ICCCM: a new manager announces its selection on the root window.
                changed = changed || (message->type == manager && message->format == 32 &&
                                      message->data.data32[1] == selection);
            } else if (type == XCB_DESTROY_NOTIFY) {
                const auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
                // Windows of earlier owners stay watched too, so only the end of the current
                // owner's window counts.
                changed = changed || (destroyed->window == owner && owner != XCB_WINDOW_NONE);
            }
            std::free(event);
        }
        return changed;
    }
};

TrayWatch::TrayWatch(QObject* parent)
    : QObject(parent)
{}

// Defined here, where XEmbedFollower is complete, as its unique_ptr needs to delete it.
TrayWatch::~TrayWatch() = default;

std::unique_ptr<TrayWatch> TrayWatch::followDesktop(const QDBusConnection& bus)
{
    auto watch = std::make_unique<TrayWatch>();
    watch->followStatusNotifierWatcher(bus);
    // On other platforms the selection is not read and m_xembedTray stays false unless set from
    // outside.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        watch->followXEmbedTray();
    return watch;
}

void TrayWatch::setStatusNotifierHost(bool registered)
{
    change(m_statusNotifierHost, registered);
}

void TrayWatch::setXEmbedTray(bool owned)
{
    change(m_xembedTray, owned);
}

void TrayWatch::change(bool& field, bool value)
{
    // field is one of the two flags that isAvailable() reads, so the old answer must be taken
    // before the assignment. With both flags true, clearing one leaves the answer true and emits
    // nothing; clearing the second emits false.
    const bool before = isAvailable();
    field = value;
    if (isAvailable() != before)
        Q_EMIT availabilityChanged(isAvailable());
}

void TrayWatch::statusNotifierHostRegistered()
{
    setStatusNotifierHost(true);
}

void TrayWatch::statusNotifierHostUnregistered()
{
    // Another host may still be there: the watcher knows.
    askStatusNotifierWatcher(false);
}

void TrayWatch::followStatusNotifierWatcher(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return;
    m_bus = std::make_unique<QDBusConnection>(bus);
    auto watcher = std::make_unique<QDBusServiceWatcher>(kWatcherService, *m_bus,
                                                         QDBusServiceWatcher::WatchForOwnerChange);
    connect(watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // An empty new owner means the watcher left the bus, so there is nobody to ask. A
                // new owner may or may not have a host yet, so it is asked, without blocking the
                // event loop.
                if (newOwner.isEmpty())
                    setStatusNotifierHost(false);
                else
                    askStatusNotifierWatcher(false);
            });
    m_busWatch = std::move(watcher);
    m_bus->connect(kWatcherService, kWatcherPath, kWatcherInterface,
                   QStringLiteral("StatusNotifierHostRegistered"), this,
                   SLOT(statusNotifierHostRegistered()));
    m_bus->connect(kWatcherService, kWatcherPath, kWatcherInterface,
                   QStringLiteral("StatusNotifierHostUnregistered"), this,
                   SLOT(statusNotifierHostUnregistered()));
    // Asked after the subscriptions, so that a host registering in between is not missed.
    askStatusNotifierWatcher(true);
}

void TrayWatch::askStatusNotifierWatcher(bool wait)
{
    if (!m_bus)
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    // The question must not itself start a watcher on a desktop that runs none.
    get.setAutoStartService(false);
    if (wait) {
        setStatusNotifierHost(hostRegisteredIn(m_bus->call(get, QDBus::Block, kWatcherTimeoutMs)));
        return;
    }
    // The parent frees the pending call if this object goes first; otherwise it deletes itself
    // once finished.
    auto* pending = new QDBusPendingCallWatcher(m_bus->asyncCall(get, kWatcherTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        setStatusNotifierHost(hostRegisteredIn(call->reply()));
    });
}

void TrayWatch::followXEmbedTray()
{
    int screenNumber = 0;
    auto follower = std::make_unique<XEmbedFollower>();
    follower->conn = xcb_connect(nullptr, &screenNumber);
    // This and the later early returns drop the follower, whose destructor disconnects; xcb wants
    // that even for a connection that failed.
    if (xcb_connection_has_error(follower->conn))
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(follower->conn));
    // The screen number comes from the display name: for ":0.1" it is 1, so one step is taken and
    // the selection is _NET_SYSTEM_TRAY_S1.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return;
    follower->root = screens.data->root;
    follower->selection = internAtom(follower->conn, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber));
    follower->manager = internAtom(follower->conn, "MANAGER");
    if (follower->selection == XCB_ATOM_NONE || follower->manager == XCB_ATOM_NONE)
        return;
    // A tray manager that starts later announces itself to the root window's structure watchers.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(follower->conn, follower->root, XCB_CW_EVENT_MASK, &mask);
    // Read after the root window is watched: a manager that starts in between is either found here
    // or announced by an event.
    follower->readOwner();
    follower->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(follower->conn), QSocketNotifier::Read);
    // The raw pointer stays good after the move into m_xembed, since the follower itself does not
    // move, and the notifier that triggers the lambda belongs to it.
    XEmbedFollower* self = follower.get();
    connect(follower->notifier.get(), &QSocketNotifier::activated, this, [this, self] {
        if (xcb_connection_has_error(self->conn)) {
            // The X server went: nothing more to read from it.
            self->notifier->setEnabled(false);
            // Cleared by hand, as no destroy event can arrive any more.
            self->owner = XCB_WINDOW_NONE;
            setXEmbedTray(false);
            return;
        }
        // A reply read meanwhile may have queued further events: read until none is left.
        while (self->readEvents())
            self->readOwner();
        setXEmbedTray(self->owner != XCB_WINDOW_NONE);
    });
    m_xembed = std::move(follower);
    setXEmbedTray(m_xembed->owner != XCB_WINDOW_NONE);
}

} // namespace gw
