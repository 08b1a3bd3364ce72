#pragma once

#include "platform/SecretStore.h"

namespace gw {

// The freedesktop Secret Service (org.freedesktop.secrets) spoken directly over the session bus.
// Entries carry the attributes "service" and "account" alone, as secret-tool files them, and
// are found by those whoever filed them. Secrets cross the bus encrypted
// (dh-ietf1024-sha256-aes128-cbc-pkcs7) where the service offers it, in the "plain" session
// otherwise. The calls are synchronous: they are quick on a local bus, and the callers expect
// the answer at once. A locked item or collection is unlocked through the service's prompt,
// waited for on a thread of its own so that nothing of the program runs meanwhile.
class DBusSecretStore final : public SecretStore
{
public:
    DBusSecretStore() = default;

    Lookup lookup(const QString& service, const QString& account) override;
    Result store(const QString& service, const QString& account, const QString& secret) override;
    Result clear(const QString& service, const QString& account) override;
};

} // namespace gw
