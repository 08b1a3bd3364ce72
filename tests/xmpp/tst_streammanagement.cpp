// Stream Management's counts and queue: what an acknowledgement from the server may say, and
// what is left to send again after it.

#include "xmpp/Namespaces.h"
#include "xmpp/StreamManagement.h"

#include <QtTest>

using namespace gw::xmpp;

namespace {

Element message(int n)
{
    Element m(QStringLiteral("message"), ns::client);
    m.setAttribute(QStringLiteral("id"), QString::number(n));
    return m;
}

QStringList ids(const QList<Element>& stanzas)
{
    QStringList out;
    for (const Element& e : stanzas)
        out << e.attribute(u"id");
    return out;
}

// Three messages sent after <enable/>, with two elements that are no stanzas between them.
StreamManagement threeSent()
{
    StreamManagement sm;
    sm.sent(message(0)); // before <enable/>: the server does not count it
    sm.enableSent();
    Element enabled(QStringLiteral("enabled"), ns::sm);
    enabled.setAttribute(QStringLiteral("id"), QStringLiteral("s1"));
    enabled.setAttribute(QStringLiteral("resume"), QStringLiteral("true"));
    // enabled() reads both attributes: resume='true' makes canResume() true, and the id comes back
    // later as previd.
    sm.enabled(enabled);
    sm.sent(message(1));
    // Requests and answers also pass through sent(), yet only the stanzas count: five calls since
    // enableSent() give a sentCount() of 3.
    sm.sent(StreamManagement::request());
    sm.sent(message(2));
    sm.sent(Element(QStringLiteral("a"), ns::sm));
    sm.sent(message(3));
    return sm;
}

} // namespace

