/*
 * Accepts loopback connections and pairs each with a new socket to the target, copying bytes both
 * ways through signal handlers. The two sockets of a pair share one Link, which the handlers keep
 * alive by capturing its shared pointer. Client bytes that arrive early wait in the Link until the
 * upstream connects. Freezing only sets a flag that each handler checks, so the sockets go on
 * being read.
 */
#include "support/TcpRelay.h"

#include <QHostAddress>

namespace gw::test {

TcpRelay::TcpRelay(const QString& targetHost, quint16 targetPort, QObject* parent)
    : QObject(parent)
    , m_host(targetHost)
    , m_targetPort(targetPort)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TcpRelay::accept);
    m_server.listen(QHostAddress::LocalHost, 0);
}

TcpRelay::~TcpRelay()
{
    for (const auto& link : std::as_const(m_links)) {
        for (QTcpSocket* s : {link->client.data(), link->upstream.data()}) {
            if (s) {
                // Must come before abort(), which can emit disconnected and would run the closing
                // handler during destruction.
                s->disconnect(this);
                s->abort();
            }
        }
    }
}

QString TcpRelay::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void TcpRelay::freeze()
{
    for (const auto& link : std::as_const(m_links))
        link->frozen = true;
}

int TcpRelay::openConnections() const
{
    int n = 0;
    for (const auto& link : m_links) {
        n += link->client && link->client->state() == QAbstractSocket::ConnectedState && link->upstream &&
             link->upstream->state() == QAbstractSocket::ConnectedState;
    }
    return n;
}

void TcpRelay::close(Link& link)
{
    for (QTcpSocket* s : {link.client.data(), link.upstream.data()}) {
        // disconnectFromHost() sends what is still buffered before it closes, so the last bytes of
        // one side reach the other.
        if (s && s->state() != QAbstractSocket::UnconnectedState)
            s->disconnectFromHost();
    }
}

void TcpRelay::accept()
{
    // One newConnection signal may stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        ++m_accepted;
        client->setParent(this);
        auto link = std::make_shared<Link>();
        link->client = client;
        auto* upstream = new QTcpSocket(this);
        link->upstream = upstream;
        m_links.append(link);

        // A frozen link reads and drops: the peer's bytes are acknowledged and go nowhere.
        connect(client, &QTcpSocket::readyRead, this, [link] {
            const QByteArray bytes = link->client->readAll();
            if (link->frozen || !link->upstream)
                return;
            if (link->upstream->state() == QAbstractSocket::ConnectedState)
                link->upstream->write(bytes);
            else
                link->pending += bytes;
        });
        connect(upstream, &QTcpSocket::connected, this, [link] {
            // The early bytes go out first, then later ones are written directly, which keeps
            // their order. A link frozen before this point never sends them.
            if (!link->frozen)
                link->upstream->write(std::exchange(link->pending, {}));
        });
        connect(upstream, &QTcpSocket::readyRead, this, [link] {
            const QByteArray bytes = link->upstream->readAll();
            if (!link->frozen && link->client)
                link->client->write(bytes);
        });
        // A side that closes closes the other, unless the link is frozen (then nothing passes).
        const auto closed = [link] {
            if (!link->frozen)
                close(*link);
        };
        connect(client, &QTcpSocket::disconnected, this, closed);
        connect(upstream, &QTcpSocket::disconnected, this, closed);
        connect(upstream, &QTcpSocket::errorOccurred, this, closed);
        upstream->connectToHost(m_host, m_targetPort);
    }
}

} // namespace gw::test
