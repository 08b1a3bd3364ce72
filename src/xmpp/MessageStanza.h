#pragma once

// What a received <message/> is to the account: the buddy's own message (addressed to it, or
// copied to it as a Message Carbon, XEP-0280) or something that is not the buddy's to log; when
// it was sent (XEP-0203); and the ids that name it whichever way it arrives (XEP-0359).

#include "xmpp/Element.h"
#include "xmpp/Jid.h"

#include <QDateTime>
#include <QStringList>
#include <optional>

namespace gw::xmpp {

struct ReceivedMessage
{
    enum class Role
    {
        Buddy,        // the buddy's message to the account: `message` holds it
        SentCarbon,   // what the user wrote from another client of the account
        ForgedCarbon, // a carbon that did not come from the account's own bare JID
        NotChat,      // groupchat, headline, or a carbon with no message in it
        Error,        // an error bounced back: not the buddy's words
    };
    Role role = Role::Buddy;
    // For Role::Buddy: the buddy's message as if delivered directly, unwrapped from a received
    // carbon (whose delay stamp, if any, goes with it).
    Element message;
    bool carbon = false; // it came as a received carbon
};

// account: the account's JID (only its bare part counts).
ReceivedMessage readReceivedMessage(const Element& stanza, const Jid& account);

// The earliest valid XEP-0203 delay stamp of a message, in UTC; nullopt when it has none that
// parses (a stamp without a time zone is invalid).
std::optional<QDateTime> delayStamp(const Element& message);
// When the message was sent, as far as the account can trust it: its delay stamp, or arrival
// when it has none, cannot be parsed or lies after arrival.
QDateTime sentTime(const Element& message, const QDateTime& arrival);

// The names of one message with a body, the same whichever way it arrives (live, as a carbon,
// from offline storage, later from the archive): the archive's stanza-id when the account's own
// server stamped it ("archive:<id>"), the sender's origin-id ("origin:<sender>:<id>"); when it
// has neither, its id with the sender and a digest of its text ("id:<sender>:<id>:<digest>").
// Empty when it has none of them: then nothing tells two copies apart.
QStringList messageDedupeKeys(const Element& message, const Jid& account);

} // namespace gw::xmpp
