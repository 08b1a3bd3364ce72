#pragma once

// The client's own answers to iq requests (RFC 6120 8.2.3: every get and set gets a result or
// an error), for the requests no module took: a ping (XEP-0199) gets an empty result;
// disco#info (XEP-0030) the identity client/pc and the features the client has; software
// version (XEP-0092) the name and version, never the operating system; everything else
// <service-unavailable/>. Results and errors are never answered.

#include "xmpp/Element.h"

#include <QString>
#include <optional>

namespace gw::xmpp {

class IqResponder
{
public:
    // name and version: what a peer asking for the software version is told.
    IqResponder(QString name, QString version);

    // The answer to an iq, keeping its id and addressed to its sender; nullopt for a result,
    // an error, or a request without an id.
    std::optional<Element> answer(const Element& iq) const;

private:
    QString m_name;
    QString m_version;
};

} // namespace gw::xmpp
