#pragma once

#include <QByteArray>
#include <QString>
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

// Mechanisms in order of preference: SCRAM-SHA-256, SCRAM-SHA-1, DIGEST-MD5, PLAIN.
// Returns the best one the server offers that the stream allows (PLAIN only when encrypted).
std::unique_ptr<SaslMechanism> chooseSaslMechanism(const QStringList& offered, bool encrypted,
                                                   const SaslCredentials& credentials,
                                                   NonceSource nonce = {});
std::unique_ptr<SaslMechanism> makeSaslMechanism(const QString& name, const SaslCredentials& credentials,
                                                 NonceSource nonce = {});

// Legacy jabber:iq:auth digest: lower-case hex SHA-1 of stream id + password (XEP-0078).
QString legacyAuthDigest(const QString& streamId, const QString& password);

} // namespace gw::xmpp
