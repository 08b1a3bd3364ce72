#pragma once

// Where a client connects, in order: the configured host, or the SRV targets of the account's
// domain and the domain itself; and where a server sends it instead (see-other-host).

#include "xmpp/ClientPhases.h"
#include "xmpp/Element.h"

#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QDnsLookup;

namespace gw::xmpp {

class ServerLocator final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerLocator)
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Redirects followed in a row before the attempt counts as lost.
    static constexpr int kMaxRedirects = 5;

    // clock: monotonic time for how long a session stayed up; empty: the steady clock.
    explicit ServerLocator(Clock clock = {}, QObject* parent = nullptr);
    ~ServerLocator() override;

    // A session that stays up this long ends a series of redirects: the next one counts from
    // one again. 60 s unless set.
    void setStableAfter(std::chrono::milliseconds stable) { m_stableAfter = stable; }

    // A new attempt for the domain: the redirect count starts again. With an override
    // ("host[:port]", "tls://host[:port]") that is the one target, ready at once; false when it
    // is malformed. Without one both SRV services are looked up: lookedUp() follows (queued),
    // or the owner calls lookupTimedOut().
    bool begin(const QString& domain, const QString& serverOverride);
    // The look-ups did not all answer in time: the targets are made from those that did.
    void lookupTimedOut();
    // Drops look-ups still running and the targets left.
    void abort();

    // The SRV answers (nullopt: that service's look-up failed) make the targets: both services
    // ordered (orderServiceTargets), then the domain on 5222 for STARTTLS unless listed. Called
    // by the look-ups; lookedUp() is not emitted from here.
    void setServiceRecords(const std::optional<QList<ClientTarget>>& directTls,
                           const std::optional<QList<ClientTarget>>& startTls);
    // The STARTTLS service answered with a lone "." and there is no direct TLS: the domain
    // offers no XMPP at all.
    bool offersNoService() const { return m_noService; }
    // The next target to try; nullopt when all were tried.
    std::optional<ClientTarget> next();

    // A see-other-host stream error (RFC 6120 4.9.3.19): true when its host is now the one
    // target, false when it names none or this would be the sixth redirect in a row.
    bool redirect(const Element& streamError);
    // The stream is signed in, or no longer: a session that stayed up setStableAfter() or more
    // ends the series of redirects; a shorter one does not, so a server that redirects after
    // each sign-in is given up after five.
    void sessionStarted();
    void sessionEnded();
    int redirectsInARow() const { return m_redirects; }

Q_SIGNALS:
    // Both look-ups finished; next() gives the targets (unless offersNoService()).
    void lookedUp();

private:
    void lookupFinished(QDnsLookup* finished);
    void lookupsDone();
    void abortLookups();

    Clock m_clock;
    std::chrono::milliseconds m_stableAfter{60'000};
    QString m_domain;
    // [0] "_xmpps-client._tcp" (direct TLS), [1] "_xmpp-client._tcp".
    std::unique_ptr<QDnsLookup> m_lookups[2];
    std::optional<QList<ClientTarget>> m_records[2];
    QList<ClientTarget> m_targets;
    qsizetype m_next = 0;
    bool m_noService = false;
    int m_redirects = 0;
    std::optional<std::chrono::steady_clock::time_point> m_upSince;
};

} // namespace gw::xmpp
