// The sign-in floor: a Qt GUI program that signs in with a bare QSslSocket in the fewest steps
// the protocol allows (stream, STARTTLS, SCRAM-SHA-1, bind, roster get), trusting only the CA
// file named by SSL_CERT_FILE, with the password on its command line. It waits for each step's
// answer as a client must, parses nothing beyond what it needs, and exits once the roster
// result is in: 0 on success, 1 with a line on stderr otherwise.
//
//   gw_bench_signinfloor HOST PORT USER DOMAIN PASSWORD
#include <QApplication>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cstdio>

namespace {

QByteArray header(const QByteArray& domain)
{
    return "<?xml version='1.0'?><stream:stream to='" + domain +
           "' version='1.0' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
}

QByteArray hmac(const QByteArray& key, const QByteArray& text)
{
    return QMessageAuthenticationCode::hash(text, key, QCryptographicHash::Sha1);
}

int fail(const char* what)
{
    std::fprintf(stderr, "signin floor: %s\n", what);
    QCoreApplication::exit(1);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: gw_bench_signinfloor HOST PORT USER DOMAIN PASSWORD\n");
        return 2;
    }
    const QString host = args.at(1);
    const auto port = quint16(args.at(2).toUInt());
    const QByteArray user = args.at(3).toUtf8();
    const QByteArray domain = args.at(4).toUtf8();
    const QByteArray password = args.at(5).toUtf8();

    enum class Step
    {
        Features,
        Proceed,
        TlsFeatures,
        Challenge,
        Success,
        BoundFeatures,
        Bound,
        Roster
    };
    Step step = Step::Features;
    QByteArray in;
    const QByteArray clientNonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const QByteArray clientFirstBare = "n=" + user + ",r=" + clientNonce;

    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("SSL_CERT_FILE")));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(config);
    socket.setPeerVerifyName(QString::fromUtf8(domain));

    QObject::connect(&socket, &QSslSocket::connected, [&] { socket.write(header(domain)); });
    QObject::connect(&socket, &QSslSocket::encrypted, [&] {
        in.clear();
        socket.write(header(domain));
    });
    QObject::connect(&socket, &QSslSocket::sslErrors,
                     [&](const QList<QSslError>&) { fail("certificate refused"); });
    QObject::connect(&socket, &QSslSocket::errorOccurred, [&] { fail(qPrintable(socket.errorString())); });
    QObject::connect(&socket, &QSslSocket::readyRead, [&] {
        in += socket.readAll();
        switch (step) {
        case Step::Features:
            if (!in.contains("</stream:features>"))
                return;
            in.clear();
            socket.write("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            step = Step::Proceed;
            return;
        case Step::Proceed:
            if (!in.contains("<proceed"))
                return;
            in.clear();
            step = Step::TlsFeatures;
            socket.startClientEncryption();
            return;
        case Step::TlsFeatures:
            if (!in.contains("</stream:features>"))
                return;
            in.clear();
            socket.write("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='SCRAM-SHA-1'>" +
                         QByteArray("n,," + clientFirstBare).toBase64() + "</auth>");
            step = Step::Challenge;
            return;
        case Step::Challenge: {
            if (!in.contains("</challenge>"))
                return;
            static const QRegularExpression body(QStringLiteral("<challenge[^>]*>([^<]*)</challenge>"));
            const QByteArray serverFirst =
                QByteArray::fromBase64(body.match(QString::fromLatin1(in)).captured(1).toLatin1());
            in.clear();
            QByteArray nonce, salt;
            int iterations = 0;
            for (const QByteArray& part : serverFirst.split(',')) {
                if (part.startsWith("r="))
                    nonce = part.mid(2);
                else if (part.startsWith("s="))
                    salt = QByteArray::fromBase64(part.mid(2));
                else if (part.startsWith("i="))
                    iterations = part.mid(2).toInt();
            }
            if (!nonce.startsWith(clientNonce) || salt.isEmpty() || iterations <= 0) {
                fail("bad SCRAM challenge");
                return;
            }
            const QByteArray salted =
                QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha1, password, salt, iterations, 20);
            const QByteArray clientKey = hmac(salted, "Client Key");
            const QByteArray storedKey = QCryptographicHash::hash(clientKey, QCryptographicHash::Sha1);
            const QByteArray finalBare = "c=biws,r=" + nonce;
            const QByteArray signature =
                hmac(storedKey, QByteArray(clientFirstBare + ',' + serverFirst + ',' + finalBare));
            QByteArray proof = clientKey;
            for (int i = 0; i < proof.size(); ++i)
                proof[i] = char(proof[i] ^ signature[i]);
            socket.write("<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                         QByteArray(finalBare + ",p=" + proof.toBase64()).toBase64() + "</response>");
            step = Step::Success;
            return;
        }
        case Step::Success:
            if (in.contains("<failure")) {
                fail("authentication failed");
                return;
            }
            if (!in.contains("</success>") && !in.contains("<success"))
                return;
            in.clear();
            socket.write(header(domain));
            step = Step::BoundFeatures;
            return;
        case Step::BoundFeatures:
            if (!in.contains("</stream:features>"))
                return;
            in.clear();
            socket.write("<iq type='set' id='b'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
            step = Step::Bound;
            return;
        case Step::Bound:
            if (!in.contains("</iq>"))
                return;
            in.clear();
            socket.write("<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>");
            step = Step::Roster;
            return;
        case Step::Roster:
            if (!in.contains("</iq>") && !in.contains("id='r'/>") && !in.contains("id=\"r\"/>"))
                return;
            socket.write("</stream:stream>");
            socket.flush();
            QCoreApplication::exit(0);
            return;
        }
    });
    QTimer::singleShot(30000, [] { fail("no roster within 30 s"); });
    socket.connectToHost(host, port);
    return QApplication::exec();
}
