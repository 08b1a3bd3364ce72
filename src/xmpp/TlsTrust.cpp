/*
 * Turns a server certificate into channel binding bytes, short phrases for its errors, a
 * fingerprint, and a yes or no from OpenSSL on its chain. For the binding, a small cursor walks
 * the DER down to the signature algorithm, whose identifier picks the hash that is then run over
 * the whole certificate. The chain check passes Qt's certificates to OpenSSL as DER and takes
 * trust anchors from a directory alone. The functions share only constants, so they need no order
 * of calls.
 */
#include "xmpp/TlsTrust.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>

#include <memory>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace gw::xmpp {

namespace {

// A minimal DER reader: just enough to find a certificate's signature algorithm.
struct Der
{
    // Held by reference: the array must outlive the reader, and the offsets in an Item index into
    // it.
    const QByteArray& bytes;
    qsizetype pos = 0;

    struct Item
    {
        unsigned char tag = 0;
        qsizetype start = 0; // of the contents
        qsizetype length = 0;
    };

    // Reads one header and leaves pos at the start of the contents, so the caller must skip() to
    // reach the next sibling. After nullopt pos may stand inside a header, and the reader is of no
    // more use.
    std::optional<Item> next()
    {
        if (pos + 2 > bytes.size())
            return std::nullopt;
        Item item;
        item.tag = static_cast<unsigned char>(bytes[pos++]);
        if ((item.tag & 0x1f) == 0x1f)
            return std::nullopt; // multi-byte tags never occur here
        const auto first = static_cast<unsigned char>(bytes[pos++]);
        qsizetype length = 0;
        if (first < 0x80) {
            length = first;
        } else {
            // Long form: the low seven bits count the length bytes that follow, highest first. 82
            // 01 0a gives count 2 and length (1 << 8) | 10 = 266. A count of 0 would be the
            // indefinite form, which DER forbids.
            const int count = first & 0x7f;
            if (count == 0 || count > 4 || pos + count > bytes.size())
                return std::nullopt;
            for (int i = 0; i < count; ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes[pos++]);
        }
        // Checked here once, so that start + length of a returned Item lies within the array.
        // Subtracting avoids a sum that could overflow.
        if (length > bytes.size() - pos)
            return std::nullopt;
        item.start = pos;
        item.length = length;
        return item;
    }
    void enter(const Item& item) { pos = item.start; }
    void skip(const Item& item) { pos = item.start + item.length; }
};

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kOid = 0x06;

// Object identifiers in their DER content bytes.
const QByteArray kMd5Rsa = QByteArray::fromHex("2a864886f70d010104");
const QByteArray kSha1Rsa = QByteArray::fromHex("2a864886f70d010105");
const QByteArray kRsaPss = QByteArray::fromHex("2a864886f70d01010a");
const QByteArray kSha256Rsa = QByteArray::fromHex("2a864886f70d01010b");
const QByteArray kSha384Rsa = QByteArray::fromHex("2a864886f70d01010c");
const QByteArray kSha512Rsa = QByteArray::fromHex("2a864886f70d01010d");
const QByteArray kSha224Rsa = QByteArray::fromHex("2a864886f70d01010e");
const QByteArray kSha1Ecdsa = QByteArray::fromHex("2a8648ce3d0401");
const QByteArray kSha224Ecdsa = QByteArray::fromHex("2a8648ce3d040301");
const QByteArray kSha256Ecdsa = QByteArray::fromHex("2a8648ce3d040302");
const QByteArray kSha384Ecdsa = QByteArray::fromHex("2a8648ce3d040303");
const QByteArray kSha512Ecdsa = QByteArray::fromHex("2a8648ce3d040304");
const QByteArray kSha1Dsa = QByteArray::fromHex("2a8648ce380403");
const QByteArray kSha256Dsa = QByteArray::fromHex("608648016503040302");
// Hash algorithms (RSASSA-PSS names its hash in the parameters).
const QByteArray kSha1 = QByteArray::fromHex("2b0e03021a");
const QByteArray kSha224 = QByteArray::fromHex("608648016503040204");
const QByteArray kSha256 = QByteArray::fromHex("608648016503040201");
const QByteArray kSha384 = QByteArray::fromHex("608648016503040202");
const QByteArray kSha512 = QByteArray::fromHex("608648016503040203");

// Takes signature algorithms and bare hash algorithms alike, as pssHash() passes the latter.
// kRsaPss is not in the list because it names no hash by itself; the caller must sort it out
// first.
std::optional<QCryptographicHash::Algorithm> hashOf(const QByteArray& oid)
{
    using H = QCryptographicHash;
    // MD5 and SHA-1 are replaced by SHA-256 (RFC 5929 section 4.1).
    if (oid == kMd5Rsa || oid == kSha1Rsa || oid == kSha1Ecdsa || oid == kSha1Dsa || oid == kSha1 ||
        oid == kSha256Rsa || oid == kSha256Ecdsa || oid == kSha256Dsa || oid == kSha256)
        return H::Sha256;
    if (oid == kSha224Rsa || oid == kSha224Ecdsa || oid == kSha224)
        return H::Sha224;
    if (oid == kSha384Rsa || oid == kSha384Ecdsa || oid == kSha384)
        return H::Sha384;
    if (oid == kSha512Rsa || oid == kSha512Ecdsa || oid == kSha512)
        return H::Sha512;
    return std::nullopt;
}

// RSASSA-PSS-params: SEQUENCE { hashAlgorithm [0] AlgorithmIdentifier DEFAULT sha1, ... }
std::optional<QCryptographicHash::Algorithm> pssHash(Der& der, qsizetype end)
{
    // The cursor must stand just behind the algorithm's identifier, and end is where the enclosing
    // SEQUENCE stops. Without this test next() would read the certificate's signature value as the
    // parameters.
    if (der.pos >= end)
        return QCryptographicHash::Sha256; // absent parameters: SHA-1, replaced
    const auto params = der.next();
    if (!params || params->tag != kSequence)
        return std::nullopt;
    der.enter(*params);
    if (der.pos >= params->start + params->length)
        return QCryptographicHash::Sha256;
    const auto field = der.next();
    if (!field)
        return std::nullopt;
    // The fields are optional but ordered, so another tag in first place means that field [0] was
    // left out.
    if (field->tag != 0xa0)
        return QCryptographicHash::Sha256; // no hashAlgorithm: the default, SHA-1
    // The [0] tag is explicit: it wraps a complete SEQUENCE, which has to be entered as well
    // before the identifier comes up.
    der.enter(*field);
    const auto algorithm = der.next();
    if (!algorithm || algorithm->tag != kSequence)
        return std::nullopt;
    der.enter(*algorithm);
    const auto oid = der.next();
    if (!oid || oid->tag != kOid)
        return std::nullopt;
    return hashOf(der.bytes.mid(oid->start, oid->length));
}

} // namespace

