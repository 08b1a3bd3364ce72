/*
 * Builds the reply to an iq request from the stanza and the stored name and version alone; sending
 * it is left to the caller. answer() first rules out stanzas that must not be answered, then
 * prepares a result with the request's id and the sender as recipient. The payload then decides
 * whether that result is filled, left empty or turned into an error.
 */
#include "xmpp/IqResponder.h"

#include "xmpp/ClientPhases.h"
#include "xmpp/Namespaces.h"

namespace gw::xmpp {

namespace {

Element stanzaError(const QString& type, const QString& condition)
{
    // The error element shares the iq's namespace while its condition has its own, so only the
    // condition declares xmlns when serialised inside the iq.
    Element error(QStringLiteral("error"), ns::client);
    error.setAttribute(QStringLiteral("type"), type);
    error.appendChild(Element(condition, ns::stanzas));
    return error;
}

} // namespace

IqResponder::IqResponder(QString name, QString version)
    : m_name(std::move(name))
    , m_version(std::move(version))
{}

std::optional<Element> IqResponder::answer(const Element& iq) const
{
    const QString type = iq.attribute(u"type");
    const QString id = iq.attribute(u"id");
    // Answering a result or an error could make two endpoints reply to each other without end.
    if ((type != u"get" && type != u"set") || id.isEmpty())
        return std::nullopt;
    const Element* payload = iq.children().empty() ? nullptr : &iq.children().front();
    Element reply = makeIq(QStringLiteral("result"), id);
    const QString from = iq.from();
    if (!from.isEmpty())
        reply.setAttribute(QStringLiteral("to"), from);
    // This test guards every use of payload, which is null for an iq without children. A set, or a
    // get with no child or with two, ends in service-unavailable.
    const bool get = type == u"get" && iq.children().size() == 1;
    if (get && payload->name() == u"ping" && payload->ns() == ns::ping) {
        // An empty result.
    } else if (get && payload->name() == u"query" && payload->ns() == ns::discoInfo) {
        // Presence alone decides, so even an empty node attribute gets item-not-found.
        if (payload->hasAttribute(u"node")) {
            reply.setAttribute(QStringLiteral("type"), QStringLiteral("error"));
            reply.appendChild(stanzaError(QStringLiteral("cancel"), QStringLiteral("item-not-found")));
        } else {
            Element& query = reply.appendChild(Element(QStringLiteral("query"), ns::discoInfo));
            Element identity(QStringLiteral("identity"), ns::discoInfo);
            identity.setAttribute(QStringLiteral("category"), QStringLiteral("client"));
            identity.setAttribute(QStringLiteral("type"), QStringLiteral("pc"));
            identity.setAttribute(QStringLiteral("name"), m_name);
            query.appendChild(std::move(identity));
            for (const QString& feature :
                 {ns::chatStates, ns::carbons, ns::discoInfo, ns::version, ns::ping}) {
                Element f(QStringLiteral("feature"), ns::discoInfo);
                f.setAttribute(QStringLiteral("var"), feature);
                query.appendChild(std::move(f));
            }
        }
    } else if (get && payload->name() == u"query" && payload->ns() == ns::version) {
        // Name and version only: the operating system is nobody's business.
        Element& query = reply.appendChild(Element(QStringLiteral("query"), ns::version));
        query.appendChild(Element(QStringLiteral("name"), ns::version)).setText(m_name);
        query.appendChild(Element(QStringLiteral("version"), ns::version)).setText(m_version);
    } else {
        reply.setAttribute(QStringLiteral("type"), QStringLiteral("error"));
        reply.appendChild(stanzaError(QStringLiteral("cancel"), QStringLiteral("service-unavailable")));
    }
    return reply;
}

} // namespace gw::xmpp
