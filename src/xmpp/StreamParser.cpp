#include "xmpp/StreamParser.h"

#include "xmpp/Namespaces.h"

#include <QHash>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace gw::xmpp {

namespace {

// Bytes handed to libxml2 at a time: the size limit is checked between pieces, so this is
// how far a stanza may run past the limit before it is noticed.
constexpr qsizetype kFeedPiece = 16 * 1024;
// Element and attribute names are interned by libxml2, so a small cache keyed by the interned
// pointer turns most names into shared QStrings without decoding. Direct-mapped, so a peer
// that invents names only evicts entries.
constexpr size_t kNameCacheSlots = 512; // name() takes the top 9 bits of a hash
// Attribute values repeat from stanza to stanza (the addressee, the type, a busy buddy's
// address): short ASCII ones are shared from a cache of the same kind, keyed by their bytes.
constexpr size_t kValueCacheSlots = 256; // value() takes the top 8 bits of a hash
constexpr qsizetype kCacheableValueBytes = 64;
// The bytes that change the attribute scan's state inside a start tag.
constexpr std::array<bool, 256> kTagStops = [] {
    std::array<bool, 256> stops{};
    for (const unsigned char c : {'>', '=', '\'', '"'})
        stops[c] = true;
    return stops;
}();

// Without entity substitution libxml2 hands back an escaped ampersand as "&#38;", in attribute
// values and namespace URIs alike; no other '&' can remain in well-formed text.
void unescapeAmpersands(QString& text)
{
    if (text.contains(u'&'))
        text.replace(QStringLiteral("&#38;"), QStringLiteral("&"));
}

// The names and namespaces of nearly every stanza, as static strings: an element shares them
// without touching a reference count (an atomic operation for every copy and release, a good
// part of the cost of a small stanza otherwise). Other names are decoded as they come.
const QString* knownName(const char* utf8)
{
    static const QHash<QByteArray, QString> known = [] {
        const QString names[] = {
            // RFC 6120 and RFC 6121
            QStringLiteral("stream"), QStringLiteral("features"), QStringLiteral("error"),
            QStringLiteral("text"), QStringLiteral("message"), QStringLiteral("presence"),
            QStringLiteral("iq"), QStringLiteral("body"), QStringLiteral("subject"), QStringLiteral("thread"),
            QStringLiteral("show"), QStringLiteral("status"), QStringLiteral("priority"),
            QStringLiteral("query"), QStringLiteral("item"), QStringLiteral("group"), QStringLiteral("from"),
            QStringLiteral("to"), QStringLiteral("type"), QStringLiteral("id"), QStringLiteral("jid"),
            QStringLiteral("name"), QStringLiteral("subscription"), QStringLiteral("ask"),
            // chat states, delay, carbons and forwarding, stanza ids, ping
            QStringLiteral("active"), QStringLiteral("composing"), QStringLiteral("paused"),
            QStringLiteral("inactive"), QStringLiteral("gone"), QStringLiteral("delay"),
            QStringLiteral("stamp"), QStringLiteral("received"), QStringLiteral("sent"),
            QStringLiteral("forwarded"), QStringLiteral("stanza-id"), QStringLiteral("origin-id"),
            QStringLiteral("by"), QStringLiteral("ping"),
            // entity capabilities, in nearly every presence
            QStringLiteral("c"), QStringLiteral("hash"), QStringLiteral("node"), QStringLiteral("ver"),
            ns::client, ns::stream, ns::streamErrors, ns::stanzas, ns::roster, ns::ping, ns::discoInfo,
            ns::version, ns::chatStates, ns::carbons, ns::forward, ns::delay, ns::stanzaIds};
        QHash<QByteArray, QString> table;
        for (const QString& n : names)
            table.insert(n.toUtf8(), n);
        return table;
    }();
    const auto it = known.constFind(QByteArray::fromRawData(utf8, qsizetype(std::strlen(utf8))));
    return it == known.constEnd() ? nullptr : &it.value();
}

} // namespace

