#pragma once

#include <QString>

namespace gw {

// A credential store of the desktop session: secrets filed under a service and an account.
// "Unavailable" (no store reachable at all) is told apart from "nothing stored" so that the
// caller can keep a secret in memory instead of losing it.
class SecretStore
{
public:
    enum class Status
    {
        Ok,          // found (lookup) or done (store, clear)
        NotFound,    // reachable, no secret for this entry (a locked keyring answers so too)
        Unavailable, // no credential store reachable
        Failed,      // reachable, but it refused or failed the request
    };
    struct Lookup
    {
        Status status = Status::NotFound;
        QString secret;
        QString error; // why, when unavailable or failed; never holds the secret
    };
    struct Result
    {
        Status status = Status::Ok;
        QString error;
    };

    SecretStore() = default;
    virtual ~SecretStore() = default;
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    virtual Lookup lookup(const QString& service, const QString& account) = 0;
    // Replaces the secret that the entry held.
    virtual Result store(const QString& service, const QString& account, const QString& secret) = 0;
    // Clearing an entry that does not exist is Ok.
    virtual Result clear(const QString& service, const QString& account) = 0;
};

} // namespace gw
