/*
 * Looks up, stores and clears passwords through the Secret Service on the session bus. Each of the
 * three entry points builds a Conversation of its own, which keeps the first failure; later steps
 * then return without calling the service, and the status is read at the end. Secrets travel as
 * WireSecret in a session that openSession() sets up when first needed: KeyExchange agrees on a
 * key, aes() applies it, and an empty key stands for a plain session. Steps that need a person go
 * through prompt(), which blocks the caller while a PromptWaiter listens on a second thread.
 */
#include "platform/DBusSecretStore.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QSemaphore>
#include <QThread>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

namespace gw {

namespace secretservice {

// A secret as the Secret Service carries it: (oayays).
struct WireSecret
{
    QDBusObjectPath session;
    // The 16-byte initialisation vector in an encrypted session; left empty when sending in a
    // plain one.
    QByteArray parameters;
    // Ciphertext when the session has a key, otherwise the UTF-8 bytes of the secret.
    QByteArray value;
    QString contentType;
};

// The fields go out in the order of the signature, and operator>> reads them back in that same
// order, so a change to one must be made in both.
QDBusArgument& operator<<(QDBusArgument& argument, const WireSecret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, WireSecret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

using Attributes = QMap<QString, QString>;

// Waits for a prompt's Completed on a thread of its own (the connection delivers the signal
// to the thread of its receiver), or for the service to leave the bus.
class PromptWaiter : public QObject
{
    Q_OBJECT

public:
    // Starts at zero, so the acquire in prompt() blocks until one of the two slots releases it.
    QSemaphore done;
    // True until a Completed signal says otherwise, so a service that leaves the bus counts as a
    // dismissed prompt.
    bool dismissed = true;
    QVariant result;

public Q_SLOTS:
    void completed(bool wasDismissed, const QDBusVariant& value)
    {
        // Both values are written before the release, so the thread that acquires the semaphore
        // sees them complete.
        dismissed = wasDismissed;
        result = value.variant();
        done.release();
    }
    void vanished() { done.release(); }
};

} // namespace secretservice

} // namespace gw

// The macro specialises a Qt template and has to stand at global scope, which is why the namespace
// closes before it and opens again after. It must also come before WireSecret is first put into a
// QVariant.
Q_DECLARE_METATYPE(gw::secretservice::WireSecret)

namespace gw {

namespace {

using namespace secretservice;

const QString kBusName = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kPromptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
// The path the service sends where there is no object, or where no prompt is needed.
const QString kNoObject = QStringLiteral("/");
const QString kEncryptedAlgorithm = QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7");
// A prompt may wait for a person to type the keyring's password.
constexpr int kPromptWaitMs = 5 * 60 * 1000;
constexpr int kKeyBytes = 16;    // AES-128
constexpr int kGroupBytes = 128; // the 1024-bit group of RFC 2409

// Teaches Qt to marshal the two custom types, once per process even if several threads start
// conversations. Conversation calls it first, because arguments holding these types cannot be sent
// before it has run.
void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<WireSecret>();
        qDBusRegisterMetaType<Attributes>();
    });
}

struct BnFree
{
    // Zeroes the number before freeing it, as Bn also holds the private exponent and the shared
    // value.
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree
{
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Big-endian, padded on the left with zeros to 128 bytes. The fixed width matters because the
// shared value is hashed: one whose top byte is zero would otherwise give 127 bytes, and a key
// that differs from the peer's.
QByteArray toBytes(const BIGNUM* n)
{
    QByteArray bytes(kGroupBytes, '\0');
    if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(bytes.data()), kGroupBytes) != kGroupBytes)
        return {};
    return bytes;
}

// Zeroes the bytes, then empties the array. data() detaches an array that shares its buffer, so
// another QByteArray with the same contents keeps them; secretOf() and wireSecret() rely on this
// in a plain session.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 (generator 2), with the AES key
// derived from the shared value by HKDF-SHA256 with no salt and no info.
class KeyExchange
{
public:
    // Allocation failures are not checked here but in publicKey(). That method must succeed before
    // sharedKey() is called on the same object, since it also draws the private exponent.
    KeyExchange()
        : m_ctx(BN_CTX_new())
        , m_prime(BN_get_rfc2409_prime_1024(nullptr))
        , m_private(BN_secure_new())
    {}

