/*
 * Signs one XMPP client per account in to a server, plays a parsed script through them, can then
 * send messages at a steady rate, and reports an exit code. parseAccount and parseScript turn text
 * into the Credentials and Step lists that BuddySim takes in its Options. start() connects the
 * peers, and the last sign-in hands over to runNextStep, which works through the script from the
 * event loop and then starts the rate run. Success and failure both end in finish(), which closes
 * the streams before finished is emitted. m_finishing and each peer's closed flag decide what late
 * signals and timers still do.
 */
#include "BuddySim.h"

#include "xmpp/Jid.h"
#include "xmpp/XmppClient.h"

#include <QRegularExpression>
#include <cstdio>

namespace gw::buddysim {

namespace {

const QString kClientNs = QStringLiteral("jabber:client");
const QString kChatStatesNs = QStringLiteral("http://jabber.org/protocol/chatstates");
// One allowance for all peers together, counted from the moment finish() starts closing them.
constexpr int kCloseGraceMs = 5'000;
// Above 200 messages a second (1000 / 5) a tick has to send more than one; rateTick works out how
// many.
constexpr int kRateTickMs = 5;

xmpp::Element chatMessage(const QString& to)
{
    xmpp::Element message(QStringLiteral("message"), kClientNs);
    message.setAttribute(QStringLiteral("to"), to);
    message.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    return message;
}

} // namespace

// Works line by line and stops at the first bad one, so a caller gets either the whole script or
// none of it. Account names are not checked against the accounts here; an unknown one only shows
// when perform() reaches its step.
std::optional<QList<Step>> parseScript(const QString& text, QString* error)
{
    QList<Step> steps;
    const QStringList lines = text.split(u'\n');
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Returns std::nullopt so that a caller can write "return fail(...)". The index counts
        // from 0 and the reported line from 1, with blank and comment lines counted too, so the
        // number matches an editor's.
        const auto fail = [&](const QString& what) {
            if (error)
                *error = QStringLiteral("line %1: %2").arg(i + 1).arg(what);
            return std::nullopt;
        };
        const QStringList words = line.split(space);
        Step step;
        // Tested before the account form, so a first word "wait" is never taken as an account
        // name; such an account can still be written with its domain.
        if (words[0] == u"wait") {
            bool ok = false;
            // value(1) gives an empty string when the number is missing; toInt then clears ok, and
            // the check below rejects the line without an out-of-range access.
            step.waitMs = words.value(1).toInt(&ok);
            if (words.size() != 2 || !ok || step.waitMs < 0)
                return fail(QStringLiteral("expected \"wait MILLISECONDS\""));
            steps.append(step);
            continue;
        }
        if (words.size() < 2)
            return fail(QStringLiteral("expected \"ACCOUNT ACTION ...\""));
        step.account = words[0];
        const QString& action = words[1];
        if (action == u"online") {
            static const QStringList shows{QStringLiteral("away"), QStringLiteral("chat"),
                                           QStringLiteral("dnd"), QStringLiteral("xa")};
            if (words.size() > 3 || (words.size() == 3 && !shows.contains(words[2])))
                return fail(QStringLiteral("expected \"ACCOUNT online [away|chat|dnd|xa]\""));
            step.kind = Step::Kind::Online;
            // Empty when no third word was given, which perform() sends as plain availability.
            step.show = words.value(2);
        } else if (action == u"offline") {
            if (words.size() != 2)
                return fail(QStringLiteral("\"%1\" takes no arguments").arg(action));
            step.kind = Step::Kind::Offline;
        } else if (action == u"say") {
            if (words.size() < 3)
                return fail(QStringLiteral("expected \"ACCOUNT say JID TEXT\""));
            step.kind = Step::Kind::Say;
            step.to = words[2];
            // The text keeps its inner spacing: everything after the JID.
            const qsizetype at = line.indexOf(words[2], line.indexOf(action) + action.size());
            // For "ann say bob@localhost hi  there" the action is found at 4, the JID at 8, and
            // the text starts from 8 + 13 = 21, giving "hi  there" with both spaces. Joining the
            // split words again would lose one.
            step.text = line.mid(at + words[2].size()).trimmed();
        } else if (action == u"typing" || action == u"paused" || action == u"gone") {
            if (words.size() != 3)
                return fail(QStringLiteral("expected \"ACCOUNT %1 JID\"").arg(action));
            step.kind = action == u"typing"   ? Step::Kind::Typing
                        : action == u"paused" ? Step::Kind::Paused
                                              : Step::Kind::Gone;
            step.to = words[2];
        } else {
            return fail(QStringLiteral("unknown action \"%1\"").arg(action));
        }
        // Online and offline leave the target empty and so skip this check; the other actions have
        // set it by now.
        if (!step.to.isEmpty() && !xmpp::Jid::parse(step.to))
            return fail(QStringLiteral("\"%1\" is not a JID").arg(step.to));
        steps.append(step);
    }
    return steps;
}

