/*
 * Checks that Jid splits and normalises addresses, and that the stringprep functions agree with
 * libidn on ASCII. A table of valid and invalid texts drives parse(), which compares repeated and
 * uncached results first, then the accessors, and finally feeds the prepared form back in. Two
 * further tests stress the memory behind Jid::parse, with many distinct addresses and with a text
 * edited in place. That memory outlasts a single call, so expectations must hold whatever earlier
 * calls have left in it.
 */
#include "xmpp/Jid.h"
#include "xmpp/Stringprep.h"

#include <QTest>
#include <stringprep.h>

using gw::xmpp::Jid;

namespace {

// libidn's own answer for a profile, the reference for text the program prepares by itself.
std::optional<QString> libidnPrepared(const QString& text, const Stringprep_profile* profile)
{
    QByteArray buffer = text.toUtf8();
    // Taken before the resize, because it marks where the terminator goes.
    const qsizetype used = buffer.size();
    // stringprep rewrites the buffer in place and its result can be longer than the input. The
    // size of 1024 leaves room for 1023 bytes and a NUL, so text must not exceed 1023 bytes in
    // UTF-8.
    buffer.resize(1024);
    // Growing a QByteArray leaves the new bytes uninitialised, and stringprep reads up to the
    // first NUL.
    buffer[used] = '\0';
    // With no flags set, unassigned code points are let through. A failure of any kind becomes
    // nullopt.
    if (::stringprep(buffer.data(), size_t(buffer.size()), Stringprep_profile_flags(0), profile) !=
        STRINGPREP_OK)
        return std::nullopt;
    return QString::fromUtf8(buffer.constData());
}

} // namespace

