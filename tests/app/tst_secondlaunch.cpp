// One copy per data folder: the single-instance lock, against a file left behind and a holder
// that is killed. A second launch asks the running copy to open its Preferences window: the
// request over the socket beside the lock (what a peer may and may not send), and the real
// program started twice on an X server, where the running copy's Preferences window is seen.

#include "app/SecondLaunch.h"
#include "app/SingleInstance.h"
#include "core/SystemLog.h"
#include "logexport/CommandLine.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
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
    void lockIsHeldByOneCopy_data();
    void lockIsHeldByOneCopy();
    void lockOfAKilledHolderIsTaken();
    void lockFolderInTheWay();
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

void TestSecondLaunch::lockIsHeldByOneCopy_data()
{
    QTest::addColumn<bool>("leftBehind");
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("no file yet") << false << QByteArray();
    QTest::newRow("an empty file") << true << QByteArray();
    QTest::newRow("a dead copy's number") << true << QByteArray("4194303\nGlimwatch\nelsewhere\n");
    QTest::newRow("junk") << true << QByteArray("\xff\x00not a number", 14);
}

void TestSecondLaunch::lockIsHeldByOneCopy()
{
    QFETCH(bool, leftBehind);
    QFETCH(QByteArray, contents);
    const QString path = SingleInstance::lockPath();
    if (leftBehind) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    {
        const SingleInstance first;
        QVERIFY(first.isFirst());
        QVERIFY(first.holdsLock());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
        // A second copy (its own open of the file, as another process has) finds it held.
        const SingleInstance second;
        QVERIFY(!second.isFirst());
        QVERIFY(!second.holdsLock());
    }
    // Let go with the first: the next copy is the first again.
    const SingleInstance next;
    QVERIFY(next.isFirst());
    QVERIFY(next.holdsLock());
}

void TestSecondLaunch::lockOfAKilledHolderIsTaken()
{
    // Another process holds the lock, then dies without a word: the kernel lets it go.
    const QString path = SingleInstance::lockPath();
    QProcess holder;
    // --no-fork: flock(1) becomes the command, so the process killed below is the holder.
    holder.start(QStringLiteral("flock"), {QStringLiteral("--exclusive"), QStringLiteral("--no-fork"), path,
                                           QStringLiteral("sleep"), QStringLiteral("60")});
    QVERIFY(holder.waitForStarted(10000));
    QVERIFY(test::waitUntil([] { return !SingleInstance().isFirst(); }, 10000));
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY(test::waitUntil([] { return SingleInstance().holdsLock(); }, 10000));
}

void TestSecondLaunch::lockFolderInTheWay()
{
    // Something that cannot be locked where the file goes: this copy goes on (the store reports
    // its own trouble), and does not take itself for a second one.
    QVERIFY(QDir().mkpath(SingleInstance::lockPath()));
    const SingleInstance instance;
    QVERIFY(instance.isFirst());
    QVERIFY(!instance.holdsLock());
}

