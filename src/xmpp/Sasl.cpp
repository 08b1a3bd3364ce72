/*
 * Runs the client's side of a SASL login and picks the mechanism for it. A chooser walks a fixed
 * order of preference over the server's offer and builds one object, which is then driven in
 * order: initialResponse(), respond() for a challenge, verifySuccess() for the data that came with
 * success. SCRAM and DIGEST-MD5 keep a state between these calls and work out the server's
 * expected answer along with their own, so success counts only after the server's proof has
 * matched. From respond(), nullopt ends the exchange, while an empty array is a valid reply
 * without data.
 */
#include "xmpp/Sasl.h"

#include "xmpp/Sasl_p.h"
#include "xmpp/Stringprep.h"

#include <QCryptographicHash>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>

namespace gw::xmpp {

namespace {

QByteArray randomNonce()
{
    // 18 bytes give 144 random bits and, being a multiple of 3, encode to exactly 24 characters
    // without '=' padding. The buffer starts uninitialized and is filled completely before it is
    // read.
    QByteArray raw(18, Qt::Uninitialized);
    QRandomGenerator::system()->generate(raw.begin(), raw.end());
    // Base64 is printable and has no ',' (SCRAM) and no '"' or '\' (DIGEST-MD5).
    return raw.toBase64();
}

QByteArray takeNonce(const NonceSource& source)
{
    // An empty source means a random nonce; a set one makes the whole exchange reproducible. SCRAM
    // sends the result unescaped, so a source must not return a comma.
    return source ? source() : randomNonce();
}

// SASLprep where the text passes it; otherwise the text as it is, which is what the server
// will compare against if it does not prepare either. Plain ASCII is unchanged either way.
QByteArray prepared(const QString& text)
{
    if (auto p = stringprep::saslprep(text))
        return p->toUtf8();
    return text.toUtf8();
}

// Constant-time comparison of secrets derived from the password.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    // Only the length check returns early. The lengths follow from the hash in use and are no
    // secret.
    if (a.size() != b.size())
        return false;
    // Differences are gathered with OR over the full length, so the running time does not show
    // where the first mismatch lies. Leaving the loop early would break that.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---------------------------------------------------------------- PLAIN (RFC 4616)

class PlainMechanism final : public SaslMechanism
{
public:
    explicit PlainMechanism(const SaslCredentials& c)
        : m_credentials(c)
    {}
    QString name() const override { return QStringLiteral("PLAIN"); }
    std::optional<QByteArray> initialResponse() override
    {
        // authzid empty: act as the authenticated identity itself
        return QByteArray() + '\0' + m_credentials.username.toUtf8() + '\0' + m_credentials.password.toUtf8();
    }
    // The first response already holds everything PLAIN has to say, so a challenge can only end
    // the exchange.
    std::optional<QByteArray> respond(const QByteArray&) override { return std::nullopt; }
    // PLAIN has no server proof, so there is nothing in the success data to check.
    bool verifySuccess(const QByteArray&) override { return true; }
    // chooseSaslMechanism() reads this to keep the mechanism off an unencrypted stream.
    bool sendsPasswordInClear() const override { return true; }

private:
    SaslCredentials m_credentials;
};

// ---------------------------------------------------------------- SCRAM (RFC 5802, RFC 7677)

class ScramMechanism final : public SaslMechanism
{
public:
    // gs2Flag 'p' binds to binding; 'n' and 'y' ignore it.
    ScramMechanism(QCryptographicHash::Algorithm algorithm, const SaslCredentials& c, NonceSource nonce,
                   char gs2Flag, std::optional<ChannelBinding> binding)
        : m_algorithm(algorithm)
        , m_credentials(c)
        , m_nonceSource(std::move(nonce))
    {
        // Binding needs both the flag and the data. With 'p' but no binding the header falls back
        // to "n,,"; makeScram() rejects that combination beforehand.
        if (gs2Flag == 'p' && binding) {
            m_gs2Header = "p=" + binding->type.toLatin1() + ",,";
            m_bindingData = binding->data;
            m_plus = true;
        } else {
            m_gs2Header = gs2Flag == 'y' ? "y,," : "n,,";
        }
    }
    QString name() const override
    {
        QString base = m_algorithm == QCryptographicHash::Sha512   ? QStringLiteral("SCRAM-SHA-512")
                       : m_algorithm == QCryptographicHash::Sha256 ? QStringLiteral("SCRAM-SHA-256")
                                                                   : QStringLiteral("SCRAM-SHA-1");
        return m_plus ? base + QStringLiteral("-PLUS") : base;
    }

