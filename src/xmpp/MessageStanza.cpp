#include "xmpp/MessageStanza.h"

#include "xmpp/Namespaces.h"

#include <QCryptographicHash>

namespace gw::xmpp {

namespace {

using Role = ReceivedMessage::Role;

// The bare JID of an address; empty when it is none.
QString bareOf(const QString& address)
{
    const auto jid = Jid::parse(address);
    return jid ? jid->bare() : QString();
}

// RFC 6121 5.2.2: no type, and a type this client does not know, mean "normal".
Role roleOfType(const Element& message)
{
    const QString type = message.attribute(u"type");
    if (type == u"groupchat" || type == u"headline")
        return Role::NotChat;
    if (type == u"error")
        return Role::Error;
    return Role::Buddy;
}

} // namespace

ReceivedMessage readReceivedMessage(const Element& stanza, const Jid& account)
{
    ReceivedMessage read;
    read.role = roleOfType(stanza);
    if (read.role != Role::Buddy)
        return read;
    const Element* received = stanza.firstChild(u"received", ns::carbons);
    const Element* sent = stanza.firstChild(u"sent", ns::carbons);
    if (!received && !sent) {
        read.message = stanza;
        return read;
    }
    // Only the account's own server copies messages to it: anyone else who wraps a message in
    // a carbon is putting words in a buddy's mouth.
    const auto copier = Jid::parse(stanza.from());
    if (!copier || !copier->isBare() || copier->bare() != account.bare()) {
        read.role = Role::ForgedCarbon;
        return read;
    }
    if (sent) {
        read.role = Role::SentCarbon;
        return read;
    }
    const Element* forwarded = received->firstChild(u"forwarded", ns::forward);
    const Element* inner = forwarded ? forwarded->firstChild(u"message", ns::client) : nullptr;
    if (!inner || inner->from().isNull()) {
        read.role = Role::NotChat;
        return read;
    }
    read.role = roleOfType(*inner);
    if (read.role != Role::Buddy)
        return read;
    read.carbon = true;
    read.message = *inner;
    // XEP-0297: the time of a forwarded message is on the wrapper.
    if (const Element* stamp = forwarded->firstChild(u"delay", ns::delay); stamp && !delayStamp(*inner))
        read.message.appendChild(*stamp);
    return read;
}

std::optional<QDateTime> delayStamp(const Element& message)
{
    std::optional<QDateTime> earliest;
    for (const Element& child : message.children()) {
        if (child.name() != u"delay" || child.ns() != ns::delay)
            continue;
        // XEP-0082: the zone is required; Qt reads a time without one as local time.
        const QDateTime stamp = QDateTime::fromString(child.attribute(u"stamp").trimmed(), Qt::ISODateWithMs);
        if (!stamp.isValid() || stamp.timeSpec() == Qt::LocalTime)
            continue;
        const QDateTime utc = stamp.toUTC();
        if (!earliest || utc < *earliest)
            earliest = utc;
    }
    return earliest;
}

QDateTime sentTime(const Element& message, const QDateTime& arrival)
{
    const auto stamp = delayStamp(message);
    if (!stamp || *stamp > arrival)
        return arrival;
    return *stamp;
}

QStringList messageDedupeKeys(const Element& message, const Jid& account)
{
    const QString sender = bareOf(message.from());
    QStringList keys;
    for (const Element& child : message.children()) {
        if (child.ns() != ns::stanzaIds)
            continue;
        const QString id = child.attribute(u"id");
        if (id.isEmpty())
            continue;
        // A stanza-id is only the archive's when the account's own server set it (XEP-0359 4).
        if (child.name() == u"stanza-id" && bareOf(child.attribute(u"by")) == account.bare())
            keys << QStringLiteral("archive:") + id;
        else if (child.name() == u"origin-id" && !sender.isEmpty())
            keys << QStringLiteral("origin:") + sender + u':' + id;
    }
    const QString id = message.attribute(u"id");
    if (keys.isEmpty() && !id.isEmpty() && !sender.isEmpty()) {
        // The text itself stays out of the store: a digest tells the messages apart.
        const Element* body = message.firstChild(u"body");
        const QByteArray digest =
            QCryptographicHash::hash((body ? body->text() : QString()).toUtf8(), QCryptographicHash::Sha256);
        keys << QStringLiteral("id:") + sender + u':' + id + u':' +
                    QString::fromLatin1(digest.left(16).toHex());
    }
    keys.removeDuplicates();
    return keys;
}

} // namespace gw::xmpp