std::optional<QByteArray> tlsServerEndPoint(const QByteArray& der)
{
    Der reader{der};
    const auto certificate = reader.next();
    if (!certificate || certificate->tag != kSequence)
        return std::nullopt;
    reader.enter(*certificate);
    const auto tbs = reader.next();
    if (!tbs || tbs->tag != kSequence)
        return std::nullopt;
    // Steps over the signed part in one move; the signature algorithm is its next sibling.
    reader.skip(*tbs);
    const auto algorithm = reader.next();
    if (!algorithm || algorithm->tag != kSequence)
        return std::nullopt;
    reader.enter(*algorithm);
    const auto oid = reader.next();
    if (!oid || oid->tag != kOid)
        return std::nullopt;
    // Puts the cursor on the parameters, if there are any, where pssHash() expects it.
    reader.skip(*oid);
    const QByteArray id = der.mid(oid->start, oid->length);
    const auto hash = id == kRsaPss ? pssHash(reader, algorithm->start + algorithm->length) : hashOf(id);
    if (!hash)
        return std::nullopt;
    return QCryptographicHash::hash(der, *hash);
}

QStringList certificateProblems(const QList<QSslError>& errors)
{
    // English, as the system log keeps them; marked so that an alert can show them translated.
    QStringList out;
    // Several errors can share a phrase: a missing local issuer and an unverifiable first
    // certificate together give "unknown authority" once. Phrases keep the order in which they
    // first came up.
    const auto add = [&out](const QString& text) {
        if (!out.contains(text))
            out.append(text);
    };
    for (const QSslError& e : errors) {
        switch (e.error()) {
        case QSslError::CertificateExpired:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "it has expired")));
            break;
        case QSslError::CertificateNotYetValid:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "it is not valid yet")));
            break;
        case QSslError::HostNameMismatch:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "it is for another name")));
            break;
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "it is self-signed")));
            break;
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "it is issued by an unknown authority")));
            break;
        case QSslError::CertificateRevoked:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "it has been revoked")));
            break;
        case QSslError::NoPeerCertificate:
            add(QStringLiteral(QT_TRANSLATE_NOOP("TlsTrust", "the server showed none")));
            break;
        default:
            add(e.errorString());
            break;
        }
    }
    return out;
}