    // Our public value, or empty when no key could be made.
    QByteArray publicKey()
    {
        Bn generator(BN_new());
        Bn range(BN_dup(m_prime.get()));
        Bn pub(BN_new());
        // With p as the prime, range becomes p - 3, so the draw gives 0 to p - 4, and adding 2
        // gives an exponent from 2 to p - 2. That leaves out the trivial exponents 0, 1 and p - 1.
        if (!m_ctx || !m_prime || !m_private || !generator || !range || !pub ||
            !BN_set_word(generator.get(), 2) || !BN_sub_word(range.get(), 3) ||
            !BN_priv_rand_range(m_private.get(), range.get()) || !BN_add_word(m_private.get(), 2))
            return {};
        // Marks the exponent as secret, so that OpenSSL uses its constant-time code for it.
        BN_set_flags(m_private.get(), BN_FLG_CONSTTIME);
        if (!BN_mod_exp_mont_consttime(pub.get(), generator.get(), m_private.get(), m_prime.get(),
                                       m_ctx.get(), nullptr))
            return {};
        return toBytes(pub.get());
    }

    // The AES key shared with the holder of the peer's public value, or empty when that value
    // is not one of the group.
    QByteArray sharedKey(const QByteArray& peerKey)
    {
        Bn peer(BN_bin2bn(reinterpret_cast<const unsigned char*>(peerKey.constData()), int(peerKey.size()),
                          nullptr));
        Bn limit(BN_dup(m_prime.get()));
        Bn shared(BN_secure_new());
        // Accepts 2 to p - 2. From 0, 1 or p - 1 the shared value could only be 0, 1 or p - 1
        // again, whatever the private exponent. An empty peerKey reads as 0 and is turned down
        // here too.
        if (!peer || !limit || !shared || !BN_sub_word(limit.get(), 1) ||
            BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0)
            return {};
        if (!BN_mod_exp_mont_consttime(shared.get(), peer.get(), m_private.get(), m_prime.get(), m_ctx.get(),
                                       nullptr))
            return {};
        QByteArray input = toBytes(shared.get());
        if (input.isEmpty())
            return {};
        // HKDF (RFC 5869): extract with a salt of zeros, expand one block with an empty info.
        unsigned char salt[32] = {};
        unsigned char prk[EVP_MAX_MD_SIZE];
        unsigned int prkLength = 0;
        unsigned char block[EVP_MAX_MD_SIZE];
        unsigned int blockLength = 0;
        const unsigned char counter = 1;
        // The first HMAC condenses the 128 bytes into a 32-byte key for the second, whose whole
        // message is the counter byte 1. Of the 32 bytes that gives, the first 16 become the AES
        // key.
        const bool ok =
            HMAC(EVP_sha256(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(input.constData()),
                 size_t(input.size()), prk, &prkLength) &&
            HMAC(EVP_sha256(), prk, int(prkLength), &counter, 1, block, &blockLength) &&
            blockLength >= kKeyBytes;
        QByteArray key = ok ? QByteArray(reinterpret_cast<const char*>(block), kKeyBytes) : QByteArray();
        // The key has been copied out of block by now, so the intermediate values can be wiped, on
        // success and failure alike.
        wipe(input);
        OPENSSL_cleanse(prk, sizeof prk);
        OPENSSL_cleanse(block, sizeof block);
        return key;
    }

private:
    std::unique_ptr<BN_CTX, BnCtxFree> m_ctx;
    Bn m_prime;
    Bn m_private;
};

// AES-128-CBC with PKCS#7 padding; empty on failure (a wrong key mostly shows as bad padding).
QByteArray aes(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& input)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // OpenSSL takes the key and the vector as bare pointers without lengths, so both sizes are
    // checked before it reads 16 bytes from each. When decrypting, the vector comes from the
    // service's answer.
    if (!ctx || key.size() != kKeyBytes || iv.size() != 16 ||
        !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData()), encrypt ? 1 : 0))
        return {};
    // Padding adds 1 to 16 bytes, so one extra block is enough. A 20-byte secret encrypts to 32
    // bytes in a 36-byte buffer; decrypting those 32 gives 16 from the update and 4 from the final
    // step, and the truncation below cuts the result to 20.
    QByteArray output(input.size() + 16, '\0');
    int written = 0;
    int last = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (!EVP_CipherUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                          int(input.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), out + written, &last)) {
        // The update may already have written decrypted bytes when the final step finds bad
        // padding.
        wipe(output);
        return {};
    }
    output.truncate(written + last);
    return output;
}

