// The flood bound on notices, on a clock the test drives: the normal rate passes untouched, a
// burst folds into one summary at its window's end, and a long flood gives one notice a window.
#include "notify/NoticeFloodBound.h"

#include <QtTest>

using gw::NoticeFloodBound;
using gw::NoticeSource;
using Decision = NoticeFloodBound::Decision;

namespace {

NoticeSource from(const QString& name, qint64 eventId = 0)
{
    return NoticeSource{name, 7, eventId};
}

// A bound whose current window has shown its kBurst notices at t = 0: the next ones fold.
NoticeFloodBound fullBound()
{
    NoticeFloodBound bound;
    for (int i = 0; i < NoticeFloodBound::kBurst; ++i)
        bound.admit(0, from(QStringLiteral("warm-up")), 0);
    return bound;
}

} // namespace

class TestNoticeFloodBound final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalRateShowsEverything_data();
    void normalRateShowsEverything();
    void burstFoldsIntoOneSummaryAtWindowEnd();
    void longFloodGivesOneSummaryPerWindow();
    void summaryText_data();
    void summaryText();
    void distinctBuddiesAreBounded();
};

void TestNoticeFloodBound::normalRateShowsEverything_data()
{
    QTest::addColumn<QList<qint64>>("times");
    QList<qint64> burst(NoticeFloodBound::kBurst, 0);
    QTest::newRow("a burst's worth at once") << burst;
    QList<qint64> steady;
    for (qint64 t = 0; t < 60000; t += NoticeFloodBound::kWindowMs / NoticeFloodBound::kBurst)
        steady << t;
    QTest::newRow("a burst's worth every window, for a minute") << steady;
    QList<qint64> twoBursts(NoticeFloodBound::kBurst, 0);
    twoBursts << QList<qint64>(NoticeFloodBound::kBurst, NoticeFloodBound::kWindowMs);
    QTest::newRow("two bursts, the second as the first window ends") << twoBursts;
    QList<qint64> spread(NoticeFloodBound::kBurst, 4999);
    spread.prepend(0);
    spread.removeLast();
    spread << 5000 << 5001;
    QTest::newRow("ten in the window, more after it") << spread;
}

void TestNoticeFloodBound::normalRateShowsEverything()
{
    QFETCH(QList<qint64>, times);
    NoticeFloodBound bound;
    for (qsizetype i = 0; i < times.size(); ++i) {
        QVERIFY(!bound.takeDueSummary(times[i]));
        QCOMPARE(bound.admit(int(i % 8), from(QStringLiteral("Bob")), times[i]), Decision::Show);
        QVERIFY(!bound.isFolding());
    }
    QVERIFY(!bound.takeDueSummary(times.back() + 10 * NoticeFloodBound::kWindowMs));
    QVERIFY(!bound.windowEnd());
}

void TestNoticeFloodBound::burstFoldsIntoOneSummaryAtWindowEnd()
{
    NoticeFloodBound bound;
    const QStringList names{QStringLiteral("Bob"), QStringLiteral("Carol"), QStringLiteral("Dave"),
                            QStringLiteral("Erin"), QStringLiteral("Frank")};
    QList<Decision> decisions;
    // 25 notices 100 ms apart, from t = 1000: codes 0, 1, 2, 6, 7 in turn.
    const int codes[] = {0, 1, 2, 6, 7};
    for (int i = 0; i < 25; ++i)
        decisions << bound.admit(codes[i % 5], from(names[(i / 2) % 5], 100 + i), 1000 + 100 * i);
    QCOMPARE(decisions.count(Decision::Show), NoticeFloodBound::kBurst);
    QCOMPARE(decisions.indexOf(Decision::Fold), NoticeFloodBound::kBurst); // the first ten show
    QVERIFY(bound.isFolding());
    QCOMPARE(bound.windowEnd(), std::optional<qint64>(6000));

    // Due when the window ends, not before, and only once.
    QVERIFY(!bound.takeDueSummary(5999));
    const auto summary = bound.takeDueSummary(6000);
    QVERIFY(summary);
    QVERIFY(!bound.takeDueSummary(6000));
    QCOMPARE(summary->total, 15);
    QCOMPARE(summary->perType, (std::array<int, 8>{3, 3, 3, 0, 0, 0, 3, 3}));
    // Folded: i = 10..24, names[(i / 2) % 5]: Bob, Bob, Carol, Carol, Dave, ... Erin, Frank.
    QCOMPARE(summary->buddies,
             (QStringList{QStringLiteral("Bob"), QStringLiteral("Carol"), QStringLiteral("Dave")}));
    QCOMPARE(summary->otherBuddies, 2);
    QCOMPARE(summary->first.eventId, 110); // the Show of the summary opens the first folded event
    QCOMPARE(summary->first.accountId, 7);
    QCOMPARE(summary->title(), QStringLiteral("15 more notices"));
    QCOMPARE(
        summary->message(),
        QStringLiteral("Buddy Online: 3, Buddy Offline: 3, Message Received: 3, Typing: 3, Stopped Typing: "
                       "3\nFrom Bob, Carol, Dave and 2 others"));
}

