#include "xmpp/StreamConnection.h"

#include "xmpp/Namespaces.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>
#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace gw::xmpp {

namespace {

// A socket handed over to close by itself is aborted after this long at the latest.
constexpr int kCloseGraceMs = 5000;
// How much of a large read is parsed before its stanzas are handled.
constexpr qsizetype kHandledPiece = 16 * 1024;

// TCP keep-alive on every connection: the kernel probes an idle link after 60 s, every 15 s,
// and drops it after 4 probes without an answer; data left unacknowledged for 90 s drops it too.
// Both cost the program no wakeup.
constexpr int kKeepAliveIdleS = 60;
constexpr int kKeepAliveIntervalS = 15;
constexpr int kKeepAliveCount = 4;
constexpr unsigned kUnacknowledgedLimitMs = 90'000;

void tuneKeepAlive(qintptr descriptor)
{
    if (descriptor < 0)
        return;
    const int fd = static_cast<int>(descriptor);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedLimitMs, sizeof kUnacknowledgedLimitMs);
}

// The system's certificate authorities are never read as a whole (about 290 of them, 120-200 ms
// of CPU and over a MiB kept): Qt lets OpenSSL look each one up in the hashed directory when a
// chain names it. The anchors of the file named by SSL_CERT_FILE are read once, and again
// whenever its name, size or time changes.
QList<QSslCertificate> fileTrustAnchors()
{
    static QMutex mutex;
    const QMutexLocker lock(&mutex);
    static QString stamp;
    static QList<QSslCertificate> anchors;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    QString now;
    if (!file.isEmpty()) {
        const QFileInfo info(file);
        now = file + u'\n' + QString::number(info.size()) + u'\n' +
              QString::number(info.lastModified().toMSecsSinceEpoch());
    }
    if (now != stamp) {
        anchors = file.isEmpty() ? QList<QSslCertificate>()
                                 : QSslCertificate::fromPath(file, QSsl::Pem,
                                                             QSslCertificate::PatternSyntax::FixedString);
        stamp = now;
    }
    return anchors;
}

} // namespace

StreamConnection::StreamConnection(QObject* parent)
    : QObject(parent)
{}

StreamConnection::~StreamConnection()
{
    close(true);
}

void StreamConnection::open(const ClientTarget& target, const QString& domain)
{
    close(false);
    restartStream();
    m_domain = domain;
    m_directTls = target.directTls;
    m_sslErrors.clear();
    m_untrusted.reset();

    m_socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Anchors of our own end Qt's lookup in the system's directory for this socket (its list is
    // empty then, or the whole system store where lookup is not possible): a chain they do not
    // verify is checked against the directory in checkSslErrors().
    const QList<QSslCertificate> fileAnchors = fileTrustAnchors();
    m_systemAnchorsAfterQt = !fileAnchors.isEmpty();
    if (m_systemAnchorsAfterQt)
        config.setCaCertificates(config.caCertificates() + fileAnchors);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (m_directTls)
        config.setAllowedNextProtocols({QByteArrayLiteral("xmpp-client")}); // XEP-0368
    m_socket->setSslConfiguration(config);
    // The certificate must name the account's domain, whichever host serves it.
    m_socket->setPeerVerifyName(domain);

    QSslSocket* s = m_socket.get();
    connect(s, &QSslSocket::connected, this, [this] {
        tuneKeepAlive(m_socket->socketDescriptor());
        Q_EMIT connected();
    });
    connect(s, &QSslSocket::readyRead, this, &StreamConnection::readSocket);
    connect(s, &QSslSocket::encrypted, this, [this] {
        m_untrusted.reset();
        Q_EMIT encrypted();
    });
    connect(s, &QSslSocket::sslErrors, this, &StreamConnection::checkSslErrors);
    connect(s, &QSslSocket::errorOccurred, this, &StreamConnection::errorOccurred);
    connect(s, &QSslSocket::disconnected, this, &StreamConnection::disconnected);
    // Direct TLS: SNI and the certificate name the account's domain, not the SRV target.
    if (m_directTls)
        s->connectToHostEncrypted(target.host, target.port, domain);
    else
        s->connectToHost(target.host, target.port);
}

void StreamConnection::startEncryption()
{
    if (m_socket)
        m_socket->startClientEncryption();
}

void StreamConnection::restartStream()
{
    m_parser.reset();
    ++m_stream;
}

void StreamConnection::close(bool graceful)
{
    ++m_stream;
    if (!m_socket)
        return;
    QSslSocket* s = m_socket.release();
    QObject::disconnect(s, nullptr, this, nullptr);
    if (graceful && s->state() == QAbstractSocket::ConnectedState) {
        // What is written goes out first; then only the sending half is shut, and the socket
        // reads on until the peer ends as well. Closed outright while the peer's last bytes sit
        // unread, it would answer them with a reset, and a reset makes the peer throw away
        // whatever of ours it has not read yet (the end of the stream among it).
        const auto shutWhenFlushed = [s] {
            if (s->bytesToWrite() > 0 || s->encryptedBytesToWrite() > 0 || s->socketDescriptor() < 0)
                return;
            ::shutdown(static_cast<int>(s->socketDescriptor()), SHUT_WR);
        };
        QObject::connect(s, &QAbstractSocket::readyRead, s, [s] { s->readAll(); });
        QObject::connect(s, &QAbstractSocket::bytesWritten, s, shutWhenFlushed);
        QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, shutWhenFlushed);
        QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QAbstractSocket::errorOccurred, s, [s] {
            s->abort();
            s->deleteLater();
        });
        QTimer::singleShot(kCloseGraceMs, s, [s] {
            s->abort();
            s->deleteLater();
        });
        s->flush();
        shutWhenFlushed();
        return;
    }
    s->abort();
    s->deleteLater();
}