// One exchange with the Secret Service: the calls of one lookup, store or clear, with the first
// failure kept. Bus errors (no bus, no service, no answer) mean that no store is reachable;
// errors of the Secret Service itself, or answers that make no sense, mean that it refused.
class Conversation
{
public:
    Conversation()
        : m_bus(QDBusConnection::sessionBus())
    {
        registerTypes();
        // The object can still be used without a bus: call(), prompt() and openSession() see the
        // status and return before sending anything.
        if (!m_bus.isConnected()) {
            m_status = SecretStore::Status::Unavailable;
            const QDBusError error = m_bus.lastError();
            m_error = error.isValid() ? error.message() : QStringLiteral("no session bus");
        }
    }

    ~Conversation()
    {
        wipe(m_key);
        // Close is sent without waiting for an answer, so the destructor does not block on the
        // service.
        if (!m_session.isEmpty() && m_session != kNoObject)
            m_bus.send(QDBusMessage::createMethodCall(kBusName, m_session, kSessionInterface,
                                                      QStringLiteral("Close")));
    }

    // A copy would close the same session a second time.
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    bool ok() const { return m_status == SecretStore::Status::Ok; }
    SecretStore::Status status() const { return m_status; }
    const QString& error() const { return m_error; }

    // The reply's arguments, or nothing with the failure kept.
    std::optional<QList<QVariant>> call(const QString& path, const QString& interface, const QString& method,
                                        const QList<QVariant>& arguments, int replyArguments)
    {
        // Lets callers chain steps without a check after each one: once something has failed,
        // nothing more is sent from here.
        if (!ok())
            return std::nullopt;
        QDBusMessage message = QDBusMessage::createMethodCall(kBusName, path, interface, method);
        message.setArguments(arguments);
        const QDBusMessage reply = m_bus.call(message);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // For example, org.freedesktop.Secret.Error.IsLocked gives Failed, while
            // org.freedesktop.DBus.Error.ServiceUnknown gives Unavailable.
            const bool refused = reply.errorName().startsWith(QLatin1String("org.freedesktop.Secret.Error."));
            fail(refused ? SecretStore::Status::Failed : SecretStore::Status::Unavailable,
                 reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
            return std::nullopt;
        }
        // replyArguments is the least number of arguments the caller will index. SearchItems
        // passes 2, so its at(0) and at(1) are in range.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < replyArguments) {
            protocolError(method);
            return std::nullopt;
        }
        return reply.arguments();
    }

    // qdbus_cast takes both a value still in its wire form and one already converted. An invalid
    // QVariant gives an empty list.
    QList<QDBusObjectPath> paths(const QVariant& value) { return qdbus_cast<QList<QDBusObjectPath>>(value); }
    QString path(const QVariant& value) { return qdbus_cast<QDBusObjectPath>(value).path(); }

    void protocolError(const QString& what)
    {
        fail(SecretStore::Status::Failed,
             QStringLiteral("the Secret Service answered %1 with something unexpected").arg(what));
    }

    // Failures after the first are dropped. Callers can therefore add a general message after a
    // failed step, and a more exact one already kept by call() still stands.
    void fail(SecretStore::Status status, const QString& error)
    {
        if (ok()) {
            m_status = status;
            m_error = error;
        }
    }

    // Runs a prompt the service asked for; true when it completed (not dismissed), with its
    // result. "/" is no prompt at all.
    bool prompt(const QString& promptPath, QVariant* result = nullptr)
    {
        if (!ok())
            return false;
        if (promptPath.isEmpty() || promptPath == kNoObject)
            return true;
        auto waiter = std::make_unique<PromptWaiter>();
        // A child of the waiter, so moveToThread() takes it along and it is deleted together with
        // the waiter.
        auto* watcher = new QDBusServiceWatcher(kBusName, m_bus, QDBusServiceWatcher::WatchForUnregistration,
                                                waiter.get());
        QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, waiter.get(),
                         &PromptWaiter::vanished);
        QThread thread;
        thread.setObjectName(QStringLiteral("SecretPrompt"));
        // The calling thread will block in tryAcquire() and could not run the slots itself, so the
        // waiter must belong to the other thread before any signal can arrive.
        waiter->moveToThread(&thread);
        thread.start();
        // Subscribing comes before the Prompt call, since a quick Completed could otherwise be
        // sent with nobody listening.
        const bool connected =
            m_bus.connect(kBusName, promptPath, kPromptInterface, QStringLiteral("Completed"), waiter.get(),
                          SLOT(completed(bool, QDBusVariant)));
        bool completed = false;
        if (!connected) {
            fail(SecretStore::Status::Unavailable,
                 QStringLiteral("could not follow the Secret Service's prompt"));
        } else if (call(promptPath, kPromptInterface, QStringLiteral("Prompt"), {QString()}, 0)) {
            // False when the wait runs out, and the prompt is then told to close. Neither that nor
            // a dismissal is recorded as a failure, so the caller decides what it means.
            completed = waiter->done.tryAcquire(1, kPromptWaitMs);
            if (!completed)
                m_bus.send(QDBusMessage::createMethodCall(kBusName, promptPath, kPromptInterface,
                                                          QStringLiteral("Dismiss")));
        }
        m_bus.disconnect(kBusName, promptPath, kPromptInterface, QStringLiteral("Completed"), waiter.get(),
                         SLOT(completed(bool, QDBusVariant)));
        // The thread is stopped and joined before the waiter's fields are read and before the
        // waiter is destroyed, so no slot can run at the same time.
        thread.quit();
        thread.wait();
        if (!completed)
            return false;
        if (result)
            *result = waiter->result;
        return !waiter->dismissed;
    }

    // Unlocks the objects; false when they stay locked (the prompt was dismissed).
    bool unlock(const QList<QDBusObjectPath>& objects)
    {
        const auto reply = call(kServicePath, kServiceInterface, QStringLiteral("Unlock"),
                                {QVariant::fromValue(objects)}, 2);
        if (!reply)
            return false;
        const QString promptPath = path(reply->at(1));
        // Without a prompt the first argument already lists what was unlocked; otherwise the list
        // comes as the prompt's result. Comparing the counts makes a partial unlock fail: 1 of 2
        // objects gives false.
        if (promptPath == kNoObject)
            return paths(reply->at(0)).size() == objects.size();
        QVariant result;
        if (!prompt(promptPath, &result))
            return false;
        return paths(result).size() == objects.size();
    }

    // Items filed under the attributes, unlocked and locked.
    std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>> search(const Attributes& attributes)
    {
        const auto reply = call(kServicePath, kServiceInterface, QStringLiteral("SearchItems"),
                                {QVariant::fromValue(attributes)}, 2);
        if (!reply)
            return {};
        return {paths(reply->at(0)), paths(reply->at(1))};
    }

    // A session for moving secrets: encrypted where the service offers it, plain otherwise.
    bool openSession()
    {
        // The status is tested before the session because a failed key agreement leaves m_session
        // set and m_key empty. In the other order, a later call would take that for a working
        // plain session.
        if (!ok())
            return false;
        if (!m_session.isEmpty())
            return true;
        KeyExchange exchange;
        const QByteArray ours = exchange.publicKey();
        if (ours.isEmpty()) {
            fail(SecretStore::Status::Failed, QStringLiteral("no key for an encrypted session"));
            return false;
        }
        QDBusMessage message = QDBusMessage::createMethodCall(kBusName, kServicePath, kServiceInterface,
                                                              QStringLiteral("OpenSession"));
        message.setArguments({kEncryptedAlgorithm, QVariant::fromValue(QDBusVariant(ours))});
        // Sent without call(), which would keep the NotSupported error as the first failure and so
        // prevent the plain attempt below.
        const QDBusMessage reply = m_bus.call(message);
        if (reply.type() == QDBusMessage::ErrorMessage &&
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NotSupported")) {
            const auto plain =
                call(kServicePath, kServiceInterface, QStringLiteral("OpenSession"),
                     {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))}, 2);
            if (!plain)
                return false;
            // m_key stays empty on this path, which is what makes secretOf() and wireSecret() pass
            // the bytes unencrypted.
            m_session = path(plain->at(1));
            return !m_session.isEmpty();
        }
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const bool refused = reply.errorName().startsWith(QLatin1String("org.freedesktop.Secret.Error."));
            fail(refused ? SecretStore::Status::Failed : SecretStore::Status::Unavailable,
                 reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
            return false;
        }
        if (reply.arguments().size() < 2) {
            protocolError(QStringLiteral("OpenSession"));
            return false;
        }
        // Kept before the key is checked, so that the destructor closes the session even when the
        // key turns out to be unusable.
        m_session = path(reply.arguments().at(1));
        const QByteArray theirs = qdbus_cast<QDBusVariant>(reply.arguments().at(0)).variant().toByteArray();
        m_key = exchange.sharedKey(theirs);
        if (m_session.isEmpty() || m_key.isEmpty()) {
            protocolError(QStringLiteral("OpenSession"));
            return false;
        }
        return true;
    }

    // The secret of an unlocked item.
    std::optional<QString> secretOf(const QDBusObjectPath& item)
    {
        if (!openSession())
            return std::nullopt;
        const auto reply = call(item.path(), kItemInterface, QStringLiteral("GetSecret"),
                                {QVariant::fromValue(QDBusObjectPath(m_session))}, 1);
        if (!reply)
            return std::nullopt;
        WireSecret wire = qdbus_cast<WireSecret>(reply->at(0));
        QByteArray plain = m_key.isEmpty() ? wire.value : aes(false, m_key, wire.parameters, wire.value);
        // In a plain session, plain shares this buffer. wipe() detaches first, so plain stays
        // readable until it is wiped in turn.
        wipe(wire.value);
        if (!m_key.isEmpty() && plain.isEmpty()) {
            protocolError(QStringLiteral("GetSecret"));
            return std::nullopt;
        }
        QString secret = QString::fromUtf8(plain);
        wipe(plain);
        return secret;
    }

    // The secret as it crosses the bus in this session.
    std::optional<WireSecret> wireSecret(const QString& secret)
    {
        if (!openSession())
            return std::nullopt;
        WireSecret wire;
        wire.session = QDBusObjectPath(m_session);
        wire.contentType = QStringLiteral("text/plain");
        QByteArray plain = secret.toUtf8();
        if (m_key.isEmpty()) {
            wire.value = plain;
        } else {
            // A fresh random vector for each secret, sent along with it, keeps equal passwords
            // from giving equal ciphertexts under one key. Padding turns even an empty secret into
            // 16 bytes, so an empty value after aes() means failure.
            wire.parameters = QByteArray(16, '\0');
            if (RAND_bytes(reinterpret_cast<unsigned char*>(wire.parameters.data()), 16) != 1 ||
                (wire.value = aes(true, m_key, wire.parameters, plain)).isEmpty()) {
                wipe(plain);
                fail(SecretStore::Status::Failed, QStringLiteral("could not encrypt the secret"));
                return std::nullopt;
            }
        }
        wipe(plain);
        return wire;
    }

    // The collection behind the "default" alias, made where there is none, unlocked.
    QString defaultCollection()
    {
        const auto alias = call(kServicePath, kServiceInterface, QStringLiteral("ReadAlias"),
                                {QStringLiteral("default")}, 1);
        if (!alias)
            return {};
        QString collection = path(alias->at(0));
        if (collection.isEmpty() || collection == kNoObject) {
            const QVariantMap properties{
                {kCollectionInterface + QStringLiteral(".Label"), QStringLiteral("Default keyring")}};
            const auto made = call(kServicePath, kServiceInterface, QStringLiteral("CreateCollection"),
                                   {properties, QStringLiteral("default")}, 2);
            if (!made)
                return {};
            collection = path(made->at(0));
            QVariant result;
            // Any other path means that the collection was made at once. With "/" the service
            // wants a prompt first, and the new path is the prompt's result.
            if (collection == kNoObject) {
                if (!prompt(path(made->at(1)), &result)) {
                    // Takes effect when the prompt was dismissed or ran out of time; a bus failure
                    // inside prompt() has been kept already.
                    fail(SecretStore::Status::Failed, QStringLiteral("no keyring was made"));
                    return {};
                }
                collection = path(result);
            }
        }
        const auto locked = call(collection, QStringLiteral("org.freedesktop.DBus.Properties"),
                                 QStringLiteral("Get"), {kCollectionInterface, QStringLiteral("Locked")}, 1);
        if (!locked)
            return {};
        // Properties.Get wraps its answer in a variant, which is unwrapped before the test.
        // unlock() records nothing for a dismissed prompt, so the failure is set here; without it,
        // store() would go on with an empty path and an Ok status.
        if (qdbus_cast<QDBusVariant>(locked->at(0)).variant().toBool() &&
            !unlock({QDBusObjectPath(collection)})) {
            fail(SecretStore::Status::Failed, QStringLiteral("the keyring stayed locked"));
            return {};
        }
        return collection;
    }

