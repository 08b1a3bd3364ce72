/*
 * Signs in as a state machine driven by the socket's signals: incoming bytes gather in m_in, and
 * m_step says which closing tag or element must turn up before the next request goes out. A stream
 * header is sent three times, after connecting, after the TLS handshake and after authentication,
 * because each of the last two restarts the XML stream. The caller sets the callbacks, calls
 * start() and keeps an event loop running. After the bind answer the object only passes bytes on.
 */
#pragma once

// The floor programs' sign-in: a bare QSslSocket in the fewest steps the protocol allows
// (stream, STARTTLS, SCRAM-SHA-1, bind). It waits for each step's answer as a client must and
// parses nothing beyond what it needs. Once the session is bound, `bound` is called (the
// caller's own stanzas go next) and every byte that follows goes to `data`.

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslSocket>

#include <functional>

namespace gw::bench {

// The socket is held by reference and must outlive this object. The QObject member rules out
// copying and moving, which the lambdas that capture `this` depend on.
class FloorSignIn
{
public:
    struct Account
    {
        QString host;
        quint16 port = 0;
        // Goes into the SCRAM message unescaped, so it must hold no ',' or '='.
        QByteArray user;
        QByteArray domain;
        QByteArray password;
    };
    std::function<void()> bound;
    std::function<void(const QByteArray&)> data;
    // The text is valid only during the call, since a socket error's message comes from a
    // qPrintable temporary: copy it to keep it.
    std::function<void(const char*)> failed;

    // The stream element stays open, because every later stanza is its child. The domain is
    // inserted unescaped.
    static QByteArray header(const QByteArray& domain)
    {
        return "<?xml version='1.0'?><stream:stream to='" + domain +
               "' version='1.0' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
    }

    // The socket carries the caller's TLS configuration. Its signals reach this object only while
    // it lives.
    FloorSignIn(QSslSocket& socket, Account account)
        : m_socket(socket)
        , m_account(std::move(account))
        , m_clientNonce(QByteArray::number(QRandomGenerator::global()->generate64(), 16))
        , m_clientFirstBare("n=" + m_account.user + ",r=" + m_clientNonce)
    {
        // The certificate is checked against the domain, not the host connected to, so the host
        // may be a plain loopback address.
        m_socket.setPeerVerifyName(QString::fromUtf8(m_account.domain));
        QObject::connect(&m_socket, &QSslSocket::connected, &m_context,
                         [this] { m_socket.write(header(m_account.domain)); });
        QObject::connect(&m_socket, &QSslSocket::encrypted, &m_context, [this] {
            // Drops whatever arrived before encryption, so that features sent in the clear can't
            // satisfy the TlsFeatures step.
            m_in.clear();
            m_socket.write(header(m_account.domain));
        });
        QObject::connect(&m_socket, &QSslSocket::sslErrors, &m_context,
                         [this](const QList<QSslError>&) { fail("certificate refused"); });
        QObject::connect(&m_socket, &QSslSocket::errorOccurred, &m_context,
                         [this] { fail(qPrintable(m_socket.errorString())); });
        QObject::connect(&m_socket, &QSslSocket::readyRead, &m_context, [this] { readyRead(); });
    }

    void start() { m_socket.connectToHost(m_account.host, m_account.port); }

private:
    // Each value but Done names what is awaited next, not what was last sent.
    enum class Step
    {
        Features,
        Proceed,
        TlsFeatures,
        Challenge,
        Success,
        BoundFeatures,
        Bound,
        Done
    };

    // Leaves m_step and the socket as they are, so a later socket error can call `failed` again.
    void fail(const char* what)
    {
        if (failed)
            failed(what);
    }

    // Qt takes the message first and the key second, the reverse of this helper.
    static QByteArray hmac(const QByteArray& key, const QByteArray& text)
    {
        return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha1);
    }

