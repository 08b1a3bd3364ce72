// The glimwatch command line, run as a program with no display at all (no X server, no
// Wayland, no QT_QPA_PLATFORM), as over ssh or from cron: --help, --version, the log export
// beside a running copy of the tray program on the same store, and wrong arguments.

#include "app/SecondLaunch.h"
#include "app/SingleInstance.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/ExportReader.h"
#include "support/TempXdgHome.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <map>
#include <memory>

using namespace gw;

namespace {

// Runs the built program as a child process and judges it from outside, by its exit status, its
// two output streams and the files it leaves behind. Every test function and data row gets a fresh
// temporary home; those that need a log fill it through GWDataManager and close it before a child
// starts. runHeadless gathers one finished run into a Run, which the tests compare with fixed
// texts, with a digest of the store or with rows parsed back from the export. The export test also
// keeps a second copy of the program alive, so its set-up order matters: store, bus, running copy,
// then exports.
struct Run
{
    // Stays -1 when the program could not be started or did not finish in time; -2 marks a crash.
    // Neither can be mistaken for the 0 and 2 the tests expect.
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// glimwatch in an environment without any display.
Run runHeadless(const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only these variables are dropped. The rest of the environment is inherited, so the child
    // sees the same settings as this test.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_SOCKET"})
        env.remove(QString::fromLatin1(name));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(GW_GLIMWATCH), arguments);
    // Also false when the program never started. A run that hangs is killed and waited for, so
    // that the QProcess is not destroyed with a live child.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    // An exit code means something only after a normal exit, so a crash gets its own status and
    // keeps what was printed up to then.
    if (process.exitStatus() != QProcess::NormalExit)
        return {-2, process.readAllStandardOutput(), process.readAllStandardError()};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// SHA-256 of the whole file, or an empty array when it cannot be opened; a file of no bytes still
// gives a 32-byte hash.
QByteArray digest(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
               : QByteArray();
}

// The comma, the quotes and the CR LF each force quoting in CSV and have to come back unchanged.
// The direction marks are written as escapes because they are invisible in an editor.
const QString kTricky = QStringLiteral("flat, \"the\" one\r\nsecond line \u200Fשלום\u200E");

} // namespace

class TestCommandLine final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void helpAndVersion();
    void wrongArguments_data();
    void wrongArguments();
    void exportBesideARunningCopy();

private:
    // alice's log: Bob online, a message with commas, quotes, a line break and RTL marks,
    // Bob offline. Written and closed, as a copy that ran before leaves it.
    void writeStore();
    std::unique_ptr<test::TempXdgHome> m_home;
};

void TestCommandLine::init()
{
    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
}

void TestCommandLine::cleanup()
{
    m_home.reset();
}

// The store is a local object, so it is closed on return, before the caller takes a digest or
// starts a program on the same file.
void TestCommandLine::writeStore()
{
    GWDataManager store(GWDataManager::storeSavePath(), nullptr);
    Account* alice = store.accountForUsername(QStringLiteral("alice@example.org"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("bob@example.org"), QStringLiteral("Bob"));
    store.saveContext();
    const QDateTime start(QDate(2024, 3, 1), QTime(9, 30), Qt::UTC);
    bob->addEventOfKind(QStringLiteral("Online"), start);
    // Kind and text go in as one string, "Message: " followed by the text; the export is expected
    // to split them into two columns. The events lie 60 seconds apart, at 9:30, 9:31 and 9:32,
    // which the export test relies on.
    bob->addEventOfKind(QStringLiteral("Message: ") + kTricky, start.addSecs(60));
    bob->addEventOfKind(QStringLiteral("Offline"), start.addSecs(120));
}

void TestCommandLine::helpAndVersion()
{
    const Run help = runHeadless({QStringLiteral("--help")});
    QCOMPARE(help.err, QByteArray());
    QCOMPARE(help.status, 0);
    // The last entry contains a line break, so it also fixes where the help text wraps. Each
    // string doubles as the failure message, which names the one that is absent.
    for (const char* expected :
         {"Usage: glimwatch [options]", "--export-log", "--account <A>", "--since <DATE>", "--until <DATE>",
          "--kind <KIND>", "--format <FORMAT>", "ISO 8601", "inclusive", "--open <NAME>",
          "preferences, signin, signout, log, timeline, notifications\nor quit"})
        QVERIFY2(help.out.contains(expected), expected);
    // The toolkit's options are accepted but not advertised.
    QVERIFY(!help.out.contains("-platform"));

    const Run version = runHeadless({QStringLiteral("--version")});
    QCOMPARE(version.err, QByteArray());
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, QByteArray("glimwatch " GW_VERSION "\n"));

    // -h and -v the same; nothing made on the way.
    QCOMPARE(runHeadless({QStringLiteral("-h")}).out, help.out);
    QCOMPARE(runHeadless({QStringLiteral("-v")}).out, version.out);
    // This test writes no store, so a file found here would come from one of the four runs above.
    QVERIFY(!QFileInfo::exists(GWDataManager::storeFilePath()));
    QVERIFY(!QFileInfo::exists(SingleInstance::lockPath()));
}

