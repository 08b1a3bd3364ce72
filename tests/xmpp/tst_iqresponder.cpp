// The client's own answers to requests no module took, without a socket.

#include "xmpp/IqResponder.h"
#include "xmpp/Namespaces.h"

#include <QtTest>

using namespace gw::xmpp;

// Needed before addColumn and QFETCH can carry an Element through the test table.
Q_DECLARE_METATYPE(gw::xmpp::Element)

namespace {

// An iq with one payload "name" in ns (no payload when name is empty), optionally with a node.
Element request(const QString& type, const QString& id, const QString& name, const QString& ns,
                const QString& node = {})
{
    Element iq(QStringLiteral("iq"), ns::client);
    iq.setAttribute(QStringLiteral("type"), type);
    // A null id leaves the attribute off, which is how the "no id" row is made.
    if (!id.isNull())
        iq.setAttribute(QStringLiteral("id"), id);
    iq.setAttribute(QStringLiteral("from"), QStringLiteral("bob@example.org/phone"));
    if (!name.isEmpty()) {
        // The reference points at the child stored in iq, so a node set through it ends up in the
        // returned request.
        Element& payload = iq.appendChild(Element(name, ns));
        if (!node.isNull())
            payload.setAttribute(QStringLiteral("node"), node);
    }
    return iq;
}

// The comparison is on text, so attribute order counts. The id and address match what request() is
// given or sets, and the iq has no xmlns because answers() serialises it with ns::client as the
// surrounding namespace.
const QString kRefused =
    QStringLiteral("<iq type='error' id='q1' to='bob@example.org/phone'><error type='cancel'>"
                   "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                   "</error></iq>");

} // namespace

class TestIqResponder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answers_data();
    void answers();
};

void TestIqResponder::answers_data()
{
    QTest::addColumn<Element>("iq");
    QTest::addColumn<QString>("answer"); // empty: none
    // The request's id comes back unchanged and its sender becomes the recipient.
    const QString to = QStringLiteral(" id='q1' to='bob@example.org/phone'");
    QTest::newRow("ping") << request("get", "q1", "ping", ns::ping) << "<iq type='result'" + to + "/>";
    // Features are compared in this fixed order. The identity's name is the first argument of the
    // responder's constructor.
    QTest::newRow("disco#info")
        << request("get", "q1", "query", ns::discoInfo)
        << "<iq type='result'" + to +
               "><query xmlns='http://jabber.org/protocol/disco#info'>"
               "<identity category='client' type='pc' name='Glimwatch'/>"
               "<feature var='http://jabber.org/protocol/chatstates'/>"
               "<feature var='urn:xmpp:carbons:2'/>"
               "<feature var='http://jabber.org/protocol/disco#info'/>"
               "<feature var='jabber:iq:version'/><feature var='urn:xmpp:ping'/></query></iq>";
    // A query for a node gets item-not-found, not the general feature list.
    QTest::newRow("disco#info of a node")
        << request("get", "q1", "query", ns::discoInfo, "caps#x")
        << "<iq type='error'" + to +
               "><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
               "</error></iq>";
    QTest::newRow("version") << request("get", "q1", "query", ns::version)
                             << "<iq type='result'" + to +
                                    "><query xmlns='jabber:iq:version'><name>Glimwatch</name>"
                                    "<version>1.2.3</version></query></iq>";
    QTest::newRow("roster get from a peer") << request("get", "q1", "query", ns::roster) << kRefused;
    QTest::newRow("roster set") << request("set", "q1", "query", ns::roster) << kRefused;
    QTest::newRow("unknown namespace") << request("get", "q1", "query", "urn:example:x") << kRefused;
    // A known namespace is not enough: the same ping payload is answered as a get and refused as a
    // set.
    QTest::newRow("ping as a set") << request("set", "q1", "ping", ns::ping) << kRefused;
    // A get without a payload still gets an error, so the sender is not left waiting.
    QTest::newRow("no payload") << request("get", "q1", {}, {}) << kRefused;
    // Results and errors stay unanswered, since replying to them could set two sides answering
    // each other without end.
    QTest::newRow("result") << request("result", "q1", "ping", ns::ping) << QString();
    QTest::newRow("error") << request("error", "q1", {}, {}) << QString();
    QTest::newRow("unknown type") << request("probe", "q1", "ping", ns::ping) << QString();
    // Without an id the sender could not match an answer to its request, so none is given.
    QTest::newRow("no id") << request("get", {}, "ping", ns::ping) << QString();
}

void TestIqResponder::answers()
{
    QFETCH(Element, iq);
    QFETCH(QString, answer);
    const IqResponder responder(QStringLiteral("Glimwatch"), QStringLiteral("1.2.3"));
    const auto got = responder.answer(iq);
    // No answer turns into a null string, which equals the null string in those rows.
    QCOMPARE(got ? got->toXml(ns::client) : QString(), answer);
}

QTEST_GUILESS_MAIN(TestIqResponder)
#include "tst_iqresponder.moc"
