/*
 * Runs the client side of SASL logins against published and computed exchanges, and checks which
 * mechanism is picked from a server's offer. An exchange goes in order: initialResponse(),
 * respond() for what the server sends, then verifySuccess() with the data that came with the
 * success. The mechanism object remembers how far it got and whether the server has proved itself,
 * so a new exchange needs a new object. Nonces are injected, which makes the answers repeatable
 * byte for byte. From respond(), nullopt is a refusal, while an empty byte array is a real answer
 * that is sent.
 */
#include "xmpp/Sasl.h"
#include "xmpp/Sasl_p.h"

#include <QTest>

using namespace gw::xmpp;

namespace {

// The lambda holds its own copy of the nonce, so it may outlive the argument, and it returns the
// same value however often it is called.
NonceSource fixed(const QByteArray& nonce)
{
    return [nonce] { return nonce; };
}

// The order is user name, password, domain. The expected SCRAM proofs depend on the first two, and
// the DIGEST-MD5 rows on the domain, which serves as default realm and in digest-uri.
const SaslCredentials kUserPencil{QStringLiteral("user"), QStringLiteral("pencil"),
                                  QStringLiteral("example.org")};

} // namespace

// A slot with a _data partner runs once per row of it. The others, such as plain() and
// randomNonce(), run once.
class TestSasl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // RFC 5802 section 5 and RFC 7677 section 3.
    void scramPublishedVectors_data()
    {
        QTest::addColumn<QString>("mechanism");
        // This is what fixed() hands to the mechanism, and the r= value in serverFirst has to
        // begin with it.
        QTest::addColumn<QByteArray>("clientNonce");
        QTest::addColumn<QByteArray>("serverFirst");
        QTest::addColumn<QByteArray>("clientFinal");
        QTest::addColumn<QByteArray>("serverFinal");
        QTest::newRow("SCRAM-SHA-1")
            << "SCRAM-SHA-1" << QByteArray("fyko+d2lbbFgONRv9qkxdawL")
            << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096")
            << QByteArray("c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
                          "p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=")
            << QByteArray("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=");
        QTest::newRow("SCRAM-SHA-256")
            << "SCRAM-SHA-256" << QByteArray("rOprNGfwEbeRWgbNEkqO")
            << QByteArray(
                   "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
            << QByteArray("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                          "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")
            << QByteArray("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
    }
    void scramPublishedVectors()
    {
        QFETCH(QString, mechanism);
        QFETCH(QByteArray, clientNonce);
        QFETCH(QByteArray, serverFirst);
        QFETCH(QByteArray, clientFinal);
        QFETCH(QByteArray, serverFinal);

        // the server signature arrives with <success/> ...
        auto m = makeSaslMechanism(mechanism, kUserPencil, fixed(clientNonce));
        QVERIFY(m);
        QCOMPARE(m->name(), mechanism);
        QVERIFY(!m->sendsPasswordInClear());
        // The leading "n,," is the gs2 header of a client that does not bind to the channel.
        // makeSaslMechanism() is given no channel here, so no other header is possible.
        QCOMPARE(m->initialResponse(), std::optional<QByteArray>("n,,n=user,r=" + clientNonce));
        // The proof is computed over both first messages as well, so initialResponse() has to run
        // before respond().
        QCOMPARE(m->respond(serverFirst), std::optional<QByteArray>(clientFinal));
        QVERIFY(m->verifySuccess(serverFinal));

        // ... or as a last challenge, answered with an empty response
        m = makeSaslMechanism(mechanism, kUserPencil, fixed(clientNonce));
        m->initialResponse();
        m->respond(serverFirst);
        // The expected value is an optional that holds an empty array. With nullopt here the login
        // would stop instead of sending the empty answer.
        QCOMPARE(m->respond(serverFinal), std::optional<QByteArray>(QByteArray()));
        // The signature was already checked in respond() and the result remembered, so a success
        // without data is enough now.
        QVERIFY(m->verifySuccess({}));

        // a server that does not know the password cannot produce the signature
        for (const QByteArray& bad : {QByteArray("v=AAAA"), QByteArray("e=invalid-proof"), QByteArray()}) {
            // A new object per value keeps one failure from causing the next. The empty value
            // fails here, unlike above, because no signature has come in a challenge before it.
            m = makeSaslMechanism(mechanism, kUserPencil, fixed(clientNonce));
            m->initialResponse();
            m->respond(serverFirst);
            QVERIFY2(!m->verifySuccess(bad), bad.constData());
        }
        m = makeSaslMechanism(mechanism, kUserPencil, fixed(clientNonce));
        m->initialResponse();
        m->respond(serverFirst);
        QCOMPARE(m->respond("v=AAAA"), std::nullopt);
        // serverFinal is the right signature for this exchange, but the failed check before it is
        // final.
        QVERIFY(!m->verifySuccess(serverFinal)); // no second chance after a bad signature
    }

    // No RFC publishes SCRAM-SHA-512, -PLUS or 'y' exchanges: these were computed with Python's
    // hashlib and hmac from the RFC 7677 / RFC 5802 inputs, independently of this code.
    void scramComputedVectors_data()
    {
        QTest::addColumn<QString>("mechanism");
        // The letter that opens the gs2 header: 'n' for no binding, 'y' for a client that could
        // bind but saw no offer, 'p' for binding. Only the 'p' row has binding data.
        QTest::addColumn<char>("flag");
        QTest::addColumn<QByteArray>("bindingData");
        QTest::addColumn<QByteArray>("clientNonce");
        QTest::addColumn<QByteArray>("clientFirst");
        QTest::addColumn<QByteArray>("serverFirst");
        QTest::addColumn<QByteArray>("clientFinal");
        QTest::addColumn<QByteArray>("serverFinal");
        // Two rows share this message, with the same nonce, salt and count as the published
        // SCRAM-SHA-256 exchange, so they differ from it only in hash or binding.
        const QByteArray rfc7677First =
            "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
        QTest::newRow("SCRAM-SHA-512")
            << "SCRAM-SHA-512" << 'n' << QByteArray() << QByteArray("rOprNGfwEbeRWgbNEkqO")
            << QByteArray("n,,n=user,r=rOprNGfwEbeRWgbNEkqO") << rfc7677First
            << QByteArray("c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=gMGXRcevScNtxZ6/"
                          "8lQYpGtnsNAc3mGcmNomv+xnoOMw+3R2xNJdMNnzMlTN8PPC6wdp6dybEmDYXYTxwnYPJQ==")
            << QByteArray("v=ZQnYEgWQMFmmsM8aQMF0nDDCy/"
                          "AgCzkwk8CmMZYcMg0vSVlKDanekLtifDSeVGT4+5ZxXnJq199RVG2rR7N7Zw==");
        // The bytes 1 to 32, as many as a SHA-256 digest has. In the final message c= carries the
        // gs2 header followed by these bytes in base64, so they are part of what the proof covers.
        QByteArray binding;
        for (char c = 1; c <= 32; ++c)
            binding += c;
        QTest::newRow("SCRAM-SHA-256-PLUS, tls-server-end-point")
            << "SCRAM-SHA-256-PLUS" << 'p' << binding << QByteArray("rOprNGfwEbeRWgbNEkqO")
            << QByteArray("p=tls-server-end-point,,n=user,r=rOprNGfwEbeRWgbNEkqO") << rfc7677First
            << QByteArray("c=cD10bHMtc2VydmVyLWVuZC1wb2ludCwsAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=,"
                          "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                          "p=iewnHSRRfTAFmVgKHJEIWEKB8rw3MFGXwSNJNdh1bWA=")
            << QByteArray("v=ys6uARKiwMeJBpN/yM+fr+cBjXraLhrVngdONUpXrb4=");
        // User, password, nonce, salt and count are those of the published SCRAM-SHA-1 row. The
        // header alone changes c=, and with it the proof and the server's signature.
        QTest::newRow("SCRAM-SHA-1, 'y'")
            << "SCRAM-SHA-1" << 'y' << QByteArray() << QByteArray("fyko+d2lbbFgONRv9qkxdawL")
            << QByteArray("y,,n=user,r=fyko+d2lbbFgONRv9qkxdawL")
            << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096")
            << QByteArray(
                   "c=eSws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=BjZF5dV+EkD3YCb3pH3IP8riMGw=")
            << QByteArray("v=dsprQ5R2AGYt1kn4bQRwTAE0PTU=");
    }
    void scramComputedVectors()
    {
        QFETCH(QString, mechanism);
        QFETCH(char, flag);
        QFETCH(QByteArray, bindingData);
        QFETCH(QByteArray, clientNonce);
        QFETCH(QByteArray, clientFirst);
        QFETCH(QByteArray, serverFirst);
        QFETCH(QByteArray, clientFinal);
        QFETCH(QByteArray, serverFinal);
        // Only 'p' passes binding data. The other flags pass nullopt, as makeScram() would refuse
        // a combination that does not fit.
        const std::optional<ChannelBinding> binding =
            flag == 'p' ? std::optional(ChannelBinding{QStringLiteral("tls-server-end-point"), bindingData})
                        : std::nullopt;
        // makeScram() takes the flag as given, which makes it possible to test 'y' and 'p' without
        // going through chooseSaslMechanism().
        auto m = makeScram(mechanism, kUserPencil, fixed(clientNonce), flag, binding);
        QVERIFY(m);
        QCOMPARE(m->name(), mechanism);
        QCOMPARE(m->initialResponse(), std::optional<QByteArray>(clientFirst));
        QCOMPARE(m->respond(serverFirst), std::optional<QByteArray>(clientFinal));
        QVERIFY(m->verifySuccess(serverFinal));
        // A server that proves another channel (or none) does not verify.
        auto other = makeScram(mechanism, kUserPencil, fixed(clientNonce), flag, binding);
        other->initialResponse();
        other->respond(serverFirst);
        QByteArray forged = serverFinal;
        // Index 5 is the fourth character behind "v=", and the swap always changes it: in the
        // SHA-512 row "v=ZQnY" becomes "v=ZQnA". Length and alphabet stay right, so only the
        // comparison of the signature can fail.
        forged[5] = forged[5] == 'A' ? 'B' : 'A';
        QVERIFY(!other->verifySuccess(forged));
        // A -PLUS name binds, and nothing else does.
        QVERIFY(!makeScram(flag == 'p' ? mechanism.chopped(5) : mechanism + QStringLiteral("-PLUS"),
                           kUserPencil, fixed(clientNonce), flag, binding));
    }

    // Which mechanism, and which gs2 header (RFC 5802 section 6), for what each side can do.
    void channelBindingChoice_data()
    {
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("canBind");       // tls-server-end-point data at hand
        QTest::addColumn<QStringList>("listed"); // the server's XEP-0440 list; "-" for none
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QByteArray>("header");
        const QStringList endPoint{"tls-server-end-point"};
        const QStringList none{"-"};
        // The stronger of the two -PLUS names wins, and SCRAM-SHA-512 loses although its hash is
        // stronger, because it does not bind.
        QTest::newRow("binds with the best -PLUS")
            << QStringList{"SCRAM-SHA-1-PLUS", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-512", "PLAIN"} << true << true
            << endPoint << "SCRAM-SHA-256-PLUS" << QByteArray("p=tls-server-end-point,,");
        // Binding counts for more than the hash: SHA-1 with binding is taken before SHA-512
        // without.
        QTest::newRow("-PLUS over a stronger hash")
            << QStringList{"SCRAM-SHA-512", "SCRAM-SHA-1-PLUS"} << true << true << endPoint
            << "SCRAM-SHA-1-PLUS" << QByteArray("p=tls-server-end-point,,");
        // 'y' tells the server that the client could have bound but saw no -PLUS name. A server
        // that did offer one notices the contradiction and ends the login.
        QTest::newRow("-PLUS stripped: 'y'") << QStringList{"SCRAM-SHA-512", "SCRAM-SHA-256"} << true << true
                                             << endPoint << "SCRAM-SHA-512" << QByteArray("y,,");
        QTest::newRow("-PLUS and the list stripped: 'y'")
            << QStringList{"SCRAM-SHA-256", "SCRAM-SHA-1"} << true << true << none << "SCRAM-SHA-256"
            << QByteArray("y,,");
        // Without a list the client cannot know that its one binding type is accepted. It must not
        // say 'y' either, since the server does offer -PLUS and would have to refuse that.
        QTest::newRow("-PLUS without a list (tls-unique): 'n'")
            << QStringList{"SCRAM-SHA-512-PLUS", "SCRAM-SHA-512"} << true << true << none << "SCRAM-SHA-512"
            << QByteArray("n,,");
        // The list names no type the client has data for, so it falls back to the same hash
        // without binding.
        QTest::newRow("-PLUS with other types only: 'n'")
            << QStringList{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"} << true << true
            << QStringList{"tls-exporter"} << "SCRAM-SHA-256" << QByteArray("n,,");
        QTest::newRow("no binding data here: 'n'")
            << QStringList{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"} << true << false << endPoint
            << "SCRAM-SHA-256" << QByteArray("n,,");
        // Binding data is present in this row, but without encryption it is not used, and the
        // header does not claim the ability.
        QTest::newRow("no TLS: 'n'") << QStringList{"SCRAM-SHA-1"} << false << true << none << "SCRAM-SHA-1"
                                     << QByteArray("n,,");
        // A -PLUS name cannot be used without binding, so nothing is chosen and the header column
        // goes unread.
        QTest::newRow("-PLUS only, cannot bind")
            << QStringList{"SCRAM-SHA-1-PLUS"} << true << false << endPoint << "" << QByteArray();
    }
    void channelBindingChoice()
    {
        QFETCH(QStringList, offered);
        QFETCH(bool, encrypted);
        QFETCH(bool, canBind);
        QFETCH(QStringList, listed);
        QFETCH(QString, chosen);
        QFETCH(QByteArray, header);
        SaslChannel channel;
        channel.encrypted = encrypted;
        // The value of the 32 bytes does not matter here: the first message names the binding type
        // but does not contain the data, and the test goes no further.
        if (canBind)
            channel.bindings.append({QStringLiteral("tls-server-end-point"), QByteArray(32, '\x07')});
        // "-" stands for a server that sent no list, which is not the same as an empty list. In
        // that case the field keeps its default.
        if (listed != QStringList{"-"})
            channel.serverBindingTypes = listed;
        auto m = chooseSaslMechanism(offered, channel, kUserPencil, fixed("abc"));
        // No mechanism gives a null QString, which compares equal to the "" of the rows that
        // expect none.
        QCOMPARE(m ? m->name() : QString(), chosen);
        if (m)
            QCOMPARE(*m->initialResponse(), header + "n=user,r=abc");
    }

    void scramRefusesBadServerFirst_data()
    {
        QTest::addColumn<QByteArray>("serverFirst");
        // Our nonce does occur in the server's, but behind "xyz". It has to be the beginning.
        QTest::newRow("nonce not extending ours")
            << QByteArray("r=xyzfyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096");
        // One below the 4096 of the published exchanges, which is accepted, so the two together
        // fix the lower limit.
        QTest::newRow("iterations too few")
            << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4095");
        // The client repeats the hash as often as the server says, so without an upper limit a
        // server could keep it busy at will.
        QTest::newRow("iterations absurd")
            << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=1000001");
        // Twenty digits are more than a 64-bit integer holds. The number must be refused and not
        // wrap round to one that happens to be in range.
        QTest::newRow("iterations overflow")
            << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=99999999999999999999");
        QTest::newRow("iterations not a number")
            << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4k");
        QTest::newRow("no salt") << QByteArray("r=fyko+d2lbbFgONRv9qkxdawL3rfc,i=4096");
        QTest::newRow("no nonce") << QByteArray("s=QSXCR+Q6sek8bf92,i=4096");
        // SCRAM reserves m= for extensions a client must understand. The fields behind it are
        // valid, so the m= alone has to cause the refusal.
        QTest::newRow("mandatory extension")
            << QByteArray("m=ext,r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096");
        QTest::newRow("garbage") << QByteArray("\x01\x02");
        QTest::newRow("empty") << QByteArray();
    }
    void scramRefusesBadServerFirst()
    {
        QFETCH(QByteArray, serverFirst);
        auto m =
            makeSaslMechanism(QStringLiteral("SCRAM-SHA-1"), kUserPencil, fixed("fyko+d2lbbFgONRv9qkxdawL"));
        m->initialResponse();
        QCOMPARE(m->respond(serverFirst), std::nullopt);
        // After a refused challenge no signature is accepted any more, however well formed.
        QVERIFY(!m->verifySuccess("v=rmF9pqV8S7suAoZWja4dJRkFsKQ="));
    }

    void scramEscapesAndPreparesTheUsername()
    {
        SaslCredentials c = kUserPencil;
        c.username = QStringLiteral("a=b,c");
        auto m = makeSaslMechanism(QStringLiteral("SCRAM-SHA-256"), c, fixed("abc"));
        // A comma separates the fields and an equals sign starts an escape, so a=b,c is sent as
        // a=3Db=2Cc.
        QCOMPARE(m->initialResponse(), std::optional<QByteArray>("n,,n=a=3Db=2Cc,r=abc"));

        // SASLprep maps non-ASCII spaces to a space and removes soft hyphens: both sides of
        // the exchange agree on the prepared password.
        SaslCredentials plain = kUserPencil;
        SaslCredentials odd = kUserPencil;
        plain.password = QStringLiteral("pen cil");
        // U+00A0 is a no-break space and U+00AD a soft hyphen, so the prepared form is "pen cil",
        // the same as the other password.
        odd.password = QString::fromUtf16(u"pen\u00A0c\u00ADil");
        // The server's nonce "abcdef" extends the "abc" given to both mechanisms, as it must.
        const QByteArray first = "r=abcdef,s=QSXCR+Q6sek8bf92,i=4096";
        auto a = makeSaslMechanism(QStringLiteral("SCRAM-SHA-1"), plain, fixed("abc"));
        auto b = makeSaslMechanism(QStringLiteral("SCRAM-SHA-1"), odd, fixed("abc"));
        a->initialResponse();
        b->initialResponse();
        QCOMPARE(a->respond(first), b->respond(first));
    }

    // RFC 2831 section 4 (an IMAP exchange, hence the service).
    void digestMd5PublishedVector()
    {
        const SaslCredentials chris{QStringLiteral("chris"), QStringLiteral("secret"),
                                    QStringLiteral("elwood.innosoft.com")};
        const QByteArray challenge = "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\","
                                     "algorithm=md5-sess,charset=utf-8";
        // The whole answer is compared as bytes, so the order of its fields and the quoting matter
        // too. nc is 1 because the server's nonce is used for the first time.
        const QByteArray response = "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce="
                                    "\"OA6MG9tEQGm2hh\",nc=00000001,"
                                    "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
                                    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";

        // The service goes into digest-uri and so into the hash. makeSaslMechanism() would put
        // xmpp there, and the published response would not match.
        auto m = makeDigestMd5(chris, fixed("OA6MHXh6VqTrRk"), QStringLiteral("imap"));
        QCOMPARE(m->name(), QStringLiteral("DIGEST-MD5"));
        // In DIGEST-MD5 the server speaks first, so nullopt means here that there is nothing to
        // send yet and not that the exchange failed.
        QCOMPARE(m->initialResponse(), std::nullopt);
        QCOMPARE(m->respond(challenge), std::optional<QByteArray>(response));
        QCOMPARE(m->respond("rspauth=ea40f60335c427b5527b84dbabcdfffd"),
                 std::optional<QByteArray>(QByteArray()));
        QVERIFY(m->verifySuccess({}));

        // rspauth may come with <success/> instead
        m = makeDigestMd5(chris, fixed("OA6MHXh6VqTrRk"), QStringLiteral("imap"));
        m->respond(challenge);
        QVERIFY(m->verifySuccess("rspauth=ea40f60335c427b5527b84dbabcdfffd"));

        // a wrong rspauth, or none at all, does not verify
        m = makeDigestMd5(chris, fixed("OA6MHXh6VqTrRk"), QStringLiteral("imap"));
        m->respond(challenge);
        // The value has the right form and length, so only comparing it with the expected digest
        // can refuse it.
        QCOMPARE(m->respond("rspauth=00000000000000000000000000000000"), std::nullopt);
        m = makeDigestMd5(chris, fixed("OA6MHXh6VqTrRk"), QStringLiteral("imap"));
        m->respond(challenge);
        // The server accepted the login without showing that it knows the password, and that does
        // not count as success.
        QVERIFY(!m->verifySuccess({}));
    }

    void digestMd5ForXmpp_data()
    {
        QTest::addColumn<QByteArray>("challenge");
        // The text is looked for inside the answer, so the quotes belong to it.
        QTest::addColumn<QByteArray>("expectRealm"); // empty: refused
        QTest::newRow("realm from the challenge")
            << QByteArray("realm=\"r.example\",nonce=\"abc\",qop=\"auth\",charset=utf-8,algorithm=md5-sess")
            << QByteArray("realm=\"r.example\"");
        // The challenge names no realm, so the domain from kUserPencil is taken.
        QTest::newRow("realm defaults to the domain")
            << QByteArray("nonce=\"abc\",qop=\"auth\",algorithm=md5-sess")
            << QByteArray("realm=\"example.org\"");
        // The nonce holds an escaped quote and a comma, so the challenge cannot simply be split at
        // commas. "auth" is found although it is second in the qop list.
        QTest::newRow("spaces, quoted commas, several qops")
            << QByteArray(" nonce = \"a\\\"b,c\" , qop=\"auth-int,auth\",algorithm=md5-sess")
            << QByteArray("realm=\"example.org\"");
        // The client does only plain "auth". A server that insists on another quality of
        // protection is refused.
        QTest::newRow("no auth qop") << QByteArray("nonce=\"abc\",qop=\"auth-conf\",algorithm=md5-sess")
                                     << QByteArray();
        QTest::newRow("no nonce") << QByteArray("qop=\"auth\",algorithm=md5-sess") << QByteArray();
        // A repeated nonce is refused instead of picking one of the two.
        QTest::newRow("two nonces") << QByteArray("nonce=\"a\",nonce=\"b\",algorithm=md5-sess")
                                    << QByteArray();
        QTest::newRow("wrong algorithm") << QByteArray("nonce=\"abc\",algorithm=md5") << QByteArray();
        QTest::newRow("unterminated quote") << QByteArray("nonce=\"abc,algorithm=md5-sess") << QByteArray();
        QTest::newRow("garbage") << QByteArray("\x01\x02") << QByteArray();
    }
    void digestMd5ForXmpp()
    {
        QFETCH(QByteArray, challenge);
        QFETCH(QByteArray, expectRealm);
        // This goes through makeSaslMechanism() and not makeDigestMd5(), so the xmpp service in
        // digest-uri is covered as well.
        auto m = makeSaslMechanism(QStringLiteral("DIGEST-MD5"), kUserPencil, fixed("cn"));
        const auto response = m->respond(challenge);
        if (expectRealm.isEmpty()) {
            QCOMPARE(response, std::nullopt);
            return;
        }
        QVERIFY(response);
        QVERIFY2(response->contains(expectRealm), response->constData());
        QVERIFY(response->contains("digest-uri=\"xmpp/example.org\""));
    }

    void plain()
    {
        auto m = makeSaslMechanism(QStringLiteral("PLAIN"), kUserPencil);
        QVERIFY(m->sendsPasswordInClear());
        // The length is given because the data contains NUL bytes and begins with one: 1 + 4 + 1 +
        // 6 = 12. Without it QByteArray would stop at the first NUL. Nothing stands before that
        // NUL, so no separate authorisation identity is sent.
        QCOMPARE(m->initialResponse(), std::optional<QByteArray>(QByteArray("\0user\0pencil", 12)));
        // PLAIN consists of one message, so any challenge after it is refused.
        QCOMPARE(m->respond("anything"), std::nullopt);
    }

    void choice_data()
    {
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("chosen"); // empty: none
        // PLAIN stands first and still loses, so the order of the server's list does not count.
        // X-OAUTH2 is a name that is never chosen here.
        const QStringList all{"PLAIN", "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256", "X-OAUTH2"};
        QTest::newRow("all") << all << true << "SCRAM-SHA-256";
        QTest::newRow("SHA-512 first") << all + QStringList{"SCRAM-SHA-512"} << false << "SCRAM-SHA-512";
        QTest::newRow("no SHA-256") << QStringList{"PLAIN", "SCRAM-SHA-1", "DIGEST-MD5"} << true
                                    << "SCRAM-SHA-1";
        // Neither offer is SCRAM and the link is not encrypted. DIGEST-MD5 is still allowed there,
        // as it does not send the password itself.
        QTest::newRow("digest before plain") << QStringList{"PLAIN", "DIGEST-MD5"} << false << "DIGEST-MD5";
        QTest::newRow("plain when encrypted") << QStringList{"PLAIN", "X-OAUTH2"} << true << "PLAIN";
        QTest::newRow("never plain in the clear") << QStringList{"PLAIN"} << false << "";
        // The call in choice() passes only whether the link is encrypted and no binding data, so a
        // -PLUS name cannot be used.
        QTest::newRow("channel binding only") << QStringList{"SCRAM-SHA-1-PLUS"} << true << "";
        QTest::newRow("nothing") << QStringList{} << true << "";
    }
    void choice()
    {
        QFETCH(QStringList, offered);
        QFETCH(bool, encrypted);
        QFETCH(QString, chosen);
        // Takes a bool where channelBindingChoice() passes a whole SaslChannel. No nonce is
        // injected, since only the name is compared.
        auto m = chooseSaslMechanism(offered, encrypted, kUserPencil);
        QCOMPARE(m ? m->name() : QString(), chosen);
    }

    // Without an injected source the nonce is random and fit for SCRAM.
    void randomNonce()
    {
        auto a = makeSaslMechanism(QStringLiteral("SCRAM-SHA-1"), kUserPencil);
        auto b = makeSaslMechanism(QStringLiteral("SCRAM-SHA-1"), kUserPencil);
        const QByteArray ra = *a->initialResponse();
        QVERIFY(ra != *b->initialResponse());
        // "n,,n=user,r=" takes 12 characters, so more than 20 means a nonce of at least 9.
        QVERIFY(ra.size() > 20);
        // Two commas belong to the header and one stands before r=. A fourth would come from the
        // nonce and cut the field short for the server.
        QCOMPARE(ra.count(','), 3);
    }

    // XEP-0078 example.
    void legacyDigest()
    {
        // The digest is the SHA-1 of the stream id followed by the password, in lower-case hex.
        // The two arguments must not be swapped, as the order changes the result.
        QCOMPARE(legacyAuthDigest(QStringLiteral("3EE948B0"), QStringLiteral("Calli0pe")),
                 QStringLiteral("48fc78be9ec8f86d8ce1c39c320c97c21d62334d"));
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestSasl)
#include "tst_sasl.moc"
