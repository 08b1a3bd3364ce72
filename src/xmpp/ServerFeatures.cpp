/*
 * Asks the account's server for its feature list after each sign-in and, if carbons are listed,
 * sends the request to enable them. Signals of the client drive it: sign-in starts the query,
 * incoming iqs complete it, and a disconnect or redirect wipes the state. The two requests run one
 * after the other, since the second is sent while the first answer is handled. An empty request id
 * means that no such answer is awaited.
 */
#include "xmpp/ServerFeatures.h"

#include "xmpp/ClientPhases.h"
#include "xmpp/Jid.h"
#include "xmpp/Namespaces.h"
#include "xmpp/XmppClient.h"

#include <QPointer>

namespace gw::xmpp {

struct ServerFeatures::Private
{
    QPointer<XmppClient> client;
    QStringList features;
    QString discoId;   // the disco#info request waiting for its answer
    QString carbonsId; // the carbons request waiting for its answer
    bool carbons = false;
    // Not reset by forget(), so a late answer from an earlier session carries an id that no longer
    // matches.
    quint64 requests = 0;

    // An answer must come from the server itself (or, with no "from", on its behalf).
    bool fromServer(const Element& iq) const
    {
        const QString from = iq.from();
        if (from.isEmpty())
            return true;
        const auto me = client ? client->myJid() : std::nullopt;
        const auto sender = Jid::parse(from);
        return me && sender && (sender->full() == me->domain() || sender->bare() == me->bare());
    }
};

ServerFeatures::ServerFeatures(XmppClient* client, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->client = client;
    if (!client)
        return;
    connect(client, &XmppClient::authenticated, this, &ServerFeatures::ask);
    connect(client, &XmppClient::disconnected, this, &ServerFeatures::forget);
    connect(client, &XmppClient::sessionRedirected, this, &ServerFeatures::forget);
    connect(client, &XmppClient::iqReceived, this, &ServerFeatures::receiveIq);
}

ServerFeatures::~ServerFeatures() = default;

QStringList ServerFeatures::features() const
{
    return d->features;
}

bool ServerFeatures::carbonsEnabled() const
{
    return d->carbons;
}

void ServerFeatures::ask()
{
    forget();
    const auto me = d->client ? d->client->myJid() : std::nullopt;
    if (!me)
        return;
    d->discoId = QStringLiteral("disco_%1").arg(++d->requests);
    Element iq = makeIq(QStringLiteral("get"), d->discoId);
    iq.setAttribute(QStringLiteral("to"), me->domain());
    iq.appendChild(Element(QStringLiteral("query"), ns::discoInfo));
    d->client->sendElement(iq);
}

void ServerFeatures::forget()
{
    d->features.clear();
    d->discoId.clear();
    d->carbonsId.clear();
    d->carbons = false;
}

void ServerFeatures::receiveIq(const Element& iq)
{
    const QString type = iq.attribute(u"type");
    if (type != u"result" && type != u"error")
        return;
    const QString id = iq.attribute(u"id");
    if (!d->discoId.isEmpty() && id == d->discoId && d->fromServer(iq)) {
        // Cleared before the signal, so a repeated answer with the same id is ignored.
        d->discoId.clear();
        if (const Element* query = iq.firstChild(u"query", ns::discoInfo); query && type == u"result") {
            for (const Element& child : query->children()) {
                if (child.name() == u"feature" && child.ns() == ns::discoInfo)
                    d->features << child.attribute(u"var");
            }
        }
        // A slot may delete this object, so the guard is tested before d is touched. If a slot
        // ends the session instead, forget() has emptied the features and nothing is sent.
        const QPointer<ServerFeatures> guard(this);
        Q_EMIT discovered();
        if (!guard || !d->client || !d->features.contains(ns::carbons))
            return;
        d->carbonsId = QStringLiteral("carbons_%1").arg(++d->requests);
        Element enable = makeIq(QStringLiteral("set"), d->carbonsId);
        enable.appendChild(Element(QStringLiteral("enable"), ns::carbons));
        d->client->sendElement(enable);
        return;
    }
    if (!d->carbonsId.isEmpty() && id == d->carbonsId && d->fromServer(iq)) {
        d->carbonsId.clear();
        // A refusal leaves carbons off and emits nothing.
        d->carbons = type == u"result";
        if (d->carbons)
            Q_EMIT carbonsEnabledChanged(true);
    }
}

} // namespace gw::xmpp