    void readyRead()
    {
        if (m_step == Step::Done) {
            if (data)
                data(m_socket.readAll());
            return;
        }
        // An answer may be split over reads: "</stream:feat" matches nothing, and the step runs
        // once "ures>" has been appended.
        m_in += m_socket.readAll();
        switch (m_step) {
        case Step::Features:
            if (!m_in.contains("</stream:features>"))
                return;
            m_in.clear();
            m_socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            m_step = Step::Proceed;
            return;
        case Step::Proceed:
            if (!m_in.contains("<proceed"))
                return;
            m_in.clear();
            m_step = Step::TlsFeatures;
            m_socket.startClientEncryption();
            return;
        case Step::TlsFeatures:
            if (!m_in.contains("</stream:features>"))
                return;
            m_in.clear();
            m_socket.write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='SCRAM-SHA-1'>" +
                           QByteArray("n,," + m_clientFirstBare).toBase64() + "</auth>");
            m_step = Step::Challenge;
            return;
        case Step::Challenge:
            if (!m_in.contains("</challenge>"))
                return;
            answerChallenge();
            return;
        case Step::Success:
            if (m_in.contains("<failure")) {
                fail("authentication failed");
                return;
            }
            if (!m_in.contains("</success>") && !m_in.contains("<success"))
                return;
            m_in.clear();
            m_socket.write(header(m_account.domain));
            m_step = Step::BoundFeatures;
            return;
        case Step::BoundFeatures:
            if (!m_in.contains("</stream:features>"))
                return;
            m_in.clear();
            m_socket.write("<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
            m_step = Step::Bound;
            return;
        case Step::Bound: {
            const qsizetype end = m_in.indexOf("</iq>");
            if (end < 0)
                return;
            // 5 is the length of "</iq>". Bytes behind it may have come in the same read and are
            // kept for `data`.
            const QByteArray rest = m_in.mid(end + 5);
            m_in.clear();
            // Set before `bound` runs, so that reads from then on take the Done path; `rest`
            // follows once the caller has sent its stanzas.
            m_step = Step::Done;
            if (bound)
                bound();
            if (!rest.isEmpty() && data)
                data(rest);
            return;
        }
        case Step::Done:
            return;
        }
    }

    void answerChallenge()
    {
        static const QRegularExpression body(QStringLiteral("<challenge[^>]*>([^<]*)</challenge>"));
        // Without a match the capture is empty, so the salt stays empty and the check below fails.
        const QByteArray serverFirst =
            QByteArray::fromBase64(body.match(QString::fromLatin1(m_in)).captured(1).toLatin1());
        m_in.clear();
        QByteArray nonce, salt;
        int iterations = 0;
        // "r=ab12XY,s=c2FsdA==,i=4096" gives the nonce "ab12XY", the salt "salt" and 4096
        // iterations. Base64 has no commas, so the split is unambiguous.
        for (const QByteArray& part : serverFirst.split(',')) {
            if (part.startsWith("r="))
                nonce = part.mid(2);
            else if (part.startsWith("s="))
                salt = QByteArray::fromBase64(part.mid(2));
            else if (part.startsWith("i="))
                iterations = part.mid(2).toInt();
        }
        // The server extends the client's nonce, so a different prefix belongs to another
        // exchange. A count that is no number reads as 0 and is refused.
        if (!nonce.startsWith(m_clientNonce) || salt.isEmpty() || iterations <= 0) {
            fail("bad SCRAM challenge");
            return;
        }
        const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(
            QCryptographicHash::Sha1, m_account.password, salt, iterations, 20);
        const QByteArray clientKey = hmac(salted, "Client Key");
        const QByteArray storedKey = QCryptographicHash::hash(clientKey, QCryptographicHash::Sha1);
        // "biws" is the base64 of "n,,", the prefix sent with the first message; the two must
        // agree.
        const QByteArray finalBare = "c=biws,r=" + nonce;
        // The server signs the same three messages, so they must match what was exchanged byte for
        // byte.
        const QByteArray signature =
            hmac(storedKey, QByteArray(m_clientFirstBare + ',' + serverFirst + ',' + finalBare));
        // Both values are 20 bytes of SHA-1. XOR undoes itself (0x5A ^ 0x0F = 0x55, 0x55 ^ 0x0F =
        // 0x5A), so the server can recover the client key and compare its hash with the stored
        // key.
        QByteArray proof = clientKey;
        for (int i = 0; i < proof.size(); ++i)
            proof[i] = char(proof[i] ^ signature[i]);
        m_socket.write("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                       QByteArray(finalBare + ",p=" + proof.toBase64()).toBase64() + "</response>");
        m_step = Step::Success;
    }

    QObject m_context; // ends the connections with this object
    QSslSocket& m_socket;
    // The order of these three matters: members are initialised as declared, and m_clientFirstBare
    // is built from the other two.
    const Account m_account;
    const QByteArray m_clientNonce;
    const QByteArray m_clientFirstBare;
    Step m_step = Step::Features;
    QByteArray m_in;
};

} // namespace gw::bench