private:
    QDBusConnection m_bus;
    SecretStore::Status m_status = SecretStore::Status::Ok;
    QString m_error;
    // Empty until openSession() has its answer; that one session then serves the rest of the
    // conversation.
    QString m_session;
    QByteArray m_key; // empty in a plain session
};

// Lookup, store and clear share this one mapping, so that what one files the others find. Changing
// a key here would leave existing entries unreachable.
Attributes attributesFor(const QString& service, const QString& account)
{
    return {{QStringLiteral("service"), service}, {QStringLiteral("account"), account}};
}

} // namespace

SecretStore::Lookup DBusSecretStore::lookup(const QString& service, const QString& account)
{
    Conversation c;
    // If any match is already unlocked, the first of those is used and no prompt appears. Only
    // when all matches are locked is an unlock asked for, and then for the first alone.
    auto [unlocked, locked] = c.search(attributesFor(service, account));
    // A locked entry is unlocked as a person allows; dismissed, it counts as nothing stored.
    if (c.ok() && unlocked.isEmpty() && !locked.isEmpty() && c.unlock({locked.first()}))
        unlocked = {locked.first()};
    Lookup result;
    if (c.ok() && !unlocked.isEmpty()) {
        if (std::optional<QString> secret = c.secretOf(unlocked.first())) {
            result.status = Status::Ok;
            result.secret = *secret;
            return result;
        }
    }
    // A status that is still Ok here means that the bus calls worked but gave no secret, as when
    // nothing matched or the prompt was dismissed.
    result.status = c.ok() ? Status::NotFound : c.status();
    result.error = c.error();
    return result;
}

