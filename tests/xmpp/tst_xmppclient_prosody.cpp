// The client and the roster module against a real Prosody on loopback.

#include "support/DBusSession.h"
#include "support/EjabberdServer.h"
#include "support/ProsodyServer.h"
#include "xmpp/Roster.h"
#include "xmpp/XmppClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace gw::xmpp;
using gw::test::EjabberdServer;
using gw::test::ProsodyServer;
using gw::test::waitUntil;

// Runs XmppClient and Roster through sign-on, certificate trust, roster edits and stanza exchanges
// with live servers, and judges them by the signals they emit. A typical test sets server options,
// registers accounts, starts the server, points a Probe at it and waits until the spies' counts
// move, then compares counts and signal arguments. Tests with several cases read their rows from a
// companion slot ending in _data. SSL_CERT_FILE and SSL_CERT_DIR belong to the whole process, so
// the trust environment must be in place before a client connects, and it outlasts the test unless
// put back. The metatype declarations let recorded signal arguments be read back with value<T>().
Q_DECLARE_METATYPE(gw::xmpp::Element)
Q_DECLARE_METATYPE(gw::xmpp::RosterUser)
Q_DECLARE_METATYPE(gw::xmpp::UntrustedCertificate)

namespace {

// Milliseconds, as QProcess::waitForFinished takes them. It limits one wait, not one test:
// Probe::login waits once to connect and once to authenticate, so it can take up to 30 seconds
// before it gives up.
constexpr int kWait = 15000;

// One client with spies on every signal.
struct Probe
{
    // The account's domain is localhost in each test, while the override alone decides where the
    // socket goes. Tests for direct TLS or ejabberd replace the override before connecting. The
    // parsed JID is dereferenced at once, so user must be a plain local part that makes a valid
    // address.
    explicit Probe(const ProsodyServer& server, const QString& user)
    {
        client.setJid(*Jid::parse(QString(user + QStringLiteral("@localhost"))));
        client.setServerOverride(server.address());
    }
    // Waits for either outcome, so a refused connection returns false as soon as disconnected
    // arrives and does not use up the whole limit. The final isConnected() tells the two outcomes
    // apart.
    bool connect()
    {
        // The spies are never cleared, so progress is measured against the counts at entry. On a
        // second sign-on with one connected and one disconnected already recorded, before is 2 and
        // the wait ends at 3.
        const auto before = connected.count() + disconnected.count();
        return client.connectToServer() &&
               waitUntil([&] { return connected.count() + disconnected.count() > before; }, kWait) &&
               client.isConnected();
    }
    // Connects and signs on in one step, for tests where only success matters. A false result does
    // not say which stage failed; tests that must know call connect() and authenticate()
    // themselves and look at the spies.
    bool login(const QString& password)
    {
        // Counting disconnected too ends the wait when the server drops the stream during
        // authentication instead of answering.
        const auto before = authenticated.count() + failed.count() + disconnected.count();
        return connect() && client.authenticate(password) &&
               waitUntil(
                   [&] { return authenticated.count() + failed.count() + disconnected.count() > before; },
                   kWait) &&
               client.isAuthenticated();
    }

    // Must stay the first member: the spies below take its address in their initialisers. Members
    // are destroyed in reverse order, so the spies are gone before the client is.
    XmppClient client;
    QSignalSpy connected{&client, &XmppClient::connected};
    QSignalSpy authenticated{&client, &XmppClient::authenticated};
    QSignalSpy failed{&client, &XmppClient::authenticationFailed};
    QSignalSpy disconnected{&client, &XmppClient::disconnected};
    QSignalSpy messages{&client, &XmppClient::messageReceived};
    QSignalSpy noEncryption{&client, &XmppClient::noEncryptionOffered};
    // The signal's first argument is an UntrustedCertificate, which tests read with at(0).at(0):
    // first emission, first argument.
    QSignalSpy certificateRefused{&client, &XmppClient::certificateRefused};
};

// A presence stanza without a type attribute means "available", so sending this one brings the
// resource online.
Element presence()
{
    return Element(QStringLiteral("presence"));
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and one ending in _data fills the
// table for the slot it is named after. Order matters here because environment variables set by
// one test are still there for the next.
class TestXmppClientProsody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test. Registering the types at run time lets
    // QSignalSpy store such arguments as QVariants.
    void initTestCase()
    {
        qRegisterMetaType<Element>();
        qRegisterMetaType<RosterUser>();
        qRegisterMetaType<UntrustedCertificate>();
    }

    void authentication_data();
    void authentication();
    void certificateForAnotherNameIsRefused_data();
    void certificateForAnotherNameIsRefused();
    void pinnedCertificateIsAcceptedAlone();
    void trustFollowsTheCaFile();
    void systemAnchorsBesideTheCaFile_data();
    void systemAnchorsBesideTheCaFile();
    void directTlsNamesTheDomainAndTheAccount();
    void directTls_data();
    void directTls();
    void channelBinding_data();
    void channelBinding();
    void scramSha512WithEjabberd_data();
    void scramSha512WithEjabberd();
    void noStartTlsNeverSendsThePassword_data();
    void noStartTlsNeverSendsThePassword();
    void rosterFetchPushAndRemoval();
    void presenceAndMessageBetweenAccounts();
    void disconnectIsQueuedAndOnce();
    void serverVanishing();
    void iqRequestsAreAnswered();
};

// Each row fixes how the server stores passwords, which SASL mechanisms it withholds and which
// password is tried. The registered password is alicepw throughout, so "nope" is the wrong one.
void TestXmppClientProsody::authentication_data()
{
    QTest::addColumn<QString>("authentication");
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");

    const QStringList none;
    // These lists name what is switched off, so the variable names tell what remains: allButPlain
    // leaves PLAIN as the one mechanism of the four the client can pick.
    const QStringList allButPlain{"SCRAM-SHA-1", "SCRAM-SHA-256", "DIGEST-MD5"};
    const QStringList allButScram256{"SCRAM-SHA-1", "PLAIN", "DIGEST-MD5"};
    const QStringList all{"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN", "DIGEST-MD5"};
    QTest::newRow("SCRAM-SHA-1") << "internal_hashed" << none << false << "alicepw" << true;
    QTest::newRow("SCRAM-SHA-1, wrong password") << "internal_hashed" << none << false << "nope" << false;
    QTest::newRow("SCRAM-SHA-256") << "internal_plain" << allButScram256 << false << "alicepw" << true;
    QTest::newRow("PLAIN over TLS") << "internal_plain" << allButPlain << false << "alicepw" << true;
    QTest::newRow("PLAIN, wrong password") << "internal_plain" << allButPlain << false << "nope" << false;
    // With all four SASL mechanisms disabled and legacy on, the older non-SASL sign-on is the way
    // left, so these rows fail if the client does not fall back to it.
    QTest::newRow("legacy over TLS") << "internal_hashed" << all << true << "alicepw" << true;
    QTest::newRow("legacy, wrong password") << "internal_hashed" << all << true << "nope" << false;
}

// Calls connect() and authenticate() separately instead of login(), because a wrong password must
// show up as authenticationFailed on a stream that is still open, which login()'s single false
// would hide.
void TestXmppClientProsody::authentication()
{
    QFETCH(QString, authentication);
    QFETCH(QStringList, disabled);
    QFETCH(bool, legacy);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    ProsodyServer::Options options;
    options.authentication = authentication;
    options.disabledSaslMechanisms = disabled;
    options.legacyAuth = legacy;
    ProsodyServer server(options);
    server.setTrustEnvironment();
    QVERIFY2(server.registerUser("alice", "alicepw"), qPrintable(server.errorString()));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.connect());
    QVERIFY(alice.client.isSecure());
    // True here means only that the attempt began. The rows with a wrong password pass this line
    // too; the verdict comes later as a signal.
    QVERIFY(alice.client.authenticate(password));
    QVERIFY(waitUntil([&] { return alice.authenticated.count() + alice.failed.count() > 0; }, kWait));
    if (accepted) {
        QCOMPARE(alice.authenticated.count(), 1);
        QVERIFY(alice.client.isAuthenticated());
        const auto me = alice.client.myJid();
        QVERIFY(me);
        QCOMPARE(me->bare(), QStringLiteral("alice@localhost"));
        // The account was set as alice@localhost with no resource, so a resource in myJid() shows
        // that binding took place.
        QVERIFY(!me->resource().isEmpty());
    } else {
        QCOMPARE(alice.failed.count(), 1);
        QVERIFY(!alice.client.isAuthenticated());
        // A refusal is not a hang: the stream is still there and closes on request.
        QVERIFY(alice.client.isConnected());
        QCOMPARE(alice.disconnected.count(), 0);
    }
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    // Leaves the event loop running a little longer, so that a second disconnected() would be
    // recorded before the count is compared with 1.
    QTest::qWait(50);
    QCOMPARE(alice.disconnected.count(), 1);
}

