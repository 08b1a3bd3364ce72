#pragma once

#include "xmpp/Sasl.h"

// Private to the xmpp layer and its tests.
namespace gw::xmpp {

// DIGEST-MD5 with another service than "xmpp" in its digest-uri (the published example is
// an IMAP exchange).
std::unique_ptr<SaslMechanism> makeDigestMd5(const SaslCredentials& credentials, NonceSource nonce,
                                             const QString& service);

// SCRAM refuses iteration counts outside these bounds: fewer make a captured exchange cheap
// to attack offline, more let a server burn our CPU on the main thread.
inline constexpr int kScramMinIterations = 4096;
inline constexpr int kScramMaxIterations = 1000000;

} // namespace gw::xmpp
