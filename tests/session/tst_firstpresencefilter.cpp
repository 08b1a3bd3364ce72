/*
 * Checks the rule that tells the flood of presences after a sign-in from real news, using made-up
 * millisecond times so that no test waits. A table of scripted steps is fed to a fresh filter, and
 * each verdict is compared with the sign at the end of its step. The filter remembers senders
 * between steps, so the order within a row matters, and times are counted from the latest restart.
 */
#include "session/FirstPresenceFilter.h"

#include <QTest>

using gw::FirstPresenceFilter;

// Each step is "SENDER AT_MS +" (passes) or "SENDER AT_MS -" (swallowed), or "restart AT_MS".
class FirstPresenceFilterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rule_data();
    void rule();
    void noBurstBeforeFirstRestart();
};

void FirstPresenceFilterTest::rule_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("first swallowed, second passed")
        << QStringList{"bob@x/phone 0 -", "bob@x/phone 10 +", "bob@x/phone 20 +"};
    QTest::newRow("each resource is its own sender")
        << QStringList{"bob@x/a 0 -", "bob@x/a 1 +", "bob@x/b 2 -", "bob@x/b 3 +"};
    QTest::newRow("sender texts compare case-sensitively") << QStringList{"Bob@x 0 -", "bob@x 1 -"};
    QTest::newRow("bare and full are different senders") << QStringList{"bob@x 0 -", "bob@x/r 1 -"};
    // Each new sender comes 4999 ms after the one before and is swallowed; d comes exactly 5000 ms
    // after c and passes.
    QTest::newRow("new senders keep the burst open")
        << QStringList{"a@x 1000 -", "b@x 5999 -", "c@x 10998 -", "d@x 15998 +"};
    QTest::newRow("quiet for five seconds ends the burst")
        << QStringList{"a@x 1000 -", "b@x 6000 +", "c@x 6001 +"};
    QTest::newRow("no presence for five seconds after authentication") << QStringList{"a@x 5000 +"};
    // The repeats at 3000 and 4999 do not count as activity: b at 5000 is measured from a's first
    // presence at 0, so the burst is over.
    QTest::newRow("known senders do not keep the burst open")
        << QStringList{"a@x 0 -", "a@x 3000 +", "a@x 4999 +", "b@x 5000 +"};
    // No gap here exceeds 4000 ms, so the quiet rule never applies, and just the limit of 60000 ms
    // can let q through.
    QTest::newRow("the burst ends a minute after authentication at the latest") << QStringList{
        "a@x 0 -",     "b@x 4000 -",  "c@x 8000 -",  "d@x 12000 -", "e@x 16000 -", "f@x 20000 -",
        "g@x 24000 -", "h@x 28000 -", "i@x 32000 -", "j@x 36000 -", "k@x 40000 -", "l@x 44000 -",
        "m@x 48000 -", "n@x 52000 -", "o@x 56000 -", "p@x 59999 -", "q@x 60000 +"};
    QTest::newRow("an over burst stays over")
        << QStringList{"a@x 0 -", "b@x 7000 +", "c@x 7001 +", "d@x 7002 +"};
    QTest::newRow("restart forgets senders and opens a new burst")
        << QStringList{"a@x 0 -", "a@x 1 +", "restart 100", "a@x 101 -", "a@x 102 +"};
    QTest::newRow("restart after the burst opens a new one")
        << QStringList{"a@x 0 -", "b@x 9000 +", "restart 10000", "b@x 10001 -", "b@x 10002 +"};
}

void FirstPresenceFilterTest::rule()
{
    QFETCH(QStringList, steps);
    FirstPresenceFilter filter;
    filter.restart(0);
    for (const QString& step : std::as_const(steps)) {
        const QStringList parts = step.split(u' ');
        if (parts[0] == u"restart") {
            filter.restart(parts[1].toLongLong());
            continue;
        }
        const bool expected = parts[2] == u"+";
        // The step's own text is the failure message, which shows where in the row the filter went
        // wrong.
        QVERIFY2(filter.passes(parts[0], parts[1].toLongLong()) == expected, qPrintable(step));
    }
}

// Without a restart there is no burst to swallow anything, so even a sender's first presence
// passes.
void FirstPresenceFilterTest::noBurstBeforeFirstRestart()
{
    FirstPresenceFilter filter;
    QVERIFY(filter.passes(QStringLiteral("a@x"), 0));
    QVERIFY(!filter.isInBurst(0));
}

QTEST_GUILESS_MAIN(FirstPresenceFilterTest)
#include "tst_firstpresencefilter.moc"