// The last column is text that must be among the problems reported for the refusal, so these
// strings have to match the client's wording exactly.
void TestXmppClientProsody::certificateForAnotherNameIsRefused_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trustTestCa");
    QTest::addColumn<bool>("directTls");
    QTest::addColumn<QString>("problem");
    QTest::newRow("name example.net") << "example.net" << true << false << "it is for another name";
    QTest::newRow("unknown CA") << "localhost" << false << false << "it is issued by an unknown authority";
    // The test CA is trusted in this row, yet that must not help: selfsigned-a is judged on its
    // own.
    QTest::newRow("self-signed") << "selfsigned-a" << true << false << "it is self-signed";
    QTest::newRow("direct TLS, name example.net")
        << "example.net" << true << true << "it is for another name";
}

// Starts the connection directly instead of through Probe::connect(), since the expected end is a
// disconnect and the checks afterwards concern what was and was not signalled on the way.
void TestXmppClientProsody::certificateForAnotherNameIsRefused()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trustTestCa);
    QFETCH(bool, directTls);
    QFETCH(QString, problem);
    ProsodyServer::Options options;
    options.certificate = certificate;
    options.directTls = directTls;
    ProsodyServer server(options);
    // A path with no file behind it gives the client no anchors from SSL_CERT_FILE, which makes
    // the test CA an unknown authority even though the certificate carries the right name.
    if (trustTestCa)
        server.setTrustEnvironment();
    else
        qputenv("SSL_CERT_FILE", "/nonexistent");
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    if (directTls)
        alice.client.setServerOverride(server.directTlsAddress());
    // Returns true although the certificate will be refused: the handshake runs later, from the
    // event loop.
    QVERIFY(alice.client.connectToServer());
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    // connected() must be held back until the certificate has been accepted. An owner that
    // authenticates on connected() therefore never gets the chance to send a password to this
    // server.
    QCOMPARE(alice.connected.count(), 0);
    // After the refusal authenticate() has to return false, so even a caller that ignores the
    // signals cannot start a sign-on.
    QVERIFY(!alice.client.authenticate("alicepw"));
    QVERIFY(!alice.client.isConnected());
    QTest::qWait(50);
    QCOMPARE(alice.disconnected.count(), 1);
    QCOMPARE(alice.authenticated.count(), 0);
    // The refusal says why, with the certificate itself for the user to judge.
    QCOMPARE(alice.certificateRefused.count(), 1);
    const auto refused = alice.certificateRefused.at(0).at(0).value<UntrustedCertificate>();
    QCOMPARE(refused.domain, QStringLiteral("localhost"));
    QVERIFY2(refused.problems.contains(problem), qPrintable(refused.problems.join(u'|')));
    QVERIFY(!refused.certificate.isNull());
    // Undoes the override, which would otherwise stay in force for later tests in this process.
    if (!trustTestCa)
        qunsetenv("SSL_CERT_FILE");
}

