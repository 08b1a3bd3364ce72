/*
 * Feeds byte streams to the parser and checks what comes back: the opening, each complete child of
 * the root, the end, or one error. A recorder turns the returned events into lines of text, so
 * that a whole run can be compared in order, and keeps the elements for a closer look. Several
 * cases feed the same bytes whole and in small pieces, because the result must not depend on where
 * a read was cut. A stream has to begin with its header, and after an error the parser takes
 * nothing more until it is reset and given a new header.
 */
#include "xmpp/StreamParser.h"

#include <QTest>

#include <memory>
#include <optional>

using gw::xmpp::Element;
using gw::xmpp::StreamEvent;
using gw::xmpp::StreamParseError;
using gw::xmpp::StreamParser;

namespace {

// The root stays open here, so a case can append stanzas and its own end tag. The XML declaration
// is the first 21 bytes; the calls of mid(21) below cut it off by that length, so a change to it
// has to be made there too.
const QByteArray kHeader = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.org' "
                           "version='1.0' xml:lang='en'>";

// Records every event as one line, in order.
struct Recorder
{
    QStringList events;
    std::vector<Element> elements;
    Element root;
    std::optional<StreamParseError> error;

    // Feeds the parser and records what it returns; true while the stream is good.
    bool feed(StreamParser& parser, const char* data, qsizetype size)
    {
        // feed() returns the events as a list, so they are recorded after the parser has finished
        // with these bytes. An error is one of them, behind the elements that were complete before
        // it.
        for (const StreamEvent& event : parser.feed(data, size))
            record(event);
        return !parser.hasError();
    }
    // The size goes along with the pointer, so bytes behind a NUL are fed too, which the UTF-16
    // row below needs.
    bool feed(StreamParser& parser, const QByteArray& bytes)
    {
        return feed(parser, bytes.constData(), bytes.size());
    }

    // Apart from feed(), so that a case which loops over the events itself, to reset or destroy
    // the parser in between, can still record them.
    void record(const StreamEvent& event)
    {
        switch (event.type) {
        case StreamEvent::Type::Opened:
            root = event.element;
            events << QStringLiteral("open");
            break;
        case StreamEvent::Type::Element:
            elements.push_back(event.element);
            events << QStringLiteral("element ") + event.element.name();
            break;
        case StreamEvent::Type::Closed:
            events << QStringLiteral("close");
            break;
        case StreamEvent::Type::Error:
            error = event.error;
            events << QStringLiteral("error ") + event.reason;
            break;
        }
    }
    // The anchor limits the count to error lines: an element whose own name contains "error" gives
    // a line that starts with "element".
    int errors() const { return events.filter(QRegularExpression(QStringLiteral("^error"))).size(); }
};

} // namespace

