/*
 * Checks how Element derives a presence type, escapes itself into XML and survives a round trip
 * through StreamParser. The first two checks are table-driven: a _data method fills rows, and the
 * test of the same name runs once per row on an Element built from the fetched columns. The round
 * trip builds one message tree, writes it behind an opened stream header and compares what the
 * parser hands back. The tests share no state, so they may run in any order.
 */
#include "xmpp/Element.h"
#include "xmpp/StreamParser.h"

#include <QTest>

using gw::xmpp::Element;
using gw::xmpp::StreamEvent;
using gw::xmpp::StreamParser;

class TestElement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void presenceType_data()
    {
        QTest::addColumn<QString>("type"); // null: no attribute
        QTest::addColumn<QString>("expected");
        // A null QString marks the missing attribute, which must read as "available".
        QTest::newRow("absent") << QString() << "available";
        QTest::newRow("unavailable") << "unavailable"
                                     << "unavailable";
        QTest::newRow("upper case") << "UnAvailable"
                                    << "unavailable";
        QTest::newRow("subscribe") << "subscribe"
                                   << "subscribe";
    }
    void presenceType()
    {
        QFETCH(QString, type);
        QFETCH(QString, expected);
        Element p(QStringLiteral("presence"), QStringLiteral("jabber:client"));
        // Null and empty differ here: an empty but non-null type would still be set as an
        // attribute.
        if (!type.isNull())
            p.setAttribute(QStringLiteral("type"), type);
        QCOMPARE(p.presenceType(), expected);
    }

    void serialisation_data()
    {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("xml");
        QTest::newRow("plain") << "a"
                               << ""
                               << "<m xmlns='jabber:client' v='a'/>";
        // Both quotes are escaped in an attribute value but stay as they are in text.
        QTest::newRow("markup characters")
            << "<&>\"'"
            << "<&>\"'"
            << "<m xmlns='jabber:client' v='&lt;&amp;&gt;&quot;&apos;'>&lt;&amp;&gt;\"'</m>";
        // A parser turns raw tabs and line breaks in an attribute into spaces, and a raw carriage
        // return in text into a newline. Character references keep them, so "c\r" is written as
        // "c&#13;".
        QTest::newRow("white space") << "a\tb\nc\r"
                                     << "a\tb\nc\r"
                                     << "<m xmlns='jabber:client' v='a&#9;b&#10;c&#13;'>a\tb\nc&#13;</m>";
        // The explicit length of 5 carries the string past its embedded NUL, which would otherwise
        // end it after two characters.
        QTest::newRow("characters XML cannot carry are dropped")
            << QString::fromUtf16(u"a\u0001\u0000b\uFFFE", 5) << QString::fromUtf16(u"x\u001Fy\uFFFF")
            << "<m xmlns='jabber:client' v='ab'>xy</m>";
        // The text also holds a proper surrogate pair, U+1F600, which must survive next to the
        // dropped half.
        QTest::newRow("lone surrogates are dropped")
            << QString(QChar(0xD800)) + "a"
            << "b" + QString(QChar(0xDC00)) + QString::fromUtf8("\xF0\x9F\x98\x80")
            << QString::fromUtf8("<m xmlns='jabber:client' v='a'>b\xF0\x9F\x98\x80</m>");
    }
    void serialisation()
    {
        QFETCH(QString, attribute);
        QFETCH(QString, text);
        QFETCH(QString, xml);
        Element m(QStringLiteral("m"), QStringLiteral("jabber:client"));
        m.setAttribute(QStringLiteral("v"), attribute);
        m.setText(text);
        QCOMPARE(m.toXml(), xml);
    }

    // What the client writes reads back as the same element.
    void serialisedElementsParseBack()
    {
        Element m(QStringLiteral("message"), QStringLiteral("jabber:client"));
        m.setAttribute(QStringLiteral("to"), QStringLiteral("b@example.org"));
        m.setAttribute(QStringLiteral("id"), QStringLiteral("a'b\"c&d<e>\tf\ng\rh"));
        // appendChild returns a reference to the child inside the tree, so the chained setText
        // changes m itself.
        m.appendChild(Element(QStringLiteral("body"), QStringLiteral("jabber:client")))
            .setText(QStringLiteral("1 < 2 & 3 > 2\r\n\u00e9"));
        m.appendChild(
            Element(QStringLiteral("active"), QStringLiteral("http://jabber.org/protocol/chatstates")));
        // Written without a declaration of its own, this child would inherit jabber:client from
        // its parent when read back.
        m.appendChild(Element(QStringLiteral("x"))); // no namespace at all
        // The XML namespace may not be declared: its prefix is written, and the children around
        // and inside it keep the default namespace.
        m.appendChild(Element(QStringLiteral("lang"), QStringLiteral("http://www.w3.org/XML/1998/namespace")))
            .appendChild(Element(QStringLiteral("thread"), QStringLiteral("jabber:client")));
        QCOMPARE(m.attribute(u"to"), QStringLiteral("b@example.org"));
        m.setAttribute(QStringLiteral("to"), QStringLiteral("c@example.org")); // replaces in place
        QCOMPARE(m.attributes().size(), 2);

        Element parsed;
        StreamParser parser;
        // The stream element is left open, as on a live connection. Its header already declares
        // jabber:client, so toXml is told to leave that declaration out.
        for (const StreamEvent& event : parser.feed(
                 "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" +
                 m.toXml(u"jabber:client").toUtf8())) {
            if (event.type == StreamEvent::Type::Element)
                parsed = event.element;
        }
        QVERIFY(!parser.hasError());
        // This comparison comes before the firstChild dereferences below: a mismatch ends the test
        // here, so a missing child is not dereferenced.
        QCOMPARE(parsed.toXml(), m.toXml());
        QCOMPARE(parsed.attribute(u"id"), m.attribute(u"id"));
        QCOMPARE(parsed.firstChild(u"body")->text(), m.firstChild(u"body")->text());
        QCOMPARE(parsed.firstChild(u"x")->ns(), QString());
        QVERIFY(m.toXml(u"jabber:client").startsWith("<message to="));
        QVERIFY(m.toXml(u"jabber:client").endsWith("<xml:lang><thread/></xml:lang></message>"));
        QCOMPARE(parsed.firstChild(u"lang")->firstChild(u"thread")->ns(), QStringLiteral("jabber:client"));
    }
};

QTEST_GUILESS_MAIN(TestElement)
#include "tst_element.moc"
