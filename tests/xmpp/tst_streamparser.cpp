#include "xmpp/StreamParser.h"

#include <QTest>

#include <memory>

using gw::xmpp::Element;
using gw::xmpp::StreamParser;

namespace {

const QByteArray kHeader = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                           "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.org' "
                           "version='1.0' xml:lang='en'>";

// Records every callback as one line, in order.
struct Recorder
{
    QStringList events;
    std::vector<Element> elements;
    Element root;

    StreamParser::Handlers handlers()
    {
        StreamParser::Handlers h;
        h.streamOpened = [this](const Element& e) {
            root = e;
            events << QStringLiteral("open");
        };
        h.element = [this](const Element& e) {
            elements.push_back(e);
            events << QStringLiteral("element ") + e.name();
        };
        h.streamClosed = [this] { events << QStringLiteral("close"); };
        h.error = [this](const QString& reason) { events << QStringLiteral("error ") + reason; };
        return h;
    }
    int errors() const { return events.filter(QRegularExpression(QStringLiteral("^error"))).size(); }
};

} // namespace

class TestStreamParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsStanzasWithNamespacesAttributesAndText()
    {
        Recorder r;
        StreamParser parser(r.handlers());
        QVERIFY(parser.feed(kHeader +
                            "<message from='a@example.org/r' to='b@example.org' type='chat' id='m&amp;1'>"
                            "<body>x &lt; y &amp;&#38; &quot;q&quot; &#x263A; <![CDATA[<raw>]]></body>"
                            "<composing xmlns='http://jabber.org/protocol/chatstates'/></message>"
                            "<presence from='c@example.org/r'><show>away</show></presence>"));
        QCOMPARE(r.events, (QStringList{"open", "element message", "element presence"}));

        QCOMPARE(r.root.name(), QStringLiteral("stream"));
        QCOMPARE(r.root.ns(), QStringLiteral("http://etherx.jabber.org/streams"));
        QCOMPARE(r.root.attribute(u"id"), QStringLiteral("s1"));
        QCOMPARE(r.root.attribute(u"version"), QStringLiteral("1.0"));
        QCOMPARE(r.root.attribute(u"xml:lang"), QStringLiteral("en"));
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
        QVERIFY(m.firstChild(u"composing", u"http://jabber.org/protocol/chatstates"));
        QVERIFY(!m.firstChild(u"composing", u"jabber:client"));

        const Element& p = r.elements.at(1);
        QCOMPARE(p.presenceType(), QStringLiteral("available"));
        QCOMPARE(p.firstChild(u"show")->text(), QStringLiteral("away"));

        QVERIFY(parser.feed(QByteArray(" \n</stream:stream>")));
        QCOMPARE(r.events.last(), QStringLiteral("close"));
        // whatever follows the end of the stream is not read
        QVERIFY(parser.feed(QByteArray("<message/><!-- -->")));
        QCOMPARE(r.events.last(), QStringLiteral("close"));
        QVERIFY(!parser.hasError());
    }

    // One stream split at every byte boundary (and fed byte by byte) gives the same
    // elements, each as soon as its last byte has arrived.
    void anySplitGivesTheSameStanzas()
    {
        const QByteArray first =
            "<message to='b@example.org' id='1'><body>h\xC3\xA9llo &amp; \xF0\x9F\x98\x80</body>"
            "<paused xmlns='http://jabber.org/protocol/chatstates'/></message>";
        const QByteArray second = "<presence type='unavailable' from='x@y/z'/>";
        const QByteArray stream = kHeader + first + " " + second + "</stream:stream>";
        const qsizetype firstEnd = kHeader.size() + first.size();
        const qsizetype secondEnd = firstEnd + 1 + second.size();

        Recorder whole;
        StreamParser(whole.handlers()).feed(stream);
        QCOMPARE(whole.events, (QStringList{"open", "element message", "element presence", "close"}));
        QCOMPARE(whole.elements.at(0).firstChild(u"body")->text(),
                 QString::fromUtf8("h\xC3\xA9llo & \xF0\x9F\x98\x80"));

        for (qsizetype split = 1; split < stream.size(); ++split) {
            Recorder r;
            StreamParser parser(r.handlers());
            parser.feed(stream.left(split));
            parser.feed(stream.mid(split));
            QCOMPARE(r.events, whole.events);
            for (size_t i = 0; i < r.elements.size(); ++i)
                QCOMPARE(r.elements[i].toXml(), whole.elements[i].toXml());
        }

        Recorder r;
        StreamParser parser(r.handlers());
        for (qsizetype i = 0; i < stream.size(); ++i) {
            QVERIFY(parser.feed(stream.constData() + i, 1));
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
        StreamParser parser(r.handlers());
        QVERIFY(parser.feed(stream));
        QCOMPARE(r.elements.size(), size_t(500));
        QCOMPARE(r.elements.back().attribute(u"id"), QStringLiteral("499"));
    }

    // Whitespace keepalives between stanzas never add up to a stanza that is too large.
    void keepalivesDoNotCountAsStanzaBytes()
    {
        Recorder r;
        StreamParser parser(r.handlers(), {.maxStanzaBytes = 1000, .maxDepth = 8});
        QVERIFY(parser.feed(kHeader));
        for (int i = 0; i < 100; ++i)
            QVERIFY(parser.feed(QByteArray(100, ' ')));
        QVERIFY(parser.feed(QByteArray("<iq type='get' id='ping'/>")));
        QCOMPARE(r.elements.size(), size_t(1));
    }

    void hostileOrBrokenInput_data()
    {
        QTest::addColumn<QByteArray>("prefix"); // fed first; must not fail by itself
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("reason");

        const QByteArray head = kHeader + "<presence/>";
        QTest::newRow("doctype") << QByteArray("<?xml version='1.0'?>")
                                 << QByteArray("<!DOCTYPE stream:stream><stream:stream "
                                               "xmlns:stream='http://etherx.jabber.org/streams'>")
                                 << "document type";
        QTest::newRow("external entity")
            << QByteArray()
            << QByteArray("<!DOCTYPE r [<!ENTITY xxe SYSTEM 'file:///etc/passwd'>]>"
                          "<stream:stream xmlns:stream='http://etherx.jabber.org/"
                          "streams'><message><body>&xxe;</body></message>")
            << "document type";
        QByteArray laughs = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>";
        for (int i = 1; i < 10; ++i)
            laughs +=
                "<!ENTITY lol" + QByteArray::number(i) + " '" +
                QByteArray("&lol").append(i > 1 ? QByteArray::number(i - 1) : "").append(';').repeated(10) +
                "'>";
        laughs += "]><stream:stream xmlns:stream='http://etherx.jabber.org/streams'>&lol9;";
        QTest::newRow("billion laughs") << QByteArray() << laughs << "document type";
        QTest::newRow("undeclared entity in text")
            << head << QByteArray("<message><body>&xxe;</body></message>") << "entity";
        QTest::newRow("undeclared entity in attribute") << head << QByteArray("<message to='&xxe;'/>") << "";
        QTest::newRow("not a stream")
            << QByteArray() << QByteArray("<html><body/></html>") << "stream:stream";
        QTest::newRow("stream root in the wrong namespace")
            << QByteArray() << QByteArray("<stream:stream xmlns:stream='jabber:client'>") << "stream:stream";
        QTest::newRow("comment between stanzas") << head << QByteArray("<!-- hi -->") << "comment";
        QTest::newRow("comment in a stanza")
            << head << QByteArray("<message><!-- hi --></message>") << "comment";
        QTest::newRow("processing instruction")
            << head << QByteArray("<message><?php x ?></message>") << "processing instruction";
        QTest::newRow("processing instruction before the root")
            << QByteArray("<?xml version='1.0'?>")
            << QByteArray("<?xml-stylesheet href='a'?>" + kHeader.mid(21)) << "processing instruction";
        QTest::newRow("invalid UTF-8 in text")
            << head << QByteArray("<message><body>\xC3\x28</body></message>") << "";
        QTest::newRow("invalid UTF-8 in an attribute")
            << head << QByteArray("<message to='\xFF\xFE'/>") << "";
        QTest::newRow("overlong UTF-8")
            << head << QByteArray("<message><body>\xC0\xAF</body></message>") << "";
        QTest::newRow("UTF-8 encoded surrogate")
            << head << QByteArray("<message><body>\xED\xA0\x80</body></message>") << "";
        QTest::newRow("Latin-1 declared, not UTF-8")
            << QByteArray("<?xml version='1.0' encoding='ISO-8859-1'?>" + kHeader.mid(21))
            << QByteArray("<message><body>caf\xE9</body></message>") << "";
        QTest::newRow("UTF-16 stream")
            << QByteArray() << QByteArray("\xFF\xFE<\0s\0t\0r\0e\0a\0m\0>\0", 16) << "";
        QTest::newRow("control character")
            << head << QByteArray("<message><body>\x01</body></message>") << "";
        QTest::newRow("reference to NUL") << head << QByteArray("<message><body>&#0;</body></message>") << "";
        QTest::newRow("mismatched end tag") << head << QByteArray("<message><body></message>") << "malformed";
        QTest::newRow("duplicate attribute") << head << QByteArray("<message to='a' to='b'/>") << "malformed";
        QTest::newRow("undeclared prefix") << head << QByteArray("<foo:message/>") << "malformed";
        QTest::newRow("less-than in an attribute") << head << QByteArray("<message to='<'/>") << "malformed";
        QByteArray nested;
        for (int i = 0; i < 65; ++i)
            nested += "<a>";
        QTest::newRow("too deep") << head << nested << "deeply";
        QTest::newRow("too large") << head
                                   << QByteArray("<message><body>" + QByteArray(1024 * 1024, 'x') +
                                                 "</body></message>")
                                   << "larger";
        QByteArray attributes;
        for (int i = 0; i < 257; ++i)
            attributes += " a" + QByteArray::number(i) + "=''";
        QTest::newRow("too many attributes") << head << "<message" + attributes + "/>"
                                             << "attributes";
        QByteArray namespaces;
        for (int i = 0; i < 257; ++i)
            namespaces += " xmlns:p" + QByteArray::number(i) + "='urn:x'";
        QTest::newRow("too many namespace declarations") << head << "<message" + namespaces + "/>"
                                                         << "attributes";
        QTest::newRow("endless start tag")
            << head << QByteArray("<message to='" + QByteArray(1100 * 1024, 'x')) << "larger";
        QTest::newRow("endless character data before the root")
            << QByteArray() << QByteArray("<?xml version='1.0'?>" + QByteArray(1100 * 1024, ' ')) << "larger";
    }

    // Each gives exactly one error, nothing after it, and feeding more changes nothing.
    void hostileOrBrokenInput()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QByteArray, bad);
        QFETCH(QString, reason);
        const QByteArray after = "<message><body>after</body></message>";

        for (const qsizetype piece : {qsizetype(1) << 30, qsizetype(7)}) {
            if (piece == 7 && bad.size() > 10000)
                continue;
            Recorder r;
            StreamParser parser(r.handlers());
            QVERIFY(parser.feed(prefix));
            QVERIFY(!parser.hasError());
            const QByteArray rest = bad + after + "</stream:stream>";
            bool ok = true;
            for (qsizetype i = 0; i < rest.size(); i += piece)
                ok = parser.feed(rest.mid(i, piece)) && ok;
            QVERIFY(!parser.feed(after));
            QVERIFY(!ok);
            QVERIFY(parser.hasError());
            QCOMPARE(r.errors(), 1);
            QVERIFY2(r.events.last().startsWith("error"), qPrintable(r.events.join(" | ")));
            QVERIFY2(r.events.last().contains(reason), qPrintable(r.events.last()));
            QVERIFY(!parser.errorString().isEmpty());
            for (const Element& e : r.elements)
                QVERIFY(e.firstChild(u"body") == nullptr || e.firstChild(u"body")->text() != "after");
        }
    }

    // Only attributes count towards the bound: not '=' in values, text or CDATA, at any split.
    void attributeBoundCountsOnlyAttributes()
    {
        QByteArray most;
        for (int i = 0; i < 255; ++i) // with its xmlns: exactly the bound
            most += " a" + QByteArray::number(i) + "='='";
        const QByteArray stream = kHeader +
                                  "<message xmlns='jabber:client' to='a=b' id=\"x'='y > z\">"
                                  "<body>" +
                                  QByteArray("a=b ").repeated(1000) + "<![CDATA[<a " +
                                  QByteArray("b='' ").repeated(300) + "]>]]]]>" + "</body></message>" +
                                  "<presence xmlns='jabber:client'" + most + "/>";
        for (const qsizetype piece : {qsizetype(1) << 30, qsizetype(1), qsizetype(5)}) {
            Recorder r;
            StreamParser parser(r.handlers());
            for (qsizetype i = 0; i < stream.size(); i += piece)
                QVERIFY2(parser.feed(stream.mid(i, piece)), qPrintable(parser.errorString()));
            QCOMPARE(r.events, (QStringList{"open", "element message", "element presence"}));
            QCOMPARE(r.elements.at(0).attribute(u"id"), QStringLiteral("x'='y > z"));
            QVERIFY(r.elements.at(0).firstChild(u"body")->text().endsWith(QStringLiteral("b='' ]>]]")));
            QCOMPARE(r.elements.at(1).attributes().size(), 255);
        }
    }

    // A handler that resets (after SASL success) gets the rest of the bytes as a new stream.
    void resetFromAHandlerStartsANewStream()
    {
        Recorder r;
        std::unique_ptr<StreamParser> parser;
        auto h = r.handlers();
        h.element = [&](const Element& e) {
            r.events << QStringLiteral("element ") + e.name();
            if (e.name() == u"success")
                parser->reset();
        };
        parser = std::make_unique<StreamParser>(h);
        QVERIFY(parser->feed(kHeader + "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>" + kHeader +
                             "<features/>"));
        QCOMPARE(r.events, (QStringList{"open", "element success", "open", "element features"}));

        // and after an error, reset() makes the parser usable again
        QVERIFY(!parser->feed(QByteArray("<!-- x -->")));
        parser->reset();
        QVERIFY(!parser->hasError());
        QVERIFY(parser->feed(kHeader + "<iq/>"));
        QCOMPARE(r.events.last(), QStringLiteral("element iq"));
    }

    void handlerMayDestroyTheParser()
    {
        int elements = 0;
        std::unique_ptr<StreamParser> parser;
        StreamParser::Handlers h;
        h.element = [&](const Element&) {
            ++elements;
            parser.reset();
        };
        parser = std::make_unique<StreamParser>(h);
        parser->feed(kHeader + "<a/><b/><c/>");
        QCOMPARE(elements, 1);
        QVERIFY(!parser);

        int errors = 0;
        h.element = {};
        h.error = [&](const QString&) {
            ++errors;
            parser.reset();
        };
        parser = std::make_unique<StreamParser>(h);
        parser->feed(kHeader + "<a><!-- --></a>");
        QCOMPARE(errors, 1);
    }
};

QTEST_GUILESS_MAIN(TestStreamParser)
#include "tst_streamparser.moc"
