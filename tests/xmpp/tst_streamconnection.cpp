// The client's transport against a peer on a real loopback socket: the stream read in order and
// cut where the owner starts a new one, a connection destroyed from its own slot, the trust in
// the server's certificate with the test CA, the pin and self-signed ones, the error paths,
// and a graceful close that still delivers what was written.

#include "support/DBusSession.h"
#include "support/ProsodyServer.h"
#include "xmpp/Namespaces.h"
#include "xmpp/StreamConnection.h"

#include <QFile>
#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>
#include <memory>

using namespace gw::xmpp;
using gw::test::ProsodyServer;
using gw::test::waitUntil;

namespace {

const QByteArray kHeader = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' "
                           "version='1.0'>";

// The other end: takes one connection, in TLS from the first byte when it has a certificate
// (one of the test certificates by name), and keeps what it receives.
class Peer final : public QTcpServer
{
public:
    explicit Peer(const QString& certificate = {})
        : m_certificate(certificate)
    {
        listen(QHostAddress::LocalHost);
    }

    ClientTarget target(bool directTls = false) const
    {
        ClientTarget t;
        t.host = QStringLiteral("127.0.0.1");
        t.port = serverPort();
        t.directTls = directTls;
        return t;
    }

    QPointer<QSslSocket> socket;
    QByteArray received;
    bool closed = false;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* s = new QSslSocket(this);
        s->setSocketDescriptor(descriptor);
        socket = s;
        connect(s, &QSslSocket::readyRead, this, [this, s] { received += s->readAll(); });
        // What came with the peer's end is read before the end is noted.
        connect(s, &QSslSocket::disconnected, this, [this, s] {
            received += s->readAll();
            closed = true;
        });
        if (m_certificate.isEmpty())
            return;
        s->setLocalCertificate(
            QSslCertificate::fromPath(ProsodyServer::certificateFile(m_certificate)).value(0));
        QFile key(ProsodyServer::keyFile(m_certificate));
        if (key.open(QIODevice::ReadOnly))
            s->setPrivateKey(QSslKey(&key, QSsl::Rsa));
        s->setPeerVerifyMode(QSslSocket::VerifyNone);
        s->startServerEncryption();
    }

private:
    QString m_certificate;
};

// What a connection handed out, in order: "data", "opened", an element's name, "closed",
// "error:<condition>".
struct Recorder
{
    explicit Recorder(StreamConnection& connection)
    {
        QObject::connect(&connection, &StreamConnection::dataReceived, &connection,
                         [this] { seen << QStringLiteral("data"); });
        QObject::connect(&connection, &StreamConnection::streamEvent, &connection,
                         [this](const StreamEvent& e) {
                             switch (e.type) {
                             case StreamEvent::Type::Opened:
                                 seen << QStringLiteral("opened");
                                 break;
                             case StreamEvent::Type::Element:
                                 seen << e.element.name();
                                 break;
                             case StreamEvent::Type::Closed:
                                 seen << QStringLiteral("closed");
                                 break;
                             case StreamEvent::Type::Error:
                                 seen << QStringLiteral("error:") + streamErrorCondition(e.error);
                                 break;
                             }
                             if (onEvent)
                                 onEvent(e);
                         });
        QObject::connect(&connection, &StreamConnection::connected, &connection,
                         [this] { connected = true; });
        QObject::connect(&connection, &StreamConnection::encrypted, &connection,
                         [this] { encrypted = true; });
        QObject::connect(&connection, &StreamConnection::errorOccurred, &connection,
                         [this](QAbstractSocket::SocketError e) { errors << e; });
        QObject::connect(&connection, &StreamConnection::disconnected, &connection,
                         [this] { disconnected = true; });
    }
    QStringList seen;
    std::function<void(const StreamEvent&)> onEvent;
    bool connected = false;
    bool encrypted = false;
    bool disconnected = false;
    QList<QAbstractSocket::SocketError> errors;
};

// The bytes arrive in one read: written at once, far below a loopback segment.
bool connectPlain(Peer& peer, StreamConnection& connection, Recorder& recorder)
{
    connection.open(peer.target(), ProsodyServer::domain());
    return waitUntil([&] { return recorder.connected && peer.socket; });
}

} // namespace

class TestStreamConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(ProsodyServer::caFile()), "the test certificates are made");
        m_hadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
        m_previousCertFile = qgetenv("SSL_CERT_FILE");
        qputenv("SSL_CERT_FILE", ProsodyServer::caFile().toLocal8Bit());
    }
    void cleanupTestCase()
    {
        if (m_hadCertFile)
            qputenv("SSL_CERT_FILE", m_previousCertFile);
        else
            qunsetenv("SSL_CERT_FILE");
    }

    // What goes out: stanzas in the stream's default namespace carry none of their own, others
    // keep theirs; what comes in: each event in order, after the note that bytes came.
    void streamGoesInAndOut()
    {
        Peer peer;
        StreamConnection connection;
        Recorder recorder(connection);
        QVERIFY(connectPlain(peer, connection, recorder));

        connection.write("<stream:stream>");
        connection.send(Element(QStringLiteral("presence"), ns::client));
        connection.send(Element(QStringLiteral("ping"), QStringLiteral("urn:xmpp:ping")));
        QVERIFY(waitUntil([&] { return peer.received.contains("urn:xmpp:ping"); }));
        QCOMPARE(peer.received, QByteArray("<stream:stream><presence/><ping xmlns='urn:xmpp:ping'/>"));

        peer.socket->write(kHeader + "<message/><iq/></stream:stream>");
        QVERIFY(waitUntil([&] { return recorder.seen.contains(QStringLiteral("closed")); }));
        QCOMPARE(recorder.seen, (QStringList{"data", "opened", "message", "iq", "closed"}));
    }

    // After <proceed/> or <success/> the owner starts a new stream: whatever the same read
    // carried after it (bytes injected in clear text) is never handed out.
    void newStreamDropsTheRestOfTheRead()
    {
        Peer peer;
        StreamConnection connection;
        Recorder recorder(connection);
        QVERIFY(connectPlain(peer, connection, recorder));
        recorder.onEvent = [&connection](const StreamEvent& e) {
            if (e.type == StreamEvent::Type::Element && e.element.name() == u"proceed")
                connection.restartStream();
        };

        peer.socket->write(kHeader + "<proceed/><injected/><message/>");
        QVERIFY(waitUntil([&] { return recorder.seen.contains(QStringLiteral("proceed")); }));
        peer.socket->write(kHeader + "<after/>");
        QVERIFY(waitUntil([&] { return recorder.seen.contains(QStringLiteral("after")); }));
        QCOMPARE(recorder.seen, (QStringList{"data", "opened", "proceed", "data", "opened", "after"}));
    }

    // The owner may end everything from a slot (a signal of the client destroys the client):
    // nothing more is handed out, and the socket still closes gracefully.
    void slotMayDestroyTheConnection()
    {
        Peer peer;
        auto connection = std::make_unique<StreamConnection>();
        Recorder recorder(*connection);
        QVERIFY(connectPlain(peer, *connection, recorder));
        recorder.onEvent = [&connection](const StreamEvent& e) {
            if (e.type == StreamEvent::Type::Element)
                connection.reset();
        };

        peer.socket->write(kHeader + "<message/><message/><presence/>");
        QVERIFY(waitUntil([&] { return peer.closed; }));
        QCOMPARE(recorder.seen, (QStringList{"data", "opened", "message"}));
    }

    // The certificate must name the account's domain and verify against the anchors, or be
    // exactly the pinned one; the outcome is the same over direct TLS and STARTTLS.
    void certificateTrust_data()
    {
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("pinned");  // a test certificate's name; empty: no pin
        QTest::addColumn<QString>("problem"); // empty: trusted

        QTest::newRow("signed by the anchor") << "localhost"
                                              << ""
                                              << "";
        QTest::newRow("for another name") << "example.net"
                                          << ""
                                          << "it is for another name";
        QTest::newRow("another name, though pinned") << "example.net"
                                                     << "example.net"
                                                     << "";
        QTest::newRow("self-signed") << "selfsigned-a"
                                     << ""
                                     << "it is self-signed";
        QTest::newRow("self-signed and pinned") << "selfsigned-a"
                                                << "selfsigned-a"
                                                << "";
        QTest::newRow("another one pinned") << "selfsigned-b"
                                            << "selfsigned-a"
                                            << "it is self-signed";
    }
    void certificateTrust()
    {
        QFETCH(QString, served);
        QFETCH(QString, pinned);
        QFETCH(QString, problem);
        const QSslCertificate servedCertificate =
            QSslCertificate::fromPath(ProsodyServer::certificateFile(served)).value(0);
        QVERIFY(!servedCertificate.isNull());

        for (const bool directTls : {true, false}) {
            Peer peer(served);
            StreamConnection connection;
            Recorder recorder(connection);
            if (!pinned.isEmpty()) {
                connection.setPinnedCertificate(
                    QSslCertificate::fromPath(ProsodyServer::certificateFile(pinned))
                        .value(0)
                        .digest(QCryptographicHash::Sha256));
            }
            QObject::connect(&connection, &StreamConnection::connected, &connection, [&] {
                if (!directTls)
                    connection.startEncryption();
            });
            connection.open(peer.target(directTls), ProsodyServer::domain());
            QVERIFY(waitUntil([&] { return recorder.encrypted || !recorder.errors.isEmpty(); }));

            if (problem.isEmpty()) {
                QVERIFY2(recorder.encrypted, qPrintable(connection.errorText()));
                QVERIFY(!connection.untrustedCertificate());
                QCOMPARE(connection.peerCertificate(), servedCertificate);
                continue;
            }
            QVERIFY(!recorder.encrypted);
            QCOMPARE(recorder.errors.value(0), QAbstractSocket::SslHandshakeFailedError);
            const auto& refused = connection.untrustedCertificate();
            QVERIFY(refused);
            QCOMPARE(refused->domain, ProsodyServer::domain());
            QCOMPARE(refused->certificate, servedCertificate);
            QVERIFY2(refused->problems.contains(problem), qPrintable(refused->problems.join(u'|')));
            QVERIFY(connection.errorText().contains(QStringLiteral("(")));
        }
    }

    // The socket's failures come as its errors, with no certificate to blame: a target nobody
    // listens on, a direct TLS port that speaks no TLS, a peer that hangs up.
    void failures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("wasConnected");

        QTest::newRow("nobody listens") << "refused" << int(QAbstractSocket::ConnectionRefusedError) << false;
        QTest::newRow("no TLS on a direct TLS port")
            << "plain" << int(QAbstractSocket::SslHandshakeFailedError) << true;
        QTest::newRow("the peer hangs up") << "hangup" << int(QAbstractSocket::RemoteHostClosedError) << true;
    }
    void failures()
    {
        QFETCH(QString, failure);
        QFETCH(int, error);
        QFETCH(bool, wasConnected);

        Peer peer;
        StreamConnection connection;
        Recorder recorder(connection);
        ClientTarget target = peer.target(failure == u"plain");
        if (failure == u"refused")
            peer.close(); // the port is free again: the connect is refused
        connection.open(target, ProsodyServer::domain());
        if (failure == u"plain") {
            QVERIFY(waitUntil([&] { return bool(peer.socket); }));
            peer.socket->write(kHeader);
        } else if (failure == u"hangup") {
            QVERIFY(waitUntil([&] { return bool(peer.socket); }));
            peer.socket->disconnectFromHost();
        }
        QVERIFY(waitUntil([&] { return !recorder.errors.isEmpty(); }));

        QCOMPARE(int(recorder.errors.value(0)), error);
        QCOMPARE(recorder.connected, wasConnected);
        QVERIFY(!recorder.encrypted);
        QVERIFY(!connection.untrustedCertificate());
        QVERIFY(!connection.errorText().isEmpty());
        if (failure == u"hangup")
            QVERIFY(waitUntil([&] { return recorder.disconnected; }));
    }

    // A graceful close lets everything written go out before the end of the connection; from
    // the close on, the connection hands out nothing more.
    void gracefulCloseDeliversWhatWasWritten()
    {
        Peer peer;
        StreamConnection connection;
        Recorder recorder(connection);
        QVERIFY(connectPlain(peer, connection, recorder));

        const QByteArray bulk(4 * 1024 * 1024, 'x');
        connection.write(bulk);
        connection.write("</stream:stream>");
        connection.close(true);
        QVERIFY(!connection.hasSocket());
        QVERIFY(!connection.isOpen());
        connection.write("after the close");
        peer.socket->write(kHeader + "<message/>");

        QVERIFY(waitUntil([&] { return peer.closed; }, 30000));
        QCOMPARE(peer.received.size(), bulk.size() + qsizetype(sizeof "</stream:stream>" - 1));
        QVERIFY(peer.received.endsWith("x</stream:stream>"));
        QVERIFY(recorder.seen.isEmpty());
        QVERIFY(!recorder.disconnected);
    }

private:
    bool m_hadCertFile = false;
    QByteArray m_previousCertFile;
};

QTEST_GUILESS_MAIN(TestStreamConnection)
#include "tst_streamconnection.moc"
