#include "xmpp/Jid.h"

#include "xmpp/Stringprep.h"

#include <QHash>
#include <QHostAddress>

#include <idn-free.h>
#include <idna.h>

namespace gw::xmpp {

namespace {

// The domain part after nameprep: an IP literal, or a host name whose labels pass IDNA's
// ASCII conversion with the STD3 rules (letters, digits, hyphens). The prepared Unicode form
// is kept; the conversion only checks it.
bool isValidDomain(const QString& domain)
{
    if (domain.startsWith(u'[')) {
        if (!domain.endsWith(u']'))
            return false;
        const QHostAddress address(domain.mid(1, domain.size() - 2));
        return address.protocol() == QAbstractSocket::IPv6Protocol;
    }
    for (QStringView label : QStringView(domain).split(u'.')) {
        if (label.isEmpty())
            return false;
    }
    char* ascii = nullptr;
    const int rc = idna_to_ascii_8z(domain.toUtf8().constData(), &ascii,
                                    IDNA_ALLOW_UNASSIGNED | IDNA_USE_STD3_ASCII_RULES);
    bool ok = rc == IDNA_SUCCESS && ascii;
    if (ok) {
        for (const QByteArray& label : QByteArray(ascii).split('.'))
            ok = ok && !label.isEmpty() && label.size() <= 63;
    }
    idn_free(ascii);
    return ok;
}

std::optional<QString> prepareDomain(QStringView text)
{
    QString domain = text.toString();
    // IDNA's other full stops separate labels too.
    domain.replace(QChar(0x3002), u'.').replace(QChar(0xFF0E), u'.').replace(QChar(0xFF61), u'.');
    // A final dot names the same domain (RFC 6122, 2.2).
    if (domain.endsWith(u'.'))
        domain.chop(1);
    if (domain.isEmpty())
        return std::nullopt;
    auto prepared = domain.startsWith(u'[') ? std::optional<QString>(domain) : stringprep::nameprep(domain);
    if (!prepared || prepared->isEmpty() || !isValidDomain(*prepared))
        return std::nullopt;
    return prepared;
}

} // namespace

std::optional<Jid> Jid::fromParts(QStringView node, QStringView domain, QStringView resource)
{
    Jid jid;
    if (!node.isEmpty()) {
        auto prepared = stringprep::nodeprep(node);
        if (!prepared || prepared->isEmpty())
            return std::nullopt;
        jid.m_node = *prepared;
    }
    auto preparedDomain = prepareDomain(domain);
    if (!preparedDomain)
        return std::nullopt;
    jid.m_domain = *preparedDomain;
    jid.m_bare = jid.m_node.isEmpty() ? jid.m_domain : jid.m_node + u'@' + jid.m_domain;
    if (!resource.isEmpty()) {
        auto prepared = stringprep::resourceprep(resource);
        if (!prepared || prepared->isEmpty())
            return std::nullopt;
        jid.m_resource = *prepared;
    }
    return jid;
}

namespace {
// Every stanza's sender is parsed, and a busy roster repeats the same few thousand
// addresses; stringprep is most of the cost. Results are remembered per thread, for short
// texts only and for a bounded number of them, so a flood of distinct senders costs at
// most the cache's size in memory.
constexpr qsizetype kCacheableLength = 256;
constexpr qsizetype kCacheEntries = 4096;
} // namespace

std::optional<Jid> Jid::parse(QStringView text)
{
    if (text.size() > kCacheableLength)
        return parseUncached(text);
    return parse(text.toString());
}

std::optional<Jid> Jid::parse(const QString& text)
{
    thread_local QHash<QString, std::optional<Jid>> cache;
    if (text.size() > kCacheableLength)
        return parseUncached(text);
    if (const auto hit = cache.constFind(text); hit != cache.constEnd())
        return *hit;
    std::optional<Jid> jid;
    const qsizetype slash = text.indexOf(u'/');
    if (slash > 0 && slash + 1 < text.size()) {
        // A new resource of an address seen before (the roster's, another device's): its bare
        // part comes from the cache and only the resource is prepared.
        jid = parse(QStringView(text).left(slash));
        if (jid) {
            auto resource = stringprep::resourceprep(QStringView(text).mid(slash + 1));
            if (resource && !resource->isEmpty())
                jid->m_resource = *resource;
            else
                jid.reset();
        }
    } else {
        jid = parseUncached(text);
    }
    if (cache.size() >= kCacheEntries)
        cache.clear();
    cache.insert(text, jid);
    return jid;
}

std::optional<Jid> Jid::parseUncached(QStringView text)
{
    // The resource is everything after the first '/', and may itself hold '@' and '/'.
    QStringView bare = text;
    QStringView resource;
    const qsizetype slash = text.indexOf(u'/');
    if (slash >= 0) {
        bare = text.left(slash);
        resource = text.mid(slash + 1);
        if (resource.isEmpty())
            return std::nullopt;
    }
    QStringView node;
    QStringView domain = bare;
    const qsizetype at = bare.indexOf(u'@');
    if (at >= 0) {
        node = bare.left(at);
        domain = bare.mid(at + 1);
        if (node.isEmpty())
            return std::nullopt;
    }
    return fromParts(node, domain, resource);
}

Jid Jid::bareJid() const
{
    Jid jid = *this;
    jid.m_resource.clear();
    return jid;
}

QString Jid::full() const
{
    return m_resource.isEmpty() ? bare() : bare() + u'/' + m_resource;
}

} // namespace gw::xmpp
