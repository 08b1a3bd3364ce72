#pragma once

#include "session/BuddyPresences.h"
#include "session/FirstPresenceFilter.h"
#include "xmpp/Element.h"
#include "xmpp/TlsTrust.h"
#include "xmpp/XmppClient.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace gw {

class Account;
class FacebookSession;
namespace xmpp {
class Roster;
struct RosterUser;
} // namespace xmpp

// Why a sign-on did not hold, as the stream told it: the user is shown the kind, the log the
// stream's own words as well.
struct SignonFailure
{
    enum class Kind
    {
        None,
        WrongCredentials,   // the server refused the username or password
        NoEncryption,       // the server offered no TLS and plain streams are not allowed
        CertificateRefused, // the server's certificate did not verify and is not pinned
        ClientGaveUp,       // no usable mechanism, a step without progress, a refused binding
        NotReached,         // the connection ended before the sign-on (no server found, ...)
        ConnectionLost,     // a signed-in session's connection ended
    };
    Kind kind = Kind::None;
    QString detail; // the stream's words (the server's condition, the certificate's problems...)
};

// How a session reports to its owner. Every operation is optional: the defaults do nothing.
// The owner must be a QObject (the session holds it through a QPointer, never owning it).
class FacebookSessionDelegate
{
public:
    virtual ~FacebookSessionDelegate() = default;
    virtual void facebookSessionAuthenticated(FacebookSession*) {}
    virtual void facebookSessionLoginFailed(FacebookSession*) {}
    virtual void facebookSessionDisconnected(FacebookSession*) {}
    // The server ended the signed-in session by sending it to another host, where it signs on
    // again at once: authenticated, refused or disconnected follows.
    virtual void facebookSessionRedirected(FacebookSession*) {}
    // A buddy's message (chat or normal) to the account, or a received carbon's copy of one
    // (unwrapped, with its delay stamp). Sent and forged carbons, groupchat, headline and error
    // messages never come here.
    virtual void facebookSessionGotMessage(FacebookSession*, const xmpp::Element&) {}
    // A buddy's availability changed: its first resource became available (an available
    // presence) or its last one left (unavailable or error). Presences that change neither
    // (a second resource, away and back, subscription requests) are not handed up.
    virtual void facebookSessionGotPresence(FacebookSession*, const xmpp::Element&) {}
    // A buddy found online in the sign-in burst: online already when the session began.
    virtual void facebookSessionFoundOnline(FacebookSession*, const xmpp::Element&) {}
    // An online buddy's show, status or resources changed; it stays online.
    virtual void facebookSessionPresenceChanged(FacebookSession*, const xmpp::Element&) {}
};

// What a session is built with besides its credentials. The defaults are the program's.
struct FacebookSessionOptions
{
    // Monotonic milliseconds of the sign-in burst, read when each presence is handled and when
    // the roster is in; empty: the system's steady clock.
    std::function<qint64()> clock;
    // How the stream checks that the link carries.
    xmpp::Liveness liveness;
    // Each step of the sign-on, from the stream's connection to the bound session, may take
    // this long without progress before the sign-on fails.
    std::chrono::milliseconds signOnStepTimeout{60'000};
    // How long a session stays up before the server's redirects are counted from one again.
    std::chrono::milliseconds stableSessionTime{60'000};
};

// One connection of one user to the chat service (one sign-on; never restarted).
class FacebookSession final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FacebookSession)
public:
    // The chat service's XMPP domain, added to a username that is not already a bare JID.
    static constexpr const char16_t* kChatDomain = u"chat.facebook.com";

    FacebookSession(const QString& username, const QString& password, FacebookSessionOptions options = {},
                    QObject* parent = nullptr);
    ~FacebookSession() override;

    // The JID text for a username: the username itself when it holds '@', else
    // username@kChatDomain.
    static QString jidTextForUsername(const QString& username);

    bool beginSession();
    // Signed in, the server is told first (an unavailable presence), then the stream is closed.
    // Returns the stream while it still says goodbye: it deletes itself once closed, within a
    // few seconds at most. Null when nothing is left to close.
    QObject* endSession();
    bool isSignedIn() const { return m_signedIn; }
    Account* account() const;
    const QString& username() const { return m_username; }
    const QString& password() const { return m_password; }
    // The certificate that ended the sign-on, when that is why it failed.
    const std::optional<xmpp::UntrustedCertificate>& refusedCertificate() const
    {
        return m_refusedCertificate;
    }

    // What an online buddy (by bare JID) last said through the resource that speaks for it;
    // empty while it is offline or not signed in.
    std::optional<ResourcePresence> presenceOf(const QString& bareJid) const
    {
        return m_presences.current(bareJid);
    }

    FacebookSessionDelegate* delegate() const;
    // delegateObject is the QObject that implements the delegate (its lifetime is watched).
    // When it is null, the delegate itself must be a QObject.
    void setDelegate(FacebookSessionDelegate* delegate, QObject* delegateObject = nullptr);
    void clearDelegate() { setDelegate(nullptr, nullptr); }

    // Why this session's sign-on failed or its connection ended; None while nothing did.
    const SignonFailure& failure() const { return m_failure; }

private:
    void streamConnected();
    void streamAuthenticated();
    void streamAuthenticationFailed();
    void streamCredentialsRefused(const xmpp::Element& error);
    void streamRedirected();
    void streamNoEncryption();
    void streamCertificateRefused(const xmpp::UntrustedCertificate& certificate);
    void streamDisconnected(const QString& reason);
    void streamMessage(const xmpp::Element& message);
    void rosterPresence(const xmpp::Element& presence);
    void rosterPopulated();
    void rosterUserChanged(const xmpp::RosterUser& user);
    void rosterUserRemoved(const xmpp::RosterUser& user);
    // Stops listening to the stream and lets it go once it has closed. Deferred: the stream
    // may be inside one of its own signals when the session lets go of it.
    xmpp::XmppClient* releaseStream();

    QString m_username;
    QString m_password;
    FacebookSessionDelegate* m_delegate = nullptr;
    QPointer<QObject> m_delegateObject;
    bool m_signedIn = false;
    QPointer<Account> m_account;
    std::unique_ptr<xmpp::XmppClient> m_stream;
    QPointer<xmpp::Roster> m_roster; // a child of m_stream: it cannot outlive it
    FirstPresenceFilter m_firstPresences;
    BuddyPresences m_presences; // what this sign-in has heard; ends with it
    std::function<qint64()> m_clock;
    xmpp::Liveness m_liveness;
    std::chrono::milliseconds m_signOnStepTimeout;
    std::chrono::milliseconds m_stableSessionTime;
    std::optional<xmpp::UntrustedCertificate> m_refusedCertificate;
    SignonFailure m_failure;
    int m_forgedCarbons = 0; // this session's, for the bound on their log lines
};

} // namespace gw
