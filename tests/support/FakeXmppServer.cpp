/*
 * Plays a script of steps against one TCP client on the loopback address. The script methods
 * append a step and call advance(), which runs steps until one has to wait; a new client, incoming
 * bytes and drained writes call it again. Steps can therefore be queued before or after the client
 * connects. Everything received is kept, and m_expectFrom marks how far it has been matched.
 */
#include "support/FakeXmppServer.h"

#include <QHostAddress>

namespace gw::test {

FakeXmppServer::FakeXmppServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            if (m_socket) { // one client per script
                s->abort();
                s->deleteLater();
                continue;
            }
            s->setParent(this);
            m_socket = s;
            m_connected = true;
            connect(s, &QTcpSocket::readyRead, this, [this, s] {
                m_received += s->readAll();
                advance();
            });
            connect(s, &QTcpSocket::disconnected, this, [this] { m_clientClosed = true; });
            connect(s, &QTcpSocket::bytesWritten, this, [this] { advance(); });
            advance();
        }
    });
    m_server.listen(QHostAddress::LocalHost, 0);
}

FakeXmppServer::~FakeXmppServer()
{
    if (m_socket)
        m_socket->abort();
}

QString FakeXmppServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

FakeXmppServer& FakeXmppServer::send(const QByteArray& bytes)
{
    m_steps.append({Step::Kind::Send, bytes});
    advance();
    return *this;
}

FakeXmppServer& FakeXmppServer::expect(const QByteArray& text)
{
    m_steps.append({Step::Kind::Expect, text});
    advance();
    return *this;
}

FakeXmppServer& FakeXmppServer::sendGenerated(std::function<QByteArray()> next)
{
    m_steps.append({Step::Kind::Generate, {}, std::move(next)});
    advance();
    return *this;
}

FakeXmppServer& FakeXmppServer::close()
{
    m_steps.append({Step::Kind::Close, {}});
    advance();
    return *this;
}

void FakeXmppServer::advance()
{
    // A step that has to wait returns without moving m_step, so the next call tries the same step
    // again.
    while (m_socket && m_step < m_steps.size()) {
        const Step& step = m_steps.at(m_step);
        switch (step.kind) {
        case Step::Kind::Send: {
            // Works on a copy, as the placeholder is filled in when the step runs, not when it is
            // queued: the reply then carries the id of the newest iq received by that time.
            QByteArray bytes = step.bytes;
            bytes.replace("{id}", lastIqId());
            m_socket->write(bytes);
            break;
        }
        case Step::Kind::Expect: {
            // The search begins after the previous match, so texts must arrive in script order,
            // with anything in between skipped. If "abcabc" came in, expecting "abc" twice moves
            // m_expectFrom to 3 and then to 6. A text split over several reads is found once its
            // rest arrives.
            const qsizetype at = m_received.indexOf(step.bytes, m_expectFrom);
            if (at < 0)
                return;
            m_expectFrom = at + step.bytes.size();
            break;
        }
        case Step::Kind::Generate: {
            // Limits the unsent bytes to about 1 MiB, so that a long or endless generator does not
            // fill the memory when the client reads slowly.
            constexpr qint64 kHighWater = 1024 * 1024;
            // A client that has gone ends the step, since no further bytesWritten() would come to
            // resume it.
            bool done = m_clientClosed || m_socket->state() != QAbstractSocket::ConnectedState;
            while (!done && m_socket->bytesToWrite() < kHighWater) {
                const QByteArray piece = step.next();
                // An empty piece is the generator's sign that it has no more to send.
                done = piece.isEmpty();
                if (!done) {
                    m_socket->write(piece);
                    m_generatedBytes += piece.size();
                }
            }
            if (!done)
                return; // bytesWritten() brings us back
            break;
        }
        case Step::Kind::Close:
            m_socket->flush();
            // Closes only after the pending bytes are written, so the client still gets what
            // earlier steps sent.
            m_socket->disconnectFromHost();
            break;
        }
        ++m_step;
    }
}

// Takes the id from the last iq start tag, in either kind of quotes. For <iq type='get' id='a1'>
// the match is at 14, the quote at 18 and the value from 19 up to the closing quote at 21. Without
// an iq or an id the result is empty.
QByteArray FakeXmppServer::lastIqId() const
{
    const qsizetype start = m_received.lastIndexOf("<iq");
    if (start < 0)
        return {};
    const qsizetype end = m_received.indexOf('>', start);
    const QByteArray tag = m_received.mid(start, end < 0 ? -1 : end - start);
    qsizetype at = tag.indexOf(" id=");
    if (at < 0 || at + 5 > tag.size())
        return {};
    const char quote = tag.at(at + 4);
    const qsizetype close = tag.indexOf(quote, at + 5);
    return close < 0 ? QByteArray() : tag.mid(at + 5, close - at - 5);
}

QByteArray FakeXmppServer::streamHeader()
{
    return "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
           "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' id='fake-stream-1' "
           "version='1.0'>";
}

QByteArray FakeXmppServer::legacyOnlyFeatures()
{
    return "<stream:features><auth xmlns='http://jabber.org/features/iq-auth'/></stream:features>";
}

// Each of lol1 to lol9 holds ten references to the level below, so expanding lol9 would give 10^9
// copies of "lol", 3 billion characters, from less than 1 KB of declarations.
QByteArray FakeXmppServer::billionLaughs()
{
    QByteArray dtd = "<!DOCTYPE stream:stream [<!ENTITY lol0 'lol'>";
    for (int i = 1; i < 10; ++i) {
        dtd += "<!ENTITY lol" + QByteArray::number(i) + " '";
        for (int j = 0; j < 10; ++j)
            dtd += "&lol" + QByteArray::number(i - 1) + ";";
        dtd += "'>";
    }
    return dtd + "]>";
}

// Only queues the script and returns. Each expect() holds back the reply after it until the
// matching request is in, so that {id} resolves to that request's id.
FakeXmppServer& FakeXmppServer::playLegacyLogin()
{
    expect("<stream:stream");
    send(streamHeader() + legacyOnlyFeatures());
    expect("jabber:iq:auth");
    send("<iq type='result' id='{id}'><query "
         "xmlns='jabber:iq:auth'><username/><digest/><resource/></query></iq>");
    expect("<digest>");
    send("<iq type='result' id='{id}'/>");
    return *this;
}

} // namespace gw::test
