#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace gw::test {

// A scripted XMPP peer on 127.0.0.1 (port chosen by the system) for what a real server cannot
// show: malformed or hostile streams, crafted answers. It takes the first connection and plays
// the script step by step: send bytes, wait until the client has sent bytes that contain a text,
// close. In sent bytes, "{id}" stands for the id of the client's latest <iq>.
//
//   FakeXmppServer server;
//   server.expect("<stream:stream").send(FakeXmppServer::streamHeader() + features).close();
//   client.setServerOverride(server.address());
class FakeXmppServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FakeXmppServer)
public:
    explicit FakeXmppServer(QObject* parent = nullptr);
    ~FakeXmppServer() override;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QString address() const; // "127.0.0.1:<port>"

    FakeXmppServer& send(const QByteArray& bytes);
    // Waits until the bytes received since the previous expect() contain text.
    FakeXmppServer& expect(const QByteArray& text);
    FakeXmppServer& close();
    // Sends what next() returns, one piece after another as the socket drains (about 1 MiB at
    // most waiting to go out), until it returns nothing or the client has gone: a stream of any
    // length in bounded memory. "{id}" is not replaced here.
    FakeXmppServer& sendGenerated(std::function<QByteArray()> next);
    // Bytes of sendGenerated() pieces written so far.
    qint64 generatedBytes() const { return m_generatedBytes; }

    // Everything the client sent so far.
    QByteArray received() const { return m_received; }
    bool scriptDone() const { return m_step >= m_steps.size(); }
    bool clientConnected() const { return m_connected; }
    bool clientClosed() const { return m_clientClosed; }

    // <?xml?> and <stream:stream ...> as a server sends them (id "fake-stream-1").
    static QByteArray streamHeader();
    // <stream:features> with legacy authentication only: no TLS, no SASL.
    static QByteArray legacyOnlyFeatures();
    // A DOCTYPE whose nested entities expand to a billion "lol"s (the billion-laughs attack).
    static QByteArray billionLaughs();
    // The script steps that take a client through legacy digest authentication: the client is
    // authenticated after them (call client.authenticate() once it is connected).
    FakeXmppServer& playLegacyLogin();

private:
    struct Step
    {
        enum class Kind
        {
            Send,
            Expect,
            Close,
            Generate
        };
        Kind kind;
        QByteArray bytes;
        std::function<QByteArray()> next = {};
    };
    void advance();
    QByteArray lastIqId() const;

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QList<Step> m_steps;
    qsizetype m_step = 0;
    QByteArray m_received;
    qsizetype m_expectFrom = 0;
    bool m_connected = false;
    bool m_clientClosed = false;
    qint64 m_generatedBytes = 0;
};

} // namespace gw::test