// Looks for the ':' only behind the '@' and splits there once: "bob@localhost/phone:se:cret" gives
// the JID "bob@localhost/phone" and the password "se:cret".
std::optional<Credentials> parseAccount(const QString& text)
{
    const qsizetype at = text.indexOf(u'@');
    const qsizetype colon = at < 0 ? -1 : text.indexOf(u':', at);
    if (colon < 0)
        return std::nullopt;
    Credentials credentials{text.left(colon), text.mid(colon + 1), {}};
    const auto jid = xmpp::Jid::parse(credentials.jid);
    if (!jid || jid->node().isEmpty())
        return std::nullopt;
    // From here on the JID is bare and the resource lives on only as the label. The label serves
    // to pick a peer in the script; start() gives the client the bare JID.
    credentials.jid = jid->bare();
    credentials.label = jid->resource();
    return credentials;
}

// One sign-in. The signal handlers in start() capture a plain pointer to it, which stays valid
// while m_peers grows because the vector holds unique_ptrs and moves only those.
struct BuddySim::Peer
{
    Credentials credentials;
    QString node;
    std::unique_ptr<xmpp::XmppClient> client;
    // Set by the disconnected handler. finish() skips such peers, and the last one to close ends
    // the run.
    bool closed = false;
};

BuddySim::BuddySim(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // Serves two phases in turn: the limit on logging in, then the grace period for closing.
    // finish() swaps the handler between them.
    m_guard.setSingleShot(true);
    m_rateTimer.setInterval(kRateTickMs);
    m_rateTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_rateTimer, &QTimer::timeout, this, &BuddySim::rateTick);
}

// Defaulted here and not in the header, because destroying the unique_ptrs needs the complete Peer
// type.
BuddySim::~BuddySim() = default;

void BuddySim::log(const QString& line) const
{
    if (m_options.verbose)
        std::fprintf(stdout, "buddysim: %s\n", qUtf8Printable(line));
}

static void complain(const QString& line)
{
    std::fprintf(stderr, "buddysim: %s\n", qUtf8Printable(line));
}