// Each row holds the arguments and a fragment that has to appear on standard error; the parts
// common to all rows are checked in wrongArguments().
void TestCommandLine::wrongArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QByteArray("Unknown option 'bogus'");
    QTest::newRow("stray argument") << QStringList{"file.csv"}
                                    << QByteArray("unexpected argument 'file.csv'");
    QTest::newRow("missing value") << QStringList{"--export-log", "--since"}
                                   << QByteArray("Missing value after");
    QTest::newRow("unknown format") << QStringList{"--export-log", "--format", "xml"}
                                    << QByteArray("unknown format 'xml' (csv or jsonl)");
    QTest::newRow("unknown kind") << QStringList{"--export-log", "--kind", "online"}
                                  << QByteArray("unknown kind 'online' (all, presence, messages or typing)");
    QTest::newRow("words for a date") << QStringList{"--export-log", "--since", "yesterday"}
                                      << QByteArray("--since: 'yesterday' is not an ISO 8601 date");
    // Well formed but not in the calendar: February 2024 ends on the 29th.
    QTest::newRow("no such day") << QStringList{"--export-log", "--until", "2024-02-30"}
                                 << QByteArray("--until: '2024-02-30' is not an ISO 8601 date");
    QTest::newRow("range backwards") << QStringList{"--export-log", "--since", "2024-03-02", "--until",
                                                    "2024-03-01"}
                                     << QByteArray("--since is later than --until");
    // The message lists the accounts it found, so this row depends on the account made by
    // writeStore().
    QTest::newRow("unknown account")
        << QStringList{"--export-log", "--account", "nobody"}
        << QByteArray("no account 'nobody' in the store (there are: alice@example.org)");
    QTest::newRow("export option alone")
        << QStringList{"--account", "alice@example.org"} << QByteArray("--account goes with --export-log");
    // A desktop entry's action runs --open: a name it does not know starts nothing.
    QTest::newRow("unknown command to open")
        << QStringList{"--open", "settings"}
        << QByteArray("--open: unknown command 'settings' (preferences, signin, signout, log, timeline, "
                      "notifications, quit)");
    // Differs from a known command only in its capital letter, and also covers the form with an
    // equals sign.
    QTest::newRow("a command's other spelling")
        << QStringList{"--open=Log"} << QByteArray("--open: unknown command 'Log'");
    QTest::newRow("nothing to open") << QStringList{"--open"} << QByteArray("Missing value after '--open'");
    QTest::newRow("two commands") << QStringList{"--open", "log", "--open", "quit"}
                                  << QByteArray("--open is given more than once");
    QTest::newRow("open with the export")
        << QStringList{"--export-log", "--open", "log"} << QByteArray("--open does not go with --export-log");
}

void TestCommandLine::wrongArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, said);
    writeStore();
    const QString store = GWDataManager::storeFilePath();
    // Taken after writeStore() has closed the store and before the run, so a difference afterwards
    // comes from the run.
    const QByteArray before = digest(store);
    const Run run = runHeadless(arguments);
    QVERIFY2(run.err.contains(said), run.err.constData());
    QVERIFY(run.err.contains("glimwatch --help"));
    // Errors go to standard error alone, so an export redirected to a file does not collect them
    // as data.
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.status, 2);
    QCOMPARE(digest(store), before);
    QVERIFY(!QFileInfo::exists(SingleInstance::lockPath()));
}

