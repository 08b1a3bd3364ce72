// The client's negotiation steps without a socket, and the choice of servers to try.

#include "xmpp/ClientPhases.h"

#include <QtTest>

using namespace gw::xmpp;

// Plays the server's part against each negotiation step: a test calls start, gives handle the
// elements a server would send, and compares the returned state and the XML that was sent. A
// Recorder stands in for the connection and a StubMechanism for the real authentication, so the
// answers are known in advance. Ordering of servers and parsing of host, port and features are
// plain functions and are checked by their results alone. Element is declared as a metatype
// because test rows hold whole elements.
Q_DECLARE_METATYPE(gw::xmpp::Element)

namespace {

// Collects what a step sends, in order, so tests can look at the first, the last or the number of
// elements.
struct Recorder final : ClientSender
{
    // Serialized as if inside a client stream: an iq in ns::client appears without an xmlns, while
    // elements of other namespaces carry theirs. The expected strings in the tests depend on this.
    void send(const Element& element) override { sent.push_back(element.toXml(ns::client)); }
    QStringList sent;
};

// A mechanism whose answers the test sets.
struct StubMechanism final : SaslMechanism
{
    QString name() const override { return QStringLiteral("STUB"); }
    std::optional<QByteArray> initialResponse() override { return initial; }
    std::optional<QByteArray> respond(const QByteArray& challenge) override
    {
        challenges << challenge;
        // The challenge "bad" stands for one the mechanism cannot accept and gives no answer. For
        // any other the answer is "answer", seen on the wire as its base64 form YW5zd2Vy.
        return challenge == "bad" ? std::nullopt : std::optional<QByteArray>("answer");
    }
    // Only "proof" is accepted, so a success element with other data must still end in failure.
    bool verifySuccess(const QByteArray& data) override { return data == "proof"; }
    bool sendsPasswordInClear() const override { return false; }

    // No value and an empty value are different things: the tests set an empty response, which has
    // to appear as "=" in the auth element.
    std::optional<QByteArray> initial;
    QList<QByteArray> challenges;
};

// Builds a SASL element with its payload in base64, "c1" becoming "YzE=". The default payload is a
// null QByteArray and leaves the element without text; isNull, unlike isEmpty, still lets an empty
// payload through as a payload.
Element sasl(const QString& name, const QByteArray& payload = {})
{
    Element e(name, ns::sasl);
    if (!payload.isNull())
        e.setText(QString::fromLatin1(payload.toBase64()));
    return e;
}

Element iqReply(const QString& type, const QString& id)
{
    return makeIq(type, id);
}

} // namespace

class TestClientSteps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serviceTargetOrder();
    void hostAndPort_data();
    void hostAndPort();
    void features();
    void startTls_data();
    void startTls();
    void saslExchange_data();
    void saslExchange();
    void bindAndSession();
    void legacyForms_data();
    void legacyForms();
};

void TestClientSteps::serviceTargetOrder()
{
    // Each record gives host, port, priority and weight. The lowest priority number comes first,
    // so d (5) leads and c (20) is last; a and b share 10, and the weight of 50 puts b before a
    // with 5. The trailing dot of each host is gone from the result.
    const QList<ClientTarget> records{{"c.example.", 5222, 20, 0},
                                      {"a.example.", 5223, 10, 5},
                                      {"b.example.", 5224, 10, 50},
                                      {"d.example.", 5225, 5, 0}};
    const QList<ClientTarget> ordered = orderServiceTargets(records);
    QStringList hosts;
    for (const ClientTarget& t : ordered)
        hosts << t.host + ':' + QString::number(t.port);
    QCOMPARE(hosts, (QStringList{"d.example:5225", "b.example:5224", "a.example:5223", "c.example:5222"}));
    // "." alone: the domain says it offers no such service.
    QVERIFY(orderServiceTargets({{".", 0, 0, 0}}).isEmpty());

    // Both services together (XEP-0368): by priority, direct TLS first within one priority
    // whatever the weights; a lone "." removes its own service only.
    const QList<ClientTarget> direct{{"tls.example.", 443, 10, 1}, {"tls2.example.", 5223, 20, 0}};
    // Merged, b leads with priority 5. At priority 10 the direct record comes before a although
    // its weight is 1 against 90, and the direct record with priority 20 ends the list.
    const QList<ClientTarget> starttls{{"a.example.", 5222, 10, 90}, {"b.example.", 5222, 5, 0}};
    QStringList both;
    // The records above do not set directTls, so the prefix shows that orderServiceTargets marks
    // each target according to the list it came from.
    for (const ClientTarget& t : orderServiceTargets(direct, starttls))
        both << (t.directTls ? "tls://" : "") + t.host + ':' + QString::number(t.port);
    QCOMPARE(both, (QStringList{"b.example:5222", "tls://tls.example:443", "a.example:5222",
                                "tls://tls2.example:5223"}));
    // The lone "." stands in the direct list, so both STARTTLS targets remain; the second call
    // below is the mirror case.
    const QList<ClientTarget> onlyStartTls = orderServiceTargets({{".", 0, 0, 0}}, starttls);
    QCOMPARE(onlyStartTls.size(), 2);
    QVERIFY(!onlyStartTls.front().directTls);
    const QList<ClientTarget> onlyDirect = orderServiceTargets(direct, {{".", 0, 0, 0}});
    QCOMPARE(onlyDirect.size(), 2);
    QVERIFY(onlyDirect.front().directTls);
}

