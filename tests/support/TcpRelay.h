#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace gw::test {

// A loopback TCP relay in front of a server (port chosen by the system): each connection it
// accepts is carried to the target byte for byte, TLS and all. freeze() makes the connections
// open so far go deaf, as a link does behind a NAT that forgot it or a laptop that slept: both
// sockets stay open and every byte is acknowledged, but nothing is forwarded any more, either
// way. Connections made later are carried again.
//
//   TcpRelay relay(QStringLiteral("127.0.0.1"), server.port());
//   client.setServerOverride(relay.address());
class TcpRelay final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TcpRelay)
public:
    TcpRelay(const QString& targetHost, quint16 targetPort, QObject* parent = nullptr);
    ~TcpRelay() override;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QString address() const; // "127.0.0.1:<port>"

    void freeze();
    int connectionsAccepted() const { return m_accepted; }
    // Connections whose both sides are still open.
    int openConnections() const;

private:
    struct Link
    {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        QByteArray pending; // from the client while the upstream connects
        bool frozen = false;
    };
    void accept();
    static void close(Link& link);

    QString m_host;
    quint16 m_targetPort;
    QTcpServer m_server;
    QList<std::shared_ptr<Link>> m_links;
    int m_accepted = 0;
};

} // namespace gw::test