// A parser carries the state of one stream and keeps its error, so the cases that parse create
// their own.
class TestStreamParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsStanzasWithNamespacesAttributesAndText()
    {
        Recorder r;
        StreamParser parser;
        // The body mixes named, decimal and hexadecimal references with CDATA. They have to come
        // out as one text: "&amp;&#38;" reads as "&&", and "<raw>" in the CDATA section stays text
        // instead of becoming a child.
        QVERIFY(r.feed(
            parser, kHeader + "<message from='a@example.org/r' to='b@example.org' type='chat' id='m&amp;1'>"
                              "<body>x &lt; y &amp;&#38; &quot;q&quot; &#x263A; <![CDATA[<raw>]]></body>"
                              "<composing xmlns='http://jabber.org/protocol/chatstates'/></message>"
                              "<presence from='c@example.org/r'><show>away</show></presence>"));
        QCOMPARE(r.events, (QStringList{"open", "element message", "element presence"}));

        QCOMPARE(r.root.name(), QStringLiteral("stream"));
        QCOMPARE(r.root.ns(), QStringLiteral("http://etherx.jabber.org/streams"));
        QCOMPARE(r.root.attribute(u"id"), QStringLiteral("s1"));
        QCOMPARE(r.root.attribute(u"version"), QStringLiteral("1.0"));
        QCOMPARE(r.root.attribute(u"xml:lang"), QStringLiteral("en"));
        // Namespace declarations are not attributes to the reader: they show in ns(). The second
        // check holds that stanzas are handed out and not collected under the root, which would
        // grow for as long as the stream lasts.
        QVERIFY(!r.root.hasAttribute(u"xmlns"));
        QVERIFY(r.root.children().empty());

        const Element& m = r.elements.at(0);
        QCOMPARE(m.ns(), QStringLiteral("jabber:client"));
        QCOMPARE(m.from(), QStringLiteral("a@example.org/r"));
        QCOMPARE(m.attribute(u"id"), QStringLiteral("m&1"));
        QCOMPARE(m.attributes().size(), 4);
        QCOMPARE(m.children().size(), size_t(2));
        QCOMPARE(m.firstChild(u"body")->text(), QStringLiteral("x < y && \"q\" \u263A <raw>"));
        QCOMPARE(m.firstChild(u"body")->ns(), QStringLiteral("jabber:client"));
        // A child's own xmlns replaces the inherited one, so the same name is found under
        // chatstates and not under jabber:client, while <body> above inherits jabber:client.
        QVERIFY(m.firstChild(u"composing", u"http://jabber.org/protocol/chatstates"));
        QVERIFY(!m.firstChild(u"composing", u"jabber:client"));

        const Element& p = r.elements.at(1);
        // The stanza has no type attribute; presenceType() fills in "available" for that.
        QCOMPARE(p.presenceType(), QStringLiteral("available"));
        QCOMPARE(p.firstChild(u"show")->text(), QStringLiteral("away"));

        QVERIFY(r.feed(parser, QByteArray(" \n</stream:stream>")));
        QCOMPARE(r.events.last(), QStringLiteral("close"));
        // whatever follows the end of the stream is not read
        QVERIFY(r.feed(parser, QByteArray("<message/><!-- -->")));
        QCOMPARE(r.events.last(), QStringLiteral("close"));
        QVERIFY(!parser.hasError());
    }

    // One stream split at every byte boundary (and fed byte by byte) gives the same
    // elements, each as soon as its last byte has arrived.
    void anySplitGivesTheSameStanzas()
    {
        // Holds a two-byte and a four-byte UTF-8 character and an entity, so some of the splits
        // below fall inside a character or inside "&amp;".
        const QByteArray first =
            "<message to='b@example.org' id='1'><body>h\xC3\xA9llo &amp; \xF0\x9F\x98\x80</body>"
            "<paused xmlns='http://jabber.org/protocol/chatstates'/></message>";
        const QByteArray second = "<presence type='unavailable' from='x@y/z'/>";
        const QByteArray stream = kHeader + first + " " + second + "</stream:stream>";
        // Offsets just behind each stanza's last byte; the 1 is the blank between the two.
        const qsizetype firstEnd = kHeader.size() + first.size();
        const qsizetype secondEnd = firstEnd + 1 + second.size();

        Recorder whole;
        StreamParser wholeParser;
        whole.feed(wholeParser, stream);
        QCOMPARE(whole.events, (QStringList{"open", "element message", "element presence", "close"}));
        QCOMPARE(whole.elements.at(0).firstChild(u"body")->text(),
                 QString::fromUtf8("h\xC3\xA9llo & \xF0\x9F\x98\x80"));

        // From 1 to size - 1, so that neither half is empty.
        for (qsizetype split = 1; split < stream.size(); ++split) {
            Recorder r;
            StreamParser parser;
            r.feed(parser, stream.left(split));
            r.feed(parser, stream.mid(split));
            QCOMPARE(r.events, whole.events);
            // The event lists are equal at this point, so both recorders hold the same number of
            // elements and the index is valid in both.
            for (size_t i = 0; i < r.elements.size(); ++i)
                QCOMPARE(r.elements[i].toXml(), whole.elements[i].toXml());
        }

        Recorder r;
        StreamParser parser;
        for (qsizetype i = 0; i < stream.size(); ++i) {
            QVERIFY(r.feed(parser, stream.constData() + i, 1));
            // Once byte i is fed, i + 1 bytes are in. The element must be there at that moment:
            // waiting for the next byte would hold back a stanza until the server sends something
            // else.
            if (i + 1 == firstEnd)
                QCOMPARE(r.elements.size(), size_t(1));
            if (i + 1 == secondEnd)
                QCOMPARE(r.elements.size(), size_t(2));
        }
        QCOMPARE(r.events, whole.events);
    }

    void manyStanzasInOneFeed()
    {
        QByteArray stream = kHeader;
        for (int i = 0; i < 500; ++i)
            stream += "<message id='" + QByteArray::number(i) + "'><body>" + QByteArray(100, 'a') +
                      "</body></message>";
        Recorder r;
        StreamParser parser;
        // About 70 KB in a single call: the elements come back together, and the last id, 499,
        // shows that the order is kept.
        QVERIFY(r.feed(parser, stream));
        QCOMPARE(r.elements.size(), size_t(500));
        QCOMPARE(r.elements.back().attribute(u"id"), QStringLiteral("499"));
    }

    // An escaped ampersand in a namespace reads as one, as in an attribute value, and the
    // element writes out and reads back the same.
    void ampersandInNamespace()
    {
        Recorder r;
        StreamParser parser;
        QVERIFY(
            r.feed(parser, kHeader + "<iq><query xmlns='ja&amp;bber:iq:roster'/><x xmlns='a&#38;b'/></iq>"));
        QCOMPARE(r.elements.size(), size_t(1));
        const Element& iq = r.elements.front();
        QCOMPARE(iq.children().size(), size_t(2));
        QCOMPARE(iq.children()[0].ns(), QStringLiteral("ja&bber:iq:roster"));
        QCOMPARE(iq.children()[1].ns(), QStringLiteral("a&b"));
        // Writing the element out has to escape the ampersand again. A bare "&" in the xmlns would
        // make the second parse fail.
        Recorder again;
        StreamParser reparser;
        QVERIFY(again.feed(reparser, kHeader + iq.toXml().toUtf8()));
        QCOMPARE(again.elements.size(), size_t(1));
        QCOMPARE(again.elements.front().toXml(), iq.toXml());
    }

    // Attribute values repeat from stanza to stanza and may be shared between elements: each
    // element still reads its own value, through repeats, look-alikes and more distinct values
    // than are ever kept.
    void attributeValuesStayTheirOwn()
    {
        // The bytes as they stand on the wire; the list below holds what they read as, at the same
        // index. The runs of 'v' differ by one byte in length, or have the same length and differ
        // in the last byte alone, so a comparison that stops early would mix them up.
        QList<QByteArray> raw = {"alice@example.org/phone",
                                 "Alice@example.org/phone",
                                 "alice@example.org/phonE",
                                 "",
                                 "chat",
                                 "chat ",
                                 "a&amp;b",
                                 "a&#38;b",
                                 "caf\xC3\xA9",
                                 QByteArray(64, 'v'),
                                 QByteArray(65, 'v'),
                                 QByteArray(63, 'v') + 'w',
                                 QByteArray(70, 'v') + "&#38;&amp;x"};
        const QStringList expected = {"alice@example.org/phone",
                                      "Alice@example.org/phone",
                                      "alice@example.org/phonE",
                                      "",
                                      "chat",
                                      "chat ",
                                      "a&b",
                                      "a&b",
                                      QString::fromUtf8("caf\xC3\xA9"),
                                      QString(64, u'v'),
                                      QString(65, u'v'),
                                      QString(63, u'v') + u'w',
                                      QString(70, u'v') + QStringLiteral("&&x")};
        QStringList values;
        for (int round = 0; round < 3; ++round) {
            for (qsizetype i = 0; i < raw.size(); ++i)
                values << expected[i];
            // 7919 shares no factor with 1000, so i * 7919 % 1000 visits each number from 0 to 999
            // once per round, out of order: 0, 919, 838 and so on.
            for (int i = 0; i < 1000; ++i)
                values << QStringLiteral("user%1@example.org").arg(i * 7919 % 1000);
        }
        QByteArray stream = kHeader;
        for (qsizetype i = 0; i < values.size(); ++i) {
            // The position within a round of 13 + 1000 values: index 1013 gives 0 again. Below 13
            // the escaped bytes are sent; the other values need no escaping and go out as they
            // are.
            const qsizetype special = i % (raw.size() + 1000);
            const QByteArray value = special < raw.size() ? raw[special] : values[i].toUtf8();
            stream += "<message to='" + value + "' id='" + QByteArray::number(i) + "'/>";
        }
        Recorder r;
        StreamParser parser;
        QVERIFY(r.feed(parser, stream));
        QCOMPARE(r.elements.size(), size_t(values.size()));
        for (qsizetype i = 0; i < values.size(); ++i) {
            const Element& e = r.elements[size_t(i)];
            QCOMPARE(e.attribute(u"to"), values[i]);
            // QString counts a null string as equal to an empty one, so the comparison above
            // cannot tell an attribute that is present but empty from a missing one.
            QVERIFY(!e.attribute(u"to").isNull());
            QCOMPARE(e.attribute(u"id"), QString::number(i));
        }
    }

    // Whitespace keepalives between stanzas never add up to a stanza that is too large.
    void keepalivesDoNotCountAsStanzaBytes()
    {
        Recorder r;
        // The blanks below come to 10,000 bytes, ten times this limit, and the stanza after them
        // still passes.
        StreamParser parser(StreamParser::Limits{.maxStanzaBytes = 1000, .maxDepth = 8});
        QVERIFY(r.feed(parser, kHeader));
        for (int i = 0; i < 100; ++i)
            QVERIFY(r.feed(parser, QByteArray(100, ' ')));
        QVERIFY(r.feed(parser, QByteArray("<iq type='get' id='ping'/>")));
        QCOMPARE(r.elements.size(), size_t(1));
    }

    void hostileOrBrokenInput_data()
    {
        QTest::addColumn<QByteArray>("prefix"); // fed first; must not fail by itself
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<StreamParseError>("error");

        // Ends between stanzas, with one already delivered, so an error in such a row comes from a
        // stream that was good until then.
        const QByteArray head = kHeader + "<presence/>";
        QTest::newRow("doctype") << QByteArray("<?xml version='1.0'?>")
                                 << QByteArray("<!DOCTYPE stream:stream><stream:stream "
                                               "xmlns:stream='http://etherx.jabber.org/streams'>")
                                 << "document type" << StreamParseError::RestrictedXml;
        QTest::newRow("external entity")
            << QByteArray()
            << QByteArray("<!DOCTYPE r [<!ENTITY xxe SYSTEM 'file:///etc/passwd'>]>"
                          "<stream:stream xmlns:stream='http://etherx.jabber.org/"
                          "streams'><message><body>&xxe;</body></message>")
            << "document type" << StreamParseError::RestrictedXml;
        // Each entity from lol1 to lol9 is ten references to the one before, so &lol9; would
        // expand to 10^9 copies of "lol". The expected reason names the document type: the stream
        // is refused there, before any expansion.
        QByteArray laughs = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>";
        for (int i = 1; i < 10; ++i)
            laughs +=
                "<!ENTITY lol" + QByteArray::number(i) + " '" +
                QByteArray("&lol").append(i > 1 ? QByteArray::number(i - 1) : "").append(';').repeated(10) +
                "'>";
        laughs += "]><stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&lol9;";
        QTest::newRow("billion laughs")
            << QByteArray() << laughs << "document type" << StreamParseError::RestrictedXml;
        QTest::newRow("undeclared entity in text")
            << head << QByteArray("<message><body>&xxe;</body></message>") << "entity"
            << StreamParseError::RestrictedXml;
        QTest::newRow("undeclared entity in attribute")
            << head << QByteArray("<message to='&xxe;'/>") << "" << StreamParseError::RestrictedXml;
        QTest::newRow("not a stream") << QByteArray() << QByteArray("<html><body/></html>") << "stream:stream"
                                      << StreamParseError::NotAStream;
        // The prefix is the usual one and only the URI behind it is wrong, so the root has to be
        // checked by namespace and not by prefix.
        QTest::newRow("stream root in the wrong namespace")
            << QByteArray() << QByteArray("<stream:stream xmlns:stream='jabber:client'>") << "stream:stream"
            << StreamParseError::NotAStream;
        QTest::newRow("comment between stanzas")
            << head << QByteArray("<!-- hi -->") << "comment" << StreamParseError::RestrictedXml;
        QTest::newRow("comment in a stanza") << head << QByteArray("<message><!-- hi --></message>")
                                             << "comment" << StreamParseError::RestrictedXml;
        QTest::newRow("processing instruction")
            << head << QByteArray("<message><?php x ?></message>") << "processing instruction"
            << StreamParseError::RestrictedXml;
        // mid(21) drops the header's own XML declaration, as the prefix has already sent one. The
        // row is then about the stylesheet instruction and not about a second declaration.
        QTest::newRow("processing instruction before the root")
            << QByteArray("<?xml version='1.0'?>")
            << QByteArray("<?xml-stylesheet href='a'?>" + kHeader.mid(21)) << "processing instruction"
            << StreamParseError::RestrictedXml;
        // 0xC3 starts a two-byte character, but 0x28 is "(" and cannot continue it.
        QTest::newRow("invalid UTF-8 in text")
            << head << QByteArray("<message><body>\xC3\x28</body></message>") << ""
            << StreamParseError::Malformed;
        QTest::newRow("invalid UTF-8 in an attribute")
            << head << QByteArray("<message to='\xFF\xFE'/>") << "" << StreamParseError::Malformed;
        // C0 AF is a two-byte form of "/", which UTF-8 allows in one byte only. The surrogate row
        // is alike: ED A0 80 would be U+D800, which is no character by itself.
        QTest::newRow("overlong UTF-8") << head << QByteArray("<message><body>\xC0\xAF</body></message>")
                                        << "" << StreamParseError::Malformed;
        QTest::newRow("UTF-8 encoded surrogate")
            << head << QByteArray("<message><body>\xED\xA0\x80</body></message>") << ""
            << StreamParseError::Malformed;
        // The declaration alone is accepted, as the prefix must not fail. The byte E9 would be a
        // letter in Latin-1, so the error shows that the stream is read as UTF-8 whatever it
        // declares.
        QTest::newRow("Latin-1 declared, not UTF-8")
            << QByteArray("<?xml version='1.0' encoding='ISO-8859-1'?>" + kHeader.mid(21))
            << QByteArray("<message><body>caf\xE9</body></message>") << "" << StreamParseError::Malformed;
        // The explicit size keeps the NUL bytes in; without it the literal would end at the first
        // one.
        QTest::newRow("UTF-16 stream") << QByteArray() << QByteArray("\xFF\xFE<\0s\0t\0r\0e\0a\0m\0>\0", 16)
                                       << "" << StreamParseError::Malformed;
        QTest::newRow("control character") << head << QByteArray("<message><body>\x01</body></message>") << ""
                                           << StreamParseError::Malformed;
        // XML forbids NUL written as a reference too, not just as a raw byte.
        QTest::newRow("reference to NUL") << head << QByteArray("<message><body>&#0;</body></message>") << ""
                                          << StreamParseError::Malformed;
        QTest::newRow("mismatched end tag")
            << head << QByteArray("<message><body></message>") << "malformed" << StreamParseError::Malformed;
        QTest::newRow("duplicate attribute")
            << head << QByteArray("<message to='a' to='b'/>") << "malformed" << StreamParseError::Malformed;
        QTest::newRow("undeclared prefix")
            << head << QByteArray("<foo:message/>") << "malformed" << StreamParseError::Malformed;
        QTest::newRow("less-than in an attribute")
            << head << QByteArray("<message to='<'/>") << "malformed" << StreamParseError::Malformed;
        QByteArray nested;
        // None of the 65 elements is closed, so the depth has to be checked as each one opens and
        // not when the stanza is complete.
        for (int i = 0; i < 65; ++i)
            nested += "<a>";
        QTest::newRow("too deep") << head << nested << "deeply" << StreamParseError::TooDeep;
        // The text alone is 1 MiB (1,048,576 bytes), so the tags around it take the stanza past
        // that size.
        QTest::newRow("too large") << head
                                   << QByteArray("<message><body>" + QByteArray(1024 * 1024, 'x') +
                                                 "</body></message>")
                                   << "larger" << StreamParseError::TooLarge;
        QByteArray attributes;
        // One more than the 256 that attributeBoundCountsOnlyAttributes() shows to be accepted.
        for (int i = 0; i < 257; ++i)
            attributes += " a" + QByteArray::number(i) + "=''";
        QTest::newRow("too many attributes") << head << "<message" + attributes + "/>"
                                             << "attributes" << StreamParseError::TooManyAttributes;
        QByteArray namespaces;
        // Declarations never show up in attributes(), but they count towards the same bound;
        // otherwise a start tag could carry any number of them.
        for (int i = 0; i < 257; ++i)
            namespaces += " xmlns:p" + QByteArray::number(i) + "='urn:x'";
        QTest::newRow("too many namespace declarations")
            << head << "<message" + namespaces + "/>"
            << "attributes" << StreamParseError::TooManyAttributes;
        // The value's closing quote never comes, so the bytes of an unfinished tag have to be
        // counted as they arrive. Waiting for the end of the tag would let the buffer grow without
        // a limit.
        QTest::newRow("endless start tag")
            << head << QByteArray("<message to='" + QByteArray(1100 * 1024, 'x')) << "larger"
            << StreamParseError::TooLarge;
        // Blanks before the root count towards the size, unlike the keepalives between stanzas.
        QTest::newRow("endless character data before the root")
            << QByteArray() << QByteArray("<?xml version='1.0'?>" + QByteArray(1100 * 1024, ' ')) << "larger"
            << StreamParseError::TooLarge;
    }

    // Each gives exactly one error, nothing after it, and feeding more changes nothing.
    void hostileOrBrokenInput()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QByteArray, bad);
        QFETCH(QString, reason);
        QFETCH(StreamParseError, error);
        const QByteArray after = "<message><body>after</body></message>";

        // The first size is larger than any input, so everything goes in at once; the second cuts
        // tags, references and characters apart.
        for (const qsizetype piece : {qsizetype(1) << 30, qsizetype(7)}) {
            // A row of a megabyte would need about 150,000 calls in pieces of 7 bytes.
            if (piece == 7 && bad.size() > 10000)
                continue;
            Recorder r;
            StreamParser parser;
            QVERIFY(r.feed(parser, prefix));
            QVERIFY(!parser.hasError());
            const QByteArray rest = bad + after + "</stream:stream>";
            bool ok = true;
            // feed() stands to the left of && so that it still runs once ok is false. The other
            // way round, the loop would stop feeding at the first error and would not show that
            // later bytes change nothing.
            for (qsizetype i = 0; i < rest.size(); i += piece)
                ok = r.feed(parser, rest.mid(i, piece)) && ok;
            QVERIFY(!r.feed(parser, after));
            QVERIFY(!ok);
            QVERIFY(parser.hasError());
            QCOMPARE(r.errors(), 1);
            QVERIFY2(r.events.last().startsWith("error"), qPrintable(r.events.join(" | ")));
            QVERIFY2(r.events.last().contains(reason), qPrintable(r.events.last()));
            QVERIFY(r.error);
            QCOMPARE(int(*r.error), int(error));
            QVERIFY(!parser.errorString().isEmpty());
            // Elements from before the error may be there, but not the message appended behind the
            // bad bytes.
            for (const Element& e : r.elements)
                QVERIFY(e.firstChild(u"body") == nullptr || e.firstChild(u"body")->text() != "after");
        }
    }

    // Only attributes count towards the bound: not '=' in values, text or CDATA, at any split.
    void attributeBoundCountsOnlyAttributes()
    {
        // Each value is itself "=", so counting equals signs would give twice the number of
        // attributes.
        QByteArray most;
        for (int i = 0; i < 255; ++i) // with its xmlns: exactly the bound
            most += " a" + QByteArray::number(i) + "='='";
        // The values hold quotes of the other kind and a ">", which must not end the value or the
        // tag. The CDATA section holds 300 look-alikes of an attribute, more than the bound, and
        // ends in "]>]]" before its real end "]]>".
        const QByteArray stream = kHeader +
                                  "<message xmlns='jabber:client' to='a=b' id=\"x'='y > z\">"
                                  "<body>" +
                                  QByteArray("a=b ").repeated(1000) + "<![CDATA[<a " +
                                  QByteArray("b='' ").repeated(300) + "]>]]]]>" + "</body></message>" +
                                  "<presence xmlns='jabber:client'" + most + "/>";
        for (const qsizetype piece : {qsizetype(1) << 30, qsizetype(1), qsizetype(5)}) {
            Recorder r;
            StreamParser parser;
            for (qsizetype i = 0; i < stream.size(); i += piece)
                QVERIFY2(r.feed(parser, stream.mid(i, piece)), qPrintable(parser.errorString()));
            QCOMPARE(r.events, (QStringList{"open", "element message", "element presence"}));
            QCOMPARE(r.elements.at(0).attribute(u"id"), QStringLiteral("x'='y > z"));
            QVERIFY(r.elements.at(0).firstChild(u"body")->text().endsWith(QStringLiteral("b='' ]>]]")));
            // The xmlns filled the last of the 256 places but is not listed, which leaves 255.
            QCOMPARE(r.elements.at(1).attributes().size(), 255);
        }
    }

    // An owner that resets after an event (SASL success) and feeds the rest of the input from
    // that event's end gets the rest as a new stream, at any split.
    void resetAfterAnEventStartsANewStream()
    {
        const QByteArray stream =
            kHeader + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" + kHeader + "<features/>";
        // Runs up to the full size, where the second piece is empty: an empty feed gives no event
        // and no error.
        for (qsizetype split = 1; split <= stream.size(); ++split) {
            Recorder r;
            StreamParser parser;
            QList<QByteArray> pieces{stream.left(split), stream.mid(split)};
            while (!pieces.isEmpty()) {
                const QByteArray piece = pieces.takeFirst();
                // The loop runs over a list of its own, so resetting the parser inside it does not
                // disturb the events.
                for (const StreamEvent& event : parser.feed(piece)) {
                    r.record(event);
                    if (event.type == StreamEvent::Type::Element && event.element.name() == u"success") {
                        parser.reset();
                        // event.end is an offset in the piece just fed, right behind <success/>.
                        // The rest goes in front of the pieces still waiting, so the bytes keep
                        // their order.
                        pieces.prepend(piece.mid(event.end));
                        // The events still in the list come from reading the new stream's bytes as
                        // part of the old one. Without leaving the loop they would be recorded
                        // before the same bytes are fed again.
                        break;
                    }
                }
            }
            QVERIFY(!parser.hasError());
            QCOMPARE(r.events, (QStringList{"open", "element success", "open", "element features"}));
        }

        // and after an error, reset() makes the parser usable again
        Recorder r;
        StreamParser parser;
        QVERIFY(r.feed(parser, kHeader));
        QVERIFY(!r.feed(parser, QByteArray("<!-- x -->")));
        parser.reset();
        QVERIFY(!parser.hasError());
        // reset() forgets the old root as well, so the header has to be sent again before a
        // stanza.
        QVERIFY(r.feed(parser, kHeader + "<iq/>"));
        QCOMPARE(r.events.last(), QStringLiteral("element iq"));
    }

    // What feed() returned stays whole when the owner destroys the parser at its first event.
    void eventsOutliveTheParser()
    {
        auto parser = std::make_unique<StreamParser>();
        const std::vector<StreamEvent> events = parser->feed(kHeader + "<a/><b/><c/>");
        // This is the reset() of the unique_ptr, which destroys the parser, not the parser's own
        // reset() of the case above.
        parser.reset();
        Recorder r;
        for (const StreamEvent& event : events)
            r.record(event);
        QCOMPARE(r.events, (QStringList{"open", "element a", "element b", "element c"}));

        parser = std::make_unique<StreamParser>();
        const std::vector<StreamEvent> broken = parser->feed(kHeader + "<a><!-- --></a>");
        parser.reset();
        // Two events, the opening and the error: <a> was still open when the comment came, so it
        // is not handed out in part.
        QCOMPARE(broken.size(), size_t(2));
        QCOMPARE(broken.back().type, StreamEvent::Type::Error);
    }

    // The stream error condition the client answers each kind of bad stream with (RFC 6120 4.9.3).
    void errorConditions_data()
    {
        QTest::addColumn<StreamParseError>("error");
        QTest::addColumn<QString>("condition");
        QTest::newRow("malformed") << StreamParseError::Malformed << "not-well-formed";
        QTest::newRow("restricted XML") << StreamParseError::RestrictedXml << "restricted-xml";
        QTest::newRow("not a stream") << StreamParseError::NotAStream << "invalid-namespace";
        // The three limits share one condition, because such XML may be well formed and is refused
        // by the client's own rules.
        QTest::newRow("too large") << StreamParseError::TooLarge << "policy-violation";
        QTest::newRow("too deep") << StreamParseError::TooDeep << "policy-violation";
        QTest::newRow("too many attributes") << StreamParseError::TooManyAttributes << "policy-violation";
        // The one row where the server's stream is not to blame, so the condition reports an
        // internal error.
        QTest::newRow("no parser") << StreamParseError::NoParser << "internal-server-error";
    }

    void errorConditions()
    {
        QFETCH(StreamParseError, error);
        QFETCH(QString, condition);
        QCOMPARE(gw::xmpp::streamErrorCondition(error), condition);
    }
};

QTEST_GUILESS_MAIN(TestStreamParser)
#include "tst_streamparser.moc"
