#pragma once

#include "xmpp/Element.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

namespace gw::xmpp {

// Why the server's stream cannot be read on.
enum class StreamParseError
{
    Malformed,         // not well-formed XML, or not UTF-8
    RestrictedXml,     // a comment, processing instruction, DTD or entity (RFC 6120 11.1)
    NotAStream,        // the root is not <stream:stream> in the streams namespace
    TooLarge,          // one stanza beyond Limits::maxStanzaBytes
    TooDeep,           // nesting beyond Limits::maxDepth
    TooManyAttributes, // one element beyond Limits::maxAttributes
    NoParser,          // libxml2 could not set up a parser
};

// The stream error condition (RFC 6120 4.9.3) that answers a stream ending in this error.
QString streamErrorCondition(StreamParseError error);

// One thing read from the stream, in order.
struct StreamEvent
{
    enum class Type
    {
        Opened,  // <stream:stream ...>: element is the root, without children
        Element, // element is a whole top-level element
        Closed,  // </stream:stream>
        Error,   // error and reason say what; always the last event
    };
    Type type = Type::Element;
    Element element;
    StreamParseError error = StreamParseError::Malformed;
    QString reason; // for logs
    // Bytes of the feed() input up to the end of this event's markup: after a reset() for
    // this event, the rest of the input is fed from here.
    qsizetype end = 0;
};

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

    // Two constructors rather than a defaulted Limits argument: GCC cannot use the nested
    // struct's member initialisers in a default argument inside the class.
    StreamParser();
    explicit StreamParser(Limits limits);
    ~StreamParser();
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;

    // Feeds bytes as they arrive (any split) and returns what they complete, in order. Once
    // the stream is in error (or closed) nothing more is parsed and the result is empty.
    std::vector<StreamEvent> feed(const char* data, qsizetype size);
    std::vector<StreamEvent> feed(const QByteArray& bytes) { return feed(bytes.constData(), bytes.size()); }
    // Starts afresh for a new stream (after STARTTLS or SASL success).
    void reset();
    bool hasError() const;
    QString errorString() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace gw::xmpp