QString streamErrorCondition(StreamParseError error)
{
    switch (error) {
    case StreamParseError::Malformed:
        return QStringLiteral("not-well-formed");
    case StreamParseError::NotAStream:
        return QStringLiteral("invalid-namespace");
    case StreamParseError::RestrictedXml:
        return QStringLiteral("restricted-xml");
    case StreamParseError::TooLarge:
    case StreamParseError::TooDeep:
    case StreamParseError::TooManyAttributes:
        return QStringLiteral("policy-violation");
    case StreamParseError::NoParser: // our own failure: RFC 6120 has no client-side condition
        return QStringLiteral("internal-server-error");
    }
    return QStringLiteral("undefined-condition");
}

struct StreamParser::Private
{
    Limits limits;
    xmlParserCtxtPtr ctxt = nullptr;
    // Each event's end is the stream offset just after its markup until feed() hands it out.
    std::vector<StreamEvent> events;
    size_t lastEvents = 0;          // how many the latest feed() returned: room is made for as many
    std::vector<Element> stack;     // open elements of the current stanza, outermost first
    std::vector<std::string> texts; // raw character data of each open element, by depth; reused
    struct CachedName
    {
        const xmlChar* key = nullptr;
        QString name;
    };
    std::vector<CachedName> names = std::vector<CachedName>(kNameCacheSlots);
    std::vector<QString> values = std::vector<QString>(kValueCacheSlots);
    int depth = 0;       // open elements including the stream root
    qint64 fed = 0;      // bytes given to the current context
    qint64 boundary = 0; // offset where the current (or next) stanza began
    bool failed = false; // an error is recorded; nothing more is parsed
    // Where the raw bytes stand for counting attributes, ahead of libxml2, which parses a start
    // tag only once it is whole.
    enum class Scan
    {
        Text,
        Open,  // after '<'
        Bang,  // after "<!"
        Tag,   // in a start tag, outside values
        Value, // in a quoted attribute value
        Other, // end tag, declaration or instruction: until '>'
        CData  // until "]]>"
    };
    Scan scan = Scan::Text;
    char quote = 0;
    int attributes = 0;
    int brackets = 0;    // ']' in a row inside CDATA
    bool closed = false; // </stream:stream> seen
    QString errorString;

    static xmlSAXHandler saxHandler();
    void newContext();
    void freeContext();
    void fail(StreamParseError error, const QString& reason);
    // How many of these bytes keep every element within maxAttributes (size when all do).
    qsizetype scanAttributes(const char* data, qsizetype size);
    qint64 position() const { return ctxt ? static_cast<qint64>(xmlByteConsumed(ctxt)) : fed; }
    const QString& name(const xmlChar* interned);
    QString value(const char* begin, qsizetype size);
    // The element's name, namespace and attributes from libxml2's start tag.
    void fillElement(Element& e, const xmlChar* localname, const xmlChar* uri, int nbAttributes,
                     const xmlChar** attributeData);

    static Private* self(void* ctx) { return static_cast<Private*>(ctx); }
    static void onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                               int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                               int nbDefaulted, const xmlChar** attributes);
    static void onEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri);
    static void onCharacters(void* ctx, const xmlChar* ch, int len);
    static void onComment(void* ctx, const xmlChar*);
    static void onProcessingInstruction(void* ctx, const xmlChar*, const xmlChar*);
    static void onSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*);
    static void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*);
    static xmlEntityPtr onGetEntity(void* ctx, const xmlChar*);
    static void onStructuredError(void* ctx, xmlErrorPtr error);
};

xmlSAXHandler StreamParser::Private::saxHandler()
{
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &onStartElement;
    sax.endElementNs = &onEndElement;
    sax.characters = &onCharacters;
    sax.cdataBlock = &onCharacters;
    // Restricted XML (RFC 6120, 11.1): no comments, processing instructions, DTDs or
    // entity declarations. Each of them ends the stream.
    sax.comment = &onComment;
    sax.processingInstruction = &onProcessingInstruction;
    sax.internalSubset = &onSubset;
    sax.externalSubset = &onSubset;
    sax.entityDecl = &onEntityDecl;
    sax.getEntity = &onGetEntity;
    sax.getParameterEntity = &onGetEntity;
    sax.serror = &onStructuredError;
    return sax;
}

void StreamParser::Private::newContext()
{
    static xmlSAXHandler sax = saxHandler();
    ctxt = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    if (!ctxt) {
        fail(StreamParseError::NoParser, QStringLiteral("cannot create the XML parser"));
        return;
    }
    // Never XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE. The stream is UTF-8 whatever
    // its declaration says.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
    // Interned names live as long as the context; cap them against invented names.
    if (ctxt->dict)
        xmlDictSetLimit(ctxt->dict, 4 * 1024 * 1024);
}

