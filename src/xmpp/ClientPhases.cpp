/*
 * Carries a client through the phases of signing in to an XMPP server: it reads what the stream
 * offers, orders the addresses to try, and runs STARTTLS, SASL, resource binding or the older iq
 * authentication. Each step sends its opening element in start() and is then fed incoming elements
 * through handle(), which answers next to keep waiting, done, or failed with an error element.
 * Elements a step does not recognise leave it waiting. Requests sent as iq are matched to their
 * replies by fixed ids, and flags in the step tell which reply is due.
 */
#include "xmpp/ClientPhases.h"

#include <algorithm>

namespace gw::xmpp {

namespace {

// Fixed ids are enough because a step sends each request once. The second bind request has an id
// of its own, so a late reply to the first cannot pass for its answer.
const QString kBindId = QStringLiteral("bind_1");
const QString kBindAnyId = QStringLiteral("bind_2");
const QString kSessionId = QStringLiteral("sess_1");
const QString kAuthFieldsId = QStringLiteral("auth_1");
const QString kAuthId = QStringLiteral("auth_2");

// The <error/> child of an iq error, or the stanza itself when it has none.
Element iqError(const Element& iq)
{
    if (const Element* error = iq.firstChild(u"error"))
        return *error;
    return iq;
}

// Only a result or an error counts: a server's own get or set that happens to carry the same id is
// not taken for the reply.
bool isIqReply(const Element& element, const QString& id)
{
    if (element.name() != u"iq" || element.ns() != ns::client || element.attribute(u"id") != id)
        return false;
    const QString type = element.attribute(u"type");
    return type == u"result" || type == u"error";
}

} // namespace

ClientFeatures ClientFeatures::parse(const Element& features)
{
    ClientFeatures f;
    f.startTls = features.firstChild(u"starttls", ns::tls) != nullptr;
    f.streamManagement = features.firstChild(u"sm", ns::sm) != nullptr;
    if (const Element* mechanisms = features.firstChild(u"mechanisms", ns::sasl)) {
        // Mechanisms keep the order in which the server lists them; blank entries and other
        // children are skipped.
        for (const Element& m : mechanisms->children()) {
            if (m.name() == u"mechanism" && !m.text().trimmed().isEmpty())
                f.mechanisms.append(m.text().trimmed());
        }
    }
    f.iqAuth = features.firstChild(u"auth", ns::iqAuthFeature) != nullptr;
    f.bind = features.firstChild(u"bind", ns::bind) != nullptr;
    // Opened whenever offered, also when marked <optional/>: a server that offers it takes it.
    f.sessionOffered = features.firstChild(u"session", ns::session) != nullptr;
    // The list is set only when the server sends this element, and entries without a type are left
    // out of it.
    if (const Element* bindings = features.firstChild(u"sasl-channel-binding", ns::saslChannelBinding)) {
        QStringList types;
        for (const Element& b : bindings->children()) {
            const QString type = b.attribute(u"type");
            if (b.name() == u"channel-binding" && !type.isEmpty())
                types.append(type);
        }
        f.channelBindings = types;
    }
    return f;
}

namespace {

// Makes the records of one service ready for connecting: those without a host go, and the rest are
// marked with the way TLS starts on them.
QList<ClientTarget> usableTargets(QList<ClientTarget> records, bool directTls)
{
    // A lone record with the target "." is how DNS SRV says that the service is not offered at
    // all.
    if (records.size() == 1 && (records.front().host == u"." || records.front().host.isEmpty()))
        return {};
    records.removeIf([](const ClientTarget& t) { return t.host.isEmpty() || t.host == u"."; });
    for (ClientTarget& t : records) {
        t.directTls = directTls;
        // DNS names may end in the root's dot: "xmpp.example.org." becomes "xmpp.example.org".
        if (t.host.endsWith(u'.'))
            t.host.chop(1);
    }
    return records;
}

QList<ClientTarget> sortTargets(QList<ClientTarget> records)
{
    // Lower priority comes first, then direct TLS before STARTTLS, then the higher weight. So
    // priority 5 with STARTTLS goes before priority 10 with direct TLS, which goes before priority
    // 10 with STARTTLS whatever their weights. Records equal in all three keep their order.
    std::stable_sort(records.begin(), records.end(), [](const ClientTarget& a, const ClientTarget& b) {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        if (a.directTls != b.directTls)
            return a.directTls;
        return a.weight > b.weight;
    });
    return records;
}

} // namespace

QList<ClientTarget> orderServiceTargets(QList<ClientTarget> records)
{
    // Split by service first, so that a lone "." is judged within its own service: one for direct
    // TLS does not take away the STARTTLS targets.
    QList<ClientTarget> direct, starttls;
    for (const ClientTarget& t : records)
        (t.directTls ? direct : starttls).append(t);
    return orderServiceTargets(direct, starttls);
}

QList<ClientTarget> orderServiceTargets(QList<ClientTarget> directTlsRecords,
                                        QList<ClientTarget> startTlsRecords)
{
    return sortTargets(usableTargets(std::move(directTlsRecords), true) +
                       usableTargets(std::move(startTlsRecords), false));
}

std::optional<ClientTarget> parseHostAndPort(const QString& text)
{
    QString s = text.trimmed();
    const bool directTls = s.startsWith(u"tls://", Qt::CaseInsensitive);
    if (directTls)
        s = s.mid(6);
    QString host;
    QString port;
    // Brackets keep the address's colons apart from the port's: "[::1]:5333" gives the host "::1"
    // and the port "5333". After the bracket only a colon or the end may follow.
    if (s.startsWith(u'[')) {
        const qsizetype close = s.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        host = s.mid(1, close - 1);
        const QString rest = s.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            port = rest.mid(1);
        }
    } else if (s.count(u':') == 1) {
        const qsizetype colon = s.indexOf(u':');
        host = s.left(colon);
        port = s.mid(colon + 1);
    } else {
        host = s; // a bare IPv6 address has several colons and no port
    }
    if (host.isEmpty() || host.contains(u'/')) // a URL of another scheme, say
        return std::nullopt;
    ClientTarget target;
    target.host = host;
    target.directTls = directTls;
    target.port = directTls ? 5223 : 5222;
    // A null port means that none was written and the default stays. "example.org:" leaves an
    // empty but not null port, which fails the number check below, as do 0 and 65536.
    if (!port.isNull()) {
        bool ok = false;
        const uint value = port.toUInt(&ok);
        if (!ok || value == 0 || value > 65535)
            return std::nullopt;
        target.port = static_cast<quint16>(value);
    }
    return target;
}