void TestSecondLaunch::requestsFromAPeer_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QString>("command"); // carried out; empty: none
    QTest::addColumn<QString>("logged");  // a line of the system log that says so
    QTest::newRow("the request") << QByteArray(SecondLaunch::kOpenPreferences) << false << "preferences"
                                 << "Opening Preferences for a second launch";
    QTest::newRow("the Event Log") << QByteArray(SecondLaunch::kOpenLog) << false << "log"
                                   << "Carrying out a second launch's request: log";
    QTest::newRow("the Timeline") << QByteArray(SecondLaunch::kOpenTimeline) << false << "timeline"
                                  << "Carrying out a second launch's request: timeline";
    // Every name --open takes (the desktop entry's actions) goes through as it is.
    for (const QString& name : CommandLine::openCommands()) {
        if (name == u"preferences")
            continue;
        QTest::addRow("--open %s", qPrintable(name))
            << SecondLaunch::requestFor(name) << false << name
            << QStringLiteral("Carrying out a second launch's request: ") + name;
    }
    QTest::newRow("unfinished line, then gone") << QByteArray("open-preferences") << true << ""
                                                << "";
    QTest::newRow("another line") << QByteArray("quit\n") << false << ""
                                  << "Ignoring a second launch's unknown request: quit";
    // A newer copy may know commands this one does not: logged, never carried out.
    QTest::newRow("an unknown command") << QByteArray("open-settings\n") << false << ""
                                        << "Ignoring a second launch's unknown request: open-settings";
    QTest::newRow("a command in other case") << QByteArray("open-Quit\n") << false << ""
                                             << "Ignoring a second launch's unknown request: open-Quit";
    QTest::newRow("control bytes") << QByteArray("open-\x1b[2Jlog\n") << false << ""
                                   << "Ignoring a second launch's unknown request: open-?[2Jlog";
    QTest::newRow("the request after junk") << QByteArray("x\nopen-preferences\n") << false << ""
                                            << "Ignoring a second launch's unknown request: x";
    QTest::newRow("a flood without newline") << QByteArray(100'000, 'a') << false << ""
                                             << "";
}

void TestSecondLaunch::requestsFromAPeer()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, closeAfter);
    QFETCH(QString, command);
    QFETCH(QString, logged);
    QStringList lines;
    setSystemLogSink([](const QString& line, void* to) { static_cast<QStringList*>(to)->append(line); },
                     &lines);
    const auto sinkBack = qScopeGuard([] { setSystemLogSink(nullptr, nullptr); });
    const QString path = m_home->runtimeDir() + QStringLiteral("/test.socket");
    SecondLaunch running;
    QVERIFY(running.listen(path));
    QSignalSpy asked(&running, &SecondLaunch::commandRequested);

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
    QCOMPARE(asked.count(), command.isEmpty() ? 0 : 1);
    if (!command.isEmpty())
        QCOMPARE(asked.at(0).at(0).toString(), command);
    if (!logged.isEmpty())
        QVERIFY2(lines.contains(logged), qPrintable(lines.join(u'\n')));

    // And it still answers the next launch.
    QLocalSocket next;
    next.connectToServer(path);
    QVERIFY(next.waitForConnected(5000));
    next.write(SecondLaunch::kOpenPreferences);
    const int expected = command.isEmpty() ? 1 : 2;
    QVERIFY(test::waitUntil([&] { return asked.count() == expected; }, 5000));
    QCOMPARE(asked.last().at(0).toString(), QStringLiteral("preferences"));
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
    test::XDisplay display; // with a window manager, so the window is managed as a user sees it
    QVERIFY(display.isValid());
    test::DBusSession bus(false); // no keyring, no notification service: nothing of the desktop
    QVERIFY(bus.isValid());
    // An account set up: with no tray, a first run would open Preferences by itself.
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("username"), QStringLiteral("alice@localhost"));
    settings.setValue(QStringLiteral("autosignin"), false);
    settings.sync();
    QProcess first;
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(GW_GLIMWATCH), {});
    QVERIFY(first.waitForStarted(10000));
    const QString socket = SecondLaunch::socketPathBesideLock();
    QVERIFY(test::waitUntil([&] { return QFile::exists(socket); }, 20000));
    QVERIFY2(test::XDisplay::visibleWindowsOf(first.processId(), QStringLiteral("Preferences")).isEmpty(),
             first.readAll().constData());

    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(GW_GLIMWATCH), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // The running copy shows its Preferences window on the display.
    QVERIFY2(test::waitUntil(
                 [&] {
                     return !test::XDisplay::visibleWindowsOf(first.processId(),
                                                              QStringLiteral("Preferences"))
                                 .isEmpty();
                 },
                 15000),
             first.readAll().constData());
    QCOMPARE(first.state(), QProcess::Running);
    first.terminate();
    if (!first.waitForFinished(10000)) {
        first.kill();
        first.waitForFinished(5000);
    }
}

QTEST_GUILESS_MAIN(TestSecondLaunch)
#include "tst_secondlaunch.moc"