void StreamParser::Private::freeContext()
{
    if (ctxt) {
        xmlFreeParserCtxt(ctxt);
        ctxt = nullptr;
    }
    for (CachedName& n : names) // keyed by pointers into the context's dictionary
        n = {};
    stack.clear();
    events.clear();
    depth = 0;
    fed = 0;
    boundary = 0;
    closed = false;
    scan = Scan::Text;
    attributes = 0;
    brackets = 0;
}

qsizetype StreamParser::Private::scanAttributes(const char* data, qsizetype size)
{
    qsizetype i = 0;
    while (i < size) {
        switch (scan) {
        case Scan::Text: {
            const auto* lt = static_cast<const char*>(std::memchr(data + i, '<', size_t(size - i)));
            if (!lt)
                return size;
            i = lt - data + 1;
            scan = Scan::Open;
            break;
        }
        case Scan::Open:
            scan = data[i] == '/' || data[i] == '?' ? Scan::Other : data[i] == '!' ? Scan::Bang : Scan::Tag;
            attributes = 0;
            ++i;
            break;
        case Scan::Bang:
            scan = data[i] == '[' ? Scan::CData : Scan::Other;
            brackets = 0;
            ++i;
            break;
        case Scan::Tag:
            // Only four bytes matter inside a tag; a quoted value is skipped whole, so an '='
            // inside one is never counted.
            while (i < size) {
                const char c = data[i++];
                if (!kTagStops[static_cast<unsigned char>(c)])
                    continue;
                if (c == '>') {
                    scan = Scan::Text;
                    break;
                }
                if (c == '=') {
                    if (++attributes > limits.maxAttributes)
                        return i - 1;
                    continue;
                }
                const auto* end = static_cast<const char*>(std::memchr(data + i, c, size_t(size - i)));
                if (!end) {
                    quote = c;
                    scan = Scan::Value;
                    return size;
                }
                i = end - data + 1;
            }
            break;
        case Scan::Value: {
            const auto* end = static_cast<const char*>(std::memchr(data + i, quote, size_t(size - i)));
            if (!end)
                return size;
            i = end - data + 1;
            scan = Scan::Tag;
            break;
        }
        case Scan::Other: {
            const auto* gt = static_cast<const char*>(std::memchr(data + i, '>', size_t(size - i)));
            if (!gt)
                return size;
            i = gt - data + 1;
            scan = Scan::Text;
            break;
        }
        case Scan::CData:
            for (; i < size && scan == Scan::CData; ++i) {
                if (data[i] == '>' && brackets >= 2)
                    scan = Scan::Text;
                brackets = data[i] == ']' ? brackets + 1 : 0;
            }
            break;
        }
    }
    return size;
}

void StreamParser::Private::fail(StreamParseError error, const QString& reason)
{
    if (failed)
        return;
    failed = true;
    errorString = reason;
    const qint64 end = position(); // before stopping, which drops libxml2's input
    if (ctxt)
        xmlStopParser(ctxt);
    stack.clear();
    events.push_back({StreamEvent::Type::Error, {}, error, reason, end});
}

const QString& StreamParser::Private::name(const xmlChar* interned)
{
    static const QString empty;
    if (!interned)
        return empty;
    // Fibonacci hashing spreads the pool-allocated pointers over the slots.
    const quint64 hash = static_cast<quint64>(reinterpret_cast<quintptr>(interned)) * 0x9E3779B97F4A7C15ULL;
    CachedName& slot = names[static_cast<size_t>(hash >> 55)]; // 2^9 slots
    if (slot.key != interned) {
        slot.key = interned;
        const auto* utf8 = reinterpret_cast<const char*>(interned);
        if (const QString* known = knownName(utf8)) {
            slot.name = *known;
        } else {
            slot.name = QString::fromUtf8(utf8);
            unescapeAmpersands(slot.name); // names cannot hold '&', but a namespace URI can
        }
    }
    return slot.name;
}