// Exit codes passed to finish(): 0 for a completed run, 1 for a step naming an unknown account, 2
// when a login cannot start or is refused, 3 for a lost connection, 4 for a login timeout.
void BuddySim::start()
{
    connect(&m_guard, &QTimer::timeout, this, [this] {
        complain(QStringLiteral("timed out logging in"));
        finish(4);
    });
    m_guard.start(m_options.timeoutMs);

    for (const Credentials& credentials : std::as_const(m_options.accounts)) {
        auto peer = std::make_unique<Peer>();
        peer->credentials = credentials;
        // Dereferenced unchecked here and below, so the account JIDs must parse; those from
        // parseAccount come out of a successful parse.
        peer->node = xmpp::Jid::parse(credentials.jid)->node();
        peer->client = std::make_unique<xmpp::XmppClient>();
        Peer* p = peer.get();
        xmpp::XmppClient* client = p->client.get();
        client->setJid(*xmpp::Jid::parse(credentials.jid));
        if (!m_options.server.isEmpty())
            client->setServerOverride(m_options.server);
        connect(client, &xmpp::XmppClient::connected, this, [this, p] {
            if (!p->client->authenticate(p->credentials.password)) {
                complain(p->credentials.jid + QStringLiteral(": no usable authentication mechanism"));
                finish(2);
            }
        });
        connect(client, &xmpp::XmppClient::authenticated, this, [this, p] {
            log(p->credentials.jid + QStringLiteral(" signed in"));
            peerAuthenticated();
        });
        connect(client, &xmpp::XmppClient::authenticationFailed, this, [this, p] {
            complain(p->credentials.jid + QStringLiteral(": login refused"));
            finish(2);
        });
        connect(client, &xmpp::XmppClient::disconnected, this, [this, p](const QString& reason) {
            // Set before finish() is called, so that finish() does not wait for a stream that has
            // already ended.
            p->closed = true;
            if (!m_finishing) {
                complain(p->credentials.jid + QStringLiteral(" disconnected: ") + reason);
                finish(3);
                return;
            }
            // During shutdown each closing peer looks at the others, and only the one that finds
            // them all closed emits finished. The guard is stopped first so that its timeout
            // cannot emit a second time.
            for (const auto& other : m_peers) {
                if (!other->closed)
                    return;
            }
            m_guard.stop();
            Q_EMIT finished(m_exitCode);
        });
        m_peers.push_back(std::move(peer));
    }
    // A separate loop, so that m_peers is complete before any connection starts: peerAuthenticated
    // compares its count with the size of the list, and finish() has to reach every peer.
    for (const auto& peer : m_peers) {
        if (!peer->client->connectToServer()) {
            complain(peer->credentials.jid + QStringLiteral(": cannot start connecting"));
            finish(2);
            return;
        }
    }
}

void BuddySim::peerAuthenticated()
{
    // With three accounts the first two sign-ins return here (1 < 3, 2 < 3) and the third goes on.
    // m_running keeps a further signal from starting the script twice.
    if (++m_authenticated < int(m_peers.size()) || m_running || m_finishing)
        return;
    // The timeout covers logging in only; a script may run for as long as it likes.
    m_guard.stop();
    m_running = true;
    runNextStep();
}

BuddySim::Peer* BuddySim::peerNamed(const QString& name) const
{
    // "bob" or "bob@localhost" is the account's first sign-in; "bob/phone" the one labelled so.
    const qsizetype slash = name.indexOf(u'/');
    // Without a slash the index is -1, and left() then returns the whole name.
    const QString account = name.left(slash);
    const QString label = slash < 0 ? QString() : name.mid(slash + 1);
    for (const auto& peer : m_peers) {
        // The first match in account order wins, so with bob@a and bob@b the name "bob" means the
        // one given first, and the bare JID is needed for the other. "bob/" asks for a sign-in
        // with an empty label.
        if ((peer->node == account || peer->credentials.jid == account) &&
            (slash < 0 || peer->credentials.label == label))
            return peer.get();
    }
    return nullptr;
}

bool BuddySim::perform(const Step& step)
{
    Peer* peer = peerNamed(step.account);
    if (!peer) {
        complain(QStringLiteral("no account \"%1\"").arg(step.account));
        return false;
    }
    xmpp::Element stanza;
    switch (step.kind) {
    // runNextStep times waits itself and does not pass them on; the case keeps the switch
    // complete.
    case Step::Kind::Wait:
        return true;
    case Step::Kind::Online:
        stanza = xmpp::Element(QStringLiteral("presence"), kClientNs);
        if (!step.show.isEmpty()) {
            xmpp::Element show(QStringLiteral("show"), kClientNs);
            show.setText(step.show);
            stanza.appendChild(std::move(show));
        }
        break;
    // Only the presence changes. The stream stays open, so a later "online" step can bring the
    // account back.
    case Step::Kind::Offline:
        stanza = xmpp::Element(QStringLiteral("presence"), kClientNs);
        stanza.setAttribute(QStringLiteral("type"), QStringLiteral("unavailable"));
        break;
    case Step::Kind::Say: {
        stanza = chatMessage(step.to);
        xmpp::Element body(QStringLiteral("body"), kClientNs);
        body.setText(step.text);
        stanza.appendChild(std::move(body));
        break;
    }
    case Step::Kind::Typing:
    case Step::Kind::Paused:
    case Step::Kind::Gone: {
        stanza = chatMessage(step.to);
        const QString state = step.kind == Step::Kind::Typing   ? QStringLiteral("composing")
                              : step.kind == Step::Kind::Paused ? QStringLiteral("paused")
                                                                : QStringLiteral("gone");
        stanza.appendChild(xmpp::Element(state, kChatStatesNs));
        break;
    }
    }
    log(peer->credentials.jid + QStringLiteral(" sends ") + stanza.toXml(kClientNs));
    peer->client->sendElement(stanza);
    return true;
}

