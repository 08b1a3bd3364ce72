#pragma once

#include <QString>
#include <optional>

namespace gw::xmpp {

// A JID prepared with the Nodeprep, Nameprep and Resourceprep profiles (RFC 6122).
class Jid
{
public:
    // nullopt when the text does not form a valid JID (empty domain, a part that fails
    // its profile, a part longer than 1023 bytes, ...).
    static std::optional<Jid> parse(QStringView text);
    // The same for text already held in a QString (a stanza's attribute): the cache keeps it
    // as it is, without a copy.
    static std::optional<Jid> parse(const QString& text);
    // The same without the per-thread cache of recent results that parse() keeps.
    static std::optional<Jid> parseUncached(QStringView text);
    static std::optional<Jid> fromParts(QStringView node, QStringView domain, QStringView resource = {});

    const QString& node() const { return m_node; }
    const QString& domain() const { return m_domain; }
    const QString& resource() const { return m_resource; }
    bool isBare() const { return m_resource.isEmpty(); }

    Jid bareJid() const;
    QString bare() const { return m_bare; } // node@domain, or domain
    QString full() const;                   // bare, then "/resource" when there is one

    friend bool operator==(const Jid&, const Jid&) = default;

private:
    QString m_node;
    QString m_domain;
    QString m_resource;
    QString m_bare; // made once: every stanza's sender is looked up by it
};

} // namespace gw::xmpp
