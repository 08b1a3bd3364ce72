/*
 * Keeps a list of connection targets and a cursor that next() moves through it. begin() fills the
 * list at once from an override, or starts two SRV look-ups whose results, complete or cut short
 * by a timeout, pass through lookupsDone() into setServiceRecords(). A redirect replaces the whole
 * list with one target. The count of redirects outlives single connections, until begin() or a
 * long enough session clears it.
 */
#include "xmpp/ServerLocator.h"

#include "xmpp/Namespaces.h"

#include <QDnsLookup>
#include <QTimer>
#include <algorithm>

namespace gw::xmpp {

ServerLocator::ServerLocator(Clock clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{}

ServerLocator::~ServerLocator()
{
    abort();
}

bool ServerLocator::begin(const QString& domain, const QString& serverOverride)
{
    abort();
    m_domain = domain;
    m_redirects = 0;
    m_upSince.reset();
    m_noService = false;
    if (!serverOverride.isEmpty()) {
        const auto target = parseHostAndPort(serverOverride);
        if (!target)
            return false;
        m_targets = {*target};
        return true;
    }
    static const char16_t* const services[2] = {u"_xmpps-client._tcp.", u"_xmpp-client._tcp."};
    for (int i = 0; i < 2; ++i) {
        // Unset means failed or not answered yet; an empty list means answered without records.
        m_records[i].reset();
        m_lookups[i] =
            std::make_unique<QDnsLookup>(QDnsLookup::SRV, QString::fromUtf16(services[i]) + domain);
        QDnsLookup* lookup = m_lookups[i].get();
        connect(lookup, &QDnsLookup::finished, this, [this, lookup] { lookupFinished(lookup); });
    }
    // Started only once both objects exist, because lookupFinished() takes two null slots as the
    // end of both look-ups.
    for (auto& lookup : m_lookups)
        lookup->lookup();
    return true;
}

void ServerLocator::lookupFinished(QDnsLookup* finished)
{
    for (int i = 0; i < 2; ++i) {
        if (m_lookups[i].get() != finished)
            continue;
        if (finished->error() == QDnsLookup::NoError) {
            QList<ClientTarget> records;
            for (const QDnsServiceRecord& r : finished->serviceRecords())
                records.append({r.target(), r.port(), r.priority(), r.weight(), i == 0});
            m_records[i] = records;
        }
        disconnect(finished, nullptr, this, nullptr);
        // This runs inside the look-up's own signal, so deletion is deferred. The slot left null
        // marks this service as done.
        m_lookups[i].release()->deleteLater();
    }
    if (!m_lookups[0] && !m_lookups[1])
        lookupsDone();
}

void ServerLocator::lookupTimedOut()
{
    lookupsDone();
}

void ServerLocator::lookupsDone()
{
    abortLookups();
    setServiceRecords(m_records[0], m_records[1]);
    Q_EMIT lookedUp();
}

// Look-ups still running are given up; their objects go later, never inside their own signal.
void ServerLocator::abortLookups()
{
    for (auto& lookup : m_lookups) {
        if (lookup) {
            // Disconnected first because QDnsLookup::abort() itself emits finished(), which would
            // lead back into lookupFinished().
            disconnect(lookup.get(), nullptr, this, nullptr);
            lookup->abort();
            lookup.release()->deleteLater();
        }
    }
}

void ServerLocator::abort()
{
    abortLookups();
    m_targets.clear();
    m_next = 0;
}

void ServerLocator::setServiceRecords(const std::optional<QList<ClientTarget>>& directTls,
                                      const std::optional<QList<ClientTarget>>& startTls)
{
    m_targets = orderServiceTargets(directTls.value_or(QList<ClientTarget>()),
                                    startTls.value_or(QList<ClientTarget>()));
    m_next = 0;
    // "." for the STARTTLS service and no direct TLS: the domain offers no XMPP at all.
    m_noService = m_targets.isEmpty() && startTls && !startTls->isEmpty();
    // A failed look-up or an answer with no records is not a refusal of service: both go on to the
    // fallback below.
    if (m_noService)
        return;
    const ClientTarget fallback{m_domain, 5222, 0, 0, false};
    // Host, port and STARTTLS must all match. A direct TLS record for the domain, even on port
    // 5222, does not replace the fallback.
    const bool listed = std::any_of(m_targets.cbegin(), m_targets.cend(), [&](const ClientTarget& t) {
        return t.host.compare(fallback.host, Qt::CaseInsensitive) == 0 && t.port == fallback.port &&
               !t.directTls;
    });
    if (!listed)
        m_targets.append(fallback);
}

std::optional<ClientTarget> ServerLocator::next()
{
    if (m_next >= m_targets.size())
        return std::nullopt;
    return m_targets.at(m_next++);
}

bool ServerLocator::redirect(const Element& streamError)
{
    // A session that stayed up long enough ended the series before this redirect.
    sessionEnded();
    const Element* other = streamError.firstChild(u"see-other-host", ns::streamErrors);
    const auto target = other ? parseHostAndPort(other->text()) : std::nullopt;
    // A redirect without a usable host is refused before it is counted. The fifth in a row makes
    // the count 5 and is followed; the sixth makes it 6 and is refused, with the targets left as
    // they were.
    if (!target || ++m_redirects > kMaxRedirects)
        return false;
    // The certificate is still checked against the account's domain, whatever host now
    // serves it: that is the client's, not the target's.
    m_targets = {*target};
    m_next = 0;
    return true;
}

void ServerLocator::sessionStarted()
{
    m_upSince = m_clock();
}

void ServerLocator::sessionEnded()
{
    // With the default of 60 s, a session of 60 s clears the count and one of 59 s keeps it. If no
    // session was started, the count stays as it is.
    if (m_upSince && m_clock() - *m_upSince >= m_stableAfter)
        m_redirects = 0;
    // Makes a second call harmless, such as the owner's own after redirect() has already ended the
    // session.
    m_upSince.reset();
}

} // namespace gw::xmpp