    std::optional<QByteArray> initialResponse() override
    {
        // The nonce is kept because clientFinal() checks that the server's nonce begins with it.
        m_clientNonce = takeNonce(m_nonceSource);
        QByteArray user = prepared(m_credentials.username);
        // '=' must be escaped before ',': the other way round, the '=' of a fresh "=2C" would be
        // escaped again. In this order "a,b=c" becomes "a=2Cb=3Dc".
        user.replace('=', "=3D").replace(',', "=2C");
        // Stored without the GS2 header, since the signed message starts with this bare form. The
        // header is covered separately, through the "c=" attribute of the final message.
        m_clientFirstBare = "n=" + user + ",r=" + m_clientNonce;
        m_state = State::SentFirst;
        return m_gs2Header + m_clientFirstBare;
    }

    std::optional<QByteArray> respond(const QByteArray& challenge) override
    {
        switch (m_state) {
        case State::SentFirst:
            return clientFinal(challenge);
        case State::SentFinal:
            // Some servers send the server-final message as a challenge, not with <success/>.
            if (!checkServerFinal(challenge))
                return std::nullopt;
            // An empty reply, not nullopt: the exchange goes on, and the success that follows may
            // carry no data because the state is already Verified.
            return QByteArray();
        default:
            return std::nullopt;
        }
    }

    bool verifySuccess(const QByteArray& data) override
    {
        // Success without data is accepted only when the signature was checked earlier, in a
        // challenge. Otherwise a server could claim success without showing that it knows the
        // password's keys.
        if (data.isEmpty())
            return m_state == State::Verified;
        return checkServerFinal(data);
    }
    bool sendsPasswordInClear() const override { return false; }

private:
    enum class State
    {
        Initial,
        SentFirst,
        SentFinal,
        Verified,
        Failed
    };

    QByteArray hmac(const QByteArray& key, const QByteArray& message) const
    {
        return QMessageAuthenticationCode::hash(message, key, m_algorithm);
    }

    std::optional<QByteArray> clientFinal(const QByteArray& serverFirst)
    {
        // Set to Failed first, so that every early return below leaves the exchange unusable; only
        // a completed proof moves it on to SentFinal.
        m_state = State::Failed;
        QByteArray nonce, salt;
        qint64 iterations = -1;
        for (const QByteArray& part : serverFirst.split(',')) {
            // Only the '=' at index 1 separates name and value. Later ones belong to the value,
            // such as the padding of a Base64 salt.
            if (part.size() < 2 || part[1] != '=')
                return std::nullopt;
            const QByteArray value = part.mid(2);
            switch (part[0]) {
            case 'r':
                nonce = value;
                break;
            case 's':
                salt = QByteArray::fromBase64(value);
                break;
            case 'i': {
                bool ok = false;
                // At most nine digits are read, so the largest count, 999999999, fits the int that
                // the key derivation takes. Longer or non-numeric text becomes -1 and fails the
                // range check below.
                iterations = value.size() <= 9 ? value.toLongLong(&ok) : -1;
                if (!ok)
                    iterations = -1;
                break;
            }
            case 'm': // a mandatory extension we do not know
                return std::nullopt;
            // Optional extensions are skipped here but still signed, because the server's message
            // enters the signed text whole.
            default:
                break;
            }
        }
        // The server's nonce must extend ours, or the exchange is not this one.
        if (!nonce.startsWith(m_clientNonce) || nonce.contains('\0') || salt.isEmpty() ||
            iterations < kScramMinIterations || iterations > kScramMaxIterations)
            return std::nullopt;

        // The derived key is as long as the hash output: 20 bytes for SHA-1, 32 for SHA-256, 64
        // for SHA-512. This is the slow step, its cost growing with the server's iteration count,
        // hence the limits checked before it.
        const QByteArray saltedPassword = QPasswordDigestor::deriveKeyPbkdf2(
            m_algorithm, prepared(m_credentials.password), salt, static_cast<int>(iterations),
            static_cast<quint64>(QCryptographicHash::hashLength(m_algorithm)));
        const QByteArray clientKey = hmac(saltedPassword, "Client Key");
        // The server needs to store only this hash of the client key, which is enough to check a
        // proof but not to make one.
        const QByteArray storedKey = QCryptographicHash::hash(clientKey, m_algorithm);
        // The header again, with the binding data when bound: the server compares both with its own.
        const QByteArray withoutProof =
            "c=" + QByteArray(m_gs2Header + m_bindingData).toBase64() + ",r=" + nonce;
        // Both sides sign the same three messages, so the server's text is used byte for byte as
        // received. Rebuilding it from the parsed parts could change it and spoil the proof.
        const QByteArray authMessage = m_clientFirstBare + ',' + serverFirst + ',' + withoutProof;
        // The proof is the client key XORed with this signature. The server computes the same
        // signature, XORs it away, hashes the result and compares that with its stored key.
        QByteArray proof = hmac(storedKey, authMessage);
        for (qsizetype i = 0; i < proof.size(); ++i)
            proof[i] = static_cast<char>(proof[i] ^ clientKey[i]);
        // Computed now, while the salted password and the signed text are at hand;
        // checkServerFinal() only has to compare.
        m_serverSignature = hmac(hmac(saltedPassword, "Server Key"), authMessage);
        m_state = State::SentFinal;
        return withoutProof + ",p=" + proof.toBase64();
    }

