#pragma once

#include "xmpp/Element.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace gw::xmpp {

// Framing of an XMPP stream: bytes in, whole top-level elements out. libxml2's SAX2 push
// parser, with no DTD, no entity expansion and bounded stanza size and depth. After an
// error nothing more is parsed; the owner ends the connection.
class StreamParser
{
public:
    struct Limits
    {
        qsizetype maxStanzaBytes = 1024 * 1024; // bytes of one top-level element
        int maxDepth = 64;                      // element nesting below the stream root
        // Attributes (namespace declarations included) of one element. libxml2 checks each
        // against all before it, so a stanza-sized tag of them would take seconds.
        int maxAttributes = 256;
    };
    struct Handlers
    {
        std::function<void(const Element& streamRoot)> streamOpened; // <stream:stream ...> (no children)
        std::function<void(const Element& stanza)> element;          // each whole top-level element
        std::function<void()> streamClosed;                          // </stream:stream>
        std::function<void(const QString& reason)> error;            // once; parsing stops
    };

    // Two constructors rather than a defaulted Limits argument: GCC cannot use the nested
    // struct's member initialisers in a default argument inside the class.
    explicit StreamParser(Handlers handlers);
    StreamParser(Handlers handlers, Limits limits);
    ~StreamParser();
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;

    // Feeds bytes as they arrive (any split). Returns false once the stream is in error.
    // Handlers run from here (never from inside libxml2); they may call reset(), after which
    // the rest of the bytes go to the new stream, or destroy the parser. A feed() from inside a
    // handler is not parsed (returns whether the stream is still good).
    bool feed(const char* data, qsizetype size);
    bool feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }
    // Starts afresh for a new stream (after STARTTLS or SASL success).
    void reset();
    bool hasError() const;
    QString errorString() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace gw::xmpp
