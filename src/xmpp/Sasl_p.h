#pragma once

#include "xmpp/Sasl.h"

// Private to the xmpp layer and its tests.
namespace gw::xmpp {

// DIGEST-MD5 with another service than "xmpp" in its digest-uri (the published example is
// an IMAP exchange).
std::unique_ptr<SaslMechanism> makeDigestMd5(const SaslCredentials& credentials, NonceSource nonce,
                                             const QString& service);

// SCRAM ("SCRAM-SHA-1", "-256" or "-512", with "-PLUS" when binding is set) with the gs2 flag
// given: 'n', 'y', or 'p' together with the binding.
std::unique_ptr<SaslMechanism> makeScram(const QString& name, const SaslCredentials& credentials,
                                         NonceSource nonce, char gs2Flag,
                                         const std::optional<ChannelBinding>& binding);

// SCRAM refuses iteration counts outside these bounds: fewer make a captured exchange cheap
// to attack offline, more let a server burn our CPU on the main thread.
inline constexpr int kScramMinIterations = 4096;
inline constexpr int kScramMaxIterations = 1000000;

} // namespace gw::xmpp