// A certificate the user trusted is accepted as that exact certificate: the same server with
// another certificate is refused again.
void TestXmppClientProsody::pinnedCertificateIsAcceptedAlone()
{
    // Empty during the first pass. That pass is refused, takes the pin from the refused
    // certificate and signs on with it. The second pass offers selfsigned-b while the pin still
    // belongs to selfsigned-a, and must be refused.
    QByteArray pin;
    for (const char* name : {"selfsigned-a", "selfsigned-b"}) {
        ProsodyServer::Options options;
        options.certificate = QString::fromLatin1(name);
        ProsodyServer server(options);
        server.setTrustEnvironment();
        QVERIFY(server.registerUser("alice", "alicepw"));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        Probe alice(server, "alice");
        alice.client.setPinnedCertificate(pin);
        QVERIFY(alice.client.connectToServer());
        // Accepts either signal as the end of the wait, so a wrongly accepted certificate fails
        // the next comparisons at once and not through a timeout.
        QVERIFY(waitUntil([&] { return alice.disconnected.count() + alice.connected.count() > 0; }, kWait));
        QCOMPARE(alice.certificateRefused.count(), 1); // a: nothing pinned; b: a is pinned
        QCOMPARE(alice.connected.count(), 0);
        // The pin is set only in the second pass, where the refusal just checked was the whole
        // point, so the loop ends without pinning selfsigned-b.
        if (!pin.isEmpty())
            break;
        // The pin is the SHA-256 digest of the whole certificate, 32 raw bytes, not of its key or
        // name. A renewed certificate with the same key would therefore not match it.
        pin = alice.certificateRefused.at(0).at(0).value<UntrustedCertificate>().certificate.digest(
            QCryptographicHash::Sha256);
        // A second client starts with spies at zero, so the count of 0 refusals below is about the
        // pinned attempt alone. The pin has to be set before connecting, as the check happens
        // during the handshake.
        Probe trusted(server, "alice");
        trusted.client.setPinnedCertificate(pin);
        QVERIFY(trusted.login("alicepw"));
        QVERIFY(trusted.client.isSecure());
        QCOMPARE(trusted.certificateRefused.count(), 0);
        trusted.client.disconnectFromServer();
        QVERIFY(waitUntil([&] { return trusted.disconnected.count() > 0; }, kWait));
    }
}

// The trust anchors are read once per process, the SSL_CERT_FILE file again when it changes:
// emptying it in place withdraws the trust, writing the CA back restores it.
void TestXmppClientProsody::trustFollowsTheCaFile()
{
    // One server runs for the whole test with an unchanged certificate, so the contents of the
    // anchors file are what differs between the three attempts.
    ProsodyServer server(ProsodyServer::Options{});
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QTemporaryDir dir;
    const QString anchors = dir.filePath(QStringLiteral("anchors.pem"));
    QFile ca(ProsodyServer::caFile());
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QByteArray pem = ca.readAll();
    // Rewrites the same path in place, so the variable's value does not change and only the file
    // does. The QFile closes when the lambda returns, which puts the bytes on disk before the next
    // client reads them.
    const auto writeAnchors = [&](const QByteArray& bytes) {
        QFile file(anchors);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    };
    const QByteArray previous = qgetenv("SSL_CERT_FILE");
    // qgetenv returns an empty array both for an unset variable and for an empty one. This flag
    // keeps them apart, so the end of the test can restore either state.
    const bool hadPrevious = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", anchors.toLocal8Bit());

    // Each call uses a new client and a new handshake. The result is taken before disconnecting,
    // because the state it asks about belongs to the open stream. After a refusal disconnected()
    // is already recorded and the wait ends at once.
    const auto connects = [&] {
        Probe alice(server, "alice");
        const bool secure = alice.connect() && alice.client.isSecure();
        alice.client.disconnectFromServer();
        waitUntil([&] { return alice.disconnected.count() > 0; }, kWait);
        return secure;
    };
    QVERIFY(writeAnchors(pem));
    QVERIFY2(connects(), "the CA in SSL_CERT_FILE is trusted");
    // An empty file still exists and is readable, so this exercises a changed file and not a
    // missing one.
    QVERIFY(writeAnchors({}));
    QVERIFY2(!connects(), "an emptied SSL_CERT_FILE trusts no test CA any more");
    QVERIFY(writeAnchors(pem));
    QVERIFY2(connects(), "the CA written back is trusted again");

    if (hadPrevious)
        qputenv("SSL_CERT_FILE", previous);
    else
        qunsetenv("SSL_CERT_FILE");
}

// With SSL_CERT_FILE naming anchors of its own, the system's still count: a chain those do not
// verify is checked against OpenSSL's hashed directory (SSL_CERT_DIR here), as strictly as a
// handshake, by reading the one anchor whose subject hash the chain names.
void TestXmppClientProsody::systemAnchorsBesideTheCaFile_data()
{
    // The SSL_CERT_FILE of each row holds an unrelated CA. caInDirectory decides whether the CA
    // that signed the localhost certificate can be found in the hashed directory instead.
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("caInDirectory");
    QTest::addColumn<QString>("problem"); // empty: signs on
    QTest::newRow("CA in the directory") << "localhost" << true << QString();
    QTest::newRow("CA in neither") << "localhost" << false << "it is issued by an unknown authority";
    // Finding the issuer must not stand in for the other checks: in this row the chain can be
    // verified, but the name is still wrong.
    QTest::newRow("CA in the directory, name example.net")
        << "example.net" << true << "it is for another name";
    QTest::newRow("self-signed") << "selfsigned-a" << true << "it is self-signed";
}