// Each call handles one step and schedules the next call itself, so there is never more than one
// pending.
void BuddySim::runNextStep()
{
    // A timer set before finish() can still fire afterwards; without this check it would send on
    // closing streams.
    if (m_finishing)
        return;
    if (m_nextStep < m_options.script.size()) {
        const Step& step = m_options.script[m_nextStep++];
        if (step.kind == Step::Kind::Wait) {
            QTimer::singleShot(step.waitMs, Qt::PreciseTimer, this, &BuddySim::runNextStep);
            return;
        }
        if (!perform(step)) {
            finish(1);
            return;
        }
        // Back to the event loop between steps, so writes and reads keep flowing.
        QTimer::singleShot(0, this, &BuddySim::runNextStep);
        return;
    }
    // The clock is invalid until its first start, so the rate run can begin only once.
    if (m_options.rate > 0 && m_options.duration > 0 && !m_rateClock.isValid()) {
        // Rounded to whole messages: 2.5 a second for 10 seconds is 25. A product below one half
        // gives 0, and the first tick then finishes without sending.
        m_rateTotal = qRound64(m_options.rate * m_options.duration);
        log(QStringLiteral("sending %1 messages to %2").arg(m_rateTotal).arg(m_options.rateTo));
        m_rateClock.start();
        m_rateTimer.start();
        rateTick();
        return;
    }
    finish(0);
}

void BuddySim::rateTick()
{
    // Catch up with the schedule on every tick, so the rate holds when ticks come late.
    const qint64 due = qMin(m_rateTotal, qint64(double(m_rateClock.elapsed()) * m_options.rate / 1000.0) + 1);
    while (m_rateSent < due) {
        // Takes the peers in turn: with three, messages 1 to 4 come from the first, second, third
        // and first again.
        Peer* peer = m_peers[size_t(m_rateSent % qint64(m_peers.size()))].get();
        xmpp::Element message = chatMessage(m_options.rateTo);
        xmpp::Element body(QStringLiteral("body"), kClientNs);
        body.setText(QStringLiteral("Message %1").arg(m_rateSent + 1));
        message.appendChild(std::move(body));
        peer->client->sendElement(message);
        ++m_rateSent;
    }
    // The last message goes out one interval before the duration is over: 10 a second for 2
    // seconds ends at about 1.9 s.
    if (m_rateSent >= m_rateTotal) {
        m_rateTimer.stop();
        log(QStringLiteral("sent %1 messages in %2 ms").arg(m_rateSent).arg(m_rateClock.elapsed()));
        finish(0);
    }
}

// The first call fixes the exit code; later ones return at once, so errors that follow from
// closing cannot replace the original cause.
void BuddySim::finish(int exitCode)
{
    if (m_finishing)
        return;
    // Must be set before any disconnect below, or the disconnected handler would report the
    // closing as a lost connection.
    m_finishing = true;
    m_exitCode = exitCode;
    m_rateTimer.stop();
    // Drops the login handler, which would otherwise fire along with the new one and complain
    // about logging in.
    m_guard.disconnect();
    connect(&m_guard, &QTimer::timeout, this, [this] {
        complain(QStringLiteral("the server did not close in time"));
        Q_EMIT finished(m_exitCode);
    });
    m_guard.start(kCloseGraceMs);
    bool waiting = false;
    for (const auto& peer : m_peers) {
        if (peer->closed)
            continue;
        waiting = true;
        // Sends the stream's end and waits for the server's, so nothing sent is lost.
        peer->client->disconnectFromServer();
    }
    if (!waiting) {
        m_guard.stop();
        // Deferred because finish() can be called inside start(), before main enters the event
        // loop, where a call to exit() has no effect.
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(m_exitCode); });
    }
}

} // namespace gw::buddysim
