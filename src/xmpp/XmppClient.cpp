#include "xmpp/XmppClient.h"

#include "xmpp/ClientPhases.h"
#include "xmpp/IqResponder.h"
#include "xmpp/Namespaces.h"
#include "xmpp/ServerLocator.h"
#include "xmpp/StreamConnection.h"
#include "xmpp/StreamManagement.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <type_traits>
#include <utility>
#include <variant>

namespace gw::xmpp {

namespace {

// "60 s", or "300 ms" for what is not whole seconds.
QString durationText(std::chrono::milliseconds interval)
{
    if (interval.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(interval.count() / 1000);
    return QStringLiteral("%1 ms").arg(interval.count());
}

constexpr std::chrono::milliseconds kDefaultTimeout{30000};
constexpr std::chrono::milliseconds kDefaultSignOnTimeout{60000};
// Answers to requests are skipped while this much waits to go out: a peer that asks without
// reading would otherwise grow the write buffer without end.
constexpr qint64 kMaxUnsentAnswerBytes = 1024 * 1024;
// With stream management on, an acknowledgement is asked for once this many stanzas wait for one.
constexpr quint32 kAckRequestAfter = 5;

} // namespace

class XmppClientPrivate final : public ClientSender
{
public:
    enum class State
    {
        Idle,
        Resolving,
        Connecting,   // TCP to one target
        Negotiating,  // stream opened, waiting for features (or for <proceed/>)
        TlsHandshake, //
        Ready,        // connected(): waiting for authenticate()
        Authenticating,
        Binding, // restarted after SASL, then bind and session
        Established,
        Closing, // </stream:stream> sent, waiting for the server's
    };

    explicit XmppClientPrivate(XmppClient* client);
    ~XmppClientPrivate() override;

    void send(const Element& element) override
    {
        connection.send(element);
        sm.sent(element);
    }
    // A stanza from the client's owner: written, or held while the session is being resumed;
    // with stream management on, an acknowledgement is asked for now and then.
    void sendStanza(const Element& element);
    void writeRaw(const QByteArray& bytes) { connection.write(bytes); }

    void lookedUp();
    void tryNextTarget();
    void socketConnected();
    void dataReceived();
    void socketEncrypted();
    void socketError(QAbstractSocket::SocketError error);
    void socketDisconnected();
    SaslChannel saslChannel() const;
    void timedOut();

    void openStream();
    // A new stream from the server (after STARTTLS or SASL success): whatever the old parser
    // still read is dropped.
    void newStream() { connection.restartStream(); }
    void handleEvent(const StreamEvent& event);
    void handleFeatures(const Element& features);
    void handleElement(const Element& element);
    // Hands an element to the negotiation step under way and acts on its outcome.
    void advanceStep(const Element& element);
    void authFinished(const ClientStep& outcome, bool closeOnFailure);
    // A sign-on step made no progress in time: a failed sign-on, then the stream closes.
    void signOnTimedOut(const QString& reason);
    void becomeEstablished(const Jid& jid);
    // Follows a see-other-host stream error; false when it names no usable host or too many
    // redirects came in a row. A signed-in session ends first, as a lost one.
    bool followRedirect(const Element& error);
    // Hands an iq to the modules, then answers a get or set none of them took.
    void receiveIq(const Element& iq);
    void livenessCheck();
    // Stream management elements on an established stream, and the answer to <resume/>.
    void handleStreamManagement(const Element& element);
    // The server acknowledged more than was sent, or sent a malformed count.
    void badAcknowledgement(const Element& element);
    // The link was lost while signed in: with a resumable session the client reconnects to the
    // same server at once and resumes it (true); otherwise the caller ends the attempt.
    bool resumeAfterLoss(const QString& reason);

    // Sends a stream error and closes without waiting.
    void failStream(const QString& condition, const QString& reason);
    // Says goodbye and waits for the server's.
    void closeStream();
    // Ends the attempt: drops the socket, emits disconnected() from the event loop.
    void finish(const QString& reason);
    void dropSocket(bool graceful) { connection.close(graceful); }
    // The step under way gets its whole time again: a sign-on step the sign-on time-out, the
    // others the connection time-out.
    void restartTimer() { timer.start(inSignOn() ? signOnTimeout : timeout); }

