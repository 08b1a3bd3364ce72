#include "platform/LibSecretStore.h"

// glib's headers use "signals" and friends as identifiers; QT_NO_KEYWORDS keeps Qt out of the way.
#include <libsecret/secret.h>

#include <cstring>

namespace gw {

namespace {

// Entries are matched by their attributes only, whoever filed them.
const SecretSchema* passwordSchema()
{
    static const SecretSchema schema = {
        "org.glimwatch.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Errors of the bus itself (no bus, no service, no answer) mean that no store is reachable;
// errors of the Secret Service mean that it answered and refused.
SecretStore::Status statusOf(const GError* error)
{
    return error->domain == SECRET_ERROR ? SecretStore::Status::Failed : SecretStore::Status::Unavailable;
}

QString takeMessage(GError* error)
{
    QString message = QString::fromUtf8(error->message);
    g_error_free(error);
    return message;
}

} // namespace

SecretStore::Lookup LibSecretStore::lookup(const QString& service, const QString& account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(passwordSchema(), nullptr, &error, "service", s.constData(),
                                                "account", a.constData(), nullptr);
    Lookup result;
    if (error) {
        result.status = statusOf(error);
        result.error = takeMessage(error);
    } else if (secret) {
        result.status = Status::Ok;
        result.secret = QString::fromUtf8(secret);
    } else {
        result.status = Status::NotFound;
    }
    if (secret)
        secret_password_free(secret); // wipes the memory
    return result;
}

SecretStore::Result LibSecretStore::store(const QString& service, const QString& account,
                                          const QString& secret)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    QByteArray value = secret.toUtf8();
    const QByteArray label = QStringLiteral("Glimwatch password for %1").arg(account).toUtf8();
    // Filed under the two attributes alone (no schema name), as secret-tool files them, so
    // that storing replaces such an entry instead of adding a second one beside it.
    GHashTable* attributes = secret_attributes_build(passwordSchema(), "service", s.constData(), "account",
                                                     a.constData(), nullptr);
    SecretValue* secretValue = secret_value_new(value.constData(), value.size(), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_service_store_sync(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                                  label.constData(), secretValue, nullptr, &error);
    secret_value_unref(secretValue);
    g_hash_table_unref(attributes);
    std::memset(value.data(), 0, static_cast<size_t>(value.size()));
    if (error) {
        const Status status = statusOf(error);
        return {status, takeMessage(error)};
    }
    return {ok ? Status::Ok : Status::Failed, {}};
}

SecretStore::Result LibSecretStore::clear(const QString& service, const QString& account)
{
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    GError* error = nullptr;
    // FALSE without an error only says that nothing matched.
    secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", s.constData(), "account",
                               a.constData(), nullptr);
    if (error) {
        const Status status = statusOf(error);
        return {status, takeMessage(error)};
    }
    return {Status::Ok, {}};
}

} // namespace gw