Element makeIq(const QString& type, const QString& id)
{
    Element iq(QStringLiteral("iq"), ns::client);
    iq.setAttribute(QStringLiteral("type"), type);
    iq.setAttribute(QStringLiteral("id"), id);
    return iq;
}

// Gives failures found on this side the same form as a server's own, so that whoever receives a
// failed step reads both alike.
Element makeSaslFailure(const QString& condition, const QString& text)
{
    Element failure(QStringLiteral("failure"), ns::sasl);
    failure.appendChild(Element(condition, ns::sasl));
    Element t(QStringLiteral("text"), ns::sasl);
    t.setText(text);
    failure.appendChild(std::move(t));
    return failure;
}

// --- STARTTLS

ClientStartTlsStep::ClientStartTlsStep(ClientSender& sender)
    : m_sender(sender)
{}

void ClientStartTlsStep::start()
{
    m_sender.send(Element(QStringLiteral("starttls"), ns::tls));
}

// Within the TLS namespace anything but proceed ends the step as failed. Done means that the
// server now waits for the TLS handshake.
ClientStep ClientStartTlsStep::handle(const Element& element)
{
    if (element.ns() != ns::tls)
        return ClientStep::next();
    if (element.name() != u"proceed")
        return ClientStep::failed(element);
    return ClientStep::done();
}

// --- SASL

ClientSaslStep::ClientSaslStep(ClientSender& sender, std::unique_ptr<SaslMechanism> mechanism)
    : m_sender(sender)
    , m_mechanism(std::move(mechanism))
{}

void ClientSaslStep::start()
{
    Element auth(QStringLiteral("auth"), ns::sasl);
    auth.setAttribute(QStringLiteral("mechanism"), m_mechanism->name());
    // No initial response and an empty one differ: the first sends auth without text, the second
    // sends "=".
    if (const auto initial = m_mechanism->initialResponse()) {
        // An empty initial response is sent as "=" (RFC 6120 6.4.2).
        auth.setText(initial->isEmpty() ? QStringLiteral("=") : QString::fromLatin1(initial->toBase64()));
    }
    m_sender.send(auth);
}

