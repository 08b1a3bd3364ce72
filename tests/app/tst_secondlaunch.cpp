// A second launch asks the running copy to open its Preferences window: the request over the
// socket beside the single-instance lock (what a peer may and may not send), and the real
// program started twice.

#include "app/SecondLaunch.h"
#include "app/SingleInstance.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace gw;

class TestSecondLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void requestsFromAPeer_data();
    void requestsFromAPeer();
    void staleSocketIsReplaced();
    void secondProgramOpensPreferencesInTheFirst();

private:
    std::unique_ptr<test::TempXdgHome> m_home;
};

void TestSecondLaunch::init()
{
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
}

void TestSecondLaunch::cleanup()
{
    m_home.reset();
}

void TestSecondLaunch::requestsFromAPeer_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("logs");
    QTest::addColumn<int>("timelines");
    QTest::newRow("the request") << QByteArray(SecondLaunch::kOpenPreferences) << false << 1 << 0 << 0;
    QTest::newRow("the Event Log") << QByteArray(SecondLaunch::kOpenLog) << false << 0 << 1 << 0;
    QTest::newRow("the Timeline") << QByteArray(SecondLaunch::kOpenTimeline) << false << 0 << 0 << 1;
    QTest::newRow("unfinished line, then gone") << QByteArray("open-preferences") << true << 0 << 0 << 0;
    QTest::newRow("another line") << QByteArray("quit\n") << false << 0 << 0 << 0;
    QTest::newRow("the request after junk") << QByteArray("x\nopen-preferences\n") << false << 0 << 0 << 0;
    QTest::newRow("a flood without newline") << QByteArray(100'000, 'a') << false << 0 << 0 << 0;
}

void TestSecondLaunch::requestsFromAPeer()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, closeAfter);
    QFETCH(int, requests);
    QFETCH(int, logs);
    QFETCH(int, timelines);
    const QString path = m_home->runtimeDir() + QStringLiteral("/test.socket");
    SecondLaunch running;
    QVERIFY(running.listen(path));
    QSignalSpy asked(&running, &SecondLaunch::preferencesRequested);
    QSignalSpy askedLog(&running, &SecondLaunch::logRequested);
    QSignalSpy askedTimeline(&running, &SecondLaunch::timelineRequested);

    QLocalSocket peer;
    peer.connectToServer(path);
    QVERIFY(peer.waitForConnected(5000));
    peer.write(sent);
    peer.flush();
    if (closeAfter)
        peer.disconnectFromServer();
    // The running copy closes every connection: after a request, after a line it does not
    // know, after too many bytes, or after its time-out at the latest.
    QVERIFY(test::waitUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; }, 10000));
    QTest::qWait(50);
    QCOMPARE(asked.count(), requests);
    QCOMPARE(askedLog.count(), logs);
    QCOMPARE(askedTimeline.count(), timelines);

    // And it still answers the next launch.
    QLocalSocket next;
    next.connectToServer(path);
    QVERIFY(next.waitForConnected(5000));
    next.write(SecondLaunch::kOpenPreferences);
    QVERIFY(test::waitUntil([&] { return asked.count() == requests + 1; }, 5000));
}

void TestSecondLaunch::staleSocketIsReplaced()
{
    const QString path = m_home->runtimeDir() + QStringLiteral("/stale.socket");
    {
        QFile leftOver(path); // a dead copy's socket file
        QVERIFY(leftOver.open(QIODevice::WriteOnly));
    }
    SecondLaunch running;
    QVERIFY(running.listen(path));
    // Nobody listens elsewhere: asking fails without waiting long.
    QVERIFY(!SecondLaunch::askRunningCopy(path + QStringLiteral(".none"), 2000));
}

void TestSecondLaunch::secondProgramOpensPreferencesInTheFirst()
{
    test::DBusSession bus(false); // no keyring, no notification service: nothing of the desktop
    QVERIFY(bus.isValid());
    QProcess first;
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(GW_GLIMWATCH), {});
    QVERIFY(first.waitForStarted(10000));
    const QString socket = SecondLaunch::socketPathBesideLock();
    QVERIFY(test::waitUntil([&] { return QFile::exists(socket); }, 20000));

    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(GW_GLIMWATCH), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QByteArray said;
    QVERIFY(test::waitUntil(
        [&] {
            said += first.readAll();
            return said.contains("Opening Preferences for a second launch");
        },
        10000));
    QCOMPARE(first.state(), QProcess::Running);
    first.terminate();
    if (!first.waitForFinished(10000)) {
        first.kill();
        first.waitForFinished(5000);
    }
}

QTEST_GUILESS_MAIN(TestSecondLaunch)
#include "tst_secondlaunch.moc"
