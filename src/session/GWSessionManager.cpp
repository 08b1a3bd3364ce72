#include "session/GWSessionManager.h"

#include "platform/SharedInstance.h"
#include "prefs/GWPreferences.h"
#include "store/Records.h"
#include "xmpp/Jid.h"

namespace gw {

namespace {
constexpr int kReconnectIntervalMs = 60'000;
}

GWSessionManager::GWSessionManager(QObject* parent)
    : QObject(parent)
{
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setInterval(kReconnectIntervalMs);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &GWSessionManager::reconnect);
}

GWSessionManager::~GWSessionManager()
{
    if (m_session)
        m_session->clearDelegate();
}

GWSessionManager* GWSessionManager::sharedSessionManager()
{
    return SharedInstance<GWSessionManager>::get();
}

void GWSessionManager::setSharedSessionManager(GWSessionManager* instance)
{
    SharedInstance<GWSessionManager>::install(instance);
}

void GWSessionManager::setReconnectIntervalForTesting(int milliseconds)
{
    m_reconnectTimer.setInterval(milliseconds);
}

bool GWSessionManager::isReconnectPending() const
{
    return m_reconnectTimer.isActive();
}

void GWSessionManager::signOnWithUsername(const QString& username, const QString& password)
{
    m_reconnectTimer.stop();
    if (m_session)
        signOff();
    m_session = std::make_unique<FacebookSession>(username, password);
    m_session->setDelegate(this, this);
    // When the attempt cannot start nothing is reported; the session stays current, not
    // signed in, until the next sign-on or sign-off.
    m_session->beginSession();
}

void GWSessionManager::signOff()
{
    m_reconnectTimer.stop();
    if (!m_session)
        return;
    const bool wasSignedIn = m_session->isSignedIn();
    m_session->clearDelegate();
    m_session->endSession();
    dropSession();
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
    m_reconnectTimer.stop();
    if (isOnline())
        return;
    signOnWithUsername(m_reconnUsername, m_reconnPassword);
}

void GWSessionManager::dropSession()
{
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
    fireSignOnNotification();
}

void GWSessionManager::facebookSessionLoginFailed(FacebookSession* session)
{
    if (session != m_session.get())
        return;
    const auto refused = session->refusedCertificate();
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
        m_reconnectTimer.start();
        m_reconnUsername = session->username();
        m_reconnPassword = session->password();
    }
    // Observers see the lost session as still current during the post.
    fireSignOffNotification();
    if (session == m_session.get())
        dropSession();
}

Buddy* GWSessionManager::buddyForSender(FacebookSession* session, const xmpp::Element& stanza)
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
    return account->buddyWithJID(jid->bare());
}

void GWSessionManager::facebookSessionGotMessage(FacebookSession* session, const xmpp::Element& message)
{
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
    Buddy* buddy = buddyForSender(session, presence);
    if (!buddy)
        return;
    if (presence.presenceType() == u"available")
        fireBuddyOnline(buddy);
    else
        fireBuddyOffline(buddy);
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
    if (Buddy* buddy = buddyForSender(session, message))
        Q_EMIT messageReceived(message, buddy);
}

void GWSessionManager::fireTypingReceived(FacebookSession* session, const xmpp::Element& message)
{
    if (Buddy* buddy = buddyForSender(session, message))
        Q_EMIT typingReceived(message, buddy);
}

} // namespace gw
