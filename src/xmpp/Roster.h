#pragma once

#include "xmpp/Element.h"
#include "xmpp/Jid.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

namespace gw::xmpp {

class XmppClient;

struct RosterUser
{
    Jid jid;          // bare
    QString nickname; // the item's "name"; null when absent or known from a presence only
    QString subscription;
    bool inRoster = false; // named by the roster itself, not only known from a presence
};

// In-memory roster storage with the roster module's protocol (RFC 6121): fetches the roster
// once per connection after authentication, follows pushes (accepted only from the user's
// bare JID or with no "from"), holds presences that arrive before the result and handles them
// after it, answers a subscription request from a known user with "subscribed", adds a user
// for a presence from an unknown bare JID that is not the user's own, and forgets everything
// on disconnect. A roster request left unanswered for resultTimeout ends the stream: the
// presences it holds would otherwise wait for the rest of the session.
class Roster final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Roster)
public:
    // Activates the module on the client (not owned; it must outlive the roster or be its parent).
    explicit Roster(XmppClient* client, QObject* parent = nullptr);
    ~Roster() override;

    // A snapshot of every user held, in no defined order.
    QList<RosterUser> users() const;
    bool isPopulated() const;

    static constexpr std::chrono::milliseconds kResultTimeout{60'000};
    void setResultTimeout(std::chrono::milliseconds timeout);

Q_SIGNALS:
    // Once per connection, after the first result is stored; a refused request counts as an
    // empty roster.
    void populated();
    void userAdded(const gw::xmpp::RosterUser& user);
    void userUpdated(const gw::xmpp::RosterUser& user);
    void userRemoved(const gw::xmpp::RosterUser& user);
    // Presences, after the roster module has seen them (held ones after population).
    // Clients that use the roster read presences here rather than from the client.
    void presenceReceived(const gw::xmpp::Element& stanza);

private:
    // Connected to the client's signals and the result timer.
    void requestRoster(); // authenticated: a new roster is fetched
    void forget();        // disconnected, or the session redirected
    void giveUpWaiting(); // the result did not come in time
    void receiveIq(const Element& iq);
    void receivePresence(const Element& presence);

    void handleResult(const Element& iq);
    void handlePush(const Element& iq);
    void handlePresence(const Element& presence);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace gw::xmpp