// Builds a file with a foreign CA and a directory with or without the test CA, points both
// variables at them, and then compares the sign-on with the row's expected problem.
void TestXmppClientProsody::systemAnchorsBesideTheCaFile()
{
    QFETCH(QString, certificate);
    QFETCH(bool, caInDirectory);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString hashed = dir.filePath(QStringLiteral("certs"));
    QVERIFY(QDir().mkpath(hashed));
    // The file holds an unrelated CA of its own.
    const QString unrelated = dir.filePath(QStringLiteral("unrelated.pem"));
    QProcess openssl;
    // The -nodes option leaves the new key unencrypted, so openssl does not stop to ask for a
    // passphrase. The command writes a key and a self-signed CA certificate that signed nothing
    // the server uses.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=Unrelated Test CA"), QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-keyout"),
                   dir.filePath(QStringLiteral("unrelated.key")), QStringLiteral("-out"), unrelated});
    QVERIFY(openssl.waitForFinished(kWait) && openssl.exitCode() == 0);
    if (caInDirectory) {
        // OpenSSL finds a CA in a directory by file name: the hash of its subject, then a dot and
        // a counter. A hash of 1a2b3c4d gives certs/1a2b3c4d.0, with 0 for the first certificate
        // of that hash.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-subject_hash"),
                       QStringLiteral("-in"), ProsodyServer::caFile()});
        QVERIFY(openssl.waitForFinished(kWait) && openssl.exitCode() == 0);
        // The output ends with a newline, which without trimming would become part of the file
        // name and make the lookup miss.
        const QString hash = QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
        QVERIFY(!hash.isEmpty());
        QVERIFY(QFile::copy(ProsodyServer::caFile(), hashed + u'/' + hash + QStringLiteral(".0")));
    }
    ProsodyServer::Options options;
    options.certificate = certificate;
    ProsodyServer server(options);
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const QByteArray previousFile = qgetenv("SSL_CERT_FILE");
    const bool hadFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    // Both variables are set after the server has started, so the server process keeps the
    // environment it was launched with and the change reaches the client alone.
    qputenv("SSL_CERT_FILE", unrelated.toLocal8Bit());
    qputenv("SSL_CERT_DIR", hashed.toLocal8Bit());

    Probe alice(server, "alice");
    // The outcome is kept in a variable and judged below, after the environment has been put back,
    // since a failing QVERIFY leaves the method on the spot.
    const bool signedOn = alice.login("alicepw");
    if (signedOn) {
        alice.client.disconnectFromServer();
        QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    }
    qunsetenv("SSL_CERT_DIR");
    if (hadFile)
        qputenv("SSL_CERT_FILE", previousFile);
    else
        qunsetenv("SSL_CERT_FILE");

    // An empty problem marks the row that must sign on. There the absence of any refusal shows
    // that the directory's CA was consulted before the client gave its verdict.
    if (problem.isEmpty()) {
        QVERIFY(signedOn);
        QCOMPARE(alice.certificateRefused.count(), 0);
        return;
    }
    QVERIFY(!signedOn);
    QCOMPARE(alice.authenticated.count(), 0);
    QCOMPARE(alice.certificateRefused.count(), 1);
    const auto refused = alice.certificateRefused.at(0).at(0).value<UntrustedCertificate>();
    QVERIFY2(refused.problems.contains(problem), qPrintable(refused.problems.join(u'|')));
}

// starts is what authenticate() must return, and authenticates is the final outcome. They differ
// in the legacy row, where the exchange begins (true) but ends in authenticationFailed.
void TestXmppClientProsody::noStartTlsNeverSendsThePassword_data()
{
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<bool>("authenticates");
    QTest::addColumn<bool>("starts");
    // Prosody offers SCRAM-SHA-1 and PLAIN in clear: SCRAM is the only one the client may use.
    QTest::newRow("SCRAM and PLAIN offered") << QStringList{} << false << true << true;
    // Only PLAIN: nothing the client may use on a clear stream.
    QTest::newRow("only PLAIN offered")
        << QStringList{"SCRAM-SHA-1", "SCRAM-SHA-256"} << false << false << false;
    // Legacy authentication with the plain form only: asked for the fields, then refused by the
    // client itself, without sending the password.
    QTest::newRow("legacy plain form only")
        << QStringList{"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"} << true << false << true;
}

// First checks that a client refuses an unencrypted stream by default, then that one allowed to
// use it still keeps to mechanisms that do not reveal the password.
void TestXmppClientProsody::noStartTlsNeverSendsThePassword()
{
    QFETCH(QStringList, disabled);
    QFETCH(bool, legacy);
    QFETCH(bool, authenticates);
    QFETCH(bool, starts);
    ProsodyServer::Options options;
    // The server is set up to take a password in clear, so when none of it succeeds with PLAIN or
    // the legacy plain form, the refusal comes from the client and not from the server.
    options.tls = false;
    options.requireEncryption = false;
    options.allowUnencryptedPlain = true;
    options.legacyAuth = legacy;
    options.disabledSaslMechanisms = disabled;
    ProsodyServer server(options);
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    // Without the key nothing goes out: the server offered no encryption.
    Probe refused(server, "alice");
    QVERIFY(refused.client.connectToServer());
    QVERIFY(waitUntil([&] { return refused.disconnected.count() > 0; }, kWait));
    // The refusal has a signal of its own, so an owner can tell a server without encryption from
    // an ordinary lost connection. connected() must not be emitted first.
    QCOMPARE(refused.noEncryption.count(), 1);
    QCOMPARE(refused.connected.count(), 0);

    Probe alice(server, "alice");
    // The permission is set before connecting, because the decision to go on without TLS is made
    // before connected() is emitted.
    alice.client.setAllowUnencrypted(true);
    QVERIFY(alice.connect());
    QVERIFY(!alice.client.isSecure());
    QCOMPARE(alice.client.authenticate("alicepw"), starts);
    // When authenticate() returned false no verdict is due, and waiting for one would run into the
    // full time limit.
    if (starts)
        QVERIFY(waitUntil([&] { return alice.authenticated.count() + alice.failed.count() > 0; }, kWait));
    // For the row that never starts there is no signal to wait for, so this pause gives a stray
    // one time to arrive before the counts are compared with 0.
    QTest::qWait(100);
    QCOMPARE(alice.authenticated.count(), authenticates ? 1 : 0);
    // The && binds tighter than the conditional, so one failure is expected only for an attempt
    // that began and did not succeed. The three rows give 0, 0 and 1.
    QCOMPARE(alice.failed.count(), starts && !authenticates ? 1 : 0);
}

