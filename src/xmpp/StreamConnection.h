#pragma once

// The transport of one client stream: the socket to one target, its TLS and the trust in the
// server's certificate, the bytes read into the stream parser and the bytes written. The order
// of the protocol's steps and their timers stay with XmppClient.

#include "xmpp/ClientPhases.h"
#include "xmpp/Element.h"
#include "xmpp/StreamParser.h"
#include "xmpp/TlsTrust.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <memory>
#include <optional>

class QSslError;
class QSslSocket;

namespace gw::xmpp {

// Everything the server sends arrives through streamEvent() and everything the client sends
// leaves through send() (stanzas) or write() (stream framing), each exactly once: where stanzas
// are counted either way. One socket at a time; open() replaces the previous one.
class StreamConnection final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StreamConnection)
public:
    explicit StreamConnection(QObject* parent = nullptr);
    // Closes gracefully: what was written still goes out.
    ~StreamConnection() override;

    // The SHA-256 digest of a certificate the user chose to trust: a server showing exactly
    // that certificate is accepted although it does not verify. Empty: none.
    void setPinnedCertificate(const QByteArray& sha256) { m_pinned = sha256; }

    // Connects to the target (closing any previous socket without waiting), for a stream whose
    // certificate must name domain whichever host serves it; a direct TLS target starts its
    // handshake at once, with SNI and ALPN "xmpp-client". A new stream: the parser starts afresh.
    void open(const ClientTarget& target, const QString& domain);
    // STARTTLS: the handshake over the connected socket.
    void startEncryption();
    // A new stream on the same socket (after STARTTLS or SASL success): whatever the parser
    // still held, and the rest of the read being handed out, is dropped.
    void restartStream();
    // Drops the socket; graceful lets what was written go out first (bounded), otherwise it is
    // aborted. The rest of the read being handed out is dropped. Signals stop at once.
    void close(bool graceful);

    bool hasSocket() const { return m_socket != nullptr; } // opened, not closed since
    bool isOpen() const;                                   // TCP connected
    // The latest open() target speaks TLS from the first byte.
    bool isDirectTls() const { return m_directTls; }
    qint64 bytesToWrite() const;
    // The server's certificate once encrypted; null without one.
    QSslCertificate peerCertificate() const;
    // The socket's own words for its latest error, with the TLS errors behind it.
    QString errorText() const;
    // The certificate of the handshake under way did not verify and is not the pinned one:
    // the handshake fails, and errorOccurred() follows.
    const std::optional<UntrustedCertificate>& untrustedCertificate() const { return m_untrusted; }

    // A stanza built without a namespace takes the stream's default one (jabber:client).
    void send(const Element& element);
    // Stream framing: the header, its end, a stream error. Nothing without an open socket.
    void write(const QByteArray& bytes);

Q_SIGNALS:
    void connected(); // TCP up (direct TLS: the handshake follows)
    void encrypted();
    // Bytes came in; their events follow.
    void dataReceived();
    // What the bytes completed, in order, 16 KiB of a read at a time. A slot may restart the
    // stream, close the connection or destroy it: the rest of that read is dropped then.
    void streamEvent(const gw::xmpp::StreamEvent& event);
    void errorOccurred(QAbstractSocket::SocketError error);
    void disconnected();

private:
    void readSocket();
    void checkSslErrors(const QList<QSslError>& errors);

    std::unique_ptr<QSslSocket> m_socket;
    StreamParser m_parser;
    // Bumped for each new stream and each close: the events of an older one are dropped.
    quint64 m_stream = 0;
    QByteArray m_pinned;
    QString m_domain;
    bool m_directTls = false;
    QString m_sslErrors;
    // Qt checks against SSL_CERT_FILE's anchors alone: the system's are consulted after it.
    bool m_systemAnchorsAfterQt = false;
    std::optional<UntrustedCertificate> m_untrusted;
};

} // namespace gw::xmpp