    bool inSignOn() const
    {
        return state == State::Ready || state == State::Authenticating || state == State::Binding;
    }
    bool inNegotiation() const
    {
        return state == State::Negotiating || state == State::TlsHandshake ||
               state == State::Authenticating || state == State::Binding;
    }
    bool tlsRequested() const { return std::holds_alternative<ClientStartTlsStep>(step); }
    bool socketOpen() const { return connection.isOpen(); }

    XmppClient* q;
    std::optional<Jid> jid;
    std::optional<Jid> boundJid;
    QString serverOverride;
    bool allowUnencrypted = false;
    QString saslMechanism;
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::chrono::milliseconds signOnTimeout = kDefaultSignOnTimeout;
    QString signOnFailure;
    LivenessMonitor liveness;
    IqResponder responder{QStringLiteral("Glimwatch"), QStringLiteral(GW_VERSION)};
    bool iqTaken = false; // a module took the iq being handed out
    QString resource;     // proposed at binding; empty: the server picks one
    QString password;     // kept for resuming a lost session
    StreamManagement sm;
    bool smOffered = false;    // in the features after authentication
    bool ackRequested = false; // <r/> sent, no <a/> yet
    bool resuming = false;     // reconnecting to resume the lost session
    ClientTarget target;       // the server of the stream under way
    QString lossReason;        // why the resumed session's link was lost

    State state = State::Idle;
    bool secure = false;
    QString streamId;
    ClientFeatures features;

    QTimer timer;
    // Liveness of an established stream: armed at establishment, never restarted per byte.
    QTimer livenessTimer;
    ServerLocator locator;
    StreamConnection connection;

    // The negotiation step under way: nothing, <starttls/> sent, SASL or legacy
    // authentication, or binding (with the session where the server offers one).
    std::variant<std::monostate, ClientStartTlsStep, ClientSaslStep, ClientLegacyAuthStep, ClientBindStep>
        step;
};

XmppClientPrivate::XmppClientPrivate(XmppClient* client)
    : q(client)
{
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, q, [this] { timedOut(); });
    livenessTimer.setSingleShot(true);
    // Second precision is plenty, and lets the kernel fold the wakeup into others.
    livenessTimer.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&livenessTimer, &QTimer::timeout, q, [this] { livenessCheck(); });
    QObject::connect(&locator, &ServerLocator::lookedUp, q, [this] { lookedUp(); });
    QObject::connect(&connection, &StreamConnection::connected, q, [this] { socketConnected(); });
    QObject::connect(&connection, &StreamConnection::dataReceived, q, [this] { dataReceived(); });
    QObject::connect(&connection, &StreamConnection::streamEvent, q,
                     [this](const StreamEvent& event) { handleEvent(event); });
    QObject::connect(&connection, &StreamConnection::encrypted, q, [this] { socketEncrypted(); });
    QObject::connect(&connection, &StreamConnection::errorOccurred, q,
                     [this](QAbstractSocket::SocketError error) { socketError(error); });
    QObject::connect(&connection, &StreamConnection::disconnected, q, [this] { socketDisconnected(); });
}

XmppClientPrivate::~XmppClientPrivate()
{
    locator.abort();
    if (socketOpen() && state != State::Closing && state != State::Idle && state != State::TlsHandshake)
        writeRaw("</stream:stream>");
    dropSocket(true);
}

// Both look-ups finished, or the time ran out for those that did not.
void XmppClientPrivate::lookedUp()
{
    if (state != State::Resolving)
        return;
    timer.stop();
    if (locator.offersNoService()) {
        finish(QStringLiteral("%1 offers no XMPP client service").arg(jid->domain()));
        return;
    }
    tryNextTarget();
}

void XmppClientPrivate::tryNextTarget()
{
    dropSocket(false);
    if (resuming) {
        // Only the lost session's server can resume it: the owner hears of the loss now.
        finish(lossReason + QStringLiteral("; the server could not be reached again"));
        return;
    }
    const auto next = locator.next();
    if (!next) {
        finish(QStringLiteral("no server for %1 could be reached").arg(jid->domain()));
        return;
    }
    state = State::Connecting;
    secure = false;
    smOffered = false;
    step.emplace<std::monostate>();
    restartTimer();
    target = *next;
    connection.open(*next, jid->domain());
}