ClientStep ClientSaslStep::handle(const Element& element)
{
    if (element.ns() != ns::sasl)
        return ClientStep::next();
    // Missing text and "=" both decode to empty data, while broken base64 gives nothing at all, so
    // callers can tell "no data" from "not readable".
    const auto decode = [](const Element& e) -> std::optional<QByteArray> {
        const QByteArray text = e.text().trimmed().toLatin1();
        if (text.isEmpty() || text == "=")
            return QByteArray();
        auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!result)
            return std::nullopt;
        return *result;
    };
    if (element.name() == u"challenge") {
        const auto challenge = decode(element);
        // The mechanism sees the challenge only if it decoded; an unreadable one and one that the
        // mechanism turns down end alike, with an abort to the server and a local failure.
        const auto response = challenge ? m_mechanism->respond(*challenge) : std::nullopt;
        if (!response) {
            m_sender.send(Element(QStringLiteral("abort"), ns::sasl));
            return ClientStep::failed(makeSaslFailure(
                QStringLiteral("aborted"), QStringLiteral("The server's challenge was not valid")));
        }
        Element reply(QStringLiteral("response"), ns::sasl);
        if (!response->isEmpty())
            reply.setText(QString::fromLatin1(response->toBase64()));
        m_sender.send(reply);
        return ClientStep::next();
    }
    if (element.name() == u"success") {
        // Success may carry the server's last data, such as a SCRAM signature. It is checked even
        // when absent, as empty data, so the mechanism decides whether that will do.
        const auto data = decode(element);
        // A server that cannot prove it knows the password is not the account's server.
        if (!data || !m_mechanism->verifySuccess(*data)) {
            return ClientStep::failed(makeSaslFailure(
                QStringLiteral("not-authorized"), QStringLiteral("The server's signature did not verify")));
        }
        return ClientStep::done();
    }
    if (element.name() == u"failure")
        return ClientStep::failed(element);
    return ClientStep::next();
}

// --- Binding and session

ClientBindStep::ClientBindStep(ClientSender& sender, bool openSession, QString resource)
    : m_sender(sender)
    , m_openSession(openSession)
    , m_resource(std::move(resource))
{}

// Without a proposed resource the bind element stays empty, which leaves the choice to the server.
void ClientBindStep::start()
{
    Element iq = makeIq(QStringLiteral("set"), kBindId);
    Element bind(QStringLiteral("bind"), ns::bind);
    if (!m_resource.isEmpty()) {
        Element resource(QStringLiteral("resource"), ns::bind);
        resource.setText(m_resource);
        bind.appendChild(std::move(resource));
    }
    iq.appendChild(std::move(bind));
    m_sender.send(iq);
}

// Goes through up to three exchanges: the bind with the proposed resource, a second bind without
// one if that is refused, and the session request if it is wanted. m_proposalRefused and
// m_sessionRequested tell which reply is awaited.
ClientStep ClientBindStep::handle(const Element& element)
{
    const QString& bindId = m_proposalRefused ? kBindAnyId : kBindId;
    if (!m_sessionRequested && isIqReply(element, bindId)) {
        if (element.attribute(u"type") == u"error") {
            // Fails when there was no proposal to drop or it has been dropped already, so binding
            // is tried twice at most.
            if (m_resource.isEmpty() || m_proposalRefused)
                return ClientStep::failed(iqError(element));
            // The proposed resource is refused (taken, or not allowed): any resource will do.
            m_proposalRefused = true;
            Element iq = makeIq(QStringLiteral("set"), kBindAnyId);
            iq.appendChild(Element(QStringLiteral("bind"), ns::bind));
            m_sender.send(iq);
            return ClientStep::next();
        }
        const Element* bind = element.firstChild(u"bind", ns::bind);
        const Element* jid = bind ? bind->firstChild(u"jid", ns::bind) : nullptr;
        m_jid = jid ? Jid::parse(jid->text().trimmed()) : std::nullopt;
        if (!m_jid || m_jid->isBare()) {
            m_jid.reset();
            Element error(QStringLiteral("error"), ns::client);
            error.setAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
            error.appendChild(Element(QStringLiteral("bad-request"), ns::stanzas));
            return ClientStep::failed(error);
        }
        if (!m_openSession)
            return ClientStep::done();
        // From here on a repeated bind reply is ignored, and only the session's reply can end the
        // step.
        m_sessionRequested = true;
        Element iq = makeIq(QStringLiteral("set"), kSessionId);
        iq.appendChild(Element(QStringLiteral("session"), ns::session));
        m_sender.send(iq);
        return ClientStep::next();
    }
    if (m_sessionRequested && isIqReply(element, kSessionId)) {
        if (element.attribute(u"type") == u"error")
            return ClientStep::failed(iqError(element));
        return ClientStep::done();
    }
    return ClientStep::next();
}

