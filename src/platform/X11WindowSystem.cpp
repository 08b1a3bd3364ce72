/*
 * Finds the process behind the active window, and moves or hides windows, through EWMH and ICCCM
 * requests on an X connection of its own. Changes arrive as property events on the root window:
 * readEvents() hands them to activeWindowChanged(), which reads the value afresh and passes it to
 * settle(). After construction only settle() changes the settled process, and it tells the
 * observer. A short spell without an active window is held back, so that a switch between two
 * windows shows as one change. Without a QCoreApplication nothing is followed and activeProcess()
 * asks the server each time.
 */
#include "platform/X11WindowSystem.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstdlib>

namespace gw {

struct X11WindowSystem::Connection
{
    xcb_connection_t* conn = nullptr;
    int screen = 0;
    bool atomsReady = false;
    xcb_ewmh_connection_t ewmh{};
    xcb_atom_t wmChangeState = XCB_ATOM_NONE;

    // Following _NET_ACTIVE_WINDOW.
    unsigned passingNoneMs = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    ActiveProcessObserver observer;
    pid_t settled = 0;        // the active process, a passing None passed over
    bool noneWaiting = false; // None was set and no window has followed yet
    // Two clocks time the same None: the server's, to compare with a later event, and a local one
    // for activeProcess(), which has no event to compare with.
    uint32_t noneServerTime = 0;
    QElapsedTimer noneSeen;
    // Guards against re-entry: an observer called from within readEvents() may call
    // activeProcess(), which would read events again.
    bool reading = false;

    ~Connection()
    {
        // The notifier goes before the connection whose descriptor it watches, and with it go the
        // lambdas connected in its context.
        notifier.reset();
        if (atomsReady)
            xcb_ewmh_connection_wipe(&ewmh);
        if (conn)
            xcb_disconnect(conn);
    }
    // An xcb connection error is permanent, so a connection that has failed does not become
    // healthy again.
    bool healthy() const { return conn && atomsReady && !xcb_connection_has_error(conn); }
};

namespace {

constexpr uint32_t kIconicState = 3; // ICCCM WM_STATE value

std::vector<xcb_window_t> windowList(xcb_ewmh_connection_t* ewmh, xcb_get_property_cookie_t cookie)
{
    xcb_ewmh_get_windows_reply_t reply;
    if (!xcb_ewmh_get_windows_reply(ewmh, cookie, &reply, nullptr))
        return {};
    // Copied, because the wipe below frees the memory that the reply points to.
    std::vector<xcb_window_t> windows(reply.windows, reply.windows + reply.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&reply);
    return windows;
}

pid_t windowPid(xcb_ewmh_connection_t* ewmh, xcb_window_t window)
{
    uint32_t pid = 0;
    // 0 stands for no window, a window without _NET_WM_PID and a failed query alike.
    if (window == XCB_WINDOW_NONE ||
        !xcb_ewmh_get_wm_pid_reply(ewmh, xcb_ewmh_get_wm_pid(ewmh, window), &pid, nullptr))
        return 0;
    return static_cast<pid_t>(pid);
}

// A window without a type counts as normal, as EWMH says for managed top-level windows.
bool isNormalWindow(xcb_ewmh_connection_t* ewmh, xcb_window_t window)
{
    xcb_ewmh_get_atoms_reply_t types;
    if (!xcb_ewmh_get_wm_window_type_reply(ewmh, xcb_ewmh_get_wm_window_type(ewmh, window), &types, nullptr))
        return true;
    // One matching entry is enough: a window listing a utility type and then the normal type
    // counts as normal.
    const bool normal =
        types.atoms_len == 0 || std::find(types.atoms, types.atoms + types.atoms_len,
                                          ewmh->_NET_WM_WINDOW_TYPE_NORMAL) != types.atoms + types.atoms_len;
    xcb_ewmh_get_atoms_reply_wipe(&types);
    return normal;
}

} // namespace

X11WindowSystem::X11WindowSystem(const QByteArray& display, unsigned passingNoneMs)
    : m_x(std::make_unique<Connection>())
{
    m_x->passingNoneMs = passingNoneMs;
    // An empty display name becomes null, which makes xcb use the DISPLAY variable. The result is
    // never null; failure shows only in the error check.
    m_x->conn = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &m_x->screen);
    if (xcb_connection_has_error(m_x->conn))
        return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(m_x->conn, &m_x->ewmh);
    m_x->atomsReady = xcb_ewmh_init_atoms_replies(&m_x->ewmh, cookies, nullptr) != 0;
    static const char changeState[] = "WM_CHANGE_STATE";
    // sizeof counts the terminating zero, so one is taken off: 16 - 1 = 15 characters.
    if (xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            m_x->conn, xcb_intern_atom(m_x->conn, 0, sizeof changeState - 1, changeState), nullptr)) {
        m_x->wmChangeState = atom->atom;
        std::free(atom);
    }
    // Without an application there is no event loop to follow changes on; the direct queries still
    // work.
    if (!m_x->healthy() || !QCoreApplication::instance())
        return;
    // Follow the active window: one event per change, read when the connection has data.
    const xcb_window_t root = m_x->ewmh.screens[m_x->screen]->root;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(m_x->conn, root, XCB_CW_EVENT_MASK, &mask);
    // Read after the mask is set, so that a change in between still brings an event.
    m_x->settled = readActiveProcess();
    m_x->notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_x->conn), QSocketNotifier::Read);
    QObject::connect(m_x->notifier.get(), &QSocketNotifier::activated, m_x->notifier.get(),
                     [this] { readEvents(true); });
    // Replies read by the queries below may have pulled events off the socket, which then no
    // longer wakes the notifier: those are taken from xcb's queue before the loop sleeps.
    if (QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher())
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, m_x->notifier.get(),
                         [this] { readEvents(false); });
}