void XmppClientPrivate::sendStanza(const Element& element)
{
    if (state == State::Established) {
        send(element);
        if (sm.isOn() && !ackRequested && sm.unacknowledged() >= kAckRequestAfter) {
            ackRequested = true;
            send(StreamManagement::request());
        }
    } else if (resuming) {
        sm.sent(element); // sent once the session is resumed, with the rest not acknowledged
    }
}

bool XmppClientPrivate::resumeAfterLoss(const QString& reason)
{
    if (state != State::Established || !sm.canResume() || password.isEmpty())
        return false;
    dropSocket(false);
    livenessTimer.stop();
    liveness.stop();
    resuming = true;
    ackRequested = false;
    lossReason = reason;
    state = State::Connecting;
    secure = false;
    step.emplace<std::monostate>();
    restartTimer();
    connection.open(target, jid->domain());
    return true;
}

void XmppClientPrivate::handleStreamManagement(const Element& element)
{
    const QString name = element.name();
    if (state == State::Binding && resuming) {
        if (name == u"resumed") {
            if (!sm.acknowledge(element.attribute(u"h"))) {
                badAcknowledgement(element);
                return;
            }
            resuming = false;
            state = State::Established;
            timer.stop();
            locator.sessionStarted();
            // What the old link may have lost goes out again, in order, counted once.
            const QList<Element> again = sm.pending();
            for (const Element& stanza : again)
                connection.send(stanza);
            if (!again.isEmpty()) {
                ackRequested = true;
                send(StreamManagement::request());
            }
            if (const auto first = liveness.start(std::chrono::steady_clock::now()))
                livenessTimer.start(*first);
        } else if (name == u"failed") {
            // The server no longer has the session: it ends as lost, and the owner signs in again.
            writeRaw("</stream:stream>");
            dropSocket(true);
            finish(lossReason + QStringLiteral("; the server could not resume the session"));
        }
        return;
    }
    if (state != State::Established)
        return;
    if (name == u"r") {
        if (sm.isOn())
            send(sm.answer());
    } else if (name == u"a") {
        if (!sm.isOn())
            return;
        if (!sm.acknowledge(element.attribute(u"h"))) {
            badAcknowledgement(element);
            return;
        }
        ackRequested = false;
    } else if (name == u"enabled") {
        sm.enabled(element);
    } else if (name == u"failed") {
        sm.reset(); // enabling was refused: the stream goes on without
    }
}

void XmppClientPrivate::badAcknowledgement(const Element& element)
{
    // Nothing the server says about our stanzas can be trusted any more: no resumption either.
    const QString h = element.attribute(u"h").left(16);
    const quint32 sentCount = sm.sentCount();
    sm.reset();
    resuming = false;
    writeRaw(QStringLiteral("<stream:error><undefined-condition xmlns='%1'/><handled-count-too-high "
                            "xmlns='%2' h='%3' send-count='%4'/></stream:error></stream:stream>")
                 .arg(ns::streamErrors, ns::sm, h.toHtmlEscaped())
                 .arg(sentCount)
                 .toUtf8());
    dropSocket(true);
    finish(QStringLiteral("the server acknowledged stanzas never sent (h=\"%1\", %2 sent)")
               .arg(h)
               .arg(sentCount));
}

void XmppClientPrivate::socketConnected()
{
    if (state != State::Connecting)
        return;
    restartTimer();
    if (connection.isDirectTls()) {
        state = State::TlsHandshake; // the stream opens once encrypted
        return;
    }
    state = State::Negotiating;
    openStream();
}

void XmppClientPrivate::socketDisconnected()
{
    if (resumeAfterLoss(QStringLiteral("the connection was closed")))
        return;
    if (state == State::Closing)
        finish(QStringLiteral("closed"));
    else if (state != State::Connecting)
        finish(QStringLiteral("the connection was closed"));
}