void TestClientSteps::hostAndPort_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // 0: invalid
    QTest::addColumn<bool>("directTls");
    QTest::newRow("host") << "chat.example"
                          << "chat.example" << 5222 << false;
    QTest::newRow("tls://host") << "tls://chat.example"
                                << "chat.example" << 5223 << true;
    // The scheme is recognised in capitals too, and an explicit port replaces the default.
    QTest::newRow("tls://host:port") << "TLS://chat.example:443"
                                     << "chat.example" << 443 << true;
    QTest::newRow("tls://[v6]:port") << "tls://[::1]:5270"
                                     << "::1" << 5270 << true;
    // For rows with port 0 only the absence of a result is checked; their host and directTls
    // values are never compared.
    QTest::newRow("tls:// alone") << "tls://"
                                  << "" << 0 << true;
    QTest::newRow("other scheme") << "ssl://chat.example:5223"
                                  << "" << 0 << false;
    QTest::newRow("host:port") << "127.0.0.1:15222"
                               << "127.0.0.1" << 15222 << false;
    QTest::newRow("v6 bracketed with port") << "[::1]:5223"
                                            << "::1" << 5223 << false;
    // An IPv6 address without brackets is taken whole: its last ":1" must not be read as port 1.
    QTest::newRow("v6 bare") << "::1"
                             << "::1" << 5222 << false;
    QTest::newRow("port 0") << "host:0"
                            << "" << 0 << false;
    // 70000 does not fit the 16 bits of a port; it has to be refused rather than wrapped round to
    // 4464.
    QTest::newRow("port too big") << "host:70000"
                                  << "" << 0 << false;
    QTest::newRow("port not a number") << "host:x"
                                       << "" << 0 << false;
    QTest::newRow("empty") << ""
                           << "" << 0 << false;
    QTest::newRow("no host") << ":5222"
                             << "" << 0 << false;
}

void TestClientSteps::hostAndPort()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, directTls);
    const auto target = parseHostAndPort(text);
    // Port 0 in the table means that parsing must fail, so presence of a value is compared first
    // and the fields only when there is one.
    QCOMPARE(target.has_value(), port != 0);
    if (target) {
        QCOMPARE(target->host, host);
        QCOMPARE(int(target->port), port);
        QCOMPARE(target->directTls, directTls);
    }
}

void TestClientSteps::features()
{
    Element f(QStringLiteral("features"), ns::stream);
    // appendChild returns a reference to the child now inside f, so children added through tls and
    // mechs become part of f.
    Element& tls = f.appendChild(Element("starttls", ns::tls));
    tls.appendChild(Element("required", ns::tls));
    Element& mechs = f.appendChild(Element("mechanisms", ns::sasl));
    // The spaces around the name are deliberate: the parsed list must hold "SCRAM-SHA-1" without
    // them, and in the order the server gave.
    mechs.appendChild(Element("mechanism", ns::sasl)).setText(" SCRAM-SHA-1 ");
    mechs.appendChild(Element("mechanism", ns::sasl)).setText("PLAIN");
    f.appendChild(Element("auth", ns::iqAuthFeature));
    f.appendChild(Element("session", ns::session)).appendChild(Element("optional", ns::session));
    ClientFeatures parsed = ClientFeatures::parse(f);
    QVERIFY(parsed.startTls);
    QCOMPARE(parsed.mechanisms, (QStringList{"SCRAM-SHA-1", "PLAIN"}));
    QVERIFY(parsed.iqAuth);
    QVERIFY(parsed.sessionOffered);   // <optional/> too
    QVERIFY(!parsed.channelBindings); // no list at all, not an empty one

    // XEP-0440: the server's channel binding types.
    Element& cb = f.appendChild(Element("sasl-channel-binding", ns::saslChannelBinding));
    cb.appendChild(Element("channel-binding", ns::saslChannelBinding))
        .setAttribute(QStringLiteral("type"), QStringLiteral("tls-exporter"));
    cb.appendChild(Element("channel-binding", ns::saslChannelBinding))
        .setAttribute(QStringLiteral("type"), QStringLiteral("tls-server-end-point"));
    // This third entry has no type attribute and must be left out, so three elements give a list
    // of two.
    cb.appendChild(Element("channel-binding", ns::saslChannelBinding));
    parsed = ClientFeatures::parse(f);
    QCOMPARE(parsed.channelBindings, std::optional(QStringList{"tls-exporter", "tls-server-end-point"}));

    Element g(QStringLiteral("features"), ns::stream);
    g.appendChild(Element("bind", ns::bind));
    g.appendChild(Element("session", ns::session));
    // The right name in a foreign namespace is not an offer of TLS; the check below fails if
    // parsing goes by the local name alone.
    g.appendChild(Element("starttls", "wrong:ns"));
    // The result for g is built afresh and keeps nothing from f, so no mechanisms are left over.
    parsed = ClientFeatures::parse(g);
    QVERIFY(!parsed.startTls);
    QVERIFY(parsed.bind);
    QVERIFY(parsed.sessionOffered);
    QVERIFY(parsed.mechanisms.isEmpty());
}

