// The whole program against real components: Prosody on loopback, a private D-Bus session with
// a recording notification service, gnome-keyring for the password, Xvfb with openbox and a
// tray. The buddy is played by buddysim.

#include "app/GWAppDelegate.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/NotificationRecorder.h"
#include "support/ProsodyServer.h"
#include "support/SecretService.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

#include <csignal>

using namespace gw;

namespace {

// Runs the built program as a child process, or its GWAppDelegate inside this one, and judges it
// by what it leaves outside: recorded notifications, its log, the server's log and the store on
// disk. initTestCase() prepares the accounts, password, settings and store that the sign-in tests
// depend on. The recorder and the server live through all the tests, so after the first test,
// notifications are compared with a count taken beforehand and the server's log is read from a
// remembered offset. The display and the bus belong to main() and outlast the test object.
const QString kAlice = QStringLiteral("alice@localhost");

// Counts the notifications with this summary. The default body is a null QString and matches any
// body, whereas an empty but non-null one would match only empty bodies.
int countCalls(const test::NotificationRecorder& recorder, const QString& summary, const QString& body = {})
{
    int n = 0;
    for (const auto& call : recorder.calls())
        n += call.summary == summary && (body.isNull() || call.body == body);
    return n;
}

QString describeCalls(const test::NotificationRecorder& recorder)
{
    QStringList lines;
    for (const auto& call : recorder.calls())
        lines << call.summary + QStringLiteral(" | ") + call.body;
    return lines.join(QLatin1Char('\n'));
}

// Whether one line of text holds every one of the parts.
bool hasLineWith(const QByteArray& text, const QList<QByteArray>& parts)
{
    for (const QByteArray& line : text.split('\n')) {
        // All parts have to be on the same line; parts spread over several lines do not count, so
        // two unrelated stanzas cannot add up to a match.
        if (std::all_of(parts.cbegin(), parts.cend(), [&](const QByteArray& p) { return line.contains(p); }))
            return true;
    }
    return false;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
public:
    TestEndToEnd(const test::XDisplay* display, const test::DBusSession* bus)
        : m_display(display)
        , m_bus(bus)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void programRecordsAndAnnounces();
    void quitWhileSignedInSignsNothingOff();
    void terminationSaysGoodbye();
    void dataFolderThatCannotHoldTheLock();

private:
    // Borrowed from main(), never deleted here.
    const test::XDisplay* m_display;
    const test::DBusSession* m_bus;
    // Held by pointer so that initTestCase() decides when each one starts and cleanupTestCase()
    // when it ends, rather than the test object's own lifetime.
    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<test::SecretService> m_keyring;
    std::unique_ptr<test::ProsodyServer> m_server;
    std::unique_ptr<test::NotificationRecorder> m_recorder;
};

void TestEndToEnd::initTestCase()
{
    QVERIFY(m_display->isValid());
    QVERIFY(m_bus->isValid());
    m_home = std::make_unique<test::TempXdgHome>();
    m_keyring = std::make_unique<test::SecretService>();
    QVERIFY(m_keyring->isValid());
    // Has to be the same password as the one registered with the server below, since the program
    // gets it from the keyring and no test types it in.
    QVERIFY(test::SecretService::store(QStringLiteral("Glimwatch"), kAlice, QStringLiteral("alice pw")));

    m_server = std::make_unique<test::ProsodyServer>();
    QVERIFY2(m_server->isValid(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->registerUser(QStringLiteral("alice"), QStringLiteral("alice pw")));
    QVERIFY(m_server->registerUser(QStringLiteral("bob"), QStringLiteral("bobpw")));
    // The subscription is "both" in the two rosters, so each side receives the other's presence.
    // The name "Bob Builder" is the one later expected in the notifications and as the stored
    // nickname.
    QVERIFY(m_server->setRoster(QStringLiteral("alice"), {{QStringLiteral("bob@localhost"),
                                                           QStringLiteral("Bob Builder"),
                                                           QStringLiteral("both"),
                                                           {QStringLiteral("Friends")}}}));
    QVERIFY(m_server->setRoster(QStringLiteral("bob"),
                                {{kAlice, QStringLiteral("Alice"), QStringLiteral("both"), {}}}));
    m_server->setTrustEnvironment();
    QVERIFY(m_server->start());

    m_recorder = std::make_unique<test::NotificationRecorder>(m_bus->address());
    QVERIFY(m_recorder->registerService());

    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("username"), kAlice);
    settings.setValue(QStringLiteral("server"), m_server->address());
    settings.setValue(QStringLiteral("autosignin"), true);
    settings.setValue(QStringLiteral("noteMsg"), true);
    // Puts the values on disk now, as the program is another process and can only read the file.
    settings.sync();

    // Bob is ticked before the program first meets him in the roster.
    GWDataManager store(GWDataManager::storeSavePath(), nullptr);
    // A store that is not persistent would lose Bob's tick when this local object goes, and the
    // program would never see it.
    QVERIFY(store.isPersistent());
    store.accountForUsername(kAlice)->buddyWithJID(QStringLiteral("bob@localhost"))->setNotify(true);
}

// Takes things down in the reverse of the order they were set up, with the temporary home last
// because the others may still be using it.
void TestEndToEnd::cleanupTestCase()
{
    m_recorder.reset();
    m_server.reset();
    m_keyring.reset();
    m_home.reset();
}

// Follows one run from sign-in to stop: a second copy is started and leaves, buddysim plays Bob,
// and the notifications are checked while the program runs. Its log and store are read only after
// it has stopped. This test has to come first, as it expects exactly one "Signed Online" and takes
// the first recorded call to be that one.
void TestEndToEnd::programRecordsAndAnnounces()
{
    test::ManagedProcess glimwatch;
    const QString logFile = m_home->root() + QStringLiteral("/glimwatch.log");
    QVERIFY(glimwatch.start(QStringLiteral(GW_GLIMWATCH), {}, logFile));
    QVERIFY2(
        test::waitUntil([&] { return countCalls(*m_recorder, QStringLiteral("Signed Online")) == 1; }, 30000),
        qPrintable(describeCalls(*m_recorder)));
    QCOMPARE(m_recorder->calls().front().body, QStringLiteral("Online as alice@localhost"));

    // A second copy on the same data steps aside (no second tray icon, sign-in or writer) and
    // has the running copy open its Preferences window.
    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(GW_GLIMWATCH), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    // Seen as a person sees it: the running copy's Preferences window viewable on the screen.
    QVERIFY2(test::waitUntil(
                 [&] {
                     // Looked up by the first copy's process id, so a window opened by the second
                     // copy would not satisfy the wait.
                     return !test::XDisplay::visibleWindowsOf(glimwatch.pid(), QStringLiteral("Preferences"))
                                 .isEmpty();
                 },
                 10000),
             "the running copy shows no Preferences window");
    // Still the one from the first copy: the second has exited without signing in.
    QCOMPARE(countCalls(*m_recorder, QStringLiteral("Signed Online")), 1);

    // The first presence of each sender is swallowed; the second one is announced.
    const QString script =
        QStringLiteral("bob online\nwait 400\nbob offline\nwait 400\nbob online\nwait 400\n"
                       "bob say alice@localhost Hello %1 & <b>\nwait 400\n");
    QFile scriptFile(m_home->root() + QStringLiteral("/script"));
    QVERIFY(scriptFile.open(QIODevice::WriteOnly));
    scriptFile.write(script.toUtf8());
    // Closing flushes the script to disk before buddysim opens it.
    scriptFile.close();
    test::ManagedProcess buddysim;
    QVERIFY(buddysim.start(QStringLiteral(GW_BUDDYSIM),
                           {QStringLiteral("--server"), m_server->address(), QStringLiteral("--script"),
                            scriptFile.fileName(), QStringLiteral("bob@localhost:bobpw")},
                           m_home->root() + QStringLiteral("/buddysim.log")));
    // The message is the script's last action, after all of Bob's presence changes, so its
    // notification is the one to wait for.
    QVERIFY2(test::waitUntil([&] { return countCalls(*m_recorder, QStringLiteral("Message Received")) == 1; },
                             30000),
             qPrintable(describeCalls(*m_recorder)));
    QVERIFY(test::waitUntil([&] { return !buddysim.isRunning(); }, 30000));
    QCOMPARE(buddysim.process()->exitCode(), 0);

    // By the script, the first "online" is swallowed, "offline" is announced and the second
    // "online" is announced. At least one is asked for rather than exactly one, since Bob's
    // connection ending with buddysim can bring a further presence change.
    QVERIFY2(countCalls(*m_recorder, QStringLiteral("Buddy Online"),
                        QStringLiteral("Bob Builder is now online")) >= 1,
             qPrintable(describeCalls(*m_recorder)));
    QVERIFY2(countCalls(*m_recorder, QStringLiteral("Buddy Offline"),
                        QStringLiteral("Bob Builder is now offline")) >= 1,
             qPrintable(describeCalls(*m_recorder)));
    for (const auto& call : m_recorder->calls()) {
        // Shows that "%1" in a message is kept as text and not taken for a placeholder. The
        // comparison ends before "& <b>", so the form those characters take in a notification is
        // left open; the log and the store are checked for them verbatim.
        if (call.summary == u"Message Received")
            QVERIFY2(call.body.startsWith(QStringLiteral("Bob Builder: Hello %1 ")), qPrintable(call.body));
    }
    qInfo("notices:\n%s", qPrintable(describeCalls(*m_recorder)));
    // Stopped before its log and store are read, so that both are complete and no other process is
    // writing to the store opened below.
    glimwatch.stop();

    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY2(lines.contains("Glimwatch: Signed online"), lines.constData());
    QVERIFY2(lines.contains("Glimwatch: Message from "), lines.constData());
    QVERIFY2(lines.contains(": Hello %1 & <b>\n"), lines.constData());
    // This is the password stored in initTestCase(), so the search is for the very text the
    // program signed in with.
    QVERIFY2(!lines.contains("alice pw"), "the password reached the log");

    // Opened afresh from the file, so what follows was really saved and not just held in the
    // program's memory.
    GWDataManager store(GWDataManager::storeSavePath(), nullptr);
    Account* account = store.accountForUsername(kAlice);
    QStringList kinds;
    for (const Event& event : account->eventsSortedByDate())
        kinds << event.kind;
    QVERIFY2(kinds.contains(QStringLiteral("Online")), qPrintable(kinds.join(u',')));
    QVERIFY2(kinds.contains(QStringLiteral("Offline")), qPrintable(kinds.join(u',')));
    QVERIFY2(kinds.contains(QStringLiteral("Message: Hello %1 & <b>")), qPrintable(kinds.join(u',')));
    // The setup gave this buddy only a JID and a tick; the nickname must have come from the
    // server's roster.
    QCOMPARE(account->buddyWithJID(QStringLiteral("bob@localhost"))->nickname(),
             QStringLiteral("Bob Builder"));
}

// Runs the controller in this process, where the test can read the menu and trigger its actions
// directly. Quitting while signed in must end the event loop with code 0 and show no "Signed
// Offline" notification.
void TestEndToEnd::quitWhileSignedInSignsNothingOff()
{
    auto app = std::make_unique<GWAppDelegate>();
    // Any alert fails the test. QFAIL only returns from the lambda, so the test body goes on after
    // it.
    app->setAlertFunction([](const QString& title, const QString&) { QFAIL(qPrintable(title)); });
    const int signedOnBefore = countCalls(*m_recorder, QStringLiteral("Signed Online"));
    app->applicationDidFinishLaunching(); // signs in by itself
    QVERIFY2(test::waitUntil([&] { return app->isSignedOn(); }, 30000),
             qPrintable(describeCalls(*m_recorder)));
    // The menu is addressed by position: index 2 is the disabled status line, index 3 the sign-out
    // action, and the last action is Quit. Adding or moving entries means changing these numbers.
    QCOMPARE(app->menu()->actions().at(2)->text(), QStringLiteral("Logged in as alice@localhost"));
    QVERIFY(!app->menu()->actions().at(2)->isEnabled());
    QCOMPARE(app->menu()->actions().at(3)->text(), QStringLiteral("Sign Out"));
    // isSignedOn() can turn true before the notification has crossed the bus, so it is awaited
    // separately.
    QVERIFY(test::waitUntil(
        [&] { return countCalls(*m_recorder, QStringLiteral("Signed Online")) == signedOnBefore + 1; },
        10000));
    const int signedOffBefore = countCalls(*m_recorder, QStringLiteral("Signed Offline"));

    // A zero timer fires once exec() is running. Triggered directly, Quit would come before there
    // is a loop to end, and exec() would then wait for the guard.
    QTimer::singleShot(0, app.get(), [&] { app->menu()->actions().last()->trigger(); }); // "Quit"
    QTimer guard;
    guard.setSingleShot(true);
    // If Quit does not end the loop within 20 seconds, this does so with code 1, and the
    // comparison with 0 fails instead of the test hanging.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(20000);
    QCOMPARE(QCoreApplication::exec(), 0);
    app.reset(); // the process's way out: the controller and its instances go

    // Anything the way out had sent would arrive within this time.
    QTest::qWait(1000);
    QCOMPARE(countCalls(*m_recorder, QStringLiteral("Signed Offline")), signedOffBefore);
}

void TestEndToEnd::terminationSaysGoodbye()
{
    // SIGTERM (a desktop logging out, systemctl --user stop) ends the program as Quit does.
    test::ManagedProcess glimwatch;
    const QString logFile = m_home->root() + QStringLiteral("/glimwatch-sigterm.log");
    const int signedOnBefore = countCalls(*m_recorder, QStringLiteral("Signed Online"));
    QVERIFY(glimwatch.start(QStringLiteral(GW_GLIMWATCH), {}, logFile));
    QVERIFY2(
        test::waitUntil(
            [&] { return countCalls(*m_recorder, QStringLiteral("Signed Online")) == signedOnBefore + 1; },
            30000),
        qPrintable(describeCalls(*m_recorder)));
    // Earlier tests have left their own stanzas in this log, among them Bob going offline; only
    // what is added after this offset can prove this program's goodbye.
    const qsizetype serverLogBefore = m_server->log().size();
    const int signedOffBefore = countCalls(*m_recorder, QStringLiteral("Signed Offline"));

    QCOMPARE(::kill(static_cast<pid_t>(glimwatch.pid()), SIGTERM), 0);
    QVERIFY(glimwatch.process()->waitForFinished(20000));
    // Tells a handled signal from a fatal one: a process killed by SIGTERM's default action would
    // be reported as CrashExit.
    QCOMPARE(glimwatch.process()->exitStatus(), QProcess::NormalExit);
    QCOMPARE(glimwatch.process()->exitCode(), 0);

    const QByteArray seen = m_server->log().mid(serverLogBefore);
    // The unavailable presence and the closing stream tag must both have reached the server, which
    // a merely dropped connection would not produce.
    QVERIFY2(hasLineWith(seen, {"Received[c2s]: <presence", "type='unavailable'"}), seen.constData());
    QVERIFY2(seen.contains("Received </stream:stream>"), seen.constData());
    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY2(lines.contains("Glimwatch: Signed off"), lines.constData());
    // The log records the sign-off but no notification may show it; the pause gives a late one
    // time to arrive before the count.
    QTest::qWait(500);
    QCOMPARE(countCalls(*m_recorder, QStringLiteral("Signed Offline")), signedOffBefore);
}

void TestEndToEnd::dataFolderThatCannotHoldTheLock()
{
    // A file stands where the data folder should be: that is no second copy running. The
    // program says why it has no lock, goes on, and the store reports its own failure.
    QTemporaryDir dir;
    // Only the parent folder is made. The empty file created next takes the name "Glimwatch"
    // inside it, so no folder of that name can be created.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("data"))));
    QFile blocker(dir.filePath(QStringLiteral("data/Glimwatch")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Starts from this process's environment so the child keeps the display and the bus, and
    // changes only the two folders. The separate config folder keeps the sign-in settings of
    // initTestCase() out of this run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    QProcess glimwatch;
    glimwatch.setProcessEnvironment(env);
    glimwatch.setProcessChannelMode(QProcess::MergedChannels);
    glimwatch.start(QStringLiteral(GW_GLIMWATCH), {});
    QVERIFY(glimwatch.waitForStarted(10000));
    QByteArray output;
    QVERIFY2(test::waitUntil(
                 [&] {
                     // readAll() empties the buffer and output can arrive in pieces, so the pieces
                     // are gathered over the repeated calls.
                     output += glimwatch.readAll();
                     return output.contains("Store Configuration Failure");
                 },
                 20000),
             output.constData());
    // These checks see only the output gathered up to the store failure, so the program has to
    // print its lock message before that one.
    QVERIFY2(output.contains("Cannot take the single-instance lock"), output.constData());
    QVERIFY2(output.contains("a file stands where its folder should be"), output.constData());
    QVERIFY2(!output.contains("already running"), output.constData());
    // The failure is reported without ending the program, and SIGTERM must still bring it to a
    // normal exit with code 0.
    QCOMPARE(glimwatch.state(), QProcess::Running);

    QCOMPARE(::kill(static_cast<pid_t>(glimwatch.processId()), SIGTERM), 0);
    QVERIFY(glimwatch.waitForFinished(20000));
    QCOMPARE(glimwatch.exitStatus(), QProcess::NormalExit);
    QCOMPARE(glimwatch.exitCode(), 0);
}

int main(int argc, char* argv[])
{
    // The display and the bus come before QApplication, which connects to the display as it is
    // constructed. Being locals, they are destroyed in reverse order, after the application.
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true});
    test::DBusSession bus(false);
    QApplication app(argc, argv);
    // Otherwise closing a last window could end exec() with code 0 and pass for a working Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    TestEndToEnd test(&display, &bus);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e.moc"
