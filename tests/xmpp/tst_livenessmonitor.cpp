// When a signed-in stream pings and when it gives the link up, on times the test gives.

#include "xmpp/LivenessMonitor.h"
#include "xmpp/Namespaces.h"

#include <QtTest>

using namespace gw::xmpp;
using namespace std::chrono_literals;
using Action = LivenessMonitor::Check::Action;

class TestLivenessMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quietLinkIsPingedThenGivenUp();
    void busyLinkIsNeverPinged();
    void zeroIdleSwitchesItOff();
    void pingStanza();
};

void TestLivenessMonitor::quietLinkIsPingedThenGivenUp()
{
    const LivenessMonitor::TimePoint t0{};
    LivenessMonitor monitor;
    QCOMPARE(monitor.start(t0).value_or(0s), std::chrono::milliseconds(150s));
    // A byte 100 s in: no re-arm, and the check at 150 s waits for the rest of an idle time.
    QVERIFY(!monitor.received(t0 + 100s));
    auto check = monitor.check(t0 + 150s);
    QCOMPARE(check.action, Action::Wait);
    QCOMPARE(check.next, std::chrono::milliseconds(100s));
    // Silent for 150 s: a ping, and 25 s for its answer.
    check = monitor.check(t0 + 250s);
    QCOMPARE(check.action, Action::Ping);
    QCOMPARE(check.next, std::chrono::milliseconds(25s));
    // Anything at all answers it: a whole idle time again.
    QCOMPARE(monitor.received(t0 + 260s).value_or(0s), std::chrono::milliseconds(150s));
    QCOMPARE(monitor.check(t0 + 410s).action, Action::Ping);
    // A check that comes early waits for the rest of the answer time.
    check = monitor.check(t0 + 420s);
    QCOMPARE(check.action, Action::Wait);
    QCOMPARE(check.next, std::chrono::milliseconds(15s));
    check = monitor.check(t0 + 435s);
    QCOMPARE(check.action, Action::GiveUp);
    QCOMPARE(check.silent, std::chrono::seconds(175));

    // Starting again forgets the unanswered ping.
    monitor.start(t0 + 500s);
    QVERIFY(!monitor.received(t0 + 501s));
}

void TestLivenessMonitor::busyLinkIsNeverPinged()
{
    const LivenessMonitor::TimePoint t0{};
    LivenessMonitor monitor;
    monitor.setLiveness({10s, 5s});
    monitor.start(t0);
    for (int s = 1; s <= 100; ++s) {
        monitor.received(t0 + std::chrono::seconds(s));
        if (s % 10 == 0)
            QCOMPARE(monitor.check(t0 + std::chrono::seconds(s)).action, Action::Wait);
    }
}

void TestLivenessMonitor::zeroIdleSwitchesItOff()
{
    LivenessMonitor monitor;
    monitor.setLiveness({0s, 25s});
    QVERIFY(!monitor.enabled());
    QVERIFY(!monitor.start(LivenessMonitor::TimePoint{}));
}

void TestLivenessMonitor::pingStanza()
{
    LivenessMonitor monitor;
    QCOMPARE(
        monitor.ping(QStringLiteral("example.org")).toXml(ns::client),
        QStringLiteral("<iq type='get' id='ping_1' to='example.org'><ping xmlns='urn:xmpp:ping'/></iq>"));
    QCOMPARE(monitor.ping(QStringLiteral("example.org")).attribute(u"id"), QStringLiteral("ping_2"));
}

QTEST_GUILESS_MAIN(TestLivenessMonitor)
#include "tst_livenessmonitor.moc"