class TestJid : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("resource");

        auto ok = [](const char* name, const QString& text, const QString& node, const QString& domain,
                     const QString& resource = {}) {
            QTest::newRow(name) << text << true << node << domain << resource;
        };
        // The unused columns still need values, since a row must fill each column.
        auto bad = [](const char* name, const QString& text) {
            QTest::newRow(name) << text << false << QString() << QString() << QString();
        };
        const QString u = QStringLiteral("u");

        ok("bare", "alice@example.org", "alice", "example.org");
        ok("full", "alice@example.org/Home", "alice", "example.org", "Home");
        ok("domain only", "example.org", "", "example.org");
        ok("domain and resource", "example.org/r", "", "example.org", "r");
        ok("node and domain fold, resource keeps case", "Alice@Example.ORG/HoMe", "alice", "example.org",
           "HoMe");
        // The first slash decides: what follows it is resource, even if it holds more slashes or
        // an @.
        ok("resource may hold @ and /", "a@b.example/c@d/e", "a", "b.example", "c@d/e");
        ok("@ after / belongs to the resource", "b.example/c@d", "", "b.example", "c@d");
        ok("international node", QString::fromUtf8("Ñandú@example.org"), QString::fromUtf8("ñandú"),
           "example.org");
        ok("international domain", QString::fromUtf8("u@BÜCHER.example"), u,
           QString::fromUtf8("bücher.example"));
        ok("international domain, one letter", QString::fromUtf8("u@ñ.example"), u,
           QString::fromUtf8("ñ.example"));
        // U+3002 separates labels just as a dot does, and comes out as a plain dot.
        ok("ideographic full stop", QString::fromUtf8("u@例え\u3002テスト"), u,
           QString::fromUtf8("例え.テスト"));
        ok("final dot dropped", "u@example.org.", u, "example.org");
        ok("NFKC in the node", QString::fromUtf8("\uFB01@example.org"), "fi", "example.org");
        ok("soft hyphen mapped to nothing", QString::fromUtf8("a\u00ADb@example.org"), "ab", "example.org");
        // The stringprep tables stop at Unicode 3.2, so this later emoji counts as unassigned and
        // must be accepted.
        ok("unassigned (newer) code point in the resource",
           QString::fromUtf8("u@example.org/phone \U0001F4F1"), u, "example.org",
           QString::fromUtf8("phone \U0001F4F1"));
        ok("IPv4 domain", "u@127.0.0.1", u, "127.0.0.1");
        ok("IPv6 literal", "u@[::1]/r", u, "[::1]", "r");
        ok("node at the length limit", QString(1023, u'n') + "@example.org", QString(1023, u'n'),
           "example.org");
        ok("Facebook form", "-100001234567890@chat.facebook.com", "-100001234567890", "chat.facebook.com");

        bad("empty", "");
        bad("empty node", "@example.org");
        bad("empty domain", "alice@");
        bad("empty domain with resource", "alice@/r");
        bad("empty resource", "alice@example.org/");
        bad("only a slash", "/");
        bad("two @ before the resource", "a@b@example.org");
        bad("prohibited in node: quote", "a\"b@example.org");
        bad("prohibited in node: colon", "a:b@example.org");
        bad("prohibited in node: space", "a b@example.org");
        bad("control character in resource", QString::fromUtf8("u@example.org/a\u0007b"));
        // "a", NUL, "b" and "@" plus the 11 characters of the domain make 15. Without the count,
        // the string would end at the NUL.
        bad("NUL in node", QString::fromUtf16(u"a\u0000b@example.org", 15));
        bad("lone surrogate", "u@example.org/" + QString(QChar(0xD800)));
        bad("space in domain", "u@exa mple.org");
        bad("punctuation in domain", "u@exa!mple.org");
        bad("empty label", "u@example..org");
        bad("leading dot", "u@.example.org");
        bad("two final dots", "u@example.org..");
        // A label may have 63 characters, so 64 is the shortest that fails.
        bad("label too long", "u@" + QString(64, u'a') + ".org");
        bad("node too long", QString(1024, u'n') + "@example.org");
        bad("resource too long", "u@example.org/" + QString(1024, u'r'));
        // The QString holds just 400 units, but each ligature expands to three letters, so a check
        // on the unprepared length would let it pass.
        bad("node too long after NFKC", QString(400, QChar(0xFB03)) + "@example.org"); // ffi: 1200 bytes
        // A right-to-left string may not contain left-to-right letters such as this "a".
        bad("bidi mixing in resource", QString::fromUtf8("u@example.org/\u05D0a\u05D1"));
        bad("bad IPv6 literal", "u@[::g]");
        // The soft hyphen vanishes in preparation, and the node left over is as empty as in
        // "@example.org".
        bad("node mapped to nothing", QString::fromUtf8("\u00AD@example.org"));
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, node);
        QFETCH(QString, domain);
        QFETCH(QString, resource);

        const auto jid = Jid::parse(text);
        QCOMPARE(jid.has_value(), valid);
        // a remembered result is the same as a fresh one, valid or not
        QCOMPARE(Jid::parse(text), jid);
        // These comparisons come before the early return, so refusals are covered as well as
        // parsed addresses.
        QCOMPARE(Jid::parseUncached(text), jid);
        if (!valid)
            return;
        QCOMPARE(jid->node(), node);
        QCOMPARE(jid->domain(), domain);
        QCOMPARE(jid->resource(), resource);
        QCOMPARE(jid->isBare(), resource.isEmpty());

        // The expected text is put together from the columns, leaving out the @ when there is no
        // node.
        const QString bare = node.isEmpty() ? domain : node + '@' + domain;
        QCOMPARE(jid->bare(), bare);
        QCOMPARE(jid->full(), resource.isEmpty() ? bare : bare + '/' + resource);
        QCOMPARE(jid->bareJid().full(), bare);
        // the text forms are already prepared: parsing them again changes nothing
        QCOMPARE(Jid::parse(jid->full()), jid);
        QCOMPARE(Jid::fromParts(node, domain, resource), jid);
    }

    void cacheStaysBounded()
    {
        // More distinct senders than the cache holds, then the first ones again: every answer
        // is still the right one, however often the cache has been emptied.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 10000; ++i) {
                const QString text = QStringLiteral("User%1@Example.ORG/r%1").arg(i);
                const auto jid = Jid::parse(text);
                QVERIFY(jid);
                QCOMPARE(jid->full(), QStringLiteral("user%1@example.org/r%1").arg(i));
            }
        }
        // Asked twice, so that a remembered refusal is tested as well as a first one.
        QVERIFY(!Jid::parse(u"@example.org"));
        QVERIFY(!Jid::parse(u"@example.org"));
    }

    // The cache keeps the caller's own text as its key: a text changed in place afterwards
    // gets its own answer, and the answer for the earlier text stays right.
    void textChangedInPlaceAfterParsing()
    {
        QString text = QStringLiteral("alice@example.org/a");
        QCOMPARE(Jid::parse(text)->resource(), QStringLiteral("a"));
        // Same length, different last character: a key that followed the caller's buffer would now
        // be wrong.
        text[text.size() - 1] = u'b';
        QCOMPARE(Jid::parse(text)->resource(), QStringLiteral("b"));
        QCOMPARE(Jid::parse(QStringLiteral("alice@example.org/a"))->resource(), QStringLiteral("a"));
        // What remains is "alice", which without an @ is a domain.
        text.truncate(5);
        QCOMPARE(Jid::parse(text)->full(), QStringLiteral("alice"));
        QVERIFY(!Jid::parse(QString()));
        QVERIFY(!Jid::parse(QStringLiteral("")));
    }

    // Plain ASCII is prepared without libidn: each character, alone and amid letters of
    // both cases, must come out of every profile as libidn's own tables make it.
    void asciiPreparedAsLibidnDoes_data()
    {
        // The number indexes both ours and reference below, so the two arrays must keep the order
        // of these rows.
        QTest::addColumn<int>("profile");
        QTest::newRow("nodeprep") << 0;
        QTest::newRow("nameprep") << 1;
        QTest::newRow("resourceprep") << 2;
    }
    void asciiPreparedAsLibidnDoes()
    {
        QFETCH(int, profile);
        using Prepare = std::optional<QString> (*)(QStringView, qsizetype);
        const Prepare ours[] = {gw::xmpp::stringprep::nodeprep, gw::xmpp::stringprep::nameprep,
                                gw::xmpp::stringprep::resourceprep};
        const Stringprep_profile* const reference[] = {stringprep_xmpp_nodeprep, stringprep_nameprep,
                                                       stringprep_xmpp_resourceprep};
        // Starts at 1 because libidnPrepared passes a C string, which a NUL would cut short.
        for (char16_t c = 1; c < 0x80; ++c) {
            const QString one(QChar{c});
            // For "X" the texts are "X", "AbXcD" and "XX".
            for (const QString& text : {one, QString(u"Ab" + one + u"cD"), QString(one + one)}) {
                const auto expected = libidnPrepared(text, reference[profile]);
                const auto got = ours[profile](text, 1023);
                // QVERIFY2 lets the message name the code point, such as U+0041, which matters
                // when the character is not printable.
                QVERIFY2(
                    got == expected,
                    qPrintable(
                        QStringLiteral("U+%1 in \"%2\"").arg(int(c), 4, 16, QLatin1Char('0')).arg(text)));
            }
        }
        // The length limit counts the same.
        QCOMPARE(ours[profile](QString(1023, u'X'), 1023),
                 libidnPrepared(QString(1023, u'X'), reference[profile]));
        // One character over the limit must be refused, though each of them is valid.
        QVERIFY(!ours[profile](QString(1024, u'x'), 1023));
    }

    void equality()
    {
        // Node and domain compare without regard to case because parsing folds them; the resource
        // below keeps its case and so differs.
        QCOMPARE(Jid::parse(u"ALICE@example.org/r"), Jid::parse(u"alice@EXAMPLE.org/r"));
        QVERIFY(Jid::parse(u"alice@example.org/r") != Jid::parse(u"alice@example.org/R"));
        QVERIFY(*Jid::parse(u"alice@example.org/r") != Jid::parse(u"alice@example.org/r")->bareJid());
    }
};

QTEST_GUILESS_MAIN(TestJid)
#include "tst_jid.moc"