// What goes over a direct TLS connection, seen by OpenSSL's test server: SNI names the account's
// domain (not the address connected to), and the encrypted stream's header names the account
// (RFC 6120 4.7.1).
void TestXmppClientProsody::directTlsNamesTheDomainAndTheAccount()
{
    // This server is never started. It supplies the certificate files, the trust environment and
    // the argument Probe's constructor asks for; the address it gives is replaced below.
    ProsodyServer certificates; // the test CA and its "localhost" certificate
    certificates.setTrustEnvironment();
    const QString dir = QFileInfo(ProsodyServer::caFile()).absolutePath();
    quint16 port = 0;
    {
        // Listening on port 0 makes the system choose a free port. The inner scope closes the
        // socket again, so that openssl can bind the same number.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QProcess server;
    // Merging standard error into standard output puts whatever s_server prints into the one
    // buffer that is searched below.
    server.setProcessChannelMode(QProcess::MergedChannels);
    // s_server takes a single connection, prints what it receives, and has a second certificate
    // for clients whose SNI equals the -servername value. Giving that option is also what makes it
    // print the requested host name.
    server.start(QStringLiteral("openssl"),
                 {"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port), "-naccept", "1", "-cert",
                  dir + "/localhost.crt", "-key", dir + "/localhost.key", "-servername", "localhost",
                  "-cert2", dir + "/localhost.crt", "-key2", dir + "/localhost.key", "-alpn", "xmpp-client"});
    QVERIFY(server.waitForStarted(10000));
    QByteArray output;
    // waitForStarted() only tells that the process runs. s_server prints ACCEPT once it is
    // listening, and connecting earlier could be refused.
    QVERIFY(waitUntil(
        [&] {
            output += server.readAll();
            return output.contains("ACCEPT");
        },
        kWait));

    Probe alice(certificates, "alice");
    alice.client.setServerOverride(QStringLiteral("tls://127.0.0.1:%1").arg(port));
    QVERIFY(alice.client.connectToServer());
    QVERIFY2(waitUntil(
                 [&] {
                     output += server.readAll();
                     // The header may arrive in several reads, so output keeps growing and the
                     // wait needs both the opening of the tag and its end.
                     return output.contains("<stream:stream") && output.contains("'>");
                 },
                 kWait),
             output.constData());
    QVERIFY2(output.contains("Hostname in TLS extension: \"localhost\""), output.constData());
    // This compares raw text, not parsed XML: attribute order and the mix of double and single
    // quotes count. A change in how the client writes its header fails here even if the meaning is
    // the same.
    QVERIFY2(output.contains("<stream:stream to=\"localhost\" from=\"alice@localhost\" version='1.0'"),
             output.constData());
    // The test server never answers: its end closes the connection.
    server.kill();
    // Waits for the killed process to be gone, so that its socket is closed and the client sees
    // the end of the connection.
    server.waitForFinished(5000);
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
}

// XEP-0368: TLS from the first byte, the certificate checked against the account's domain;
// the stream then names the account ("from") and SASL binds to the channel where it can.
void TestXmppClientProsody::directTls_data()
{
    // The mechanism column shows what each server leads the client to: the two rows differ in
    // server software, with the same account and password.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("mechanism");
    QTest::newRow("Prosody") << "prosody"
                             << "SCRAM-SHA-1";
    QTest::newRow("ejabberd") << "ejabberd"
                              << "SCRAM-SHA-512";
}

// The Prosody object is needed in both rows, for the trust environment and for Probe's
// constructor, but only the server named by the row is started and connected to.
void TestXmppClientProsody::directTls()
{
    QFETCH(QString, server);
    QFETCH(QString, mechanism);
    ProsodyServer::Options options;
    options.directTls = true;
    options.tls = false; // no STARTTLS at all: only the direct TLS port can be used
    ProsodyServer prosody(options);
    prosody.setTrustEnvironment();
    EjabberdServer ejabberd;
    QString address;
    if (server == u"prosody") {
        QVERIFY(prosody.registerUser("alice", "alicepw"));
        QVERIFY2(prosody.start(), qPrintable(prosody.errorString()));
        address = prosody.directTlsAddress();
    } else {
        QVERIFY2(ejabberd.start("alice", "alicepw"), qPrintable(ejabberd.errorString()));
        address = ejabberd.directTlsAddress();
    }
    Probe alice(prosody, "alice");
    alice.client.setServerOverride(address);
    QVERIFY(alice.login("alicepw"));
    QVERIFY(alice.client.isSecure());
    // The client keeps the mechanism's name after the sign-on has finished, so it can still be
    // asked for here.
    QCOMPARE(alice.client.saslMechanism(), mechanism);
    QCOMPARE(alice.client.myJid()->bare(), QStringLiteral("alice@localhost"));
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
}

// SCRAM -PLUS over tls-server-end-point against Prosody's own SCRAM code (given the binding by a
// small test module, as Prosody 0.12 has tls-unique only). A wrong binding on the server's side
// stands for a man in the middle with a trusted certificate: the login is refused. A -PLUS offer
// stripped on the way makes the client say 'y', which a server able to bind refuses.
void TestXmppClientProsody::channelBinding_data()
{
    // mechanism is the one the client must choose, also in rows where the login is then refused.
    // This separates a refusal caused by the binding from one caused by a wrong choice.
    QTest::addColumn<QString>("authentication");
    QTest::addColumn<bool>("wrongBinding");
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<bool>("accepted");
    const QStringList none;
    QTest::newRow("SCRAM-SHA-1-PLUS") << "internal_hashed" << false << none << "SCRAM-SHA-1-PLUS" << true;
    QTest::newRow("SCRAM-SHA-256-PLUS") << "internal_plain" << false << none << "SCRAM-SHA-256-PLUS" << true;
    QTest::newRow("another channel") << "internal_plain" << true << none << "SCRAM-SHA-256-PLUS" << false;
    // Here the -PLUS forms and PLAIN are withheld but endPointBinding stays on, so the server can
    // still bind. The client has to fall to SCRAM-SHA-256, and the right password must not be
    // enough.
    QTest::newRow("-PLUS stripped") << "internal_plain" << false
                                    << QStringList{"SCRAM-SHA-1-PLUS", "SCRAM-SHA-256-PLUS", "PLAIN"}
                                    << "SCRAM-SHA-256" << false;
}

// The password is correct in each row, so a refusal can only come from the channel binding part of
// the exchange.
void TestXmppClientProsody::channelBinding()
{
    QFETCH(QString, authentication);
    QFETCH(bool, wrongBinding);
    QFETCH(QStringList, disabled);
    QFETCH(QString, mechanism);
    QFETCH(bool, accepted);
    ProsodyServer::Options options;
    options.authentication = authentication;
    options.endPointBinding = true;
    options.wrongEndPointBinding = wrongBinding;
    options.disabledSaslMechanisms = disabled;
    ProsodyServer server(options);
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.connect());
    QVERIFY(alice.client.authenticate("alicepw"));
    // disconnected() is not counted here, so a refused binding has to be reported as
    // authenticationFailed. A stream that is merely dropped would time out.
    QVERIFY(waitUntil([&] { return alice.authenticated.count() + alice.failed.count() > 0; }, kWait));
    QCOMPARE(alice.client.saslMechanism(), mechanism);
    QCOMPARE(alice.authenticated.count(), accepted ? 1 : 0);
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
}

// ejabberd stores SCRAM-SHA-512 and offers it with SCRAM-SHA-512-PLUS over tls-unique only, and
// lists no binding types: the client takes SCRAM-SHA-512 and says 'n' (it cannot bind the way
// the server does), which the server accepts.
void TestXmppClientProsody::scramSha512WithEjabberd_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("right password") << "alicepw" << true;
    QTest::newRow("wrong password") << "nope" << false;
}

