// Parses a recorded stream of 100,000 presence and message stanzas through the stream parser
// (up to the elements it returns) and through libxml2's push parser with empty callbacks, fed
// in the same chunks, and prints both speeds and their ratio.
#include "xmpp/StreamParser.h"

#include <QByteArray>

#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

using gw::xmpp::Element;
using gw::xmpp::StreamEvent;
using gw::xmpp::StreamParser;

namespace {

constexpr int kStanzas = 100000;
// A stanza that straddles a 4096-byte edge reaches the parser split over calls, so both parsers
// must carry their state from one chunk to the next.
constexpr qsizetype kChunk = 4096;
constexpr int kRounds = 7;

// A small fixed generator so that every run parses the same bytes.
struct Lcg
{
    // The fixed seed restarts the same sequence on each call of recordedStream(), which makes its
    // own generator. Adding, removing or reordering a draw there changes every stanza after it, so
    // figures from before and after are no longer for the same input.
    quint64 state = 0x9E3779B97F4A7C15ULL;
    quint32 next()
    {
        // Unsigned overflow wraps, which gives the modulo 2^64 this kind of generator relies on.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Keeps the top 31 bits, because the low bits of a power-of-two generator repeat after
        // short cycles.
        return static_cast<quint32>(state >> 33);
    }
    // Yields 0 to n - 1. n must be positive, as 0 would divide by zero.
    int below(int n) { return static_cast<int>(next() % static_cast<quint32>(n)); }
};

QByteArray recordedStream()
{
    // These go into the body as they stand, so markup characters are already written as entities
    // and the accented letters and symbols as UTF-8 bytes.
    static const char* const words[] = {
        "hello",       "are",          "you",      "there",   "lunch", "at",
        "noon",        "ok",           "see",      "&amp;",   "&lt;3", "&quot;quoted&quot;",
        "caf\xC3\xA9", "\xE2\x98\xBA", "tomorrow", "meeting", "link:", "https://example.org/a?b=1&amp;c=2"};
    static const char* const shows[] = {"away", "chat", "dnd", "xa"};
    static const char* const states[] = {"composing", "paused", "active", "inactive"};
    Lcg rng;
    QByteArray out = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                     "xmlns:stream='http://etherx.jabber.org/streams' id='a9b3c7d1' from='chat.example.org' "
                     "version='1.0' xml:lang='en'>";
    // Room reserved up front spares repeated reallocation and copying while the stream grows.
    out.reserve(40 * 1024 * 1024);
    for (int i = 0; i < kStanzas; ++i) {
        const QByteArray buddy =
            "-10000" + QByteArray::number(1000000 + rng.below(500)) + "@chat.example.org";
        const QByteArray from = buddy + "/res" + QByteArray::number(rng.below(4));
        const QByteArray id = "id" + QByteArray::number(i);
        // About half the stanzas are messages. The rest draw again: one in five is an unavailable
        // presence, about 10% of the whole, and the other 40% or so are full presences.
        if (rng.below(2) == 0) {
            out += "<message from='" + from +
                   "' to='-100002222333444@chat.example.org/glimwatch' type='chat' id='" + id + "'>";
            // 0 is a chat state alone, 3 a body alone, 1 and 2 both, so no message is empty.
            const int kind = rng.below(4);
            if (kind != 0) {
                out += "<body>";
                const int n = 1 + rng.below(25);
                for (int w = 0; w < n; ++w) {
                    out += words[rng.below(std::size(words))];
                    out += ' ';
                }
                out += "</body>";
            }
            if (kind != 3)
                out += QByteArray("<") + states[rng.below(std::size(states))] +
                       " xmlns='http://jabber.org/protocol/chatstates'/>";
            out += "</message>";
        } else if (rng.below(5) == 0) {
            out +=
                "<presence from='" + from + "' to='-100002222333444@chat.example.org' type='unavailable'/>";
        } else {
            out += "<presence from='" + from + "' to='-100002222333444@chat.example.org' id='" + id + "'>";
            // Show and status each appear about half the time, priority and caps always, so these
            // presences have two to four children.
            if (rng.below(2))
                out += QByteArray("<show>") + shows[rng.below(std::size(shows))] + "</show>";
            if (rng.below(2))
                out += "<status>Busy &amp; away &lt;back soon&gt; \xE2\x9C\x88</status>";
            out += "<priority>" + QByteArray::number(rng.below(10)) + "</priority>" +
                   "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='http://example.org/client' "
                   "ver='QgayPKawpkPSDYmwT/WM94uAlu0='/></presence>";
        }
    }
    // Closes the root opened in the header, so the bytes form one complete document.
    out += "</stream:stream>";
    return out;
}

// CPU time of this thread: the machine may be busy with other work, and wall time would
// charge that to whichever parser happened to run then.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Empty callbacks leave the baseline with libxml2's own parsing and the cost of calling out, with
// no elements built.
void noopStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
               const xmlChar**)
{}
void noopEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void noopCharacters(void*, const xmlChar*, int) {}

} // namespace