X11WindowSystem::~X11WindowSystem() = default;

bool X11WindowSystem::isAvailable() const
{
    return m_x->healthy();
}

pid_t X11WindowSystem::activeProcess()
{
    if (!m_x->notifier)
        return readActiveProcess();
    // The property read is a round trip: every change made before it is queued by its reply.
    readActiveProcess();
    // Handles those queued events now, so that the observer hears of the changes before the caller
    // gets its answer.
    readEvents(false);
    // A None that has lasted past the passing time is no longer a step between two windows.
    if (m_x->noneWaiting && m_x->noneSeen.hasExpired(m_x->passingNoneMs)) {
        // Cleared before settle(), as the observer may call back into this object. No timer ends a
        // waiting None: it is settled here or when the next window becomes active.
        m_x->noneWaiting = false;
        settle(0);
    }
    // While a None is still within its passing time, this is the process that was active before
    // it.
    return m_x->settled;
}

bool X11WindowSystem::followsActiveProcess() const
{
    return m_x->notifier != nullptr && m_x->healthy();
}

void X11WindowSystem::setActiveProcessObserver(ActiveProcessObserver observer)
{
    m_x->observer = std::move(observer);
}

void X11WindowSystem::readEvents(bool fromSocket)
{
    if (m_x->reading || !m_x->healthy())
        return;
    m_x->reading = true;
    const xcb_window_t root = m_x->ewmh.screens[m_x->screen]->root;
    // From the notifier the socket is read as well; otherwise only events already in xcb's queue
    // are taken. Handling an event makes queries that may queue more, and the same loop picks
    // those up.
    while (xcb_generic_event_t* event =
               fromSocket ? xcb_poll_for_event(m_x->conn) : xcb_poll_for_queued_event(m_x->conn)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (property->window == root && property->atom == m_x->ewmh._NET_ACTIVE_WINDOW)
                activeWindowChanged(property->time);
        }
        std::free(event);
    }
    m_x->reading = false;
}

void X11WindowSystem::activeWindowChanged(uint32_t serverTime)
{
    // The value now, not necessarily the one this event announced: changes already made since
    // are announced by events still queued and then change nothing more.
    const pid_t now = readActiveProcess();
    // Only the first None of a spell sets the clocks, so repeated ones do not prolong it. An
    // active window without a PID also reads as 0 and is treated the same; with nothing settled
    // there is nothing to leave.
    if (now == 0) {
        if (!m_x->noneWaiting && m_x->settled != 0) {
            m_x->noneWaiting = true;
            m_x->noneServerTime = serverTime;
            m_x->noneSeen.start();
        }
        return;
    }
    // With passingNoneMs at 100, a None at 5000 and a window at 5040, the observer hears one
    // change, from the old process to the new. Had the window come at 5200, it would hear two: old
    // to 0, then 0 to new. If the old process returns within the time, it hears nothing.
    if (m_x->noneWaiting) {
        m_x->noneWaiting = false;
        // Unsigned difference: the server's millisecond clock wraps.
        if (serverTime - m_x->noneServerTime >= m_x->passingNoneMs)
            settle(0);
    }
    settle(now);
}