void TestXmppClientProsody::scramSha512WithEjabberd()
{
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    // Constructed for its certificates and trust environment only; the server that the client
    // talks to is the ejabberd one below.
    ProsodyServer certificates; // makes the test CA
    certificates.setTrustEnvironment();
    EjabberdServer server;
    QVERIFY2(server.start("alice", "alicepw"), qPrintable(server.errorString()));
    Probe alice(certificates, "alice");
    alice.client.setServerOverride(server.startTlsAddress());
    QVERIFY(alice.connect());
    QVERIFY(alice.client.isSecure());
    QVERIFY(alice.client.authenticate(password));
    // Asked before any wait: the mechanism is chosen inside authenticate() from the offer already
    // received, so its name is known before the server has answered.
    QCOMPARE(alice.client.saslMechanism(), QStringLiteral("SCRAM-SHA-512"));
    QVERIFY(waitUntil([&] { return alice.authenticated.count() + alice.failed.count() > 0; }, kWait));
    QCOMPARE(alice.authenticated.count(), accepted ? 1 : 0);
    QCOMPARE(alice.failed.count(), accepted ? 0 : 1);
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
}

// Follows one roster through the first fetch, a push for each kind of change, and the loss of the
// connection, with a second session of the same account making the edits.
void TestXmppClientProsody::rosterFetchPushAndRemoval()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY(server.setRoster(
        "alice", {{"bob@localhost", "Bob Builder", "both", {"Friends"}}, {"carol@localhost", {}, "to", {}}}));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    // The roster and its spies are attached before the sign-on, because the fetch follows from it
    // and an early populated() would otherwise be missed.
    Roster roster(&alice.client);
    QSignalSpy populated(&roster, &Roster::populated);
    QSignalSpy added(&roster, &Roster::userAdded);
    QSignalSpy updated(&roster, &Roster::userUpdated);
    QSignalSpy removed(&roster, &Roster::userRemoved);
    QVERIFY(alice.login("alicepw"));
    QVERIFY(waitUntil([&] { return populated.count() > 0; }, kWait));
    QCOMPARE(populated.count(), 1);
    // Contacts of the first fetch are announced by populated() as a whole. userAdded() is kept for
    // later changes, so a listener must read users() when populated() arrives.
    QCOMPARE(added.count(), 0);
    QVERIFY(roster.isPopulated());
    // A QMap sorts its keys, so the comparison below does not depend on the order in which the
    // roster or the server lists the contacts.
    QMap<QString, RosterUser> users;
    for (const RosterUser& u : roster.users())
        users.insert(u.jid.bare(), u);
    QCOMPARE(users.keys(), (QStringList{"bob@localhost", "carol@localhost"}));
    QCOMPARE(users["bob@localhost"].nickname, QStringLiteral("Bob Builder"));
    QCOMPARE(users["bob@localhost"].subscription, QStringLiteral("both"));
    // Tests for null and not just empty: a contact without a name attribute must stay
    // distinguishable from one whose name is blank.
    QVERIFY(users["carol@localhost"].nickname.isNull());

    // A second resource of alice edits the roster: the first one sees the pushes.
    Probe other(server, "alice");
    QVERIFY(other.login("alicepw"));
    // Sends a roster set from the second session. Empty arguments leave their attribute out. The
    // id joins address and subscription, for example edit-carol@localhostremove, which keeps the
    // three requests of this test apart.
    const auto rosterSet = [&](const QString& jid, const QString& name, const QString& subscription) {
        Element iq(QStringLiteral("iq"));
        iq.setAttribute("type", "set");
        iq.setAttribute("id", "edit-" + jid + subscription);
        // appendChild returns a reference to the child inside the tree, so the attributes set on
        // item below end up in iq itself.
        Element& item = iq.appendChild(Element("query", "jabber:iq:roster"))
                            .appendChild(Element("item", "jabber:iq:roster"));
        item.setAttribute("jid", jid);
        if (!name.isEmpty())
            item.setAttribute("name", name);
        if (!subscription.isEmpty())
            item.setAttribute("subscription", subscription);
        other.client.sendElement(iq);
    };
    rosterSet("dave@localhost", "Dave", {});
    QVERIFY(waitUntil([&] { return added.count() > 0; }, kWait));
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(0).value<RosterUser>().jid.bare(), QStringLiteral("dave@localhost"));
    QCOMPARE(added.at(0).at(0).value<RosterUser>().nickname, QStringLiteral("Dave"));

    // Bob is already in the roster, so the same kind of request that added Dave must now be
    // reported as an update. Waiting after each edit ties each signal to its cause.
    rosterSet("bob@localhost", "Robert", {});
    QVERIFY(waitUntil([&] { return updated.count() > 0; }, kWait));
    QCOMPARE(updated.at(0).at(0).value<RosterUser>().nickname, QStringLiteral("Robert"));

    rosterSet("carol@localhost", {}, "remove");
    QVERIFY(waitUntil([&] { return removed.count() > 0; }, kWait));
    QCOMPARE(removed.at(0).at(0).value<RosterUser>().jid.bare(), QStringLiteral("carol@localhost"));
    // The list held Bob and Carol, gained Dave and lost Carol, which leaves two. The pushes change
    // it in place, so populated() is still at one.
    QCOMPARE(roster.users().size(), 2);
    QCOMPARE(populated.count(), 1);

    // Storage is forgotten with the connection.
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QVERIFY(roster.users().isEmpty());
    QVERIFY(!roster.isPopulated());
}

