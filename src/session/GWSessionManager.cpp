/*
 * Owns at most one chat session at a time and turns its delegate callbacks into signals for the
 * rest of the program. A lost connection or a system sleep keeps the credentials and arms the
 * reconnect timer when the preference is on; signing on, signing off and quitting disarm it.
 * Signals run direct observers at once, and these may sign on or off in the middle of a callback,
 * so callbacks about the connection's state compare their session with the current one. Stanzas
 * pass through buddyForSender, which limits new senders, then a signal, then releaseIfUnsaved.
 */
#include "session/GWSessionManager.h"

#include "core/SharedInstance.h"
#include "core/SystemLog.h"
#include "prefs/GWPreferences.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "xmpp/Jid.h"

#include <QElapsedTimer>
#include <memory>

namespace gw {

namespace {
// kNewStrangersPerMinute is counted over this window, so that name holds only while the window is
// one minute.
constexpr qint64 kStrangerWindowMs = 60'000;
} // namespace

GWSessionManager::GWSessionManager(QObject* parent)
    : GWSessionManager(SessionManagerOptions{}, parent)
{}

GWSessionManager::GWSessionManager(SessionManagerOptions options, QObject* parent)
    : QObject(parent)
    , m_sessionOptions(std::move(options.session))
    , m_reconnectInterval(options.reconnectInterval)
    , m_reconnectTimer(options.reconnectTimer ? std::move(options.reconnectTimer) : eventLoopTimer())
    , m_strangerClock(options.strangerClock
                          ? std::move(options.strangerClock)
                          : std::function<qint64()>([timer = std::make_shared<QElapsedTimer>()] {
                                // Started by the first call, which the constructor makes below, so
                                // the default clock begins near 0. The timer is shared because
                                // copies of the function must count from the same start.
                                if (!timer->isValid())
                                    timer->start();
                                return timer->elapsed();
                            }))
{
    m_reconnectTimer->setAction([this] { reconnect(); });
    m_strangerReport.setSingleShot(true);
    m_strangerReport.setInterval(options.strangerReportInterval);
    connect(&m_strangerReport, &QTimer::timeout, this, &GWSessionManager::reportDroppedStrangers);
    m_strangerWindowStart = m_strangerClock();
}

GWSessionManager::~GWSessionManager()
{
    // Detached first, so that the session's own teardown does not report to a manager that is half
    // destroyed.
    if (m_session)
        m_session->clearDelegate();
    // Drops still waiting for the report's timer are told now rather than lost with it.
    reportDroppedStrangers();
}

GWSessionManager* GWSessionManager::sharedSessionManager()
{
    return SharedInstance<GWSessionManager>::get();
}

void GWSessionManager::setSharedSessionManager(GWSessionManager* instance)
{
    SharedInstance<GWSessionManager>::install(instance);
}

bool GWSessionManager::isReconnectPending() const
{
    return m_reconnectTimer->isActive();
}

void GWSessionManager::closeForQuit(std::function<void()> done)
{
    // Stopped before anything else, or a reconnect could start a new session while the program
    // waits to quit.
    m_reconnectTimer->stop();
    QObject* closing = nullptr;
    if (m_session) {
        m_session->clearDelegate();
        // The returned object stands for the closing stream: its destruction is the sign that the
        // goodbye is through. It is null when there is nothing to wait for.
        closing = m_session->endSession();
        dropSession();
    }
    // Both paths may fire; done runs once.
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    const auto finish = [once] {
        // The shared function is emptied before it is called, so whichever path comes second finds
        // nothing to run, even if done itself spins the event loop.
        if (auto f = std::exchange(*once, {}))
            f();
    };
    if (closing)
        connect(closing, &QObject::destroyed, this, finish, Qt::QueuedConnection);
    // With nothing to close, the zero delay still goes through the event loop, so done does not
    // run inside this call. Both paths have the manager as context: if it is destroyed first, done
    // is not called.
    QTimer::singleShot(closing ? kQuitGraceMs : 0, this, finish);
}

void GWSessionManager::systemWillSleep()
{
    // A sign-on still under way is left alone; only a signed-in session is ended here.
    if (!m_session || !m_session->isSignedIn())
        return;
    if (GWPreferences::sharedPreferences()->automaticallyReconnect()) {
        // The credentials are copied while the session still exists, because reconnect() has only
        // these copies to sign on with.
        m_reconnectTimer->start(reconnectInterval());
        m_reconnUsername = m_session->username();
        m_reconnPassword = m_session->password();
    }
    m_session->clearDelegate();
    m_session->endSession();
    fireSignOffNotification();
    dropSession();
}

void GWSessionManager::connectivityReturned()
{
    // An active timer is the only sign that a reconnect is wanted. Without this test a user who
    // signed off on purpose would be signed on again whenever the network returned.
    if (m_reconnectTimer->isActive())
        reconnect();
}

void GWSessionManager::signOnWithUsername(const QString& username, const QString& password)
{
    // Needed although signOff() stops the timer too: with no current session signOff() is not
    // called, and the pending reconnect would later fire.
    m_reconnectTimer->stop();
    if (m_session)
        signOff();
    m_session = std::make_unique<FacebookSession>(username, password, m_sessionOptions);
    // Set before beginSession(), so that no report of the new attempt can come before there is
    // someone to receive it.
    m_session->setDelegate(this, this);
    // When the attempt cannot start nothing is reported; the session stays current, not
    // signed in, until the next sign-on or sign-off.
    m_session->beginSession();
}

void GWSessionManager::signOff()
{
    m_reconnectTimer->stop();
    if (!m_session)
        return;
    // Asked before endSession(), which ends the state it asks about. An attempt that never got
    // signed in is dropped without a signedOff, as no signedOn went before it.
    const bool wasSignedIn = m_session->isSignedIn();
    m_session->clearDelegate();
    m_session->endSession();
    dropSession();
    // Posted last, when there is no current session any more, so an observer that signs on from
    // its handler has its new session kept.
    if (wasSignedIn)
        fireSignOffNotification();
}

bool GWSessionManager::isOnline() const
{
    return m_session && m_session->isSignedIn();
}

QString GWSessionManager::currentUsername() const
{
    return m_session ? m_session->username() : QString();
}

void GWSessionManager::reconnect()
{
    m_reconnectTimer->stop();
    // Only a signed-in session stops the reconnect; one still signing on is replaced by
    // signOnWithUsername().
    if (isOnline())
        return;
    signOnWithUsername(m_reconnUsername, m_reconnPassword);
}

void GWSessionManager::dropSession()
{
    // m_session is null from here on, so isOnline() and the callbacks' comparisons already treat
    // the session as gone while the object waits for the event loop to delete it.
    FacebookSession* session = m_session.release();
    if (!session)
        return;
    session->clearDelegate();
    session->deleteLater();
}

void GWSessionManager::facebookSessionAuthenticated(FacebookSession* session)
{
    if (session != m_session.get())
        return;
    m_lastFailure = {};
    fireSignOnNotification();
}

void GWSessionManager::facebookSessionLoginFailed(FacebookSession* session)
{
    if (session != m_session.get())
        return;
    // Both are read before the signal, since an observer may replace the session. The failure must
    // also be stored by then for handlers to find it in lastSignonFailure().
    const auto refused = session->refusedCertificate();
    m_lastFailure = session->failure();
    // An observer may delete the manager itself during the signal; after that no member may be
    // touched.
    const QPointer<GWSessionManager> self(this);
    fireSignOnFailedNotification();
    if (!self)
        return;
    if (refused)
        Q_EMIT certificateRefused(*refused);
    // An observer may have signed on or off meanwhile; end only the session that failed.
    if (session == m_session.get()) {
        m_session->endSession();
        dropSession();
    }
}

void GWSessionManager::facebookSessionDisconnected(FacebookSession* session)
{
    if (session != m_session.get())
        return;
    if (GWPreferences::sharedPreferences()->automaticallyReconnect()) {
        // Armed before the signal, so handlers see isReconnectPending() as true, and one that
        // signs on or off cancels this reconnect rather than being overtaken by it.
        m_reconnectTimer->start(reconnectInterval());
        m_reconnUsername = session->username();
        m_reconnPassword = session->password();
    }
    m_lastFailure = session->failure();
    // Observers see the lost session as still current during the post.
    fireSignOffNotification();
    // A handler that signed on has already put a new session here, and that one must stay.
    if (session == m_session.get())
        dropSession();
}

// The server sent the signed-in session elsewhere: signed off now, and signed on again by the
// same session at the new host (no reconnect timer: it is on its way already).
void GWSessionManager::facebookSessionRedirected(FacebookSession* session)
{
    if (session == m_session.get())
        fireSignOffNotification();
}

Buddy* GWSessionManager::buddyForSender(FacebookSession* session, const xmpp::Element& stanza,
                                        StrangerStanza kind)
{
    Account* account = session ? session->account() : nullptr;
    if (!account)
        return nullptr;
    const QString from = stanza.from();
    if (from.isNull())
        return nullptr;
    // Roster buddies are keyed by bare JID; a resource or a different spelling of the same
    // address must find the same buddy.
    const auto jid = xmpp::Jid::parse(from);
    if (!jid)
        return nullptr;
    const QString bare = jid->bare();
    // Looked up before the limit is asked, so a known sender neither uses up a place nor is
    // refused when the places are gone.
    if (Buddy* known = account->firstBuddyWithJID(bare))
        return known;
    if (!admitNewStranger(kind))
        return nullptr;
    return account->buddyWithJID(bare);
}

// A spam wave sends from thousands of addresses at once; each sender would become a buddy of
// the account and every message or presence would be stored. Senders that already have a buddy
// (the roster, and strangers let in before) are never held back.
bool GWSessionManager::admitNewStranger(StrangerStanza kind)
{
    const qint64 now = m_strangerClock();
    // The window opens with the first new sender after the old one has run out, not at fixed
    // times. With a start of 0, twenty senders are admitted, a 21st at 59'999 is dropped, and one
    // at 60'000 opens a new window. Twenty late in one window and twenty early in the next can
    // therefore come close together.
    if (now - m_strangerWindowStart >= kStrangerWindowMs) {
        m_strangerWindowStart = now;
        m_strangersAdmitted = 0;
    }
    if (m_strangersAdmitted < kNewStrangersPerMinute) {
        ++m_strangersAdmitted;
        return true;
    }
    // Not restarted by later drops: a steady flood would otherwise keep pushing the report ahead
    // of itself.
    if (!m_strangerReport.isActive())
        m_strangerReport.start();
    if (kind == StrangerStanza::Presence)
        ++m_strangerPresencesDropped;
    else
        ++m_strangerMessagesDropped;
    return false;
}

void GWSessionManager::reportDroppedStrangers()
{
    // A kind with no drops gets no line, so the destructor can call this whether or not anything
    // is waiting.
    if (m_strangerMessagesDropped > 0) {
        systemLog(QStringLiteral("Dropped %1 messages from new senders outside the roster")
                      .arg(m_strangerMessagesDropped));
    }
    if (m_strangerPresencesDropped > 0) {
        systemLog(QStringLiteral("Dropped %1 presences from new senders outside the roster")
                      .arg(m_strangerPresencesDropped));
    }
    m_strangerMessagesDropped = 0;
    m_strangerPresencesDropped = 0;
}

void GWSessionManager::releaseIfUnsaved(Buddy* buddy)
{
    // A missing account is what marks the buddy as unsaved; one that belongs to an account stays
    // for the next stanza.
    GWDataManager* store = GWDataManager::sharedDataManager();
    if (store && !buddy->account())
        store->discardUnsavedBuddy(buddy);
}

void GWSessionManager::facebookSessionGotMessage(FacebookSession* session, const xmpp::Element& message)
{
    // The body is looked for first because a message may carry text and a typing state together;
    // it then counts as a message only. A message with neither is ignored.
    if (message.firstChild(u"body")) {
        fireMessageReceived(session, message);
        return;
    }
    for (const xmpp::Element& child : message.children()) {
        if (child.name() == u"composing" || child.name() == u"paused") {
            fireTypingReceived(session, message);
            return;
        }
    }
}

void GWSessionManager::facebookSessionGotPresence(FacebookSession* session, const xmpp::Element& presence)
{
    // Subscription requests and probes are no change of presence (the session hands up none).
    if (!BuddyPresences::isAvailability(presence))
        return;
    Buddy* buddy = buddyForSender(session, presence, StrangerStanza::Presence);
    if (!buddy)
        return;
    // An observer may delete the buddy during the signal, so it is touched afterwards only if the
    // guard still holds. The other handlers that call releaseIfUnsaved do the same.
    const QPointer<Buddy> guard(buddy);
    if (presence.presenceType() == u"available")
        fireBuddyOnline(buddy);
    else
        fireBuddyOffline(buddy);
    if (guard)
        releaseIfUnsaved(buddy);
}

void GWSessionManager::facebookSessionFoundOnline(FacebookSession* session, const xmpp::Element& presence)
{
    // Counts against the same limit as other presences, so a sign-in burst with many unknown
    // senders can use up the minute's places.
    Buddy* buddy = buddyForSender(session, presence, StrangerStanza::Presence);
    if (!buddy)
        return;
    const QPointer<Buddy> guard(buddy);
    Q_EMIT buddyFoundOnline(buddy);
    if (guard)
        releaseIfUnsaved(buddy);
}

void GWSessionManager::facebookSessionPresenceChanged(FacebookSession* session, const xmpp::Element& presence)
{
    // Only a buddy there is already: a change of status makes none.
    Account* account = session ? session->account() : nullptr;
    const auto jid = xmpp::Jid::parse(presence.from());
    if (!account || !jid)
        return;
    if (Buddy* buddy = account->firstBuddyWithJID(jid->bare()))
        Q_EMIT buddyPresenceChanged(buddy);
}

std::optional<ResourcePresence> GWSessionManager::presenceOf(const Buddy* user) const
{
    if (!user || !m_session || !m_session->isSignedIn())
        return std::nullopt;
    return m_session->presenceOf(user->jabberID());
}

void GWSessionManager::fireSignOnNotification()
{
    Q_EMIT signedOn();
}

void GWSessionManager::fireSignOffNotification()
{
    Q_EMIT signedOff();
}

void GWSessionManager::fireSignOnFailedNotification()
{
    Q_EMIT signonFailed();
}

void GWSessionManager::fireBuddyOnline(Buddy* user)
{
    Q_EMIT buddyOnline(user);
}

void GWSessionManager::fireBuddyOffline(Buddy* user)
{
    Q_EMIT buddyOffline(user);
}

void GWSessionManager::fireMessageReceived(FacebookSession* session, const xmpp::Element& message)
{
    Buddy* buddy = buddyForSender(session, message, StrangerStanza::Message);
    if (!buddy)
        return;
    const QPointer<Buddy> guard(buddy);
    Q_EMIT messageReceived(message, buddy);
    if (guard)
        releaseIfUnsaved(buddy);
}

void GWSessionManager::fireTypingReceived(FacebookSession* session, const xmpp::Element& message)
{
    // A typing notice from a new sender takes a place as a message does. If the buddy is kept, the
    // text that follows finds it and needs no second place.
    Buddy* buddy = buddyForSender(session, message, StrangerStanza::Message);
    if (!buddy)
        return;
    const QPointer<Buddy> guard(buddy);
    Q_EMIT typingReceived(message, buddy);
    if (guard)
        releaseIfUnsaved(buddy);
}

} // namespace gw
