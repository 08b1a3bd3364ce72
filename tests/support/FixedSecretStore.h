#pragma once

#include "platform/SecretStore.h"

namespace gw::test {

// A credential store that knows one password for every entry and keeps nothing: for tests
// whose subject is not the keyring (those use SecretService, the real one).
class FixedSecretStore final : public SecretStore
{
public:
    explicit FixedSecretStore(QString password)
        : m_password(std::move(password))
    {}
    Lookup lookup(const QString&, const QString&) override { return {Status::Ok, m_password, {}}; }
    Result store(const QString&, const QString&, const QString&) override { return {}; }
    Result clear(const QString&, const QString&) override { return {}; }

private:
    QString m_password;
};

} // namespace gw::test
