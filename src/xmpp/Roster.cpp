#include "xmpp/Roster.h"

#include "xmpp/Namespaces.h"
#include "xmpp/XmppClient.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <deque>

namespace gw::xmpp {

namespace {

// Presences held while the roster is on its way; a server flooding them loses the rest. Both
// their number and their size are bounded: one presence may be as large as a stanza may be.
constexpr std::size_t kMaxHeldPresences = 10000;
constexpr qsizetype kMaxHeldBytes = 16 * 1024 * 1024;

// What an element holds in memory, near enough: its strings in UTF-16.
qsizetype heldBytes(const Element& element)
{
    qsizetype chars = element.name().size() + element.ns().size() + element.text().size();
    for (const auto& [name, value] : element.attributes())
        chars += name.size() + value.size();
    qsizetype bytes = chars * qsizetype(sizeof(QChar));
    for (const Element& child : element.children())
        bytes += heldBytes(child);
    return bytes;
}

std::optional<Jid> bareOf(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const auto jid = Jid::parse(text);
    if (!jid)
        return std::nullopt;
    return jid->bareJid();
}

} // namespace

struct Roster::Private
{
    struct Entry
    {
        RosterUser user;
        bool inRoster = false; // from a roster item, not only from a presence
    };

    QPointer<XmppClient> client;
    QTimer resultTimer;
    QHash<QString, Entry> users; // bare JID text -> entry
    QString requestId;
    quint64 requests = 0;
    bool waiting = false; // the get is out, its result not yet in
    bool populated = false;
    std::deque<Element> held;
    qsizetype heldSize = 0;
    bool droppedHeld = false;