    bool checkServerFinal(const QByteArray& serverFinal)
    {
        // The signature may come twice, first as a challenge and then with the success. The repeat
        // is compared again and leaves the state as it is.
        if (m_state == State::Verified && serverFinal.startsWith("v="))
            return sameBytes(QByteArray::fromBase64(serverFinal.mid(2)), m_serverSignature);
        if (m_state != State::SentFinal)
            return false;
        // "v=<signature>", possibly followed by extensions; "e=<error>" is a refusal.
        const QByteArray first = serverFinal.split(',').value(0);
        // Undecodable Base64 yields an empty array, which fails on length. A refusal such as
        // "e=invalid-proof" fails on the prefix, and both end in Failed.
        if (!first.startsWith("v=") ||
            !sameBytes(QByteArray::fromBase64(first.mid(2), QByteArray::AbortOnBase64DecodingErrors),
                       m_serverSignature)) {
            m_state = State::Failed;
            return false;
        }
        m_state = State::Verified;
        return true;
    }

    QCryptographicHash::Algorithm m_algorithm;
    SaslCredentials m_credentials;
    NonceSource m_nonceSource;
    State m_state = State::Initial;
    QByteArray m_gs2Header; // "n,,", "y,," or "p=<type>,,": never an authzid
    QByteArray m_bindingData;
    bool m_plus = false;
    QByteArray m_clientNonce;
    QByteArray m_clientFirstBare;
    QByteArray m_serverSignature;
};

// Takes names without "-PLUS"; nullopt also serves callers as the test for "not a SCRAM mechanism
// known here".
std::optional<QCryptographicHash::Algorithm> scramAlgorithm(QStringView name)
{
    if (name == u"SCRAM-SHA-512")
        return QCryptographicHash::Sha512;
    if (name == u"SCRAM-SHA-256")
        return QCryptographicHash::Sha256;
    if (name == u"SCRAM-SHA-1")
        return QCryptographicHash::Sha1;
    return std::nullopt;
}

// ---------------------------------------------------------------- DIGEST-MD5 (RFC 2831)

// Parses "key=value,key="quoted, value",..." as used by DIGEST-MD5. nullopt when malformed.
std::optional<QList<std::pair<QByteArray, QByteArray>>> parseDirectives(const QByteArray& in)
{
    // The list keeps order and duplicates, because the caller treats a repeated realm and a
    // repeated nonce differently.
    QList<std::pair<QByteArray, QByteArray>> out;
    qsizetype i = 0;
    const qsizetype n = in.size();
    auto skipSpace = [&] {
        while (i < n && (in[i] == ' ' || in[i] == '\t' || in[i] == '\r' || in[i] == '\n'))
            ++i;
    };
    while (true) {
        skipSpace();
        while (i < n && in[i] == ',') { // empty list elements are allowed
            ++i;
            skipSpace();
        }
        if (i >= n)
            break;
        const qsizetype keyStart = i;
        // A key ends at '=', ',' or a space, and is lowered so that callers can compare it with
        // plain literals.
        while (i < n && in[i] != '=' && in[i] != ',' && in[i] != ' ')
            ++i;
        QByteArray key = in.mid(keyStart, i - keyStart).toLower();
        skipSpace();
        // A name without '=' is malformed: in "realm,nonce=x" the key stops at the comma and the
        // whole input is rejected.
        if (key.isEmpty() || i >= n || in[i] != '=')
            return std::nullopt;
        ++i;
        skipSpace();
        QByteArray value;
        if (i < n && in[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char c = in[i++];
                // A backslash makes the next character literal, so an escaped quote does not close
                // the string. A backslash as the very last byte is taken as text, and the input
                // then fails as unclosed.
                if (c == '\\' && i < n) {
                    value += in[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed)
                return std::nullopt;
        } else {
            const qsizetype valueStart = i;
            // An unquoted value runs up to the next comma and is trimmed, so "qop=auth , x=1"
            // gives "auth".
            while (i < n && in[i] != ',')
                ++i;
            value = in.mid(valueStart, i - valueStart).trimmed();
        }
        out.append({key, value});
        skipSpace();
        // Only a comma or the end may follow a value; text directly after a closing quote, as in
        // "a"b, is malformed.
        if (i < n && in[i] != ',')
            return std::nullopt;
    }
    return out;
}

// The reverse of the unescaping in parseDirectives(): quotes and backslashes get a backslash, so a
// name or realm holding them cannot end its string early.
QByteArray quoted(const QByteArray& value)
{
    QByteArray out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

QByteArray md5(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

class DigestMd5Mechanism final : public SaslMechanism
{
public:
    DigestMd5Mechanism(const SaslCredentials& c, NonceSource nonce, QString service)
        : m_credentials(c)
        , m_nonceSource(std::move(nonce))
        , m_service(std::move(service))
    {}
    QString name() const override { return QStringLiteral("DIGEST-MD5"); }
    // The server speaks first in DIGEST-MD5: the digest needs its nonce, so there is nothing to
    // send before the challenge.
    std::optional<QByteArray> initialResponse() override { return std::nullopt; }

    std::optional<QByteArray> respond(const QByteArray& challenge) override
    {
        switch (m_state) {
        case State::Initial:
            return digestResponse(challenge);
        case State::SentResponse:
            if (!checkRspauth(challenge))
                return std::nullopt;
            return QByteArray();
        default:
            return std::nullopt;
        }
    }

    bool verifySuccess(const QByteArray& data) override
    {
        if (data.isEmpty())
            return m_state == State::Verified;
        return checkRspauth(data);
    }
    bool sendsPasswordInClear() const override { return false; }

private:
    enum class State
    {
        Initial,
        SentResponse,
        Verified,
        Failed
    };

    // Without charset=utf-8 the texts are ISO 8859-1 where they can be.
    QByteArray encode(const QString& text) const
    {
        // Depends on the charset directive, so it may be called only after all directives are
        // read. A text with even one character above 0xFF is sent as UTF-8 as a whole.
        if (!m_utf8) {
            bool latin1 = true;
            for (QChar c : text)
                latin1 = latin1 && c.unicode() <= 0xFF;
            if (latin1)
                return text.toLatin1();
        }
        return text.toUtf8();
    }

    // Serves both directions: the client's response and the server's expected rspauth differ only
    // in a2. The secret, both nonces and the digest URI must be set before the call.
    QByteArray responseValue(const QByteArray& a2) const
    {
        // m_secret goes in as 16 raw bytes, whereas this result and the hash of a2 go into the
        // outer hash as hex text. Mixing up the two forms gives a wrong response.
        const QByteArray ha1 = md5(m_secret + ':' + m_nonce + ':' + m_cnonce).toHex();
        return md5(ha1 + ':' + m_nonce + ':' + kNonceCount + ':' + m_cnonce + ":auth:" + md5(a2).toHex())
            .toHex();
    }

    std::optional<QByteArray> digestResponse(const QByteArray& challenge)
    {
        // As in SCRAM, failure is the state until the response is complete, so a rejected
        // challenge cannot be followed by another try.
        m_state = State::Failed;
        const auto directives = parseDirectives(challenge);
        if (!directives)
            return std::nullopt;
        QByteArray realm;
        bool haveRealm = false, haveNonce = false, auth = false, haveQop = false, md5Sess = false;
        for (const auto& [key, value] : *directives) {
            // A server may offer several realms; the first is taken and the others are ignored.
            if (key == "realm" && !haveRealm) {
                realm = value;
                haveRealm = true;
            } else if (key == "nonce") {
                if (haveNonce) // exactly one nonce
                    return std::nullopt;
                m_nonce = value;
                haveNonce = true;
            } else if (key == "qop") {
                haveQop = true;
                // The value is itself a list: "auth-int, auth" is accepted because one entry is
                // "auth", while "auth-int" alone is refused.
                for (const QByteArray& q : value.split(','))
                    auth = auth || q.trimmed() == "auth";
            } else if (key == "charset") {
                m_utf8 = value.toLower() == "utf-8";
            } else if (key == "algorithm") {
                md5Sess = value.toLower() == "md5-sess";
            }
        }
        if (!haveQop)
            auth = true; // qop defaults to "auth"
        if (!haveNonce || m_nonce.isEmpty() || !auth || !md5Sess)
            return std::nullopt;
        // Without a realm from the server the account's domain stands in. This waits until after
        // the loop because encode() needs the final charset.
        if (!haveRealm)
            realm = encode(m_credentials.domain);

        m_cnonce = takeNonce(m_nonceSource);
        const QByteArray user = encode(m_credentials.username);
        m_digestUri = m_service.toUtf8() + '/' + m_credentials.domain.toUtf8();
        m_secret = md5(user + ':' + realm + ':' + encode(m_credentials.password));

        QByteArray out;
        if (m_utf8)
            out += "charset=utf-8,";
        out += "username=" + quoted(user) + ",realm=" + quoted(realm) + ",nonce=" + quoted(m_nonce) +
               ",nc=" + kNonceCount + ",cnonce=" + quoted(m_cnonce) + ",digest-uri=" + quoted(m_digestUri) +
               ",response=" + responseValue("AUTHENTICATE:" + m_digestUri) + ",qop=auth";
        // The server's proof uses the same formula with an empty method before the colon, so it
        // differs from the response just sent and cannot be a mere echo of it.
        m_rspauth = responseValue(':' + m_digestUri);
        m_state = State::SentResponse;
        return out;
    }

    bool checkRspauth(const QByteArray& data)
    {
        // Verified is allowed too, since the same proof may arrive in a challenge and again with
        // the success.
        if (m_state != State::SentResponse && m_state != State::Verified)
            return false;
        const auto directives = parseDirectives(data);
        QByteArray rspauth;
        if (directives) {
            for (const auto& [key, value] : *directives) {
                if (key == "rspauth")
                    rspauth = value.toLower();
            }
        }
        // Both sides are lower-case hex here, the received one having been lowered above.
        // Malformed data leaves rspauth empty and so fails as well, and unlike in SCRAM a wrong
        // repeat also revokes Verified.
        if (rspauth.isEmpty() || !sameBytes(rspauth, m_rspauth)) {
            m_state = State::Failed;
            return false;
        }
        m_state = State::Verified;
        return true;
    }

    // The count stays at one because an object answers a single challenge, and so uses each server
    // nonce once.
    static constexpr char kNonceCount[] = "00000001";
    SaslCredentials m_credentials;
    NonceSource m_nonceSource;
    QString m_service;
    State m_state = State::Initial;
    bool m_utf8 = false;
    QByteArray m_nonce, m_cnonce, m_digestUri, m_secret, m_rspauth;
};

} // namespace

std::unique_ptr<SaslMechanism> makeDigestMd5(const SaslCredentials& credentials, NonceSource nonce,
                                             const QString& service)
{
    return std::make_unique<DigestMd5Mechanism>(credentials, std::move(nonce), service);
}

std::unique_ptr<SaslMechanism> makeScram(const QString& name, const SaslCredentials& credentials,
                                         NonceSource nonce, char gs2Flag,
                                         const std::optional<ChannelBinding>& binding)
{
    const bool plus = name.endsWith(u"-PLUS");
    // "-PLUS" is five characters, so "SCRAM-SHA-256-PLUS" is looked up as "SCRAM-SHA-256".
    const auto algorithm = scramAlgorithm(plus ? QStringView(name).chopped(5) : QStringView(name));
    // A -PLUS name binds, and nothing else does.
    if (!algorithm || plus != (gs2Flag == 'p') || (plus && (!binding || binding->type.isEmpty())))
        return nullptr;
    return std::make_unique<ScramMechanism>(*algorithm, credentials, std::move(nonce), gs2Flag, binding);
}

std::unique_ptr<SaslMechanism> makeSaslMechanism(const QString& name, const SaslCredentials& credentials,
                                                 NonceSource nonce)
{
    // Names ending in "-PLUS" do not match here and end in nullptr, since this function has no
    // binding to give them. Plain SCRAM gets 'n', which claims no support for binding.
    if (scramAlgorithm(name))
        return makeScram(name, credentials, std::move(nonce), 'n', std::nullopt);
    if (name == u"DIGEST-MD5")
        return makeDigestMd5(credentials, std::move(nonce), QStringLiteral("xmpp"));
    if (name == u"PLAIN")
        return std::make_unique<PlainMechanism>(credentials);
    return nullptr;
}

std::unique_ptr<SaslMechanism> chooseSaslMechanism(const QStringList& offered, const SaslChannel& channel,
                                                   const SaslCredentials& credentials, NonceSource nonce)
{
    static const char16_t* const scram[] = {u"SCRAM-SHA-512", u"SCRAM-SHA-256", u"SCRAM-SHA-1"};
    const bool canBind = channel.encrypted && !channel.bindings.isEmpty();
    // The binding to use: ours, best first, that the server lists. Without the server's list only
    // its default (tls-unique) could be assumed, which TLS 1.3 lacks and Qt does not expose.
    std::optional<ChannelBinding> binding;
    if (canBind && channel.serverBindingTypes) {
        // The order of our own list decides, not the server's: with A, B here and B, A there, A is
        // used.
        for (const ChannelBinding& b : channel.bindings) {
            if (!b.type.isEmpty() && channel.serverBindingTypes->contains(b.type)) {
                binding = b;
                break;
            }
        }
    }
    // Bound variants are tried before all unbound ones, so SCRAM-SHA-1-PLUS wins over plain
    // SCRAM-SHA-512.
    if (binding) {
        for (const char16_t* base : scram) {
            const QString name = QString::fromUtf16(base) + QStringLiteral("-PLUS");
            if (offered.contains(name))
                return makeScram(name, credentials, nonce, 'p', binding);
        }
    }
    // Matches by prefix and suffix, so a bound variant with a hash unknown here counts too; it
    // still shows that the server can bind.
    const bool serverCanBind = std::any_of(offered.cbegin(), offered.cend(), [](const QString& m) {
        return m.startsWith(u"SCRAM-") && m.endsWith(u"-PLUS");
    });
    // 'y' only where binding was possible here and the server offered no -PLUS at all; a server
    // that offered one gets 'n' when its binding types are not ours ('y' would be refused).
    const char flag = canBind && !serverCanBind ? 'y' : 'n';
    for (const char16_t* base : scram) {
        const QString name = QString::fromUtf16(base);
        if (offered.contains(name))
            return makeScram(name, credentials, nonce, flag, std::nullopt);
    }
    // These come after SCRAM, the digest before PLAIN. The nonce source is copied, not moved, so
    // it is still usable when the first candidate is turned down.
    for (const char16_t* name : {u"DIGEST-MD5", u"PLAIN"}) {
        const QString mechanism = QString::fromUtf16(name);
        if (!offered.contains(mechanism))
            continue;
        auto m = makeSaslMechanism(mechanism, credentials, nonce);
        // Asks the mechanism itself rather than its name: on an unencrypted stream PLAIN is
        // dropped, and the result is nullptr if nothing else was offered.
        if (m && (channel.encrypted || !m->sendsPasswordInClear()))
            return m;
    }
    return nullptr;
}

std::unique_ptr<SaslMechanism> chooseSaslMechanism(const QStringList& offered, bool encrypted,
                                                   const SaslCredentials& credentials, NonceSource nonce)
{
    // Sets only the encryption flag and leaves the rest of the channel at its defaults, for
    // callers that have no binding data to pass.
    SaslChannel channel;
    channel.encrypted = encrypted;
    return chooseSaslMechanism(offered, channel, credentials, std::move(nonce));
}

QString legacyAuthDigest(const QString& streamId, const QString& password)
{
    // The stream id comes first, with no separator, and the result is 40 lower-case hex digits.
    // The id ties the digest to one stream, so it must be that of the current one.
    return QString::fromLatin1(
        QCryptographicHash::hash((streamId + password).toUtf8(), QCryptographicHash::Sha1).toHex());
}

} // namespace gw::xmpp
