#pragma once

#include "xmpp/Element.h"
#include "xmpp/Jid.h"
#include "xmpp/LivenessMonitor.h"
#include "xmpp/TlsTrust.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace gw::xmpp {

class XmppClientPrivate;

// One client-to-server XMPP connection: DNS SRV look-up of direct TLS and STARTTLS (or a
// configured host), TCP, TLS with certificate verification against the JID's domain, SASL
// (SCRAM with and without channel binding, DIGEST-MD5, PLAIN) or legacy jabber:iq:auth,
// resource binding and session. Without TLS nothing of the credentials is sent unless
// setAllowUnencrypted(true).
// Every signal is emitted on the thread the client lives on (the main thread).
class XmppClient final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(XmppClient)
public:
    explicit XmppClient(QObject* parent = nullptr);
    ~XmppClient() override;

    // The account's bare JID; after authentication myJid() is the bound full JID.
    void setJid(const Jid& jid);
    std::optional<Jid> myJid() const;

    // Replaces the SRV look-up: "host" or "host:port" (port 5222 when absent) for STARTTLS,
    // "tls://host" or "tls://host:port" (port 5223 when absent) for direct TLS.
    void setServerOverride(const QString& hostAndPort);

    // Whether a server that offers no TLS may still be given credentials (false unless set):
    // otherwise the attempt ends with noEncryptionOffered().
    void setAllowUnencrypted(bool allow);
    // The SHA-256 digest of a certificate the user chose to trust for this JID's domain: a
    // server showing exactly that certificate is accepted although it does not verify.
    // Empty: none.
    void setPinnedCertificate(const QByteArray& sha256);

    // Bounds the DNS look-up, each TCP connect, each step of stream negotiation up to
    // connected() without progress, and the wait for the server's goodbye. 30 s unless set.
    void setTimeout(std::chrono::milliseconds timeout);
    // Bounds each step of the sign-on, from connected() to the bound session: the wait for
    // authenticate(), authentication, binding and the session. A step without progress for
    // this long ends as a failed sign-on (authenticationFailed(), signOnFailure() says which
    // step), then the stream closes. 60 s unless set.
    void setSignOnTimeout(std::chrono::milliseconds timeout);
    // A signed-in session that stays up this long ends a series of redirects (see-other-host):
    // shorter ones do not, so a server that redirects after every sign-in is given up after
    // five. 60 s unless set.
    void setStableSessionTime(std::chrono::milliseconds time);

    // Set before connecting; a zero idle switches the ping off.
    void setLiveness(const Liveness& liveness);
    // The resource to propose at binding (the account's last one, so that the server replaces
    // a session it still believes alive); empty: the server picks one. myJid() says which was
    // bound.
    void setResource(const QString& resource);

    // Called by a module from its iqReceived() slot: this get or set is the module's to answer
    // (or to ignore, where its protocol says so). Every request no module took is answered by
    // the client once the signal returns: ping, disco#info and software version, and
    // <service-unavailable/> for the rest, whatever its namespace.
    void takeIq();

    // Starts connecting; false when it cannot start (no JID, already connected).
    // Emits connected() when the stream is secured (or, with setAllowUnencrypted(), the server
    // offers no TLS) and ready for authentication, or disconnected() when no server can be
    // reached (after noEncryptionOffered() or certificateRefused() where that is why).
    bool connectToServer();
    // Starts authentication with the best mechanism the server offers; false when none fits
    // (signOnFailure() says why).
    bool authenticate(const QString& password);
    // Queues an element for writing, in order. Ignored unless authenticated (stanzas are not
    // allowed on a stream before that).
    void sendElement(const Element& element);
    // Closes the stream: sends </stream:stream> and waits (bounded) for the server's own before
    // closing the socket. disconnected() follows from the event loop, never from inside this
    // call, unless the client was not connecting at all. Destroying a connected client says
    // goodbye the same way, without the signal.
    void disconnectFromServer();

    bool isConnected() const;
    bool isAuthenticated() const;
    bool isSecure() const; // TLS is established
    // Stream Management (XEP-0198) is on for the signed-in stream: the server's stanzas are
    // acknowledged, and ours kept until it acknowledges them.
    bool isStreamManagementOn() const;
    // The server keeps the session for resumption: a link lost while signed in is followed by
    // an immediate reconnect to the same server that resumes it, without disconnected() or
    // any other signal while it succeeds; isAuthenticated() stays true meanwhile, and stanzas
    // sent are held for the resumed stream. A refused or failed resumption ends as the lost
    // connection it is (disconnected()).
    bool canResume() const;
    // The SASL mechanism of the latest authenticate(), as sent ("SCRAM-SHA-512-PLUS", ...);
    // empty when it used none (legacy authentication).
    QString saslMechanism() const;
    // Why the client itself gave up the sign-on, for the log: no mechanism it can use
    // ("no mechanism this client can use: X-OAUTH2"), a step without progress in the sign-on
    // time-out, a refused binding. Empty when the server refused the credentials.
    QString signOnFailure() const;

Q_SIGNALS:
    void connected();
    void authenticated();
    // The server refused the credentials (its <failure/> or iq <error/>): the stream stays
    // connected. Also for a server whose SCRAM signature does not verify, for a refused bind
    // or session, and for a sign-on step without progress in the sign-on time-out (a SASL
    // <failure/> with <aborted/> and the reason): those streams are closed after the signal.
    void authenticationFailed(const gw::xmpp::Element& error);
    // Once per connection attempt that ends, for whatever reason (including limits and
    // malformed XML from the server), always from the event loop (queued), so a caller's own
    // call is never re-entered. reason is for logs and tests only.
    void disconnected(const QString& reason);
    // The server offered no TLS and unencrypted streams are not allowed: the attempt ends
    // (disconnected() follows) before anything of the credentials was sent.
    void noEncryptionOffered();
    // The server's certificate did not verify and is not the pinned one: the attempt ends
    // (disconnected() follows).
    void certificateRefused(const gw::xmpp::UntrustedCertificate& certificate);
    void messageReceived(const gw::xmpp::Element& stanza);
    void presenceReceived(const gw::xmpp::Element& stanza);
    // Every iq stanza; modules (the roster) pick theirs and call takeIq() for the requests
    // they answer.
    void iqReceived(const gw::xmpp::Element& stanza);
    // A signed-in session was ended by the server's see-other-host, and the client follows it
    // at once: the session is over (isAuthenticated() is false), and a new sign-on follows
    // there (connected(), ...), or disconnected().
    void sessionRedirected(const QString& host);

private:
    std::unique_ptr<XmppClientPrivate> d;
};

} // namespace gw::xmpp
