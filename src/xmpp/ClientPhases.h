#pragma once

// The negotiation steps of a client stream, each a small object that reads elements and
// writes through ClientSender, so that each is tested without a socket. XmppClient owns the
// socket, the framing and the order of the steps.

#include "xmpp/Element.h"
#include "xmpp/Jid.h"
#include "xmpp/Namespaces.h"
#include "xmpp/Sasl.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gw::xmpp {

// Where a step writes its elements.
class ClientSender
{
public:
    virtual ~ClientSender() = default;
    virtual void send(const Element& element) = 0;
};

// What the server offers in <stream:features/>.
struct ClientFeatures
{
    bool startTls = false;
    QStringList mechanisms;
    bool iqAuth = false;
    bool bind = false;
    bool sessionOffered = false;   // <session/> offered, <optional/> or not
    bool streamManagement = false; // XEP-0198, offered after authentication
    // Channel binding types the server lists (XEP-0440); nullopt when it lists none.
    std::optional<QStringList> channelBindings;

    static ClientFeatures parse(const Element& features);
};

// One server to try.
struct ClientTarget
{
    QString host;
    quint16 port = 5222;
    quint16 priority = 0;
    quint16 weight = 0;
    bool directTls = false; // TLS from the first byte (XEP-0368), else STARTTLS
    friend bool operator==(const ClientTarget&, const ClientTarget&) = default;
};

// SRV targets in the order to try them: by priority, direct TLS before STARTTLS within one
// priority (XEP-0368), then the heavier first. A lone "." target means the service is not
// offered there (RFC 2782): none of that service's targets.
QList<ClientTarget> orderServiceTargets(QList<ClientTarget> records);
// The same for the two services looked up together: "_xmpps-client._tcp" (directTls) and
// "_xmpp-client._tcp"; each service's lone "." removes that service only.
QList<ClientTarget> orderServiceTargets(QList<ClientTarget> directTlsRecords,
                                        QList<ClientTarget> startTlsRecords);

// "host", "host:port", "[v6]" or "[v6]:port" for STARTTLS (port 5222 when absent), the same
// after "tls://" for direct TLS (port 5223 when absent); nullopt when malformed.
std::optional<ClientTarget> parseHostAndPort(const QString& text);

// A step's reading of one element.
struct ClientStep
{
    enum class State
    {
        Continue, // waiting for more
        Done,
        Failed, // the server refused: error is what to report
    };
    State state = State::Continue;
    Element error;

    static ClientStep next() { return {}; }
    static ClientStep done() { return {State::Done, {}}; }
    static ClientStep failed(Element error) { return {State::Failed, std::move(error)}; }
};

// An iq stanza in jabber:client with a type and an id.
Element makeIq(const QString& type, const QString& id);
// A <failure/> in the SASL namespace with one condition and an explaining text, for refusals
// the client decides itself.
Element makeSaslFailure(const QString& condition, const QString& text);

// STARTTLS (RFC 6120 5.4): asks for TLS; done at <proceed/>, failed at the server's <failure/>.
class ClientStartTlsStep
{
public:
    explicit ClientStartTlsStep(ClientSender& sender);
    void start();
    ClientStep handle(const Element& element);

private:
    ClientSender& m_sender;
};

// SASL exchange with one mechanism (RFC 6120 6.4).
class ClientSaslStep
{
public:
    ClientSaslStep(ClientSender& sender, std::unique_ptr<SaslMechanism> mechanism);
    void start();
    ClientStep handle(const Element& element);
    QString mechanismName() const { return m_mechanism->name(); }

private:
    ClientSender& m_sender;
    std::unique_ptr<SaslMechanism> m_mechanism;
};

// Resource binding (RFC 6120 7.6), proposing a resource when one is given (the server may
// replace it, and a refusal of the proposal is answered by asking for any resource), then the
// session (RFC 3921) where the server requires it.
class ClientBindStep
{
public:
    ClientBindStep(ClientSender& sender, bool openSession, QString resource = {});
    void start();
    ClientStep handle(const Element& element);
    const std::optional<Jid>& boundJid() const { return m_jid; }

private:
    ClientSender& m_sender;
    bool m_openSession;
    QString m_resource;
    bool m_proposalRefused = false;
    bool m_sessionRequested = false;
    std::optional<Jid> m_jid;
};

// Legacy jabber:iq:auth (XEP-0078): asks for the fields, then the digest form, or the plain
// form on an encrypted stream only.
class ClientLegacyAuthStep
{
public:
    ClientLegacyAuthStep(ClientSender& sender, Jid account, QString password, QString streamId,
                         bool encrypted, QString resource);
    void start();
    ClientStep handle(const Element& element);
    Jid boundJid() const;

private:
    ClientSender& m_sender;
    Jid m_account;
    QString m_password;
    QString m_streamId;
    bool m_encrypted;
    QString m_resource;
    bool m_credentialsSent = false;
};

} // namespace gw::xmpp
