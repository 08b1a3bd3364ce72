// The wake-up watch against a stand-in for logind on a private bus that takes the system bus's
// place (no logind runs where the tests run): the sleep delay is taken, PrepareForSleep is told
// both ways, and the delay is given back after the goodbye's moment.
#include "platform/WakeWatch.h"
#include "support/DBusSession.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QNetworkInformation>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace gw;

namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

} // namespace

// logind's manager as far as the watch uses it. Each Inhibit hands out the write end of a fresh
// pipe; the read end tells when the caller has let go of it (end of file).
class FakeLogind final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    QStringList inhibits;
    QList<int> readEnds;

    // Whether the latest inhibitor has been let go of, waiting up to timeoutMs.
    bool released(int timeoutMs)
    {
        return QTest::qWaitFor(
            [&] {
                pollfd p{readEnds.last(), POLLIN, 0};
                char byte;
                return ::poll(&p, 1, 0) == 1 && ::read(readEnds.last(), &byte, 1) == 0;
            },
            timeoutMs);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                    const QString& mode)
    {
        inhibits << what + u' ' + who + u' ' + mode;
        Q_UNUSED(why);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        readEnds << ends[0];
        QDBusUnixFileDescriptor fd(ends[1]); // dups it
        ::close(ends[1]);
        return fd;
    }

Q_SIGNALS:
    void PrepareForSleep(bool start);
};

class TestWakeWatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void followsLogind();
    void networkFollowedOnlyOnceAsked();
};

void TestWakeWatch::followsLogind()
{
    test::DBusSession bus(false);
    QVERIFY(bus.isValid());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().toUtf8());
    QDBusConnection service = QDBusConnection::connectToBus(bus.address(), QStringLiteral("fake-logind"));
    QVERIFY(service.isConnected());
    FakeLogind logind;
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(service.registerService(kLogin1));

    WakeWatch watch;
    QSignalSpy sleeping(&watch, &WakeWatch::aboutToSleep);
    QSignalSpy woke(&watch, &WakeWatch::wokeUp);
    QVERIFY(QTest::qWaitFor([&] { return logind.inhibits.size() == 1; }, 5000));
    QCOMPARE(logind.inhibits.first(), QStringLiteral("sleep Glimwatch delay"));
    QVERIFY(!logind.released(100));

    Q_EMIT logind.PrepareForSleep(true);
    QVERIFY(sleeping.wait(5000));
    QCOMPARE(woke.count(), 0);
    // Held for the goodbye, then given back so that the system may sleep.
    QVERIFY(logind.released(WakeWatch::kSleepDelayMs + 5000));

    Q_EMIT logind.PrepareForSleep(false);
    QVERIFY(woke.wait(5000));
    QCOMPARE(sleeping.count(), 1);
    // A new delay for the next sleep.
    QVERIFY(QTest::qWaitFor([&] { return logind.inhibits.size() == 2; }, 5000));
}

void TestWakeWatch::networkFollowedOnlyOnceAsked()
{
    // The backends this Qt has, listed without loading one.
    const bool haveBackend = !QNetworkInformation::availableBackends().isEmpty();
    QCOMPARE(QNetworkInformation::instance(), nullptr);
    // No reachability backend is loaded for a watch that was not asked to follow the network.
    WakeWatch watch;
    QSignalSpy reachable(&watch, &WakeWatch::networkReachable);
    QCOMPARE(QNetworkInformation::instance(), nullptr);
    watch.followNetwork();
    watch.followNetwork();
    if (!haveBackend)
        QSKIP("this Qt has no reachability backend");
    // Asked, the watch has loaded one and follows it; twice asked is once followed.
    QNetworkInformation* network = QNetworkInformation::instance();
    QVERIFY(network);
    QVERIFY(network->supports(QNetworkInformation::Feature::Reachability));
    // Told here, with no event processed in between, whatever the backend said of its own.
    const qsizetype before = reachable.count();
    Q_EMIT network->reachabilityChanged(QNetworkInformation::Reachability::Disconnected);
    QCOMPARE(reachable.count(), before);
    Q_EMIT network->reachabilityChanged(QNetworkInformation::Reachability::Online);
    QCOMPARE(reachable.count(), before + 1);
}

QTEST_GUILESS_MAIN(TestWakeWatch)
#include "tst_wakewatch.moc"