void TestCommandLine::exportBesideARunningCopy()
{
    writeStore();
    test::DBusSession bus(false); // nothing of a desktop beyond the bus
    QVERIFY(bus.isValid());
    // The tray program on the offscreen platform, holding the single-instance lock and the
    // store open in WAL mode.
    test::ManagedProcess running; // ended by its own PID whatever happens here
    // Only -platform makes it run without a display: the toolkit's own options still reach it,
    // as a session manager's -session does.
    std::map<const char*, QByteArray> saved;
    // The child inherits this process's environment, so the variables are taken out here for the
    // moment of the start and put back right after it.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        // Asks whether the variable is set, not whether it has a value, so one that was unset is
        // not put back as an empty one.
        if (qEnvironmentVariableIsSet(name))
            saved[name] = qgetenv(name);
        qunsetenv(name);
    }
    const bool started = running.start(QStringLiteral(GW_GLIMWATCH),
                                       {QStringLiteral("-platform"), QStringLiteral("offscreen")},
                                       test::artifactDir() + QStringLiteral("/commandline-running-copy.log"));
    for (const auto& [name, value] : saved)
        qputenv(name, value);
    // Checked only after the environment is restored: a failing QVERIFY returns at once and would
    // leave the variables unset for whatever runs next.
    QVERIFY(started);
    // Up once it answers a second launch and has the store open (its shared-memory index).
    QVERIFY(test::waitUntil(
        [] {
            return QFile::exists(SecondLaunch::socketPathBesideLock()) &&
                   QFile::exists(GWDataManager::storeFilePath() + QStringLiteral("-shm"));
        },
        30000));

    // Serves both formats: it is the expected CSV header and the order in which the JSON members
    // are laid out as a row.
    const QStringList keys{QStringLiteral("time"), QStringLiteral("account"), QStringLiteral("buddy"),
                           QStringLiteral("jid"),  QStringLiteral("kind"),    QStringLiteral("text")};
    // The columns after the time, in the order the events were added; the time is checked
    // separately.
    const QList<QStringList> expected{
        {QStringLiteral("alice@example.org"), QStringLiteral("Bob"), QStringLiteral("bob@example.org"),
         QStringLiteral("Online"), QString()},
        {QStringLiteral("alice@example.org"), QStringLiteral("Bob"), QStringLiteral("bob@example.org"),
         QStringLiteral("Message"), kTricky},
        {QStringLiteral("alice@example.org"), QStringLiteral("Bob"), QStringLiteral("bob@example.org"),
         QStringLiteral("Offline"), QString()},
    };
    for (const char* format : {"csv", "jsonl"}) {
        const Run run = runHeadless({QStringLiteral("--export-log"), QStringLiteral("--account"),
                                     QStringLiteral("alice@example.org"), QStringLiteral("--format"),
                                     QString::fromLatin1(format)});
        QCOMPARE(run.err, QByteArray());
        QCOMPARE(run.status, 0);
        QString error;
        QList<QStringList> rows;
        if (qstrcmp(format, "csv") == 0) {
            rows = test::readCsv(run.out, &error);
            // The emptiness test comes first because takeFirst() needs a row. It also removes the
            // header, leaving only events to compare.
            QVERIFY2(!rows.isEmpty() && rows.takeFirst() == keys, qPrintable(error));
        } else {
            rows = test::readJsonLines(run.out, keys, &error);
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Has to precede the loop, which indexes the expected rows by the position of the exported
        // ones.
        QCOMPARE(rows.size(), expected.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows.at(i).mid(1), expected.at(i));
            // Row i belongs to minute 30 + i: row 2, "Offline", has to read 9:32 UTC, matching the
            // 120 seconds added in writeStore().
            QCOMPARE(QDateTime::fromString(rows.at(i).at(0), Qt::ISODateWithMs),
                     QDateTime(QDate(2024, 3, 1), QTime(9, 30 + int(i)), Qt::UTC));
        }
    }

    // The running copy still holds its lock and answers a second launch as before.
    QVERIFY(running.isRunning());
    QVERIFY(SecondLaunch::askRunningCopy());
    // A request to end, not a kill: exit code 0 shows that the program shut down by itself with
    // its event loop still responding after both exports.
    running.process()->terminate();
    QVERIFY(running.process()->waitForFinished(20000));
    QCOMPARE(running.process()->exitCode(), 0);
}

// Runs the tests under a QCoreApplication, so the test program needs no display either.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