void XmppClientPrivate::openStream()
{
    const QString domain = jid->domain().toHtmlEscaped();
    // Once TLS protects the stream it names the account too (RFC 6120 4.7.1).
    const QString from =
        secure ? QStringLiteral(" from=\"") + jid->bareJid().full().toHtmlEscaped() + u'"' : QString();
    writeRaw(QStringLiteral("<?xml version='1.0'?><stream:stream to=\"%1\"%2 version='1.0' xml:lang='en' "
                            "xmlns='%3' xmlns:stream='%4'>")
                 .arg(domain, from, ns::client, ns::stream)
                 .toUtf8());
}

void XmppClientPrivate::dataReceived()
{
    if (inNegotiation())
        restartTimer(); // progress
    if (state == State::Established) {
        if (const auto rearm = liveness.received(std::chrono::steady_clock::now()))
            livenessTimer.start(*rearm);
    }
}

void XmppClientPrivate::handleEvent(const StreamEvent& event)
{
    switch (event.type) {
    case StreamEvent::Type::Error:
        failStream(streamErrorCondition(event.error),
                   QStringLiteral("bad stream from the server: ") + event.reason);
        return;
    case StreamEvent::Type::Closed:
        if (state == State::Closing) {
            finish(QStringLiteral("closed"));
        } else {
            writeRaw("</stream:stream>");
            finish(QStringLiteral("the server closed the stream"));
        }
        return;
    case StreamEvent::Type::Opened:
        streamId = event.element.attribute(u"id");
        // A server from before XMPP 1.0 sends no features: only legacy authentication is left.
        if (event.element.attribute(u"version").toDouble() < 1.0 && state == State::Negotiating)
            handleFeatures(Element(QStringLiteral("features"), ns::stream));
        return;
    case StreamEvent::Type::Element:
        handleElement(event.element);
        return;
    }
}

void XmppClientPrivate::handleElement(const Element& element)
{
    if (state == State::Closing || state == State::Idle)
        return;
    if (element.ns() == ns::stream && element.name() == u"error") {
        QString condition;
        for (const Element& c : element.children()) {
            if (c.ns() == ns::streamErrors && c.name() != u"text") {
                condition = c.name();
                break;
            }
        }
        if (condition == u"see-other-host" && followRedirect(element))
            return;
        dropSocket(false);
        finish(QStringLiteral("stream error from the server: ") + condition);
        return;
    }
    if (element.ns() == ns::stream && element.name() == u"features") {
        handleFeatures(element);
        return;
    }
    if (element.ns() == ns::sm) {
        handleStreamManagement(element);
        return;
    }
    if (state == State::Established) {
        if (element.ns() != ns::client)
            return;
        if (sm.isOn() && StreamManagement::isStanza(element))
            sm.handled();
        if (element.name() == u"message")
            Q_EMIT q->messageReceived(element);
        else if (element.name() == u"presence")
            Q_EMIT q->presenceReceived(element);
        else if (element.name() == u"iq")
            receiveIq(element);
        return;
    }
    if (state == State::Negotiating || state == State::Authenticating || state == State::Binding)
        advanceStep(element);
}

void XmppClientPrivate::advanceStep(const Element& element)
{
    const ClientStep outcome = std::visit(
        [&element](auto& current) {
            if constexpr (std::is_same_v<std::decay_t<decltype(current)>, std::monostate>)
                return ClientStep::next();
            else
                return current.handle(element);
        },
        step);
    if (outcome.state == ClientStep::State::Continue)
        return;
    const bool done = outcome.state == ClientStep::State::Done;
    // The step is over either way; what it leaves behind is acted on below.
    auto finished = std::exchange(step, std::monostate());
    if (std::holds_alternative<ClientStartTlsStep>(finished)) {
        if (!done) {
            dropSocket(false);
            finish(QStringLiteral("the server refused to start TLS"));
            return;
        }
        // Whatever came after <proceed/> in clear text is not trusted: drop it.
        newStream();
        state = State::TlsHandshake;
        restartTimer();
        connection.startEncryption();
    } else if (std::holds_alternative<ClientSaslStep>(finished)) {
        if (!done) {
            // A <success/> whose signature does not verify: the stream cannot go back.
            authFinished(outcome, element.ns() == ns::sasl && element.name() == u"success");
            return;
        }
        state = State::Binding;
        newStream();
        restartTimer();
        openStream();
    } else if (const auto* legacy = std::get_if<ClientLegacyAuthStep>(&finished)) {
        if (done)
            becomeEstablished(legacy->boundJid());
        else
            authFinished(outcome, false);
    } else if (const auto* binding = std::get_if<ClientBindStep>(&finished)) {
        if (done)
            becomeEstablished(*binding->boundJid());
        else
            authFinished(outcome, true);
    }
}

