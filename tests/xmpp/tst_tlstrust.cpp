// The certificate helpers: tls-server-end-point data for each signature algorithm, the plain
// words of a refusal, the fingerprint.

#include "xmpp/TlsTrust.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace gw::xmpp;

// Makes throwaway certificates with the openssl command line tool and compares what the
// certificate helpers return with values worked out through Qt's own hash functions.
// serverEndPoint runs once for each row of serverEndPoint_data, fingerprint makes a certificate of
// its own, and problemsInPlainWords needs only a list of errors. The tests share no state: each
// certificate is written to a temporary directory that goes away with the test. The openssl
// program has to be found on the PATH.
class TestTlsTrust : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // RFC 5929 section 4.1: the certificate's own signature hash, SHA-256 for MD5 and SHA-1;
    // nothing for algorithms without one hash.
    void serverEndPoint_data()
    {
        QTest::addColumn<QStringList>("keyArguments"); // openssl req -newkey ... -<digest>
        QTest::addColumn<int>("hash");                 // QCryptographicHash::Algorithm, -1: none
        QTest::newRow("RSA, SHA-256")
            << QStringList{"-newkey", "rsa:2048", "-sha256"} << int(QCryptographicHash::Sha256);
        QTest::newRow("RSA, SHA-384")
            << QStringList{"-newkey", "rsa:2048", "-sha384"} << int(QCryptographicHash::Sha384);
        QTest::newRow("RSA, SHA-1 becomes SHA-256")
            << QStringList{"-newkey", "rsa:2048", "-sha1"} << int(QCryptographicHash::Sha256);
        // A P-256 key signed with SHA-512: the expected hash follows the signature, so a choice
        // made from the size of the curve would fail here.
        QTest::newRow("ECDSA, SHA-512")
            << QStringList{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-sha512"}
            << int(QCryptographicHash::Sha512);
        // With RSA-PSS the algorithm identifier alone does not name the hash; it stands in the
        // parameters that follow, so this row needs them to be read.
        QTest::newRow("RSA-PSS, SHA-384") << QStringList{"-newkey",
                                                         "rsa-pss",
                                                         "-pkeyopt",
                                                         "rsa_keygen_bits:2048",
                                                         "-sha384",
                                                         "-sigopt",
                                                         "rsa_padding_mode:pss"}
                                          << int(QCryptographicHash::Sha384);
        QTest::newRow("Ed25519: none") << QStringList{"-newkey", "ed25519"} << -1;
    }
    void serverEndPoint()
    {
        QFETCH(QStringList, keyArguments);
        QFETCH(int, hash);
        QTemporaryDir dir;
        QProcess openssl;
        openssl.setWorkingDirectory(dir.path());
        openssl.start(QStringLiteral("openssl"),
                      QStringList{"req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=example.org",
                                  "-keyout", "key.pem", "-outform", "DER", "-out", "cert.der"} +
                          keyArguments);
        // Also false when openssl could not be started, so a machine without it fails here and not
        // later at the missing cert.der.
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);
        QFile file(dir.filePath(QStringLiteral("cert.der")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray der = file.readAll();
        const auto data = tlsServerEndPoint(der);
        if (hash < 0) {
            QVERIFY(!data);
            return;
        }
        QVERIFY(data);
        // The hash runs over the whole DER file, signature included, not over the signed part
        // alone.
        QCOMPARE(*data, QCryptographicHash::hash(der, QCryptographicHash::Algorithm(hash)));
        // Truncated or garbled DER gives nothing, and never reads past the end.
        for (qsizetype cut : {qsizetype(0), qsizetype(1), qsizetype(4), der.size() / 2, der.size() - 300})
            QVERIFY(!tlsServerEndPoint(der.left(cut)));
        QVERIFY(!tlsServerEndPoint(QByteArray(64, '\xff')));
    }

    void problemsInPlainWords()
    {
        const QList<QSslError> errors{
            QSslError(QSslError::SelfSignedCertificate), QSslError(QSslError::HostNameMismatch),
            QSslError(QSslError::CertificateExpired), QSslError(QSslError::UnableToGetLocalIssuerCertificate),
            QSslError(QSslError::UnableToVerifyFirstCertificate)};
        // Five errors give four phrases: the last two both mean an unknown authority, and that
        // phrase may appear once only. The others keep the order of the list.
        QCOMPARE(certificateProblems(errors),
                 (QStringList{"it is self-signed", "it is for another name", "it has expired",
                              "it is issued by an unknown authority"}));
    }

    void fingerprint()
    {
        QTemporaryDir dir;
        QProcess openssl;
        openssl.setWorkingDirectory(dir.path());
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                       "-days", "2", "-subj", "/CN=a", "-keyout", "key.pem", "-out", "cert.pem"});
        QVERIFY(openssl.waitForFinished(30000));
        const auto certs = QSslCertificate::fromPath(dir.filePath(QStringLiteral("cert.pem")));
        QCOMPARE(certs.size(), 1);
        const QString text = sha256Fingerprint(certs.front());
        // 32 bytes as two hex digits each, with a separator between neighbours but none at the
        // end: 32 * 3 - 1 = 95 characters.
        QCOMPARE(text.size(), 32 * 3 - 1);
        // Without the colons the text must decode to the raw digest, which checks the digits and
        // their order.
        QCOMPARE(QByteArray::fromHex(text.toLatin1().replace(':', "")),
                 certs.front().digest(QCryptographicHash::Sha256));
        QCOMPARE(text, text.toUpper());
    }
};

QTEST_GUILESS_MAIN(TestTlsTrust)
#include "tst_tlstrust.moc"
