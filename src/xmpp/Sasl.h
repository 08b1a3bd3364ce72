#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace gw::xmpp {

// A SASL client mechanism as a pure object: no socket, no clock. The nonce source is
// injected so that tests can check the published vectors.
class SaslMechanism
{
public:
    virtual ~SaslMechanism() = default;
    virtual QString name() const = 0;
    // The initial response (may be empty); nullopt when the mechanism sends none.
    virtual std::optional<QByteArray> initialResponse() = 0;
    // The next response to a server challenge; nullopt when the challenge is bad (abort).
    virtual std::optional<QByteArray> respond(const QByteArray& challenge) = 0;
    // Checks the server's final data (<success/> payload); false when it does not verify.
    virtual bool verifySuccess(const QByteArray& additionalData) = 0;
    // Whether the mechanism sends the password itself (needs an encrypted stream).
    virtual bool sendsPasswordInClear() const = 0;
};

struct SaslCredentials
{
    QString username; // the JID's local part (authcid)
    QString password;
    QString domain; // the service host (DIGEST-MD5 realm / digest-uri)
};

using NonceSource = std::function<QByteArray()>; // random printable bytes

// Channel binding data of one TLS connection (RFC 5056): its type name, as in
// "tls-server-end-point" (RFC 5929) or "tls-exporter" (RFC 9266), and its bytes.
struct ChannelBinding
{
    QString type;
    QByteArray data;
};

// The connection a mechanism is chosen for.
struct SaslChannel
{
    bool encrypted = false;
    // What this side can bind to, best first; empty when the TLS layer gives nothing.
    QList<ChannelBinding> bindings;
    // The binding types the server lists (XEP-0440); nullopt when it lists none.
    std::optional<QStringList> serverBindingTypes;
};

// Mechanisms in order of preference: SCRAM-SHA-512-PLUS, SCRAM-SHA-256-PLUS, SCRAM-SHA-1-PLUS,
// SCRAM-SHA-512, SCRAM-SHA-256, SCRAM-SHA-1, DIGEST-MD5, PLAIN. Returns the best one the server
// offers that the channel allows: PLAIN only when encrypted, a -PLUS variant only with a binding
// type the server lists. SCRAM's gs2 header says what the client knows (RFC 5802 section 6):
// "p=<type>" when it binds, "y" when it could bind but the server offered no -PLUS variant (a
// server that does offer them then refuses, so a stripped offer is caught), "n" otherwise.
std::unique_ptr<SaslMechanism> chooseSaslMechanism(const QStringList& offered, const SaslChannel& channel,
                                                   const SaslCredentials& credentials,
                                                   NonceSource nonce = {});
// The same without channel binding.
std::unique_ptr<SaslMechanism> chooseSaslMechanism(const QStringList& offered, bool encrypted,
                                                   const SaslCredentials& credentials,
                                                   NonceSource nonce = {});
// One mechanism by name; SCRAM without channel binding ("n" header).
std::unique_ptr<SaslMechanism> makeSaslMechanism(const QString& name, const SaslCredentials& credentials,
                                                 NonceSource nonce = {});

// Legacy jabber:iq:auth digest: lower-case hex SHA-1 of stream id + password (XEP-0078).
QString legacyAuthDigest(const QString& streamId, const QString& password);

} // namespace gw::xmpp