SecretStore::Result DBusSecretStore::store(const QString& service, const QString& account,
                                           const QString& secret)
{
    Conversation c;
    // No check is needed between these two steps: if the first fails, wireSecret() returns nothing
    // because openSession() sees the status.
    const QString collection = c.defaultCollection();
    std::optional<WireSecret> wire = c.wireSecret(secret);
    if (!c.ok() || !wire)
        return {c.status(), c.error()};
    const QVariantMap properties{
        {kItemInterface + QStringLiteral(".Label"), QStringLiteral("Glimwatch password for %1").arg(account)},
        {kItemInterface + QStringLiteral(".Attributes"),
         QVariant::fromValue(attributesFor(service, account))}};
    // Replaces an entry with the same attributes instead of adding a second one beside it.
    const auto made = c.call(collection, kCollectionInterface, QStringLiteral("CreateItem"),
                             {properties, QVariant::fromValue(*wire), true}, 2);
    // Wiped before the prompt below, which may wait for minutes.
    wipe(wire->value);
    // An item path of "/" means that the service wants a prompt before it creates the entry. With
    // a real path the entry exists and no prompt is run.
    if (made && c.path(made->at(0)) == kNoObject && !c.prompt(c.path(made->at(1))))
        c.fail(Status::Failed, QStringLiteral("the password was not stored"));
    return {c.status(), c.error()};
}

SecretStore::Result DBusSecretStore::clear(const QString& service, const QString& account)
{
    Conversation c;
    auto [unlocked, locked] = c.search(attributesFor(service, account));
    // Every match is to go, so all locked ones are unlocked in one request, where lookup() asks
    // for a single one.
    if (c.ok() && !locked.isEmpty()) {
        if (!c.unlock(locked))
            c.fail(Status::Failed, QStringLiteral("the keyring stayed locked"));
        unlocked += locked;
    }
    // After a failure call() returns nothing, so no further Delete is sent. With no matches the
    // loop does not run, and clearing an absent entry reports Ok.
    for (const QDBusObjectPath& item : std::as_const(unlocked)) {
        const auto deleted = c.call(item.path(), kItemInterface, QStringLiteral("Delete"), {}, 1);
        // Delete answers with a prompt path, and for "/" prompt() returns true at once.
        if (deleted && !c.prompt(c.path(deleted->at(0))))
            c.fail(Status::Failed, QStringLiteral("the password was not removed"));
    }
    return {c.status(), c.error()};
}

} // namespace gw

#include "DBusSecretStore.moc"