void XmppClientPrivate::handleFeatures(const Element& element)
{
    if (state == State::Negotiating) {
        const ClientFeatures offered = ClientFeatures::parse(element);
        if (offered.startTls && !secure && !tlsRequested()) {
            step.emplace<ClientStartTlsStep>(*this).start();
            return;
        }
        if (!secure && !allowUnencrypted) {
            // No TLS (or a <starttls/> stripped on the way): nothing of the password goes out.
            writeRaw("</stream:stream>");
            dropSocket(true);
            finish(QStringLiteral("%1 offered no encryption").arg(jid->domain()));
            Q_EMIT q->noEncryptionOffered();
            return;
        }
        features = offered;
        state = State::Ready;
        restartTimer(); // authenticate() is due
        if (resuming) {
            // The lost session's credentials, as before: its owner sees nothing of this.
            if (!q->authenticate(password)) {
                closeStream();
            }
            return;
        }
        Q_EMIT q->connected();
        return;
    }
    if (state == State::Binding && std::holds_alternative<std::monostate>(step)) {
        const ClientFeatures offered = ClientFeatures::parse(element);
        smOffered = offered.streamManagement;
        if (resuming) {
            if (!smOffered) {
                writeRaw("</stream:stream>");
                dropSocket(true);
                finish(lossReason + QStringLiteral("; the server no longer offers resumption"));
                return;
            }
            send(sm.resume());
            return;
        }
        step.emplace<ClientBindStep>(*this, offered.sessionOffered, resource).start();
    }
}

void XmppClientPrivate::authFinished(const ClientStep& outcome, bool closeOnFailure)
{
    // A refusal leaves the stream as it was before authenticate(), so another try is possible.
    // After SASL success (bind or session refused, a forged success) there is no way back: the
    // state stays where it is (no authenticate(), no stanzas) until the stream is closed.
    timer.stop();
    if (resuming) {
        // Refused credentials or binding on the way back: the session ends as lost.
        dropSocket(false);
        finish(lossReason + QStringLiteral("; signing on again to resume failed"));
        return;
    }
    if (!closeOnFailure) {
        state = State::Ready;
        restartTimer(); // another authenticate() is due, or the end
    } else if (state == State::Binding) {
        signOnFailure = QStringLiteral("the server refused to bind a resource or to open the session");
    }
    const QPointer<XmppClient> guard(q);
    Q_EMIT q->authenticationFailed(outcome.error);
    if (guard && closeOnFailure && state != State::Closing && state != State::Idle)
        closeStream();
}

void XmppClientPrivate::signOnTimedOut(const QString& reason)
{
    timer.stop();
    if (resuming) {
        failStream(QStringLiteral("connection-timeout"),
                   lossReason + QStringLiteral("; resuming: ") + reason);
        return;
    }
    signOnFailure = reason;
    const bool serverSilent = state != State::Ready;
    const QPointer<XmppClient> guard(q);
    Q_EMIT q->authenticationFailed(makeSaslFailure(QStringLiteral("aborted"), reason));
    if (!guard || state == State::Closing || state == State::Idle)
        return;
    if (serverSilent)
        failStream(QStringLiteral("connection-timeout"), reason);
    else
        closeStream();
}

void XmppClientPrivate::becomeEstablished(const Jid& bound)
{
    boundJid = bound;
    state = State::Established;
    timer.stop();
    locator.sessionStarted();
    sm.reset();
    ackRequested = false;
    if (smOffered && std::holds_alternative<std::monostate>(step)) {
        send(StreamManagement::enable());
        sm.enableSent();
    }
    if (const auto first = liveness.start(std::chrono::steady_clock::now()))
        livenessTimer.start(*first);
    Q_EMIT q->authenticated();
}

