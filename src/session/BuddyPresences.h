#pragma once

#include "xmpp/Element.h"
#include "xmpp/Jid.h"

#include <QHash>
#include <QString>
#include <optional>

namespace gw {

// What one available resource of a buddy last said.
struct ResourcePresence
{
    QString show;   // empty (plain available), "chat", "away", "xa" or "dnd"
    QString status; // the buddy's own words, may be empty
    int priority = 0;
};

// The available resources of each buddy (by bare JID), as one session's presences tell them.
// A buddy is online while any of its resources is available (RFC 6121 §4): a second device
// signing in, or one going away, changes nothing about that; the last one leaving does.
class BuddyPresences
{
public:
    enum class Change
    {
        None,        // nothing a person would call a change of presence
        CameOnline,  // the buddy's first resource became available
        WentOffline, // its last resource left
        Changed,     // still online, with another show, status or resource
    };

    // Whether a presence says something about availability: subscription requests and their
    // answers (subscribe, subscribed, unsubscribe, unsubscribed) and probes do not.
    static bool isAvailability(const xmpp::Element& presence);

    // Takes one availability presence (available, unavailable or error) from a buddy.
    // Unavailable or error from the bare JID ends every resource of the buddy.
    Change apply(const xmpp::Jid& from, const xmpp::Element& presence);
    // The resource that speaks for an online buddy (the highest priority; among equals the
    // most recent), empty when it is offline.
    std::optional<ResourcePresence> current(const QString& bare) const;
    bool isOnline(const QString& bare) const { return m_buddies.contains(bare); }
    // Every buddy's known state ends (a lost connection, a sign-off, a new sign-in).
    void clear() { m_buddies.clear(); }

private:
    struct Buddy
    {
        QHash<QString, ResourcePresence> resources;
        QString latest; // the resource heard from last
    };
    QHash<QString, Buddy> m_buddies;
};

} // namespace gw