// Checks the order in which the roster passes on its contents and presence, then sends a chat
// message and a departure from one account to the other.
void TestXmppClientProsody::presenceAndMessageBetweenAccounts()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY(server.registerUser("bob", "bobpw"));
    // Both stored rosters need the subscription "both": the server passes presence on only where
    // the two sides agree that it may.
    QVERIFY(server.setRoster("alice", {{"bob@localhost", "Bob Builder", "both", {}}}));
    QVERIFY(server.setRoster("bob", {{"alice@localhost", "Alice", "both", {}}}));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    // Bob is online first, so his presence reaches alice while her roster is on its way.
    Probe bob(server, "bob");
    QVERIFY(bob.login("bobpw"));
    bob.client.sendElement(presence());

    Probe alice(server, "alice");
    Roster roster(&alice.client);
    // Signals of different kinds go into one list as text, because separate spies would give
    // counts but not the order between them.
    QStringList order;
    QObject::connect(&roster, &Roster::populated, [&] { order << "populated"; });
    QObject::connect(&roster, &Roster::presenceReceived,
                     [&](const Element& p) { order << "presence " + p.from() + " " + p.presenceType(); });
    QObject::connect(&roster, &Roster::userAdded,
                     [&](const RosterUser& u) { order << "added " + u.jid.bare(); });
    // Sending presence from this handler, and not after login() returns, invites Bob's presence as
    // early as possible, while the roster reply may still be outstanding.
    QObject::connect(&alice.client, &XmppClient::authenticated,
                     [&] { alice.client.sendElement(presence()); });
    QVERIFY(alice.login("alicepw"));
    const QString bobFull = bob.client.myJid()->full();
    QVERIFY(waitUntil([&] { return order.contains("presence " + bobFull + " available"); }, kWait));
    // Presence that overtakes the roster must be held until populated() has gone out, so a
    // listener knows the contact before hearing of its presence.
    QCOMPARE(order.first(), QStringLiteral("populated"));
    QVERIFY2(!order.join(',').contains("added bob"), qPrintable(order.join(',')));

    Element message(QStringLiteral("message"));
    message.setAttribute("to", "alice@localhost");
    message.setAttribute("type", "chat");
    // The text contains < and &, which must be escaped when sent and restored when read for the
    // comparison below to hold.
    message.appendChild(Element("body")).setText(QStringLiteral("Hi Alice <3 & more"));
    bob.client.sendElement(message);
    QVERIFY(waitUntil([&] { return alice.messages.count() > 0; }, kWait));
    const Element got = alice.messages.at(0).at(0).value<Element>();
    QCOMPARE(Jid::parse(got.from())->bare(), QStringLiteral("bob@localhost"));
    QVERIFY(got.firstChild(u"body"));
    QCOMPARE(got.firstChild(u"body")->text(), QStringLiteral("Hi Alice <3 & more"));

    // Bob leaves: alice sees him go.
    bob.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return order.contains("presence " + bobFull + " unavailable"); }, kWait));
}

// Covers the timing of disconnected(): it comes from the event loop, once for each connection, and
// not to a listener that has gone by then.
void TestXmppClientProsody::disconnectIsQueuedAndOnce()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.login("alicepw"));
    QVERIFY(!alice.client.connectToServer()); // already connected
    alice.client.disconnectFromServer();
    QCOMPARE(alice.disconnected.count(), 0); // never from inside the call
    // A second request while the first is still closing must be harmless and must not lead to a
    // second signal.
    alice.client.disconnectFromServer();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QTest::qWait(100);
    QCOMPARE(alice.disconnected.count(), 1);
    QVERIFY(!alice.client.isConnected());

    // An owner that lets go of the stream right after asking it to close, in the same turn of
    // the event loop (as a session does), hears nothing of it, whether the stream was signed in
    // (it waits for the server's goodbye) or still connecting (it ends inside the call, and
    // tells so only from the event loop). One that still listens hears each end once.
    QVERIFY(alice.login("alicepw"));
    // The same client object signs on again after a full disconnect. The spy still holds the first
    // sign-on, hence 2.
    QCOMPARE(alice.authenticated.count(), 2);
    int goneHeard = 0;
    const auto closeAndLetGo = [&] {
        // The context object of the connection. It is destroyed when the lambda returns, which
        // removes the connection before the event loop can deliver anything, so goneHeard rises
        // only if the signal is emitted inside disconnectFromServer().
        QObject gone;
        connect(&alice.client, &XmppClient::disconnected, &gone, [&] { ++goneHeard; });
        alice.client.disconnectFromServer();
    };
    closeAndLetGo(); // signed in
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 1; }, kWait));
    // The close follows with no turn of the event loop in between, so the connection attempt has
    // only begun. The spies, which still listen, must go from 2 to 3 disconnects.
    QVERIFY(alice.client.connectToServer());
    closeAndLetGo(); // still connecting
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 2; }, kWait));
    QTest::qWait(100);
    QCOMPARE(alice.disconnected.count(), 3);
    QCOMPARE(goneHeard, 0);
}

// The server is stopped under a signed-on client, with no request to close from the client's side.
// The loss must still be reported and leave the client ready for another attempt.
void TestXmppClientProsody::serverVanishing()
{
    ProsodyServer server;
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    Probe alice(server, "alice");
    QVERIFY(alice.login("alicepw"));
    server.stop();
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 0; }, kWait));
    QVERIFY(!alice.client.isConnected());

    // Nobody listens any more: the attempt ends with disconnected() alone.
    QVERIFY(alice.client.connectToServer());
    QVERIFY(waitUntil([&] { return alice.disconnected.count() > 1; }, kWait));
    // The one connection recorded is the first sign-on; the failed attempt must not have announced
    // itself as connected.
    QCOMPARE(alice.connected.count(), 1);
}

// Prosody pings every bound resource from the server itself, as servers that drop silent
// clients do, and logs how the ping was answered.
static const QByteArray kServerPingModule = R"lua(
local st = require "util.stanza";
module:hook("resource-bind", function(event)
    local full = event.session.full_jid;
    module:add_timer(0.2, function()
        local iq = st.iq({ type = "get", from = module.host, to = full, id = "server-ping" })
            :tag("ping", { xmlns = "urn:xmpp:ping" });
        module:send_iq(iq):next(function(reply)
            module:log("info", "server ping to %s: %s", full, reply.stanza.attr.type);
        end, function(err)
            module:log("info", "server ping to %s: failed (%s)", full, tostring(err and err.condition));
        end);
    end);
end);
)lua";

