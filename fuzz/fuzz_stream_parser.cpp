// Feeds arbitrary bytes to the stream parser. The first byte picks how: bit 0 puts a valid
// stream header in front (so stanzas are reached quickly), bit 1 uses small limits, the other
// bits the size of the pieces fed (0: all at once). Every element that comes out must
// serialise to XML that reads back as the same element.
#include "xmpp/StreamParser.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using gw::xmpp::Element;
using gw::xmpp::StreamEvent;
using gw::xmpp::StreamParser;

namespace {

const QByteArray kHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

// Attributes with a prefix other than xml: are written without their declaration, so such
// elements do not read back on their own.
bool selfContained(const Element& e)
{
    for (const auto& attribute : e.attributes()) {
        if (attribute.first.contains(u':') && !attribute.first.startsWith(u"xml:"))
            return false;
    }
    for (const Element& child : e.children()) {
        if (!selfContained(child))
            return false;
    }
    return true;
}

void checkRoundTrip(const Element& e)
{
    if (!selfContained(e))
        return;
    const QString xml = e.toXml();
    int seen = 0;
    QString again;
    StreamParser parser;
    // no default namespace here: the element's own xmlns must carry it
    for (const StreamEvent& event :
         parser.feed("<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>" + xml.toUtf8())) {
        if (event.type == StreamEvent::Type::Element) {
            ++seen;
            again = event.element.toXml();
        } else if (event.type == StreamEvent::Type::Error) {
            seen = -1000;
        }
    }
    if (seen != 1 || again != xml)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    QByteArray input;
    if (mode & 1)
        input = kHeader;
    input.append(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    StreamParser::Limits limits;
    if (mode & 2) {
        limits.maxStanzaBytes = 512;
        limits.maxDepth = 4;
    }
    int errors = 0;
    bool afterError = false;
    StreamParser parser(limits);
    const qsizetype piece = mode >> 2 ? (mode >> 2) : input.size();
    for (qsizetype i = 0; i < input.size(); i += piece) {
        const qsizetype size = std::min(piece, input.size() - i);
        qsizetype end = 0;
        for (const StreamEvent& event : parser.feed(input.constData() + i, size)) {
            // Events come in stream order, each ending within the bytes fed.
            if (event.end < end || event.end > size)
                std::abort();
            end = event.end;
            if (event.type == StreamEvent::Type::Element) {
                if (errors)
                    afterError = true;
                checkRoundTrip(event.element);
            } else if (event.type == StreamEvent::Type::Error) {
                ++errors;
                if (event.reason.isEmpty())
                    std::abort();
            }
        }
    }
    if (errors > 1 || afterError || (errors == 1) != parser.hasError())
        std::abort();
    return 0;
}