void TestNoticeFloodBound::longFloodGivesOneSummaryPerWindow()
{
    NoticeFloodBound bound;
    int shown = 0;
    QList<int> summaries; // totals, in order
    QList<qint64> summaryTimes;
    // A notice every 100 ms for 20 s; the clock is read every 100 ms as a timer would.
    for (qint64 t = 0; t < 20000; t += 100) {
        if (const auto s = bound.takeDueSummary(t)) {
            summaries << s->total;
            summaryTimes << t;
        }
        if (bound.admit(0, from(QStringLiteral("Bob")), t) == Decision::Show)
            ++shown;
    }
    QCOMPARE(shown, NoticeFloodBound::kBurst);
    QCOMPARE(summaries, (QList<int>{40, 50, 50}));
    QCOMPARE(summaryTimes, (QList<qint64>{5000, 10000, 15000}));
    QCOMPARE(bound.takeDueSummary(20000)->total, 50);

    // The flood has ended: the window after the last summary gets a few notices, which still
    // fold (the flood might go on); then the bound is calm again.
    for (qint64 t = 20000; t < 20300; t += 100)
        QCOMPARE(bound.admit(1, from(QStringLiteral("Carol")), t), Decision::Fold);
    QVERIFY(!bound.takeDueSummary(24999));
    QCOMPARE(bound.takeDueSummary(25000)->total, 3);
    QVERIFY(!bound.windowEnd());
    for (int i = 0; i < NoticeFloodBound::kBurst; ++i)
        QCOMPARE(bound.admit(1, from(QStringLiteral("Carol")), 26000), Decision::Show);

    // A flood that stops dead: the empty window after it ends quietly, and the next notice,
    // however late, opens a calm window.
    NoticeFloodBound stopped = fullBound();
    QCOMPARE(stopped.admit(0, from(QStringLiteral("Dave")), 10), Decision::Fold);
    QCOMPARE(stopped.takeDueSummary(5000)->total, 1);
    QCOMPARE(stopped.windowEnd(), std::optional<qint64>(10000));
    QVERIFY(!stopped.takeDueSummary(10000));
    QVERIFY(!stopped.windowEnd());
    QCOMPARE(stopped.admit(0, from(QStringLiteral("Dave")), 10000), Decision::Show);

    // A summary nobody took before the next window ended is not lost: the two are one.
    NoticeFloodBound unseen = fullBound();
    for (int i = 0; i < 11; ++i)
        unseen.admit(2, from(QStringLiteral("Erin")), 100);
    for (int i = 0; i < 4; ++i)
        unseen.admit(6, from(QStringLiteral("Frank")), 5100);
    const auto merged = unseen.takeDueSummary(11000);
    QVERIFY(merged);
    QCOMPARE(merged->total, 15);
    QCOMPARE(merged->perType[2], 11);
    QCOMPARE(merged->perType[6], 4);
    QCOMPARE(merged->buddies, (QStringList{QStringLiteral("Erin"), QStringLiteral("Frank")}));
}