void XmppClientPrivate::livenessCheck()
{
    using Action = LivenessMonitor::Check::Action;
    if (state != State::Established || !liveness.enabled())
        return;
    const LivenessMonitor::Check check = liveness.check(std::chrono::steady_clock::now());
    switch (check.action) {
    case Action::Wait:
        livenessTimer.start(check.next);
        return;
    case Action::Ping:
        // With stream management the server answers <r/> as it would a ping, and says what it has.
        if (sm.isOn())
            send(StreamManagement::request());
        else
            send(liveness.ping(jid->domain()));
        livenessTimer.start(check.next);
        return;
    case Action::GiveUp:
        if (resumeAfterLoss(QStringLiteral("the server sent nothing for %1 s").arg(check.silent.count())))
            return;
        failStream(QStringLiteral("connection-timeout"),
                   QStringLiteral("the server sent nothing for %1 s, not even an answer to a ping")
                       .arg(check.silent.count()));
        return;
    }
}

bool XmppClientPrivate::followRedirect(const Element& error)
{
    if (!locator.redirect(error))
        return false;
    timer.stop();
    if (state == State::Established) {
        // The signed-in session is over, as a lost one: its owner hears so before the client
        // signs on again at the new host, and may end the attempt from there.
        sm.reset();
        dropSocket(false);
        livenessTimer.stop();
        liveness.stop();
        state = State::Connecting;
        const QPointer<XmppClient> guard(q);
        const Element* other = error.firstChild(u"see-other-host", ns::streamErrors);
        Q_EMIT q->sessionRedirected(other ? other->text().trimmed() : QString());
        if (!guard || state != State::Connecting)
            return true;
    }
    tryNextTarget();
    return true;
}

void XmppClientPrivate::receiveIq(const Element& iq)
{
    const QPointer<XmppClient> guard(q);
    iqTaken = false;
    Q_EMIT q->iqReceived(iq);
    if (!guard || state != State::Established || std::exchange(iqTaken, false))
        return;
    // Answers are skipped while much waits to go out: a peer that asks without reading would
    // otherwise grow the write buffer without end.
    if (connection.bytesToWrite() > kMaxUnsentAnswerBytes)
        return;
    if (const auto answer = responder.answer(iq))
        send(*answer);
}

void XmppClientPrivate::socketEncrypted()
{
    if (state != State::TlsHandshake)
        return;
    secure = true;
    step.emplace<std::monostate>();
    state = State::Negotiating;
    restartTimer();
    openStream();
}

void XmppClientPrivate::socketError(QAbstractSocket::SocketError error)
{
    if (state == State::Established && resumeAfterLoss(connection.errorText()))
        return;
    if (state == State::Connecting) {
        tryNextTarget();
        return;
    }
    if (state == State::Idle)
        return;
    if (state == State::Closing && error == QAbstractSocket::RemoteHostClosedError) {
        finish(QStringLiteral("closed"));
        return;
    }
    if (state == State::TlsHandshake && connection.untrustedCertificate()) {
        const UntrustedCertificate refused = *connection.untrustedCertificate();
        dropSocket(false);
        finish(QStringLiteral("the certificate of %1 is not trusted: ").arg(refused.domain) +
               refused.problems.join(QStringLiteral(", ")));
        Q_EMIT q->certificateRefused(refused);
        return;
    }
    // A direct TLS port that does not complete a handshake: the next target may.
    if (state == State::TlsHandshake && connection.isDirectTls() && !secure) {
        tryNextTarget();
        return;
    }
    const QString reason = connection.errorText();
    dropSocket(false);
    finish(reason);
}