// --- Legacy authentication

ClientLegacyAuthStep::ClientLegacyAuthStep(ClientSender& sender, Jid account, QString password,
                                           QString streamId, bool encrypted, QString resource)
    : m_sender(sender)
    , m_account(std::move(account))
    , m_password(std::move(password))
    , m_streamId(std::move(streamId))
    , m_encrypted(encrypted)
    , m_resource(std::move(resource))
{}

// First asks which fields the server wants for this user name; the credentials follow in handle()
// once the answer is known.
void ClientLegacyAuthStep::start()
{
    Element iq = makeIq(QStringLiteral("get"), kAuthFieldsId);
    iq.setAttribute(QStringLiteral("to"), m_account.domain());
    Element& query = iq.appendChild(Element(QStringLiteral("query"), ns::iqAuth));
    query.appendChild(Element(QStringLiteral("username"), ns::iqAuth)).setText(m_account.node());
    m_sender.send(iq);
}

ClientStep ClientLegacyAuthStep::handle(const Element& element)
{
    if (!m_credentialsSent && isIqReply(element, kAuthFieldsId)) {
        if (element.attribute(u"type") == u"error")
            return ClientStep::failed(iqError(element));
        const Element* fields = element.firstChild(u"query", ns::iqAuth);
        // The digest is made from the stream id and the password, so without a stream id it cannot
        // be used even if offered.
        const bool digest = fields && fields->firstChild(u"digest", ns::iqAuth) && !m_streamId.isEmpty();
        const bool plain = fields && fields->firstChild(u"password", ns::iqAuth);
        // With both forms offered the digest is chosen, on an encrypted stream too. The plain
        // password goes out only if it is the sole usable form and the stream is encrypted. A
        // reply without a query offers neither and ends here as well.
        if (!digest && !(plain && m_encrypted)) {
            // Only the plain form is left and the stream is not encrypted: never send it.
            Element error(QStringLiteral("error"), ns::client);
            error.setAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
            error.appendChild(Element(QStringLiteral("not-acceptable"), ns::stanzas));
            return ClientStep::failed(error);
        }
        Element iq = makeIq(QStringLiteral("set"), kAuthId);
        iq.setAttribute(QStringLiteral("to"), m_account.domain());
        Element query(QStringLiteral("query"), ns::iqAuth);
        const auto field = [&](const QString& name, const QString& text) {
            Element e(name, ns::iqAuth);
            e.setText(text);
            query.appendChild(std::move(e));
        };
        field(QStringLiteral("username"), m_account.node());
        if (digest)
            field(QStringLiteral("digest"), legacyAuthDigest(m_streamId, m_password));
        else
            field(QStringLiteral("password"), m_password);
        field(QStringLiteral("resource"), m_resource);
        iq.appendChild(std::move(query));
        m_sender.send(iq);
        // Moves the step to its second reply: a repeated answer about the fields no longer
        // matches, so the credentials are sent once.
        m_credentialsSent = true;
        return ClientStep::next();
    }
    if (m_credentialsSent && isIqReply(element, kAuthId)) {
        if (element.attribute(u"type") == u"error")
            return ClientStep::failed(iqError(element));
        return ClientStep::done();
    }
    return ClientStep::next();
}

// The address is put together from what was sent, not read from a reply. If the parts do not form
// a valid address, the account's own is returned.
Jid ClientLegacyAuthStep::boundJid() const
{
    if (const auto jid = Jid::fromParts(m_account.node(), m_account.domain(), m_resource))
        return *jid;
    return m_account;
}

} // namespace gw::xmpp