void TestNoticeFloodBound::summaryText_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");

    QTest::newRow("one") << QList<int>{2} << QStringList{QStringLiteral("Bob")}
                         << QStringLiteral("1 more notice")
                         << QStringLiteral("Message Received: 1\nFrom Bob");
    QTest::newRow("two buddies") << QList<int>{0, 0}
                                 << QStringList{QStringLiteral("Bob"), QStringLiteral("Carol")}
                                 << QStringLiteral("2 more notices")
                                 << QStringLiteral("Buddy Online: 2\nFrom Bob and Carol");
    QTest::newRow("one buddy, many notices")
        << QList<int>{6, 7, 6}
        << QStringList{QStringLiteral("Bob"), QStringLiteral("Bob"), QStringLiteral("Bob")}
        << QStringLiteral("3 more notices") << QStringLiteral("Typing: 2, Stopped Typing: 1\nFrom Bob");
    QTest::newRow("one other") << QList<int>{1, 1, 1, 1}
                               << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                                              QStringLiteral("D")}
                               << QStringLiteral("4 more notices")
                               << QStringLiteral("Buddy Offline: 4\nFrom A, B, C and 1 other");
    QTest::newRow("no names") << QList<int>{0} << QStringList{QString()} << QStringLiteral("1 more notice")
                              << QStringLiteral("Buddy Online: 1");
    // Names are a peer's text: markup and format specifiers stay as they are (the service
    // escapes markup at its edge), breaks and controls become blanks, long names are cut.
    QTest::newRow("markup and specifiers")
        << QList<int>{2, 2}
        << QStringList{QStringLiteral("<b>Eve</b> & %s %n %1 %@"), QStringLiteral("&amp; <a href='x'>y</a>")}
        << QStringLiteral("2 more notices")
        << QStringLiteral("Message Received: 2\nFrom <b>Eve</b> & %s %n %1 %@ and &amp; <a href='x'>y</a>");
    QTest::newRow("breaks and controls")
        << QList<int>{0} << QStringList{QStringLiteral("Mal\nlory\r\t\u2028x\u0000y")}
        << QStringLiteral("1 more notice") << QStringLiteral("Buddy Online: 1\nFrom Mal lory   x y");
    QTest::newRow("long name") << QList<int>{0} << QStringList{QString(39, u'n') + QStringLiteral("😀tail")}
                               << QStringLiteral("1 more notice")
                               << QStringLiteral("Buddy Online: 1\nFrom ") + QString(39, u'n') +
                                      QChar(0x2026);
}

void TestNoticeFloodBound::summaryText()
{
    QFETCH(QList<int>, codes);
    QFETCH(QStringList, names);
    QFETCH(QString, title);
    QFETCH(QString, message);
    NoticeFloodBound bound = fullBound();
    for (qsizetype i = 0; i < codes.size(); ++i)
        QCOMPARE(bound.admit(codes[i], from(names[i]), 1), Decision::Fold);
    const auto summary = bound.takeDueSummary(NoticeFloodBound::kWindowMs);
    QVERIFY(summary);
    QCOMPARE(summary->title(), title);
    QCOMPARE(summary->message(), message);
}

void TestNoticeFloodBound::distinctBuddiesAreBounded()
{
    NoticeFloodBound bound = fullBound();
    const int names = NoticeFloodBound::kMaxDistinctBuddies + 100;
    for (int i = 0; i < names; ++i)
        bound.admit(2, from(QStringLiteral("stranger%1").arg(i)), 1);
    const auto summary = bound.takeDueSummary(NoticeFloodBound::kWindowMs);
    QVERIFY(summary);
    QCOMPARE(summary->total, names);
    QCOMPARE(
        summary->message(),
        QStringLiteral("Message Received: %1\nFrom stranger0, stranger1, stranger2 and more than %2 others")
            .arg(names)
            .arg(NoticeFloodBound::kMaxDistinctBuddies - NoticeFloodBound::kNamedBuddies));
}

QTEST_GUILESS_MAIN(TestNoticeFloodBound)
#include "tst_noticefloodbound.moc"