void TestClientSteps::startTls_data()
{
    QTest::addColumn<Element>("answer");
    QTest::addColumn<int>("state");
    // States are stored as int, so that the enum needs no registration for the test's columns.
    QTest::newRow("proceed") << Element(QStringLiteral("proceed"), ns::tls) << int(ClientStep::State::Done);
    QTest::newRow("failure") << Element(QStringLiteral("failure"), ns::tls) << int(ClientStep::State::Failed);
    // An element of another namespace is no answer to the request, so the step goes on waiting
    // instead of failing.
    QTest::newRow("proceed in another namespace")
        << Element(QStringLiteral("proceed"), ns::sasl) << int(ClientStep::State::Continue);
}

void TestClientSteps::startTls()
{
    QFETCH(Element, answer);
    QFETCH(int, state);
    Recorder out;
    ClientStartTlsStep step(out);
    step.start();
    QCOMPARE(out.sent, QStringList{"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"});
    QCOMPARE(int(step.handle(answer).state), state);
    // Whatever the answer, the step sends nothing beyond its one request.
    QCOMPARE(out.sent.size(), 1);
}

void TestClientSteps::saslExchange_data()
{
    // The server's elements in the order they arrive. Each list has at least one, so that handle
    // is called and the outcome comes from the step.
    QTest::addColumn<QList<Element>>("server");
    QTest::addColumn<int>("outcome"); // ClientStep::State
    // The last thing sent by the end of the exchange; where it is still the auth element, the step
    // must have sent nothing after its opening.
    QTest::addColumn<QString>("lastSent");
    QTest::addColumn<QString>("errorCondition");

    using S = ClientStep::State;
    QTest::newRow("challenge then verified success")
        << QList<Element>{sasl("challenge", "c1"), sasl("success", "proof")} << int(S::Done)
        << "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>YW5zd2Vy</response>"
        << "";
    // The server says success, but the mechanism rejects the data "forged". The step must fail
    // with not-authorized, since a server that cannot prove itself is not to be believed.
    QTest::newRow("forged success")
        << QList<Element>{sasl("challenge", "c1"), sasl("success", "forged")} << int(S::Failed)
        << "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>YW5zd2Vy</response>"
        << "not-authorized";
    // When the mechanism has no answer, the client itself ends the exchange: it sends abort and
    // reports the failure as "aborted".
    QTest::newRow("bad challenge aborts") << QList<Element>{sasl("challenge", "bad")} << int(S::Failed)
                                          << "<abort xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"
                                          << "aborted";
    // The text is set directly, because the sasl helper would encode it and so make it valid
    // base64.
    Element notBase64 = sasl("challenge");
    notBase64.setText("!!!");
    QTest::newRow("challenge not base64")
        << QList<Element>{notBase64} << int(S::Failed) << "<abort xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"
        << "aborted";
    // The condition is a child of the failure element, where the test looks for it again in the
    // reported error.
    Element failure = sasl("failure");
    failure.appendChild(Element("not-authorized", ns::sasl));
    QTest::newRow("server refuses")
        << QList<Element>{failure} << int(S::Failed)
        << "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='STUB'>=</auth>"
        << "not-authorized";
    QTest::newRow("other namespaces ignored")
        << QList<Element>{Element("success", "other")} << int(S::Continue)
        << "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='STUB'>=</auth>"
        << "";
}