QString StreamParser::Private::value(const char* begin, qsizetype size)
{
    // Non-ASCII text is decoded as it comes; a value with an ampersand has it unescaped, and
    // only such a value is searched for the escape.
    if (size == 0 || size > kCacheableValueBytes || std::memchr(begin, '&', size_t(size))) {
        QString text = QString::fromUtf8(begin, size);
        unescapeAmpersands(text);
        return text;
    }
    // Eight bytes at a time: whether any is not ASCII, and a hash of them all.
    quint64 high = 0;
    quint64 hash = static_cast<quint64>(size);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, begin + i, 8);
        high |= word;
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    if (i < size) { // the last 1 to 7 bytes, little-endian as a short load would give them
        quint64 word = 0;
        for (qsizetype k = size - 1; k >= i; --k)
            word = (word << 8) | static_cast<unsigned char>(begin[k]);
        high |= word;
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    if (high & 0x8080808080808080ULL)
        return QString::fromUtf8(begin, size);
    QString& slot = values[static_cast<size_t>(hash >> 56)]; // 2^8 slots
    const QLatin1StringView text(begin, size);
    if (slot.size() != size || slot != text)
        slot = text;
    return slot;
}

void StreamParser::Private::fillElement(Element& e, const xmlChar* localname, const xmlChar* uri,
                                        int nbAttributes, const xmlChar** attributeData)
{
    e.m_name = name(localname);
    e.m_ns = name(uri);
    if (nbAttributes > 0)
        e.m_attributes.reserve(nbAttributes);
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar** a = attributeData + 5 * i; // localname, prefix, URI, value, end
        const auto* begin = reinterpret_cast<const char*>(a[3]);
        const auto* end = reinterpret_cast<const char*>(a[4]);
        // libxml2 has already refused duplicates
        if (a[1])
            e.m_attributes.emplaceBack(name(a[1]) + u':' + name(a[0]), value(begin, end - begin));
        else
            e.m_attributes.emplaceBack(name(a[0]), value(begin, end - begin));
    }
}

void StreamParser::Private::onStartElement(void* ctx, const xmlChar* localname, const xmlChar*,
                                           const xmlChar* uri, int, const xmlChar**, int nbAttributes, int,
                                           const xmlChar** attributes)
{
    Private* d = self(ctx);
    if (d->failed || d->closed)
        return;

    if (d->depth == 0) {
        Element root;
        d->fillElement(root, localname, uri, nbAttributes, attributes);
        if (root.name() != u"stream" || root.ns() != ns::stream) {
            d->fail(StreamParseError::NotAStream,
                    QStringLiteral("the stream does not start with <stream:stream>"));
            return;
        }
        d->depth = 1;
        d->boundary = d->position();
        d->events.push_back({StreamEvent::Type::Opened, std::move(root), {}, {}, d->boundary});
        return;
    }
    if (d->depth > d->limits.maxDepth) {
        d->fail(StreamParseError::TooDeep, QStringLiteral("elements nested too deeply"));
        return;
    }
    ++d->depth;
    // Built where it stays until its end tag.
    d->fillElement(d->stack.emplace_back(), localname, uri, nbAttributes, attributes);
    if (d->texts.size() < d->stack.size())
        d->texts.resize(d->stack.size());
    std::string& text = d->texts[d->stack.size() - 1];
    if (text.capacity() > 64 * 1024) // do not keep a huge body's buffer for good
        std::string().swap(text);
    text.clear();
}

void StreamParser::Private::onEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    Private* d = self(ctx);
    if (d->failed || d->closed)
        return;
    --d->depth;
    if (d->depth == 0) {
        d->closed = true;
        d->events.push_back({StreamEvent::Type::Closed, {}, {}, {}, d->position()});
        xmlStopParser(d->ctxt); // nothing after the end of the stream is read
        return;
    }
    Element& done = d->stack.back();
    const std::string& text = d->texts[d->stack.size() - 1];
    if (!text.empty())
        done.m_text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    // Moved once, from the stack to where it stays.
    if (d->stack.size() == 1) {
        const qint64 end = d->position();
        if (end - d->boundary > d->limits.maxStanzaBytes) {
            d->fail(StreamParseError::TooLarge,
                    QStringLiteral("stanza larger than %1 bytes").arg(d->limits.maxStanzaBytes));
            return;
        }
        d->boundary = end;
        StreamEvent& event = d->events.emplace_back();
        event.type = StreamEvent::Type::Element;
        event.element = std::move(done);
        event.end = end;
    } else {
        std::vector<Element>& siblings = d->stack[d->stack.size() - 2].m_children;
        if (siblings.empty())
            siblings.reserve(4); // stanzas mostly have a few children
        siblings.push_back(std::move(done));
    }
    d->stack.pop_back();
}

