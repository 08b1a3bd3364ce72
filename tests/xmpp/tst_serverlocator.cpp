// Where the client connects, without a socket or a network: the configured host, the targets
// made from SRV answers, and the count of redirects across sign-ins, on a clock the test sets.

#include "xmpp/ServerLocator.h"

#include <QtTest>

using namespace gw::xmpp;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH carry this type through QMetaType. The macro has to stand at global
// scope, so the full type is spelled out here.
Q_DECLARE_METATYPE(std::optional<QList<gw::xmpp::ClientTarget>>)

namespace {

Element seeOtherHost(const QString& target)
{
    Element error(QStringLiteral("error"), ns::stream);
    error.appendChild(Element(QStringLiteral("see-other-host"), ns::streamErrors)).setText(target);
    return error;
}

QStringList drain(ServerLocator& locator)
{
    QStringList targets;
    while (const auto t = locator.next())
        targets << (t->directTls ? QStringLiteral("tls://") : QString()) + t->host + u':' +
                       QString::number(t->port);
    return targets;
}

} // namespace

class TestServerLocator : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void overrideIsTheOneTarget();
    void serviceRecords_data();
    void serviceRecords();
    void redirectsInARow();
    void aStableSessionEndsTheSeries();
    void redirectWithoutAHost_data();
    void redirectWithoutAHost();
};

void TestServerLocator::overrideIsTheOneTarget()
{
    ServerLocator locator;
    QVERIFY(locator.begin(QStringLiteral("example.org"), QStringLiteral("tls://chat.example.org:443")));
    QCOMPARE(drain(locator), QStringList{"tls://chat.example.org:443"});
    // Port 70000 is above 65535, so begin() refuses the text. It does not fall back to the domain
    // either: next() has nothing to give.
    QVERIFY(!locator.begin(QStringLiteral("example.org"), QStringLiteral("host:70000")));
    QVERIFY(!locator.next());
}

void TestServerLocator::serviceRecords_data()
{
    using Records = std::optional<QList<ClientTarget>>;
    QTest::addColumn<Records>("direct");
    QTest::addColumn<Records>("starttls");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<bool>("noService");
    // An empty optional stands for a lookup without an answer, which differs from an answer that
    // says the service is not offered.
    const Records none;
    QTest::newRow("no answers: the domain") << none << none << QStringList{"example.org:5222"} << false;
    QTest::newRow("both services, the domain last")
        << Records({{"tls.example.org.", 443, 10, 0}}) << Records({{"xmpp.example.org.", 5222, 10, 0}})
        << QStringList{"tls://tls.example.org:443", "xmpp.example.org:5222", "example.org:5222"} << false;
    // Without its final dot the first record equals the fallback example.org:5222, so no fallback
    // is added and the domain keeps the place the record gave it.
    QTest::newRow("the domain listed is not tried twice")
        << none << Records({{"example.org.", 5222, 5, 0}, {"b.example.org.", 5222, 10, 0}})
        << QStringList{"example.org:5222", "b.example.org:5222"} << false;
    QTest::newRow("the domain on another port is not the domain")
        << none << Records({{"example.org.", 5269, 5, 0}})
        << QStringList{"example.org:5269", "example.org:5222"} << false;
    // A single record with the host "." is how DNS says that a service is not offered; here even
    // the fallback to the domain is left out.
    QTest::newRow("'.' for STARTTLS, no direct TLS: no XMPP")
        << none << Records({{".", 0, 0, 0}}) << QStringList() << true;
    QTest::newRow("'.' for STARTTLS, direct TLS offered")
        << Records({{"tls.example.org.", 5223, 0, 0}}) << Records({{".", 0, 0, 0}})
        << QStringList{"tls://tls.example.org:5223", "example.org:5222"} << false;
}

void TestServerLocator::serviceRecords()
{
    using Records = std::optional<QList<ClientTarget>>;
    QFETCH(Records, direct);
    QFETCH(Records, starttls);
    QFETCH(QStringList, targets);
    QFETCH(bool, noService);
    ServerLocator locator;
    // setServiceRecords() replaces the target that begin() took from the override: "unused:1"
    // appears in no expected list.
    QVERIFY(locator.begin(QStringLiteral("example.org"), QStringLiteral("unused:1")));
    locator.setServiceRecords(direct, starttls);
    QCOMPARE(locator.offersNoService(), noService);
    QCOMPARE(drain(locator), targets);
}