void X11WindowSystem::settle(pid_t now)
{
    const pid_t before = m_x->settled;
    if (now == before)
        return;
    // Stored before the observer runs, so that an observer asking for the active process gets the
    // new one.
    m_x->settled = now;
    if (m_x->observer)
        m_x->observer(before, now);
}

pid_t X11WindowSystem::readActiveProcess()
{
    if (!m_x->healthy())
        return 0;
    // Each call is a blocking query to the server, followed by a second one for the window's PID.
    xcb_window_t active = XCB_WINDOW_NONE;
    if (!xcb_ewmh_get_active_window_reply(&m_x->ewmh, xcb_ewmh_get_active_window(&m_x->ewmh, m_x->screen),
                                          &active, nullptr))
        return 0;
    return windowPid(&m_x->ewmh, active);
}

std::vector<pid_t> X11WindowSystem::clientProcesses()
{
    std::vector<pid_t> pids;
    if (!m_x->healthy())
        return pids;
    for (xcb_window_t window : windowList(&m_x->ewmh, xcb_ewmh_get_client_list(&m_x->ewmh, m_x->screen))) {
        const pid_t pid = windowPid(&m_x->ewmh, window);
        // Windows without a PID are left out. The linear search, unlike a sorted set, keeps the
        // client-list order.
        if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
    }
    return pids;
}

bool X11WindowSystem::activateProcess(pid_t pid)
{
    if (pid <= 0 || !m_x->healthy())
        return false;
    const std::vector<xcb_window_t> clients =
        windowList(&m_x->ewmh, xcb_ewmh_get_client_list(&m_x->ewmh, m_x->screen));
    // The stacking list runs bottom to top: walk it from the top.
    const std::vector<xcb_window_t> stacking =
        windowList(&m_x->ewmh, xcb_ewmh_get_client_list_stacking(&m_x->ewmh, m_x->screen));
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const xcb_window_t window = *it;
        // The two lists come from separate queries and may differ; only windows in both are
        // considered.
        if (std::find(clients.begin(), clients.end(), window) == clients.end())
            continue;
        if (windowPid(&m_x->ewmh, window) != pid || !isNormalWindow(&m_x->ewmh, window))
            continue;
        // Passed along as the currently active window; it stays None when the query fails, which
        // does not stop the request.
        xcb_window_t active = XCB_WINDOW_NONE;
        xcb_ewmh_get_active_window_reply(&m_x->ewmh, xcb_ewmh_get_active_window(&m_x->ewmh, m_x->screen),
                                         &active, nullptr);
        // Source "pager": the request comes on the user's behalf, so the window manager's
        // focus-stealing prevention lets it through.
        xcb_ewmh_request_change_active_window(&m_x->ewmh, m_x->screen, window,
                                              XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME, active);
        xcb_flush(m_x->conn);
        // True means that a window was found and the request sent, not that the window manager has
        // acted on it.
        return true;
    }
    return false;
}

void X11WindowSystem::setProcessHidden(pid_t pid, bool hidden)
{
    if (pid <= 0 || !m_x->healthy())
        return;
    xcb_window_t root = m_x->ewmh.screens[m_x->screen]->root;
    for (xcb_window_t window : windowList(&m_x->ewmh, xcb_ewmh_get_client_list(&m_x->ewmh, m_x->screen))) {
        if (windowPid(&m_x->ewmh, window) != pid || !isNormalWindow(&m_x->ewmh, window))
            continue;
        // Restoring asks for activation of each window in turn, without needing the
        // WM_CHANGE_STATE atom that hiding depends on.
        if (!hidden) {
            xcb_ewmh_request_change_active_window(&m_x->ewmh, m_x->screen, window,
                                                  XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                                  XCB_WINDOW_NONE);
            continue;
        }
        if (m_x->wmChangeState == XCB_ATOM_NONE)
            continue;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_x->wmChangeState;
        event.data.data32[0] = kIconicState;
        // ICCCM has a client ask for the iconic state by a message to the root window with both
        // substructure masks, which is how it reaches the window manager; event.window names the
        // window meant.
        xcb_send_event(m_x->conn, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    // One flush after the loop sends the requests together.
    xcb_flush(m_x->conn);
}

void sendWindowSystemRequests()
{
    // The cast gives null for a plain QCoreApplication, which has no display connection.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    // This is Qt's own connection, not the one that X11WindowSystem opens.
    if (xcb_connection_t* connection = x11 ? x11->connection() : nullptr)
        xcb_flush(connection);
}

} // namespace gw