bool StreamConnection::isOpen() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

qint64 StreamConnection::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

QSslCertificate StreamConnection::peerCertificate() const
{
    return m_socket ? m_socket->peerCertificate() : QSslCertificate();
}

QString StreamConnection::errorText() const
{
    QString text = m_socket ? m_socket->errorString() : QStringLiteral("socket error");
    if (!m_sslErrors.isEmpty())
        text += QStringLiteral(" (") + m_sslErrors + u')';
    return text;
}

void StreamConnection::send(const Element& element)
{
    const QStringView parentNs = element.ns().isEmpty() ? QStringView() : QStringView(ns::client);
    write(element.toXml(parentNs).toUtf8());
}

void StreamConnection::write(const QByteArray& bytes)
{
    if (isOpen())
        m_socket->write(bytes);
}

void StreamConnection::readSocket()
{
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    // Slots run after the parser has returned, so they may restart the stream, close the
    // connection or destroy it.
    const QPointer<StreamConnection> guard(this);
    const quint64 stream = m_stream;
    Q_EMIT dataReceived();
    if (!guard || m_stream != stream)
        return;
    // A burst (a roster signing in, a flood of messages) arrives as one large read. It is parsed
    // and handed out a piece at a time: each piece's stanzas are handled while they are fresh in
    // the cache, rather than thousands of them built first and handled after.
    for (qsizetype at = 0; at < bytes.size(); at += kHandledPiece) {
        const qsizetype size = std::min(kHandledPiece, bytes.size() - at);
        for (const StreamEvent& event : m_parser.feed(bytes.constData() + at, size)) {
            Q_EMIT streamEvent(event);
            if (!guard)
                return; // destroyed by a slot
            if (m_stream != stream)
                return; // what came after <proceed/> or <success/>, or after the end, is not read
        }
    }
}

void StreamConnection::checkSslErrors(const QList<QSslError>& errors)
{
    QStringList texts;
    for (const QSslError& e : errors)
        texts << e.errorString();
    m_sslErrors = texts.join(QStringLiteral("; "));
    const QSslCertificate peer = m_socket ? m_socket->peerCertificate() : QSslCertificate();
    // Only the exact certificate the user trusted, only for this domain; anything else is
    // refused and reported, so that the user can judge it.
    if (!m_pinned.isEmpty() && !peer.isNull() && peer.digest(QCryptographicHash::Sha256) == m_pinned) {
        m_socket->ignoreSslErrors(errors);
        return;
    }
    if (m_systemAnchorsAfterQt && m_socket &&
        verifiesAgainstAnchorDirectory(m_socket->peerCertificateChain(), m_domain)) {
        m_sslErrors.clear();
        m_socket->ignoreSslErrors(errors);
        return;
    }
    m_untrusted = UntrustedCertificate{m_domain, peer, certificateProblems(errors)};
}

} // namespace gw::xmpp