void TestServerLocator::redirectsInARow()
{
    // Before a sign-in or after short sessions alike: five are followed, the sixth is not.
    std::chrono::steady_clock::time_point now{};
    ServerLocator locator([&] { return now; });
    QVERIFY(locator.begin(QStringLiteral("example.org"), QStringLiteral("first.example.org")));
    QVERIFY(locator.redirect(seeOtherHost(QStringLiteral("second.example.org:5223"))));
    // redirect() replaces the targets not yet tried: first.example.org was never taken, and it is
    // gone all the same.
    QCOMPARE(drain(locator), QStringList{"second.example.org:5223"});
    for (int i = 2; i <= ServerLocator::kMaxRedirects; ++i) {
        locator.sessionStarted();
        // One millisecond under a minute, with the default stable time: too short to end the
        // series, so the count goes up with each round.
        now += 59'999ms;
        QVERIFY2(locator.redirect(seeOtherHost(QStringLiteral("host%1").arg(i))),
                 qPrintable(QString::number(i)));
        QCOMPARE(locator.redirectsInARow(), i);
    }
    locator.sessionStarted();
    now += 1s;
    QVERIFY(!locator.redirect(seeOtherHost(QStringLiteral("host6"))));

    // A new attempt counts from nothing.
    QVERIFY(locator.begin(QStringLiteral("example.org"), QStringLiteral("first.example.org")));
    QVERIFY(locator.redirect(seeOtherHost(QStringLiteral("again"))));
    QCOMPARE(locator.redirectsInARow(), 1);
}

void TestServerLocator::aStableSessionEndsTheSeries()
{
    std::chrono::steady_clock::time_point now{};
    ServerLocator locator([&] { return now; });
    locator.setStableAfter(30s);
    QVERIFY(locator.begin(QStringLiteral("example.org"), QStringLiteral("first.example.org")));
    for (int i = 0; i < ServerLocator::kMaxRedirects; ++i)
        QVERIFY(locator.redirect(seeOtherHost(QStringLiteral("host"))));
    // Up for the whole time: the sixth redirect starts a new series.
    locator.sessionStarted();
    // Exactly the stable time since sessionStarted(), so the limit itself already counts as
    // stable.
    now += 30s;
    QVERIFY(locator.redirect(seeOtherHost(QStringLiteral("host"))));
    QCOMPARE(locator.redirectsInARow(), 1);
    // A session that ended (lost, not redirected) after the time counts the same.
    locator.sessionStarted();
    // The 40 s up to sessionEnded() decide, not the hour that follows: the session's length is
    // settled when it ends.
    now += 40s;
    locator.sessionEnded();
    now += 1h;
    QVERIFY(locator.redirect(seeOtherHost(QStringLiteral("host"))));
    QCOMPARE(locator.redirectsInARow(), 1);
    // Time without a session does not count.
    for (int i = 2; i <= ServerLocator::kMaxRedirects; ++i)
        QVERIFY(locator.redirect(seeOtherHost(QStringLiteral("host"))));
    // The redirects above bring the count from 1 to 5. No session is open, so the hour resets
    // nothing and the next redirect is refused.
    now += 1h;
    QVERIFY(!locator.redirect(seeOtherHost(QStringLiteral("host"))));
}

void TestServerLocator::redirectWithoutAHost_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("bad port") << "host:99999";
    QTest::newRow("unclosed bracket") << "[::1";
}

void TestServerLocator::redirectWithoutAHost()
{
    QFETCH(QString, text);
    ServerLocator locator;
    QVERIFY(locator.begin(QStringLiteral("example.org"), QStringLiteral("first.example.org")));
    QVERIFY(!locator.redirect(seeOtherHost(text)));
    // Another condition in the same kind of error names no host, so redirect() has to go by the
    // child element and not by the error alone.
    Element other(QStringLiteral("error"), ns::stream);
    other.appendChild(Element(QStringLiteral("host-unknown"), ns::streamErrors));
    QVERIFY(!locator.redirect(other));
}

QTEST_GUILESS_MAIN(TestServerLocator)
#include "tst_serverlocator.moc"
