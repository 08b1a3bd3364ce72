#pragma once

// The XML namespaces the client speaks, each named once.

#include <QString>

namespace gw::xmpp::ns {

// RFC 6120 and RFC 6121
inline const QString client = QStringLiteral("jabber:client");
inline const QString stream = QStringLiteral("http://etherx.jabber.org/streams");
inline const QString streamErrors = QStringLiteral("urn:ietf:params:xml:ns:xmpp-streams");
inline const QString tls = QStringLiteral("urn:ietf:params:xml:ns:xmpp-tls");
inline const QString sasl = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");
inline const QString bind = QStringLiteral("urn:ietf:params:xml:ns:xmpp-bind");
inline const QString session = QStringLiteral("urn:ietf:params:xml:ns:xmpp-session");
inline const QString stanzas = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");
inline const QString roster = QStringLiteral("jabber:iq:roster");
// XEP-0078
inline const QString iqAuthFeature = QStringLiteral("http://jabber.org/features/iq-auth");
inline const QString iqAuth = QStringLiteral("jabber:iq:auth");
// XEP-0440
inline const QString saslChannelBinding = QStringLiteral("urn:xmpp:sasl-cb:0");
// XEP-0199, XEP-0030, XEP-0092, XEP-0085
inline const QString ping = QStringLiteral("urn:xmpp:ping");
inline const QString discoInfo = QStringLiteral("http://jabber.org/protocol/disco#info");
inline const QString version = QStringLiteral("jabber:iq:version");
inline const QString chatStates = QStringLiteral("http://jabber.org/protocol/chatstates");
// XEP-0280 (with XEP-0297 forwarding), XEP-0203, XEP-0359
inline const QString carbons = QStringLiteral("urn:xmpp:carbons:2");
inline const QString forward = QStringLiteral("urn:xmpp:forward:0");
inline const QString delay = QStringLiteral("urn:xmpp:delay");
inline const QString stanzaIds = QStringLiteral("urn:xmpp:sid:0");
// XEP-0198
inline const QString sm = QStringLiteral("urn:xmpp:sm:3");
// Namespaces in XML 1.0, section 3: bound to the prefix xml: by definition, never declared
inline const QString xml = QStringLiteral("http://www.w3.org/XML/1998/namespace");

} // namespace gw::xmpp::ns
