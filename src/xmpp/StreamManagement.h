#pragma once

// Stream Management (XEP-0198) as counters and a queue, tested without a stream: what has been
// handled of the server's stanzas, which of ours it has not acknowledged yet, and whether an
// acknowledgement it sends can be true. XmppClient sends and reads the elements.

#include "xmpp/Element.h"

#include <QString>
#include <QStringView>
#include <deque>
#include <optional>

namespace gw::xmpp {

class StreamManagement
{
public:
    // Stanzas kept for sending again: beyond this the oldest are dropped (a watcher sends
    // little; a server that never acknowledges must not grow the queue without end).
    static constexpr std::size_t kMaxUnacknowledged = 500;

    // A stanza counter or acknowledgement: decimal, 0 to 2^32 - 1, nothing else.
    static std::optional<quint32> parseCount(QStringView text);
    // Whether the element is a stanza both sides count: message, presence or iq.
    static bool isStanza(const Element& element);

    static Element enable();
    static Element request();
    Element answer() const; // <a h='handled'/>
    Element resume() const; // <resume h='handled' previd='id'/>

    // A new stream: nothing on, nothing kept.
    void reset();
    // <enable/> went out: our stanzas are counted from here on.
    void enableSent();
    // The server's <enabled/>: its stanzas are counted from here on.
    void enabled(const Element& element);
    bool isOn() const { return m_on; }
    bool canResume() const { return m_on && !m_resumeId.isEmpty(); }
    const QString& resumeId() const { return m_resumeId; }

    // One of the server's stanzas was handled (wraps at 2^32 as the counter does).
    void handled() { ++m_handled; }
    quint32 handledCount() const { return m_handled; }

    // One of our stanzas went out (or is held for a stream being resumed).
    void sent(const Element& stanza);
    quint32 sentCount() const { return m_sent; }
    // Stanzas sent since the last acknowledgement.
    quint32 unacknowledged() const { return m_sent - m_acknowledged; }

    // The server's h (from <a/> or <resumed/>): false when malformed or when it acknowledges
    // more than was ever sent; nothing changes then.
    bool acknowledge(QStringView h);
    // What is left to send again after a resumption, oldest first.
    QList<Element> pending() const;

private:
    bool m_on = false;
    bool m_counting = false;
    QString m_resumeId;
    quint32 m_handled = 0;
    quint32 m_sent = 0;
    quint32 m_acknowledged = 0;
    std::deque<Element> m_queue; // the last unacknowledged ones, oldest first
};

} // namespace gw::xmpp
