#include "session/FacebookSession.h"

#include "core/SystemLog.h"
#include "prefs/GWPreferences.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "xmpp/Jid.h"
#include "xmpp/MessageStanza.h"
#include "xmpp/Namespaces.h"
#include "xmpp/Roster.h"
#include "xmpp/ServerFeatures.h"
#include "xmpp/XmppClient.h"

#include <QTimer>
#include <chrono>

namespace gw {

namespace {

qint64 monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A closing stream gets this long to finish its goodbye before it is deleted regardless.
constexpr int kStreamCloseGraceMs = 5'000;
// Forged carbons are told in the system log this many times a session, then no more: a peer
// sending them by the thousand must not fill the log.
constexpr int kForgedCarbonLines = 5;

// Where the resource an account last had is kept, by bare JID.
QString lastResourceKey(const xmpp::Jid& jid)
{
    return QStringLiteral("lastResources/") + jid.bare();
}

} // namespace

FacebookSession::FacebookSession(const QString& username, const QString& password,
                                 FacebookSessionOptions options, QObject* parent)
    : QObject(parent)
    , m_username(username)
    , m_password(password)
    , m_clock(options.clock ? std::move(options.clock) : std::function<qint64()>(monotonicMs))
    , m_liveness(options.liveness)
    , m_signOnStepTimeout(options.signOnStepTimeout)
    , m_stableSessionTime(options.stableSessionTime)
{}

FacebookSession::~FacebookSession()
{
    releaseStream();
}

QString FacebookSession::jidTextForUsername(const QString& username)
{
    if (username.contains(u'@'))
        return username;
    return username + u'@' + QString::fromUtf16(kChatDomain);
}

Account* FacebookSession::account() const
{
    return m_account.data();
}

FacebookSessionDelegate* FacebookSession::delegate() const
{
    return m_delegateObject ? m_delegate : nullptr;
}

void FacebookSession::setDelegate(FacebookSessionDelegate* delegate, QObject* delegateObject)
{
    if (delegate && !delegateObject)
        delegateObject = dynamic_cast<QObject*>(delegate);
    m_delegate = delegateObject ? delegate : nullptr;
    m_delegateObject = m_delegate ? delegateObject : nullptr;
}

bool FacebookSession::beginSession()
{
    m_stream = std::make_unique<xmpp::XmppClient>();
    // A username that address preparation rejects leaves the stream without a JID, and then
    // connecting cannot start.
    if (const auto jid = xmpp::Jid::parse(jidTextForUsername(m_username)))
        m_stream->setJid(*jid);
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    const QString server = prefs->server();
    if (!server.isEmpty())
        m_stream->setServerOverride(server);
    m_stream->setLiveness(m_liveness);
    m_stream->setSignOnTimeout(m_signOnStepTimeout);
    m_stream->setStableSessionTime(m_stableSessionTime);
    m_stream->setAllowUnencrypted(prefs->allowUnencrypted());
    if (const auto jid = m_stream->myJid()) {
        m_stream->setPinnedCertificate(prefs->pinnedCertificate(jid->domain()));
        // The account's last resource, so that the server replaces a session it still thinks
        // alive (a lost link's ghost) instead of keeping it online beside this one.
        m_stream->setResource(prefs->getStringValue(lastResourceKey(*jid), QString()));
    }

    xmpp::XmppClient* stream = m_stream.get();
    connect(stream, &xmpp::XmppClient::connected, this, &FacebookSession::streamConnected);
    connect(stream, &xmpp::XmppClient::authenticated, this, &FacebookSession::streamAuthenticated);
    connect(stream, &xmpp::XmppClient::authenticationFailed, this,
            &FacebookSession::streamCredentialsRefused);
    connect(stream, &xmpp::XmppClient::disconnected, this, &FacebookSession::streamDisconnected);
    connect(stream, &xmpp::XmppClient::sessionRedirected, this, &FacebookSession::streamRedirected);
    connect(stream, &xmpp::XmppClient::noEncryptionOffered, this, &FacebookSession::streamNoEncryption);
    connect(stream, &xmpp::XmppClient::certificateRefused, this, &FacebookSession::streamCertificateRefused);
    connect(stream, &xmpp::XmppClient::messageReceived, this, &FacebookSession::streamMessage);

    // Carbons, where the server offers them: the buddies' messages to the user's other clients.
    new xmpp::ServerFeatures(stream, stream);

    // Presences are read from the roster module: it holds those that come before the roster.
    m_roster = new xmpp::Roster(stream, stream);
    connect(m_roster, &xmpp::Roster::presenceReceived, this, &FacebookSession::rosterPresence);
    connect(m_roster, &xmpp::Roster::populated, this, &FacebookSession::rosterPopulated);
    connect(m_roster, &xmpp::Roster::userAdded, this, &FacebookSession::rosterUserChanged);
    connect(m_roster, &xmpp::Roster::userUpdated, this, &FacebookSession::rosterUserChanged);
    connect(m_roster, &xmpp::Roster::userRemoved, this, &FacebookSession::rosterUserRemoved);

    return stream->connectToServer();
}

QObject* FacebookSession::endSession()
{
    if (m_stream && m_stream->isAuthenticated()) {
        // RFC 6121 4.5.1: say goodbye with an unavailable presence before the stream closes.
        xmpp::Element presence(QStringLiteral("presence"), xmpp::ns::client);
        presence.setAttribute(QStringLiteral("type"), QStringLiteral("unavailable"));
        m_stream->sendElement(presence);
    }
    m_signedIn = false;
    m_presences.clear();
    return releaseStream(); // tells the stream to disconnect, then drops it
}

xmpp::XmppClient* FacebookSession::releaseStream()
{
    xmpp::XmppClient* stream = m_stream.release();
    if (!stream)
        return nullptr;
    disconnect(stream, nullptr, this, nullptr);
    if (m_roster)
        disconnect(m_roster, nullptr, this, nullptr);
    m_roster = nullptr;
    if (!stream->isConnected()) {
        stream->deleteLater();
        return nullptr;
    }
    // Let the stream say goodbye first; bounded, in case the server never closes its side.
    connect(stream, &xmpp::XmppClient::disconnected, stream, &QObject::deleteLater);
    QTimer::singleShot(kStreamCloseGraceMs, stream, &QObject::deleteLater);
    stream->disconnectFromServer();
    return stream;
}

void FacebookSession::streamConnected()
{
    // A server offering nothing this client can authenticate with would refuse it at every
    // try: a failed sign-on, never retried.
    if (!m_stream->authenticate(m_password))
        streamAuthenticationFailed();
}

void FacebookSession::streamAuthenticated()
{
    m_account = GWDataManager::sharedDataManager()->accountForUsername(m_username);
    m_firstPresences.restart(m_clock());
    m_presences.clear();

    xmpp::Element presence(QStringLiteral("presence"), xmpp::ns::client);
    if (const auto me = m_stream->myJid()) {
        presence.setAttribute(QStringLiteral("from"), me->full());
        if (!me->resource().isEmpty())
            GWPreferences::sharedPreferences()->setStringValue(me->resource(), lastResourceKey(*me));
    }
    m_stream->sendElement(presence);

    m_signedIn = true;
    if (auto* d = delegate())
        d->facebookSessionAuthenticated(this);
}

void FacebookSession::streamCredentialsRefused(const xmpp::Element& error)
{
    // The server's condition (<not-authorized/>, ...), unless the client gave up by itself.
    QString condition;
    for (const xmpp::Element& child : error.children()) {
        if (child.name() != u"text") {
            condition = child.name();
            break;
        }
    }
    m_failure = {SignonFailure::Kind::WrongCredentials, condition};
    streamAuthenticationFailed();
}

void FacebookSession::streamAuthenticationFailed()
{
    // The client's own reasons (no usable mechanism, a step without progress, a refused
    // binding); the server's refusal of the credentials needs none.
    if (const QString why = m_stream ? m_stream->signOnFailure() : QString(); !why.isEmpty()) {
        systemLog(QStringLiteral("Sign-on failed: ") + why);
        m_failure = {SignonFailure::Kind::ClientGaveUp, why};
    }
    const QPointer<FacebookSession> self(this);
    if (auto* d = delegate())
        d->facebookSessionLoginFailed(this);
    // The owner normally ends the session in the callback, which lets the stream go already.
    if (self && m_stream)
        disconnect(m_stream.get(), nullptr, this, nullptr);
}

// A connection that cannot be made safe is a refused sign-on, not a lost connection: no
// reconnect follows, and the user is told why.
void FacebookSession::streamNoEncryption()
{
    const auto jid = m_stream ? m_stream->myJid() : std::nullopt;
    systemLog(QStringLiteral("Sign-on refused: the server of ") + (jid ? jid->domain() : QString()) +
              QStringLiteral(" offered no encryption"));
    m_failure = {SignonFailure::Kind::NoEncryption, jid ? jid->domain() : QString()};
    streamAuthenticationFailed();
}

void FacebookSession::streamCertificateRefused(const xmpp::UntrustedCertificate& certificate)
{
    systemLog(QStringLiteral("Sign-on refused: the certificate of ") + certificate.domain +
              QStringLiteral(" is not trusted (") + certificate.problems.join(QStringLiteral(", ")) +
              QStringLiteral("; SHA-256 ") + xmpp::sha256Fingerprint(certificate.certificate) + u')');
    m_refusedCertificate = certificate;
    m_failure = {SignonFailure::Kind::CertificateRefused, certificate.problems.join(QStringLiteral(", "))};
    streamAuthenticationFailed();
}

void FacebookSession::streamRedirected()
{
    // The signed-in session is over as a lost one; the stream signs on at the new host.
    const bool wasSignedIn = m_signedIn;
    m_signedIn = false;
    m_presences.clear();
    if (auto* d = delegate(); d && wasSignedIn)
        d->facebookSessionRedirected(this);
}

void FacebookSession::streamDisconnected(const QString& reason)
{
    m_failure = {m_signedIn ? SignonFailure::Kind::ConnectionLost : SignonFailure::Kind::NotReached, reason};
    m_signedIn = false;
    m_presences.clear();
    if (auto* d = delegate())
        d->facebookSessionDisconnected(this);
}

void FacebookSession::streamMessage(const xmpp::Element& stanza)
{
    using Role = xmpp::ReceivedMessage::Role;
    const auto me = m_stream ? m_stream->myJid() : std::nullopt;
    if (!me)
        return;
    const xmpp::ReceivedMessage read = xmpp::readReceivedMessage(stanza, *me);
    switch (read.role) {
    case Role::Buddy:
        break;
    case Role::ForgedCarbon:
        if (++m_forgedCarbons <= kForgedCarbonLines) {
            systemLog(QStringLiteral("Dropped a forged carbon from ") + stanza.from() +
                      (m_forgedCarbons == kForgedCarbonLines
                           ? QStringLiteral(" (further ones are not logged)")
                           : QString()));
        }
        return;
    case Role::SentCarbon: // the user's own words, from another client
    case Role::NotChat:    // a room's or a service's, not a buddy's
    case Role::Error:      // a bounce, not the buddy's words
        return;
    }
    // The buddy's message, with or without a sender: the delegate decides what to do with it.
    if (auto* d = delegate())
        d->facebookSessionGotMessage(this, read.message);
}

void FacebookSession::rosterPresence(const xmpp::Element& presence)
{
    const QString sender = presence.from();
    if (sender.isNull())
        return;
    const auto jid = xmpp::Jid::parse(sender);
    if (!jid)
        return;
    // The account's own resources (this one's echo among them) are no buddies.
    const auto me = m_stream ? m_stream->myJid() : std::nullopt;
    if (me && jid->bare() == me->bare())
        return;
    // Subscription requests, their answers and probes say nothing about being online.
    if (!BuddyPresences::isAvailability(presence))
        return;
    // A buddy is online while any of its resources is: a second device, away and back, or
    // one of two devices leaving changes nothing a person would call signing on or off.
    const bool inBurst = !m_firstPresences.passes(sender, m_clock());
    const BuddyPresences::Change change = m_presences.apply(*jid, presence);
    auto* d = delegate();
    if (!d)
        return;
    switch (change) {
    case BuddyPresences::Change::CameOnline:
        if (inBurst)
            d->facebookSessionFoundOnline(this, presence);
        else
            d->facebookSessionGotPresence(this, presence);
        break;
    case BuddyPresences::Change::WentOffline:
        d->facebookSessionGotPresence(this, presence);
        break;
    case BuddyPresences::Change::Changed:
        d->facebookSessionPresenceChanged(this, presence);
        break;
    case BuddyPresences::Change::None:
        break;
    }
}

void FacebookSession::rosterPopulated()
{
    // The sign-in burst starts now: the presences held until the roster came are its first.
    m_firstPresences.restart(m_clock());
    if (!m_account || !m_roster)
        return;
    const QList<xmpp::RosterUser> users = m_roster->users();
    const QHash<QString, Buddy*> known = m_account->buddiesByJID();
    QList<Buddy*> created;
    for (const xmpp::RosterUser& user : users) {
        const QString key = user.jid.bare();
        if (Buddy* buddy = known.value(key)) {
            buddy->setNickname(user.nickname);
            buddy->setInRoster(user.inRoster || buddy->inRoster());
            continue;
        }
        systemLog(QStringLiteral("Creating a new buddy"));
        created.append(m_account->insertBuddy(key, user.nickname));
    }
    if (!created.isEmpty())
        m_account->addBuddies(created);
    GWDataManager::sharedDataManager()->saveContext();
}

void FacebookSession::rosterUserChanged(const xmpp::RosterUser& user)
{
    // A sender known only from a presence gets its buddy from the session manager, under its
    // bound on strangers; a presence names nobody, so a buddy it finds keeps its nickname.
    if (!m_account || !user.inRoster)
        return;
    Buddy* buddy = m_account->buddyWithJID(user.jid.bare());
    buddy->setNickname(user.nickname);
    if (user.inRoster)
        buddy->setInRoster(true); // a stranger who joins the roster keeps its buddy and events
    GWDataManager::sharedDataManager()->saveContext();
}

void FacebookSession::rosterUserRemoved(const xmpp::RosterUser& user)
{
    if (!m_account)
        return;
    Buddy* buddy = m_account->buddyWithJID(user.jid.bare());
    m_account->removeBuddiesObject(buddy);
    GWDataManager::sharedDataManager()->saveContext();
}

} // namespace gw