QString sha256Fingerprint(const QSslCertificate& certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

QString systemAnchorDirectory()
{
    const QString fromEnvironment = qEnvironmentVariable(X509_get_default_cert_dir_env());
    // A variable that is set but empty counts as unset.
    return fromEnvironment.isEmpty() ? QString::fromLocal8Bit(X509_get_default_cert_dir()) : fromEnvironment;
}

bool verifiesAgainstAnchorDirectory(const QList<QSslCertificate>& chain, const QString& hostName,
                                    const QString& directory)
{
    // False stands for a failed set-up as well as for a chain that does not verify; the caller
    // cannot tell them apart.
    if (chain.isEmpty() || hostName.isEmpty() || directory.isEmpty())
        return false;
    const auto toX509 = [](const QSslCertificate& certificate) -> X509* {
        const QByteArray der = certificate.toDer();
        // d2i_X509 moves the pointer it is given, hence a separate one. The result belongs to the
        // caller and is null when the DER does not parse.
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
        return d2i_X509(nullptr, &bytes, long(der.size()));
    };
    const std::unique_ptr<X509, decltype(&X509_free)> leaf(toX509(chain.first()), X509_free);
    const auto freeStack = [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); };
    const std::unique_ptr<STACK_OF(X509), decltype(freeStack)> intermediates(sk_X509_new_null(), freeStack);
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The context borrows the leaf, the intermediates and the store. Declared last, it is freed
    // first, while they still exist.
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                                  X509_STORE_CTX_free);
    if (!leaf || !intermediates || !store || !context)
        return false;
    // The leaf at index 0 is left out. The others only help to build a path: a root sent by the
    // server gains no trust from being here.
    for (qsizetype i = 1; i < chain.size(); ++i) {
        X509* certificate = toX509(chain.at(i));
        if (!certificate || !sk_X509_push(intermediates.get(), certificate)) {
            // The stack owns a certificate only after a successful push, so a failed one is freed
            // here; X509_free accepts null.
            X509_free(certificate);
            return false;
        }
    }
    // The lookup belongs to the store and is not freed separately.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    const QByteArray dir = QFile::encodeName(directory);
    if (!lookup || X509_LOOKUP_add_dir(lookup, dir.constData(), X509_FILETYPE_PEM) != 1)
        return false;
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // The name as it is written in certificates: internationalized labels in their ASCII form.
    const QByteArray ace = QUrl::toAce(hostName);
    // An empty name would make OpenSSL skip the name check altogether, so a host name that toAce()
    // cannot convert is refused.
    if (ace.isEmpty() || X509_VERIFY_PARAM_set1_host(param, ace.constData(), size_t(ace.size())) != 1)
        return false;
    // "w*.example.org" no longer matches, while "*.example.org" still does for one label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1)
        return false;
    // Compared with 1 because an internal error can give a negative value, which would pass as
    // true.
    return X509_verify_cert(context.get()) == 1;
}

} // namespace gw::xmpp