    std::optional<Jid> ownBare() const
    {
        if (!client)
            return std::nullopt;
        const auto me = client->myJid();
        return me ? std::optional<Jid>(me->bareJid()) : std::nullopt;
    }
    // Whether a JID has the account's own bare address, compared by its text.
    bool isOwn(const Jid& jid) const
    {
        const auto me = client ? client->myJid() : std::nullopt;
        return me && me->bare() == jid.bare();
    }
};

Roster::Roster(XmppClient* client, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->client = client;
    d->resultTimer.setSingleShot(true);
    d->resultTimer.setInterval(kResultTimeout);
    connect(&d->resultTimer, &QTimer::timeout, this, &Roster::giveUpWaiting);
    if (!client)
        return;
    connect(client, &XmppClient::authenticated, this, &Roster::requestRoster);
    connect(client, &XmppClient::disconnected, this, &Roster::forget);
    connect(client, &XmppClient::sessionRedirected, this, &Roster::forget);
    connect(client, &XmppClient::iqReceived, this, &Roster::receiveIq);
    connect(client, &XmppClient::presenceReceived, this, &Roster::receivePresence);
}

Roster::~Roster() = default;

QList<RosterUser> Roster::users() const
{
    QList<RosterUser> list;
    list.reserve(d->users.size());
    for (const Private::Entry& entry : std::as_const(d->users))
        list.append(entry.user);
    return list;
}

bool Roster::isPopulated() const
{
    return d->populated;
}

void Roster::setResultTimeout(std::chrono::milliseconds timeout)
{
    d->resultTimer.setInterval(timeout);
}

void Roster::requestRoster()
{
    d->users.clear();
    d->held.clear();
    d->heldSize = 0;
    d->populated = false;
    d->droppedHeld = false;
    d->waiting = true;
    d->requestId = QStringLiteral("roster_%1").arg(++d->requests);
    Element iq(QStringLiteral("iq"), ns::client);
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
    iq.setAttribute(QStringLiteral("id"), d->requestId);
    iq.appendChild(Element(QStringLiteral("query"), ns::roster));
    d->client->sendElement(iq);
    d->resultTimer.start();
}

void Roster::forget()
{
    d->users.clear();
    d->held.clear();
    d->heldSize = 0;
    d->waiting = false;
    d->resultTimer.stop();
    d->populated = false;
    d->requestId.clear();
}

void Roster::giveUpWaiting()
{
    if (!d->waiting || !d->client)
        return;
    qWarning("Roster: no answer to the roster request in %lld ms; ending the stream",
             static_cast<long long>(d->resultTimer.intervalAsDuration().count()));
    d->client->disconnectFromServer();
}

void Roster::receiveIq(const Element& iq)
{
    const QString type = iq.attribute(u"type");
    if (d->waiting && (type == u"result" || type == u"error") && iq.attribute(u"id") == d->requestId) {
        // The reply must come from the server on the account's behalf.
        const QString from = iq.from();
        const auto own = d->ownBare();
        if (!from.isEmpty() && (!own || bareOf(from) != own))
            return;
        handleResult(iq);
        return;
    }
    // Pushes are answered here (or ignored, below); any other request in the roster's namespace
    // (a peer asking for the roster) is left to the client, which refuses it.
    if (type == u"set" && iq.firstChild(u"query", ns::roster)) {
        if (d->client)
            d->client->takeIq();
        handlePush(iq);
    }
}

void Roster::receivePresence(const Element& presence)
{
    if (d->waiting) {
        const qsizetype size = heldBytes(presence);
        if (d->held.size() < kMaxHeldPresences && d->heldSize + size <= kMaxHeldBytes) {
            d->held.push_back(presence);
            d->heldSize += size;
        } else if (!d->droppedHeld) {
            d->droppedHeld = true;
            qWarning("Roster: more than %zu presences or %lld bytes of them before the roster arrived; "
                     "dropping the rest",
                     kMaxHeldPresences, static_cast<long long>(kMaxHeldBytes));
        }
        return;
    }
    handlePresence(presence);
}

namespace {

std::optional<RosterUser> userFromItem(const Element& item)
{
    const auto jid = bareOf(item.attribute(u"jid"));
    if (!jid)
        return std::nullopt;
    RosterUser user;
    user.jid = *jid;
    user.nickname = item.attribute(u"name");
    user.subscription = item.attribute(u"subscription");
    user.inRoster = true;
    if (user.subscription.isEmpty())
        user.subscription = QStringLiteral("none");
    return user;
}

} // namespace

void Roster::handleResult(const Element& iq)
{
    d->waiting = false;
    d->resultTimer.stop();
    const QPointer<Roster> guard(this);
    const bool refused = iq.attribute(u"type") != u"result";
    if (refused)
        qWarning("Roster: the server refused the roster request");
    if (const Element* query = refused ? nullptr : iq.firstChild(u"query", ns::roster)) {
        for (const Element& item : query->children()) {
            if (item.name() != u"item")
                continue;
            const auto user = userFromItem(item);
            if (!user || user->subscription == u"remove")
                continue;
            d->users.insert(user->jid.bare(), {*user, true});
        }
    }
    d->populated = true;
    Q_EMIT populated();
    if (!guard)
        return;
    // Now the presences that came while waiting, in their order.
    std::deque<Element> held;
    held.swap(d->held);
    d->heldSize = 0;
    for (const Element& presence : held) {
        if (!guard || d->waiting)
            return;
        handlePresence(presence);
    }
}

void Roster::handlePush(const Element& iq)
{
    // Only the account itself (its server, on its behalf) may change the roster. A push from
    // anyone else is ignored, unanswered, as RFC 6121 2.1.6 requires of the client.
    const QString from = iq.from();
    if (!from.isEmpty()) {
        const auto sender = Jid::parse(from);
        if (!sender || !sender->isBare() || sender->bareJid() != d->ownBare())
            return;
    }
    if (d->client) {
        Element reply(QStringLiteral("iq"), ns::client);
        reply.setAttribute(QStringLiteral("type"), QStringLiteral("result"));
        reply.setAttribute(QStringLiteral("id"), iq.attribute(u"id"));
        if (!from.isEmpty())
            reply.setAttribute(QStringLiteral("to"), from);
        d->client->sendElement(reply);
    }
    const Element* query = iq.firstChild(u"query", ns::roster);
    const QPointer<Roster> guard(this);
    for (const Element& item : query->children()) {
        if (!guard)
            return;
        if (item.name() != u"item")
            continue;
        const auto user = userFromItem(item);
        if (!user)
            continue;
        const QString key = user->jid.bare();
        const auto it = d->users.find(key);
        if (user->subscription == u"remove") {
            if (it == d->users.end())
                continue;
            const RosterUser removed = it->user;
            d->users.erase(it);
            Q_EMIT userRemoved(removed);
        } else if (it != d->users.end()) {
            it->user = *user;
            it->inRoster = true;
            Q_EMIT userUpdated(*user);
        } else {
            d->users.insert(key, {*user, true});
            Q_EMIT userAdded(*user);
        }
    }
}

void Roster::handlePresence(const Element& presence)
{
    const QPointer<Roster> guard(this);
    const auto sender = bareOf(presence.from());
    if (sender && !d->isOwn(*sender)) {
        const QString key = sender->bare();
        const auto it = d->users.constFind(key);
        const bool inRoster = it != d->users.cend() && it->inRoster;
        // Approve a subscription only for a contact the user put in the roster, never for a
        // stranger merely known from an earlier presence.
        if (inRoster && presence.presenceType() == u"subscribe" && d->client) {
            Element reply(QStringLiteral("presence"), ns::client);
            reply.setAttribute(QStringLiteral("to"), key);
            reply.setAttribute(QStringLiteral("type"), QStringLiteral("subscribed"));
            d->client->sendElement(reply);
        }
        if (it == d->users.cend()) {
            RosterUser user;
            user.jid = *sender;
            user.subscription = QStringLiteral("none");
            d->users.insert(key, {user, false});
            Q_EMIT userAdded(user);
            if (!guard)
                return;
        }
    }
    Q_EMIT presenceReceived(presence);
}

} // namespace gw::xmpp