SaslChannel XmppClientPrivate::saslChannel() const
{
    SaslChannel channel;
    channel.encrypted = secure;
    channel.serverBindingTypes = features.channelBindings;
    // Qt gives no TLS exporter (RFC 9266) nor Finished message (tls-unique): the binding is the
    // server certificate's hash (RFC 5929).
    if (secure) {
        if (const auto endPoint = tlsServerEndPoint(connection.peerCertificate().toDer()))
            channel.bindings.append({QStringLiteral("tls-server-end-point"), *endPoint});
    }
    return channel;
}

void XmppClientPrivate::timedOut()
{
    switch (state) {
    case State::Resolving:
        locator.lookupTimedOut(); // with what has come in
        return;
    case State::Connecting:
        tryNextTarget();
        return;
    case State::Closing:
        dropSocket(false);
        finish(QStringLiteral("closed"));
        return;
    case State::TlsHandshake:
        // A direct TLS port that never finishes its handshake is passed over, as one that
        // refuses the connection: the next target may answer.
        if (connection.isDirectTls() && !secure) {
            tryNextTarget();
            return;
        }
        failStream(QStringLiteral("connection-timeout"), QStringLiteral("the server stopped answering"));
        return;
    case State::Negotiating:
        failStream(QStringLiteral("connection-timeout"), QStringLiteral("the server stopped answering"));
        return;
    case State::Ready:
        signOnTimedOut(QStringLiteral("authentication not started in %1").arg(durationText(signOnTimeout)));
        return;
    case State::Authenticating:
        signOnTimedOut(
            QStringLiteral("no answer in %1 while authenticating").arg(durationText(signOnTimeout)));
        return;
    case State::Binding:
        signOnTimedOut(
            QStringLiteral("no answer in %1 while binding the resource").arg(durationText(signOnTimeout)));
        return;
    default:
        return;
    }
}

void XmppClientPrivate::failStream(const QString& condition, const QString& reason)
{
    if (state != State::TlsHandshake) {
        writeRaw(QStringLiteral("<stream:error><%1 xmlns='%2'/></stream:error></stream:stream>")
                     .arg(condition, ns::streamErrors)
                     .toUtf8());
    }
    dropSocket(true);
    finish(reason);
}

void XmppClientPrivate::closeStream()
{
    if (!socketOpen()) {
        dropSocket(false);
        finish(QStringLiteral("closed"));
        return;
    }
    writeRaw("</stream:stream>");
    state = State::Closing;
    restartTimer();
}

void XmppClientPrivate::finish(const QString& reason)
{
    if (state == State::Idle)
        return;
    state = State::Idle;
    resuming = false;
    sm.reset();
    ackRequested = false;
    timer.stop();
    livenessTimer.stop();
    liveness.stop();
    secure = false;
    step.emplace<std::monostate>();
    locator.abort();
    dropSocket(true);
    // From the event loop, so that no caller is re-entered from its own call.
    QTimer::singleShot(0, q, [client = q, reason] { Q_EMIT client->disconnected(reason); });
}

// --- XmppClient

XmppClient::XmppClient(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<XmppClientPrivate>(this))
{}

XmppClient::~XmppClient() = default;

void XmppClient::setJid(const Jid& jid)
{
    d->jid = jid;
}

std::optional<Jid> XmppClient::myJid() const
{
    if ((d->state == XmppClientPrivate::State::Established || d->resuming) && d->boundJid)
        return d->boundJid;
    return d->jid;
}

void XmppClient::setServerOverride(const QString& hostAndPort)
{
    d->serverOverride = hostAndPort.trimmed();
}

void XmppClient::setLiveness(const Liveness& liveness)
{
    d->liveness.setLiveness(liveness);
}

void XmppClient::takeIq()
{
    d->iqTaken = true;
}

void XmppClient::setSignOnTimeout(std::chrono::milliseconds timeout)
{
    d->signOnTimeout = timeout.count() > 0 ? timeout : kDefaultSignOnTimeout;
}

void XmppClient::setStableSessionTime(std::chrono::milliseconds time)
{
    d->locator.setStableAfter(time);
}

QString XmppClient::signOnFailure() const
{
    return d->signOnFailure;
}

void XmppClient::setAllowUnencrypted(bool allow)
{
    d->allowUnencrypted = allow;
}

void XmppClient::setPinnedCertificate(const QByteArray& sha256)
{
    d->connection.setPinnedCertificate(sha256);
}