int main()
{
    // Done before any timing, so that libxml2's global setup is not charged to the first round.
    xmlInitParser();
    const QByteArray stream = recordedStream();
    const double megabytes = static_cast<double>(stream.size()) / 1e6;
    std::printf("recorded stream: %d stanzas, %.1f MB, fed in %lld-byte chunks, best CPU time of %d rounds\n",
                kStanzas, megabytes, static_cast<long long>(kChunk), kRounds);

    // Summed over all rounds and printed at the end, so the parsed elements are really read and
    // the work has a visible result.
    long long checksum = 0;
    auto layerRun = [&] {
        int stanzas = 0;
        // A new parser each round, since the stream starts again from its XML declaration.
        // Building and destroying it counts towards the time, as creating and freeing the context
        // does in bareRun.
        StreamParser parser;
        for (qsizetype i = 0; i < stream.size(); i += kChunk) {
            for (const StreamEvent& event :
                 parser.feed(stream.constData() + i, std::min(kChunk, stream.size() - i))) {
                if (event.type == StreamEvent::Type::Element) {
                    const Element& e = event.element;
                    ++stanzas;
                    checksum += e.attributes().size() + static_cast<long long>(e.children().size());
                } else if (event.type == StreamEvent::Type::Error) {
                    std::fprintf(stderr, "error: %s\n", qPrintable(event.reason));
                }
            }
        }
        // Guards against a fast figure from a parse that stopped early. It only reports: the
        // round's time still counts and the exit code stays 0.
        if (stanzas != kStanzas)
            std::fprintf(stderr, "only %d stanzas\n", stanzas);
    };
    auto bareRun = [&] {
        xmlSAXHandler sax;
        std::memset(&sax, 0, sizeof sax);
        // Without this mark libxml2 takes the handler for the older SAX1 kind and does not call
        // the namespace-aware callbacks set below.
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = &noopStart;
        sax.endElementNs = &noopEnd;
        sax.characters = &noopCharacters;
        xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
        xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
        for (qsizetype i = 0; i < stream.size(); i += kChunk)
            xmlParseChunk(ctxt, stream.constData() + i, static_cast<int>(std::min(kChunk, stream.size() - i)),
                          0);
        xmlFreeParserCtxt(ctxt);
    };
    auto timed = [](const auto& run) {
        const double start = cpuSeconds();
        run();
        return cpuSeconds() - start;
    };

    // Alternating rounds, best of each, so that both meet the same conditions.
    double layer = 1e9;
    // A start value above any real round, so the first one replaces it. The minimum is kept
    // because interference such as cold caches only adds time.
    double bare = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        layer = std::min(layer, timed(layerRun));
        bare = std::min(bare, timed(bareRun));
    }

    std::printf("stream parser with elements: %.1f MB/s\n", megabytes / layer);
    std::printf("bare libxml2 SAX:            %.1f MB/s\n", megabytes / bare);
    std::printf("(checksum %lld)\n", checksum);
    // Times are divided the other way round to give a ratio of speeds: 0.4 s for the stream parser
    // against 0.2 s bare prints 0.50, half the speed of libxml2 alone. Higher is better.
    std::printf("xmpp parse ratio: %.2f\n", bare / layer);
    return 0;
}