void TestClientSteps::saslExchange()
{
    QFETCH(QList<Element>, server);
    QFETCH(int, outcome);
    QFETCH(QString, lastSent);
    QFETCH(QString, errorCondition);

    Recorder out;
    auto mechanism = std::make_unique<StubMechanism>();
    // Must be set before the mechanism is moved into the step, after which the test no longer has
    // a pointer to it. QByteArray("") is empty but not null.
    mechanism->initial = QByteArray(""); // empty initial response: "="
    ClientSaslStep step(out, std::move(mechanism));
    step.start();
    QCOMPARE(out.sent.first(),
             QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='STUB'>=</auth>"));
    ClientStep result;
    // Stops at the first state other than Continue, because a step that is done or has failed has
    // finished its exchange.
    for (const Element& e : server) {
        result = step.handle(e);
        if (result.state != ClientStep::State::Continue)
            break;
    }
    QCOMPARE(int(result.state), outcome);
    QCOMPARE(out.sent.last(), lastSent);
    // An empty condition in the table means no error is expected, so there is nothing to examine.
    // Otherwise the error must be a failure element with the named condition as its child.
    if (!errorCondition.isEmpty()) {
        QCOMPARE(result.error.name(), QStringLiteral("failure"));
        QVERIFY(result.error.firstChild(errorCondition));
    }
}

void TestClientSteps::bindAndSession()
{
    // Always answers with the id bind_1, the step's first request, so it can also serve as a late
    // reply once a second request is out.
    const auto boundReply = [](const QString& jid) {
        Element iq = iqReply("result", "bind_1");
        iq.appendChild(Element("bind", ns::bind)).appendChild(Element("jid", ns::bind)).setText(jid);
        return iq;
    };
    {
        Recorder out;
        // With false as the second argument no session request follows, and the bind result alone
        // ends the step.
        ClientBindStep step(out, false);
        step.start();
        QCOMPARE(out.sent,
                 (QStringList{
                     "<iq type='set' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"}));
        // A result with a foreign id belongs to some other request and must not end the step.
        QCOMPARE(int(step.handle(iqReply("result", "other")).state), int(ClientStep::State::Continue));
        QCOMPARE(int(step.handle(boundReply("alice@localhost/abc")).state), int(ClientStep::State::Done));
        QCOMPARE(step.boundJid()->full(), QStringLiteral("alice@localhost/abc"));
    }
    {
        // Session required and refused.
        Recorder out;
        ClientBindStep step(out, true);
        step.start();
        // Here the bind result is only half the way: the step sends the session request with id
        // sess_1 and stays in Continue until that is answered.
        QCOMPARE(int(step.handle(boundReply("alice@localhost/abc")).state), int(ClientStep::State::Continue));
        QCOMPARE(
            out.sent.last(),
            QStringLiteral(
                "<iq type='set' id='sess_1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>"));
        Element refused = iqReply("error", "sess_1");
        refused.appendChild(Element("error", ns::client))
            .appendChild(Element("internal-server-error", ns::stanzas));
        const ClientStep result = step.handle(refused);
        QCOMPARE(int(result.state), int(ClientStep::State::Failed));
        // The reported error is the error child of the refused iq, not the iq itself.
        QCOMPARE(result.error.name(), QStringLiteral("error"));
    }
    {
        // The account's last resource is proposed; the server's choice is what counts.
        Recorder out;
        // The angle brackets in the proposed resource must reach the wire as &lt; and &gt;, or
        // they would break the stanza.
        ClientBindStep step(out, false, QStringLiteral("desk <1>"));
        step.start();
        QCOMPARE(out.sent,
                 (QStringList{"<iq type='set' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                              "<resource>desk &lt;1&gt;</resource></bind></iq>"}));
        QCOMPARE(int(step.handle(boundReply("alice@localhost/other")).state), int(ClientStep::State::Done));
        QCOMPARE(step.boundJid()->full(), QStringLiteral("alice@localhost/other"));
    }
    {
        // A refused proposal is followed by a request for any resource; a refusal of that fails.
        Recorder out;
        ClientBindStep step(out, false, QStringLiteral("desk"));
        step.start();
        // Refuses the first request; it is used again below for the second step, whose first id is
        // also bind_1.
        Element conflict = iqReply("error", "bind_1");
        conflict.appendChild(Element("error", ns::client)).appendChild(Element("conflict", ns::stanzas));
        QCOMPARE(int(step.handle(conflict).state), int(ClientStep::State::Continue));
        QCOMPARE(out.sent.last(),
                 QStringLiteral(
                     "<iq type='set' id='bind_2'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"));
        // A late answer to the first request is not taken for the second's.
        QCOMPARE(int(step.handle(boundReply("alice@localhost/late")).state),
                 int(ClientStep::State::Continue));
        // Built by hand because boundReply has the id of the first request. The new id is what
        // lets the step tell the two answers apart.
        Element bound = iqReply("result", "bind_2");
        bound.appendChild(Element("bind", ns::bind))
            .appendChild(Element("jid", ns::bind))
            .setText(QStringLiteral("alice@localhost/fresh"));
        QCOMPARE(int(step.handle(bound).state), int(ClientStep::State::Done));
        QCOMPARE(step.boundJid()->full(), QStringLiteral("alice@localhost/fresh"));

        Recorder again;
        // A new step with the same proposal goes the other way: its second request, without a
        // resource, is refused too, and the step fails instead of trying a third time.
        ClientBindStep refused(again, false, QStringLiteral("desk"));
        refused.start();
        QCOMPARE(int(refused.handle(conflict).state), int(ClientStep::State::Continue));
        Element second = iqReply("error", "bind_2");
        second.appendChild(Element("error", ns::client)).appendChild(Element("not-allowed", ns::stanzas));
        QCOMPARE(int(refused.handle(second).state), int(ClientStep::State::Failed));
    }
    {
        // A bound JID without a resource, or not a JID at all, is refused.
        for (const QString& bad : {QStringLiteral("alice@localhost"), QStringLiteral("@@")}) {
            Recorder out;
            ClientBindStep step(out, false);
            step.start();
            // The reply is a proper result with the right id, so it is the JID alone that makes
            // the step fail.
            QCOMPARE(int(step.handle(boundReply(bad)).state), int(ClientStep::State::Failed));
        }
    }
}

void TestClientSteps::legacyForms_data()
{
    QTest::addColumn<QString>("fields");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("sent"); // "" : refused without sending
    // Computed with the same function and the same "sid" and "pw" that the step receives, so these
    // rows test which form is chosen, not how a digest is calculated.
    const QString digest = legacyAuthDigest("sid", "pw");
    QTest::newRow("digest preferred") << "digest password" << false << "<digest>" + digest + "</digest>";
    // Encryption does not change the preference: where both forms are offered, the digest is used
    // on TLS as well.
    QTest::newRow("digest preferred on TLS")
        << "digest password" << true << "<digest>" + digest + "</digest>";
    QTest::newRow("plain on TLS") << "password" << true << "<password>pw</password>";
    // With the password form alone and no encryption the step must fail rather than put the
    // password on the wire.
    QTest::newRow("plain in clear refused") << "password" << false << "";
}

void TestClientSteps::legacyForms()
{
    QFETCH(QString, fields);
    QFETCH(bool, encrypted);
    QFETCH(QString, sent);
    Recorder out;
    ClientLegacyAuthStep step(out, *Jid::parse(u"alice@localhost"), "pw", "sid", encrypted, "res");
    step.start();
    // The opening request only asks which fields the server wants, so it must not yet contain the
    // password.
    QCOMPARE(out.sent.size(), 1);
    QVERIFY(!out.sent.first().contains("pw"));
    Element reply = iqReply("result", "auth_1");
    Element& query = reply.appendChild(Element("query", ns::iqAuth));
    // The server answers with one empty element for each accepted field: "digest password" gives
    // two.
    for (const QString& f : fields.split(' '))
        query.appendChild(Element(f, ns::iqAuth));
    const ClientStep result = step.handle(reply);
    if (sent.isEmpty()) {
        QCOMPARE(int(result.state), int(ClientStep::State::Failed));
        // Still only the opening request: nothing went out after the refusal. The checks below all
        // concern a second request and do not apply.
        QCOMPARE(out.sent.size(), 1);
        return;
    }
    QCOMPARE(int(result.state), int(ClientStep::State::Continue));
    QCOMPARE(out.sent.size(), 2);
    QVERIFY2(out.sent.last().contains(sent), qPrintable(out.sent.last()));
    QVERIFY(out.sent.last().contains("<resource>res</resource>"));
    // The second request has its own id, auth_2, and an empty result for it is enough to finish.
    QCOMPARE(int(step.handle(iqReply("result", "auth_2")).state), int(ClientStep::State::Done));
    // The reply names no JID here, so the step must form it from the account's address and the
    // resource it asked for.
    QCOMPARE(step.boundJid().full(), QStringLiteral("alice@localhost/res"));
}

// Runs on QCoreApplication alone, so these tests need no display.
QTEST_GUILESS_MAIN(TestClientSteps)
#include "tst_clientsteps.moc"
