#pragma once

#include "platform/SecretStore.h"

namespace gw {

// The freedesktop Secret Service through libsecret (schema "org.glimwatch.Password" with the
// attributes "service" and "account"). The calls are synchronous: they are quick on a local
// bus, and the callers expect the answer at once.
class LibSecretStore final : public SecretStore
{
public:
    LibSecretStore() = default;

    Lookup lookup(const QString& service, const QString& account) override;
    Result store(const QString& service, const QString& account, const QString& secret) override;
    Result clear(const QString& service, const QString& account) override;
};

} // namespace gw