// Tests the client's replies to iq requests from two sides: a ping by the server, judged from its
// log, and requests from another account, judged from the replies themselves.
void TestXmppClientProsody::iqRequestsAreAnswered()
{
    QTemporaryDir plugins;
    // Prosody looks for a module as mod_ plus its name plus .lua, so this file name and the
    // gwserverping entry in modules_enabled must change together.
    QFile module(plugins.filePath(QStringLiteral("mod_gwserverping.lua")));
    QVERIFY(module.open(QIODevice::WriteOnly) && module.write(kServerPingModule) > 0);
    // Closing writes out the buffered text; the server reads the file when it starts.
    module.close();
    ProsodyServer::Options options;
    options.extraConfig = QStringLiteral("plugin_paths = { \"%1\" }").arg(plugins.path());
    options.hostConfig = QStringLiteral("modules_enabled = { \"gwserverping\" }");
    ProsodyServer server(options);
    server.setTrustEnvironment();
    QVERIFY(server.registerUser("alice", "alicepw"));
    QVERIFY(server.registerUser("bob", "bobpw"));
    QVERIFY2(server.start(), qPrintable(server.errorString()));

    Probe alice(server, "alice");
    QVERIFY(alice.login("alicepw"));
    const QString aliceFull = alice.client.myJid()->full();
    const QByteArray pinged = QByteArray("server ping to ") + aliceFull.toUtf8() + ": ";
    // Waits for the part of the log line common to all outcomes and checks the result afterwards.
    // An error reply thus fails at the next line, with the log shown, and not by running out of
    // time.
    QVERIFY2(waitUntil([&] { return server.log().contains(pinged); }, kWait),
             server.log().right(2000).constData());
    QVERIFY2(server.log().contains(QByteArray(pinged + "result")), server.log().right(2000).constData());

    // Bob asks alice's resource directly.
    Probe bob(server, "bob");
    QVERIFY(bob.login("bobpw"));
    // Replies are stored by id, so they may come in any order. A reply to r1 or e1 would appear
    // under its own key.
    QHash<QString, Element> replies;
    QObject::connect(&bob.client, &XmppClient::iqReceived,
                     [&](const Element& iq) { replies.insert(iq.attribute(u"id"), iq); });
    const auto ask = [&](const QString& id, const QString& type, const QString& name, const QString& ns) {
        Element iq(QStringLiteral("iq"));
        iq.setAttribute("type", type);
        iq.setAttribute("id", id);
        iq.setAttribute("to", aliceFull);
        if (!name.isEmpty())
            iq.appendChild(Element(name, ns));
        bob.client.sendElement(iq);
    };
    ask("p1", "get", "ping", "urn:xmpp:ping");
    ask("d1", "get", "query", "http://jabber.org/protocol/disco#info");
    ask("v1", "get", "query", "jabber:iq:version");
    ask("u1", "get", "query", "jabber:iq:last");
    ask("u2", "set", "query", "jabber:iq:private");
    ask("r1", "result", "", "");                 // never answered
    ask("e1", "error", "ping", "urn:xmpp:ping"); // never answered
    ask("p2", "get", "ping", "urn:xmpp:ping");   // the last: everything came before
    // The server handles stanzas from one sender to one recipient in order, so once p2 is
    // answered, an unwanted reply to r1 or e1 would already have been recorded.
    QVERIFY(waitUntil([&] { return replies.contains("p2"); }, kWait));
    QVERIFY(!replies.contains("r1"));
    QVERIFY(!replies.contains("e1"));

    for (const char* id : {"p1", "d1", "v1", "u1", "u2", "p2"}) {
        QVERIFY2(replies.contains(id), id);
        // The reply must come from the full address that was asked, resource included, so that the
        // asker can match it to its request.
        QCOMPARE(replies.value(id).from(), aliceFull);
        QCOMPARE(Jid::parse(replies.value(id).attribute(u"to"))->full(), bob.client.myJid()->full());
    }
    QCOMPARE(replies.value("p1").attribute(u"type"), QStringLiteral("result"));
    QVERIFY(replies.value("p1").children().empty());

    const Element disco = replies.value("d1");
    QCOMPARE(disco.attribute(u"type"), QStringLiteral("result"));
    const Element* info = disco.firstChild(u"query", u"http://jabber.org/protocol/disco#info");
    QVERIFY(info);
    const Element* identity = info->firstChild(u"identity");
    QVERIFY(identity);
    QCOMPARE(identity->attribute(u"category"), QStringLiteral("client"));
    QCOMPARE(identity->attribute(u"type"), QStringLiteral("pc"));
    QCOMPARE(identity->attribute(u"name"), QStringLiteral("Glimwatch"));
    QStringList features;
    for (const Element& f : info->children()) {
        if (f.name() == u"feature")
            features << f.attribute(u"var");
    }
    // Sorted because the order of features carries no meaning. The list is compared as a whole, so
    // a feature the client newly advertises has to be added here as well.
    features.sort();
    QCOMPARE(features,
             (QStringList{"http://jabber.org/protocol/chatstates", "http://jabber.org/protocol/disco#info",
                          "jabber:iq:version", "urn:xmpp:carbons:2", "urn:xmpp:ping"}));

    const Element version = replies.value("v1");
    QCOMPARE(version.attribute(u"type"), QStringLiteral("result"));
    const Element* query = version.firstChild(u"query", u"jabber:iq:version");
    QVERIFY(query);
    // If the name element were absent, the conditional yields an empty string, so the test fails
    // with a readable comparison instead of reading through a null pointer.
    QCOMPARE(query->firstChild(u"name") ? query->firstChild(u"name")->text() : QString(),
             QStringLiteral("Glimwatch"));
    QVERIFY(query->firstChild(u"version") && !query->firstChild(u"version")->text().isEmpty());
    // The version reply must not tell which operating system the user runs; the os element is
    // optional in this protocol.
    QVERIFY(!query->firstChild(u"os"));

    // One request is a get and the other a set, both in namespaces the client does not serve. Each
    // still needs an error reply, since an iq request left unanswered keeps the asker waiting.
    for (const char* id : {"u1", "u2"}) {
        const Element reply = replies.value(id);
        QCOMPARE(reply.attribute(u"type"), QStringLiteral("error"));
        const Element* error = reply.firstChild(u"error");
        QVERIFY2(error, id);
        QCOMPARE(error->attribute(u"type"), QStringLiteral("cancel"));
        QVERIFY(error->firstChild(u"service-unavailable", u"urn:ietf:params:xml:ns:xmpp-stanzas"));
    }
}

// Supplies main() with a QCoreApplication: the sockets, timers and processes need an event loop,
// but no display is required.
QTEST_GUILESS_MAIN(TestXmppClientProsody)
#include "tst_xmppclient_prosody.moc"