void StreamParser::Private::onCharacters(void* ctx, const xmlChar* ch, int len)
{
    Private* d = self(ctx);
    if (d->failed)
        return;
    // Character data between stanzas (whitespace keepalives) is dropped, and does not count
    // towards the next stanza's size.
    if (d->stack.empty()) {
        if (d->depth == 1)
            d->boundary = d->position();
        return;
    }
    // Kept as UTF-8 until the element ends: entities split text into many pieces.
    d->texts[d->stack.size() - 1].append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void StreamParser::Private::onComment(void* ctx, const xmlChar*)
{
    self(ctx)->fail(StreamParseError::RestrictedXml, QStringLiteral("XML comment in the stream"));
}

void StreamParser::Private::onProcessingInstruction(void* ctx, const xmlChar*, const xmlChar*)
{
    self(ctx)->fail(StreamParseError::RestrictedXml,
                    QStringLiteral("XML processing instruction in the stream"));
}

void StreamParser::Private::onSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    self(ctx)->fail(StreamParseError::RestrictedXml,
                    QStringLiteral("document type declaration in the stream"));
}

void StreamParser::Private::onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*,
                                         xmlChar*)
{
    self(ctx)->fail(StreamParseError::RestrictedXml, QStringLiteral("entity declaration in the stream"));
}

xmlEntityPtr StreamParser::Private::onGetEntity(void* ctx, const xmlChar*)
{
    self(ctx)->fail(StreamParseError::RestrictedXml, QStringLiteral("entity reference in the stream"));
    return nullptr;
}

void StreamParser::Private::onStructuredError(void* ctx, xmlErrorPtr error)
{
    if (!error || error->level == XML_ERR_WARNING)
        return;
    QString message = QString::fromUtf8(error->message ? error->message : "XML error").trimmed();
    self(ctx)->fail(StreamParseError::Malformed, QStringLiteral("malformed XML: ") + message);
}

StreamParser::StreamParser()
    : StreamParser(Limits())
{}

StreamParser::StreamParser(Limits limits)
    : d(std::make_unique<Private>())
{
    xmlInitParser();
    d->limits = limits;
    d->newContext();
}

StreamParser::~StreamParser()
{
    d->freeContext();
}

std::vector<StreamEvent> StreamParser::feed(const char* data, qsizetype size)
{
    Private* p = d.get();
    const qint64 start = p->fed;
    p->events.reserve(p->lastEvents);
    qsizetype offset = 0;
    while (offset < size && !p->failed && !p->closed) {
        const qsizetype available = std::min(kFeedPiece, size - offset);
        // libxml2 gets the bytes up to an element with too many attributes, never that element.
        const qsizetype piece = p->scanAttributes(data + offset, available);
        if (piece > 0)
            xmlParseChunk(p->ctxt, data + offset, static_cast<int>(piece), 0);
        p->fed += piece;
        offset += piece;
        if (!p->closed && p->fed - p->boundary > p->limits.maxStanzaBytes)
            p->fail(StreamParseError::TooLarge,
                    QStringLiteral("stanza larger than %1 bytes").arg(p->limits.maxStanzaBytes));
        if (!p->closed && piece < available)
            p->fail(StreamParseError::TooManyAttributes,
                    QStringLiteral("more than %1 attributes on one element").arg(p->limits.maxAttributes));
    }
    // Also an error recorded before this call, when the parser could not be set up.
    std::vector<StreamEvent> events;
    events.swap(p->events);
    p->lastEvents = events.size();
    // In stream order: libxml2 may have dropped its input before reporting an error.
    qsizetype previous = 0;
    for (StreamEvent& event : events) {
        event.end = std::clamp<qsizetype>(event.end - start, previous, size);
        previous = event.end;
    }
    return events;
}

void StreamParser::reset()
{
    d->freeContext();
    d->failed = false;
    d->errorString.clear();
    d->newContext();
}

bool StreamParser::hasError() const
{
    return d->failed;
}

QString StreamParser::errorString() const
{
    return d->errorString;
}

} // namespace gw::xmpp
