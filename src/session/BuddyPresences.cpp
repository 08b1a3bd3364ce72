/*
 * Folds presence stanzas into one online or offline state per buddy. Callers filter with
 * isAvailability, apply then updates the map and reports what changed, and current picks the
 * resource that speaks for the buddy. An entry exists only while it holds at least one resource,
 * so being in the map means being online.
 */
#include "session/BuddyPresences.h"

#include <algorithm>

namespace gw {

bool BuddyPresences::isAvailability(const xmpp::Element& presence)
{
    const QString type = presence.presenceType();
    return type == u"available" || type == u"unavailable" || type == u"error";
}

BuddyPresences::Change BuddyPresences::apply(const xmpp::Jid& from, const xmpp::Element& presence)
{
    const QString type = presence.presenceType();
    const QString bare = from.bare();
    const QString resource = from.resource();
    auto buddy = m_buddies.find(bare);
    // Every type but available counts as a departure, so a subscribe let through would drop the
    // sender's resource.
    if (type != u"available") {
        if (buddy == m_buddies.end())
            return Change::None;
        if (from.isBare())
            buddy->resources.clear();
        else
            buddy->resources.remove(resource);
        if (!buddy->resources.isEmpty())
            return Change::Changed;
        m_buddies.erase(buddy);
        return Change::WentOffline;
    }

    // Built afresh, so an omitted show or status clears the earlier one.
    ResourcePresence said;
    if (const xmpp::Element* show = presence.firstChild(u"show"))
        said.show = show->text().trimmed();
    if (const xmpp::Element* status = presence.firstChild(u"status"))
        said.status = status->text();
    if (const xmpp::Element* priority = presence.firstChild(u"priority")) {
        bool ok = false;
        const int value = priority->text().trimmed().toInt(&ok);
        // Text that is no integer leaves priority 0; 200 is stored as 127.
        if (ok)
            said.priority = std::clamp(value, -128, 127);
    }
    const bool cameOnline = buddy == m_buddies.end();
    if (cameOnline)
        buddy = m_buddies.insert(bare, {});
    buddy->resources.insert(resource, said);
    buddy->latest = resource;
    return cameOnline ? Change::CameOnline : Change::Changed;
}

std::optional<ResourcePresence> BuddyPresences::current(const QString& bare) const
{
    const auto buddy = m_buddies.constFind(bare);
    if (buddy == m_buddies.cend())
        return std::nullopt;
    const ResourcePresence* best = nullptr;
    for (auto it = buddy->resources.cbegin(); it != buddy->resources.cend(); ++it) {
        const bool latest = it.key() == buddy->latest;
        // At 5 and 5 the latest wins in either hash order; an older resource at 10 still beats it.
        if (!best || it->priority > best->priority || (it->priority == best->priority && latest))
            best = &it.value();
    }
    return best ? std::optional(*best) : std::nullopt;
}

} // namespace gw