class TestStreamManagement : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // parseCount() takes ASCII digits alone, from 0 to 4294967295 (2^32 - 1). The value column is
    // 64 bits wide so that the largest count and the -1 for a refusal both fit.
    void countsAreStrict_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("value"); // -1: refused
        QTest::newRow("zero") << "0" << qint64(0);
        QTest::newRow("largest") << "4294967295" << qint64(4294967295);
        QTest::newRow("leading zeros") << "0000000007" << qint64(7);
        QTest::newRow("one past 32 bits") << "4294967296" << qint64(-1);
        // This number overflows 64 bits as well, so a parser that multiplies on without a check
        // could wrap round to a wrong value.
        QTest::newRow("far past 32 bits") << "99999999999999999999" << qint64(-1);
        QTest::newRow("negative") << "-1" << qint64(-1);
        QTest::newRow("plus sign") << "+1" << qint64(-1);
        QTest::newRow("blank before") << " 1" << qint64(-1);
        QTest::newRow("blank after") << "1 " << qint64(-1);
        QTest::newRow("empty") << "" << qint64(-1);
        QTest::newRow("hex") << "0x10" << qint64(-1);
        QTest::newRow("word") << "three" << qint64(-1);
        // U+0663 is a digit to QChar::isDigit(), so the check has to be for '0' to '9' themselves.
        QTest::newRow("arabic-indic digit") << QString(QChar(0x0663)) << qint64(-1);
        QTest::newRow("a megabyte of digits") << QString(1 << 20, u'1') << qint64(-1);
    }
    void countsAreStrict()
    {
        QFETCH(QString, text);
        QFETCH(qint64, value);
        const auto parsed = StreamManagement::parseCount(text);
        if (value < 0)
            QVERIFY(!parsed);
        else
            QCOMPARE(qint64(*parsed), value);
    }

    // Each row works on a queue of messages 1, 2 and 3. A count h is a total since <enable/>, not
    // a step: "2" leaves message 3, and "1" then "3" leave none.
    void acknowledgements_data()
    {
        QTest::addColumn<QStringList>("acks"); // the server's h values, in order
        QTest::addColumn<bool>("lastAccepted");
        QTest::addColumn<QStringList>("pending");
        QTest::newRow("nothing yet") << QStringList{"0"} << true << QStringList{"1", "2", "3"};
        QTest::newRow("some") << QStringList{"2"} << true << QStringList{"3"};
        QTest::newRow("all") << QStringList{"3"} << true << QStringList{};
        QTest::newRow("in two steps") << QStringList{"1", "3"} << true << QStringList{};
        QTest::newRow("the same twice") << QStringList{"2", "2"} << true << QStringList{"3"};
        // Only 3 were sent, so 4 is impossible; a refused count leaves the queue as it was.
        QTest::newRow("one more than sent") << QStringList{"4"} << false << QStringList{"1", "2", "3"};
        // The first count removes 1 and 2; the lower one after it is refused and does not bring
        // them back.
        QTest::newRow("backwards") << QStringList{"2", "1"} << false << QStringList{"3"};
        // Taken as wrapped past 2^32, it would acknowledge four billion stanzas never sent.
        QTest::newRow("largest count") << QStringList{"4294967295"} << false << QStringList{"1", "2", "3"};
        QTest::newRow("malformed") << QStringList{"2x"} << false << QStringList{"1", "2", "3"};
    }
    void acknowledgements()
    {
        QFETCH(QStringList, acks);
        QFETCH(bool, lastAccepted);
        QFETCH(QStringList, pending);
        StreamManagement sm = threeSent();
        QCOMPARE(sm.sentCount(), 3u);
        QVERIFY(sm.canResume());
        bool accepted = false;
        // Only the last result is kept; the effect of earlier counts shows in pending().
        for (const QString& h : acks)
            accepted = sm.acknowledge(h);
        QCOMPARE(accepted, lastAccepted);
        QCOMPARE(ids(sm.pending()), pending);
        QCOMPARE(sm.unacknowledged(), quint32(pending.size()));
    }

    void handledCountIsAnsweredAndResumed()
    {
        StreamManagement sm = threeSent();
        for (int i = 0; i < 4; ++i)
            sm.handled();
        const Element a = sm.answer();
        QCOMPARE(a.ns(), ns::sm);
        QCOMPARE(a.attribute(u"h"), QStringLiteral("4"));
        // answer() reports the count without resetting it, so resume() gives the same 4, with the
        // id from <enabled/> as previd.
        const Element resume = sm.resume();
        QCOMPARE(resume.attribute(u"h"), QStringLiteral("4"));
        QCOMPARE(resume.attribute(u"previd"), QStringLiteral("s1"));
    }

    void noResumptionUnlessOffered()
    {
        StreamManagement sm;
        sm.enableSent();
        Element enabled(QStringLiteral("enabled"), ns::sm);
        enabled.setAttribute(QStringLiteral("id"), QStringLiteral("s1")); // no resume='true'
        sm.enabled(enabled);
        // Acknowledgements work without resumption: <enabled/> turns the first on, and
        // resume='true' is needed for the second.
        QVERIFY(sm.isOn());
        QVERIFY(!sm.canResume());
    }

    void queueIsBounded()
    {
        // A server that never acknowledges: the newest stanzas are kept, the count goes on.
        StreamManagement sm = threeSent();
        const int extra = int(StreamManagement::kMaxUnacknowledged) + 10;
        // Ids run from 4 to 3 + extra, so the last id equals the number of stanzas sent. That is
        // 13 more than the bound, so the oldest 13 are dropped and the queue starts at id 14.
        for (int i = 4; i < 4 + extra; ++i)
            sm.sent(message(i));
        const QList<Element> kept = sm.pending();
        QCOMPARE(kept.size(), qsizetype(StreamManagement::kMaxUnacknowledged));
        QCOMPARE(kept.last().attribute(u"id"), QString::number(3 + extra));
        QCOMPARE(sm.sentCount(), quint32(3 + extra));
        // All but the last two acknowledged: exactly those two are left.
        QVERIFY(sm.acknowledge(QString::number(sm.sentCount() - 2)));
        // The count covers dropped stanzas too, so it has to be matched to where the queue now
        // begins. Removing one entry for each newly acknowledged stanza, 1 + extra of them, would
        // empty the queue.
        QCOMPARE(ids(sm.pending()), (QStringList{QString::number(2 + extra), QString::number(3 + extra)}));
    }
};

QTEST_GUILESS_MAIN(TestStreamManagement)
#include "tst_streammanagement.moc"