void XmppClient::setTimeout(std::chrono::milliseconds timeout)
{
    d->timeout = timeout.count() > 0 ? timeout : kDefaultTimeout;
}

bool XmppClient::connectToServer()
{
    if (d->state != XmppClientPrivate::State::Idle || !d->jid)
        return false;
    d->boundJid.reset();
    d->sm.reset();
    d->smOffered = false;
    d->features = {};
    d->streamId.clear();
    d->signOnFailure.clear();
    if (!d->locator.begin(d->jid->domain(), d->serverOverride))
        return false;
    if (!d->serverOverride.isEmpty()) {
        d->state = XmppClientPrivate::State::Connecting;
        // Started from the event loop, like the look-up, so every outcome comes from there.
        QTimer::singleShot(0, this, [this] {
            if (d->state == XmppClientPrivate::State::Connecting && !d->connection.hasSocket())
                d->tryNextTarget();
        });
        return true;
    }
    d->state = XmppClientPrivate::State::Resolving;
    d->restartTimer();
    return true;
}

bool XmppClient::authenticate(const QString& password)
{
    if (d->state != XmppClientPrivate::State::Ready || !d->jid || d->jid->node().isEmpty())
        return false;
    if (!d->secure && !d->allowUnencrypted)
        return false;
    const SaslCredentials credentials{d->jid->node(), password, d->jid->domain()};
    d->saslMechanism.clear();
    d->signOnFailure.clear();
    d->password = password;
    if (auto mechanism = chooseSaslMechanism(d->features.mechanisms, d->saslChannel(), credentials)) {
        d->saslMechanism = mechanism->name();
        auto& sasl = d->step.emplace<ClientSaslStep>(*d, std::move(mechanism));
        d->state = XmppClientPrivate::State::Authenticating;
        d->restartTimer();
        sasl.start();
        return true;
    }
    if (d->features.iqAuth || d->features.mechanisms.isEmpty()) {
        const QString resource =
            !d->resource.isEmpty()
                ? d->resource
                : QStringLiteral("Glimwatch.") + QString::number(QRandomGenerator::system()->generate(), 16);
        auto& legacy = d->step.emplace<ClientLegacyAuthStep>(*d, d->jid->bareJid(), password, d->streamId,
                                                             d->secure, resource);
        d->state = XmppClientPrivate::State::Authenticating;
        d->restartTimer();
        legacy.start();
        return true;
    }
    // Only mechanisms this client lacks (OAuth), or -PLUS ones with binding types it cannot
    // give: the owner ends the sign-on, and the sign-on time-out would if it did not.
    d->signOnFailure = QStringLiteral("no mechanism this client can use: ") +
                       d->features.mechanisms.join(QStringLiteral(", "));
    return false;
}

void XmppClient::sendElement(const Element& element)
{
    d->sendStanza(element);
}

void XmppClient::disconnectFromServer()
{
    using State = XmppClientPrivate::State;
    switch (d->state) {
    case State::Idle:
    case State::Closing:
        return;
    case State::Resolving:
    case State::Connecting:
    case State::TlsHandshake:
        d->dropSocket(false);
        d->finish(QStringLiteral("disconnected"));
        return;
    default:
        d->closeStream();
        return;
    }
}

bool XmppClient::isConnected() const
{
    using State = XmppClientPrivate::State;
    return d->state == State::Ready || d->state == State::Authenticating || d->state == State::Binding ||
           d->state == State::Established;
}

bool XmppClient::isAuthenticated() const
{
    return d->state == XmppClientPrivate::State::Established || d->resuming;
}

bool XmppClient::isStreamManagementOn() const
{
    return d->state == XmppClientPrivate::State::Established && d->sm.isOn();
}

bool XmppClient::canResume() const
{
    return d->sm.canResume();
}

void XmppClient::setResource(const QString& resource)
{
    d->resource = resource;
}

QString XmppClient::saslMechanism() const
{
    return d->saslMechanism;
}

bool XmppClient::isSecure() const
{
    return d->secure && d->state != XmppClientPrivate::State::Idle;
}

} // namespace gw::xmpp
