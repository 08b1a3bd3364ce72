/*
 * Counts stanzas in both directions for XEP-0198 and keeps copies of those sent until the server
 * confirms them. enableSent() starts the outgoing count and enabled() the incoming one, so stanzas
 * sent between the two already count. sent() queues a copy, acknowledge() drops what the server
 * confirms, and pending() returns what is left.
 */
#include "xmpp/StreamManagement.h"

#include "xmpp/Namespaces.h"

namespace gw::xmpp {

std::optional<quint32> StreamManagement::parseCount(QStringView text)
{
    // At most ten digits: no sign, no spaces, no leading '+', nothing a lenient toUInt() takes.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    // Ten digits can reach 9999999999, which would wrap in 32 bits: 4294967296 must be refused
    // below, not read as 0.
    quint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<quint64>(c.unicode() - u'0');
    }
    if (value > 0xffffffffULL)
        return std::nullopt;
    return static_cast<quint32>(value);
}

bool StreamManagement::isStanza(const Element& element)
{
    return element.ns() == ns::client &&
           (element.name() == u"message" || element.name() == u"presence" || element.name() == u"iq");
}

Element StreamManagement::enable()
{
    Element e(QStringLiteral("enable"), ns::sm);
    e.setAttribute(QStringLiteral("resume"), QStringLiteral("true"));
    return e;
}

Element StreamManagement::request()
{
    return Element(QStringLiteral("r"), ns::sm);
}

Element StreamManagement::answer() const
{
    Element a(QStringLiteral("a"), ns::sm);
    a.setAttribute(QStringLiteral("h"), QString::number(m_handled));
    return a;
}

Element StreamManagement::resume() const
{
    Element r(QStringLiteral("resume"), ns::sm);
    r.setAttribute(QStringLiteral("h"), QString::number(m_handled));
    r.setAttribute(QStringLiteral("previd"), m_resumeId);
    return r;
}

void StreamManagement::reset()
{
    *this = StreamManagement();
}

void StreamManagement::enableSent()
{
    m_counting = true;
    m_sent = 0;
    m_acknowledged = 0;
    m_queue.clear();
}

void StreamManagement::enabled(const Element& element)
{
    m_on = true;
    m_handled = 0;
    const QString resume = element.attribute(u"resume");
    // The id is taken only when the server grants resumption; canResume() needs it non-empty.
    if (resume == u"true" || resume == u"1")
        m_resumeId = element.attribute(u"id");
}

void StreamManagement::sent(const Element& stanza)
{
    if (!m_counting || !isStanza(stanza))
        return;
    ++m_sent;
    m_queue.push_back(stanza);
    if (m_queue.size() > kMaxUnacknowledged)
        m_queue.pop_front();
}

bool StreamManagement::acknowledge(QStringView h)
{
    const auto count = parseCount(h);
    if (!count)
        return false;
    // Counters wrap at 2^32: what is new is measured from the last acknowledgement, and may
    // not pass what was sent.
    const quint32 newlyAcknowledged = *count - m_acknowledged;
    // With 4294967290 acknowledged, an h of 4 confirms 10 more. An h that goes back from 7 to 5
    // gives 4294967294, more than is outstanding, and is refused.
    if (newlyAcknowledged > unacknowledged())
        return false;
    m_acknowledged = *count;
    const quint32 left = unacknowledged();
    // The queue may hold fewer than are outstanding. After 600 sent it holds 101 to 600: an h of
    // 50 leaves 550 and drops nothing, an h of 200 leaves 400 and drops 101 to 200.
    while (m_queue.size() > left)
        m_queue.pop_front();
    return true;
}

QList<Element> StreamManagement::pending() const
{
    return QList<Element>(m_queue.begin(), m_queue.end());
}

} // namespace gw::xmpp
