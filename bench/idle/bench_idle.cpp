// What Glimwatch costs while nothing happens: the real program, signed in to a real Prosody on
// loopback with a roster of 500 buddies (mutual subscriptions, a share of them online, played
// by buddysim), on Xvfb with a tray. Once it is signed in and its store holds the roster, the
// CPU time it uses, its resident memory and its wakeups are read from /proc over a window
// (--seconds, 320 by default: long enough for two of its liveness pings, one per 150 s of
// silence), beside two programs on the same display measured over the same window: a bare
// QApplication with an event loop, and the idle floor (idlefloor.cpp), which holds only what
// being signed in with the same buddies needs, done the plainest way (tray icon and menu, a
// QSslSocket signed in to the same server as the same account, libxml2, an SQLite database of
// the buddies). What Glimwatch holds over the floor is what its own code costs. Then strace
// counts its system calls for a shorter window.
#include "support/DBusSession.h"
#include "support/NotificationRecorder.h"
#include "support/ProsodyServer.h"
#include "support/SecretService.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <unistd.h>

using namespace gw;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One thread's (or the whole process's) counters.
struct Counters
{
    qint64 ticks = 0; // utime + stime, in clock ticks
    qint64 voluntary = 0;
    qint64 involuntary = 0;
};

qint64 statusField(const QByteArray& status, const QByteArray& name)
{
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(QByteArray(name + ':')))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

Counters countersOf(const QString& procDir)
{
    Counters c;
    const QByteArray stat = readFile(procDir + QStringLiteral("/stat"));
    // Fields after the command name, which may hold blanks: "...) S ppid ...": utime is the
    // 14th field of the line, stime the 15th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    c.ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    const QByteArray status = readFile(procDir + QStringLiteral("/status"));
    c.voluntary = statusField(status, "voluntary_ctxt_switches");
    c.involuntary = statusField(status, "nonvoluntary_ctxt_switches");
    return c;
}

// Per thread, by "tid name".
QMap<QString, Counters> threadCounters(qint64 pid)
{
    QMap<QString, Counters> threads;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString dir = tasks + u'/' + tid;
        const QString name = QString::fromUtf8(readFile(dir + QStringLiteral("/comm")).trimmed());
        threads.insert(tid + u' ' + name, countersOf(dir));
    }
    return threads;
}

double mib(qint64 kib)
{
    return double(kib) / 1024.0;
}

struct Sample
{
    Counters process;
    QMap<QString, Counters> threads;
    QElapsedTimer clock;
};

Sample sample(qint64 pid)
{
    Sample s;
    s.clock.start();
    s.process = countersOf(QStringLiteral("/proc/%1").arg(pid));
    s.threads = threadCounters(pid);
    return s;
}

// Prints CPU, memory and wakeups of one process over the window; returns its VmRSS in KiB and,
// where asked, its wakeups.
qint64 report(const char* name, qint64 pid, const Sample& before, double seconds,
              qint64* wakeupsOut = nullptr)
{
    const Sample after = sample(pid);
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const qint64 rss = statusField(status, "VmRSS");
    const qint64 hwm = statusField(status, "VmHWM");
    const double tick = double(sysconf(_SC_CLK_TCK));
    const double cpu = double(after.process.ticks - before.process.ticks) / tick;
    qint64 wakeups = 0;
    for (auto it = after.threads.cbegin(); it != after.threads.cend(); ++it)
        wakeups += it->voluntary - before.threads.value(it.key()).voluntary;
    if (wakeupsOut)
        *wakeupsOut = wakeups;
    std::printf("%s (pid %lld): CPU %.2f s in %.1f s (resolution %.2f s); VmRSS %.1f MiB, VmHWM %.1f MiB; "
                "%lld wakeups (voluntary context switches)\n",
                name, pid, cpu, seconds, 1.0 / tick, mib(rss), mib(hwm), wakeups);
    for (auto it = after.threads.cbegin(); it != after.threads.cend(); ++it) {
        const Counters was = before.threads.value(it.key());
        std::printf("    thread %-28s wakeups %5lld, involuntary %4lld, CPU %.2f s\n", qPrintable(it.key()),
                    it->voluntary - was.voluntary, it->involuntary - was.involuntary,
                    double(it->ticks - was.ticks) / tick);
    }
    return rss;
}

// Where the resident memory of a process lies: /proc/PID/smaps summed by what each mapping maps
// (a file, or the heap, the stacks and other anonymous memory), the biggest first. Returns the
// sums, in KiB by owner.
QMap<QString, qint64> reportOwners(const char* name, qint64 pid, int count)
{
    QMap<QString, qint64> rssByOwner; // KiB
    QString owner;
    const QByteArray smaps = readFile(QStringLiteral("/proc/%1/smaps").arg(pid));
    for (const QByteArray& line : smaps.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields.at(0).contains('-') && !fields.at(0).endsWith(':')) {
            // A mapping's header: range, permissions, offset, device, inode, pathname.
            owner = fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' '))
                                       : QStringLiteral("[anonymous]");
        } else if (fields.size() >= 2 && fields.at(0) == "Rss:") {
            rssByOwner[owner] += fields.at(1).toLongLong();
        }
    }
    QList<QPair<qint64, QString>> owners;
    for (auto it = rssByOwner.cbegin(); it != rssByOwner.cend(); ++it)
        owners.append({it.value(), it.key()});
    std::sort(owners.begin(), owners.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const QByteArray rollup = readFile(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    std::printf("%s: resident by owner (smaps), anonymous %.1f MiB, file-backed %.1f MiB:\n", name,
                mib(statusField(rollup, "Anonymous")),
                mib(statusField(rollup, "Rss") - statusField(rollup, "Anonymous")));
    for (int i = 0; i < qMin(count, int(owners.size())); ++i)
        std::printf("    %6.2f MiB  %s\n", mib(owners.at(i).first), qPrintable(owners.at(i).second));
    return rssByOwner;
}

// What the program holds beyond the baseline, owner by owner: the libraries only it maps count
// whole, the ones both map by what it touches more, the ones only the baseline maps count
// against it. The biggest differences first.
void reportOwnersOverBaseline(const char* title, const QMap<QString, qint64>& program,
                              const QMap<QString, qint64>& baseline, int count)
{
    QList<QPair<qint64, QString>> differences;
    for (auto it = program.cbegin(); it != program.cend(); ++it)
        differences.append({it.value() - baseline.value(it.key()), it.key()});
    for (auto it = baseline.cbegin(); it != baseline.cend(); ++it) {
        if (!program.contains(it.key()))
            differences.append({-it.value(), it.key()});
    }
    std::sort(differences.begin(), differences.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::printf("%s, by owner:\n", title);
    for (int i = 0; i < qMin(count, int(differences.size())); ++i)
        std::printf("    %+6.2f MiB  %s\n", mib(differences.at(i).first),
                    qPrintable(differences.at(i).second));
}

// Buddies on the roster of alice; each has alice on its own roster (mutual subscriptions).
// With internal_plain the account files are plain Lua tables, written here directly: 500 calls
// of prosodyctl would take minutes.
bool writeBuddies(test::ProsodyServer& server, int count)
{
    QList<test::ProsodyServer::RosterItem> roster;
    const QString accounts = server.folder() + QStringLiteral("/data/localhost/accounts");
    QDir().mkpath(accounts);
    for (int i = 0; i < count; ++i) {
        const QString node = QStringLiteral("buddy%1").arg(i, 3, 10, QLatin1Char('0'));
        roster.append({node + QStringLiteral("@localhost"),
                       QStringLiteral("Buddy %1").arg(i),
                       QStringLiteral("both"),
                       {QStringLiteral("Friends")}});
        QFile account(accounts + u'/' + node + QStringLiteral(".dat"));
        if (!account.open(QIODevice::WriteOnly) ||
            account.write("return {\n\t[\"password\"] = \"pw\";\n};\n") < 0)
            return false;
        if (!server.setRoster(node, {{kAlice, QStringLiteral("Alice"), QStringLiteral("both"), {}}}))
            return false;
    }
    return server.registerUser(QStringLiteral("alice"), QStringLiteral("alice pw")) &&
           server.setRoster(QStringLiteral("alice"), roster);
}

// Attached buddies in the program's store, read through SQLite read-only; -1 when unreadable.
int storedBuddies(const QString& path)
{
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 200);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM buddy WHERE account_id IS NOT NULL", -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

int countCalls(const test::NotificationRecorder& recorder, const QString& summary)
{
    int n = 0;
    for (const auto& call : recorder.calls())
        n += call.summary == summary;
    return n;
}

void pause(int ms)
{
    test::waitUntil([] { return false; }, ms);
}

} // namespace

int main(int argc, char** argv)
{
    // The display comes first: every process started from here on uses it.
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true});
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("measuring window"),
                                           QStringLiteral("S"), QStringLiteral("320"));
    const QCommandLineOption buddiesOption(QStringLiteral("buddies"), QStringLiteral("roster size"),
                                           QStringLiteral("N"), QStringLiteral("500"));
    const QCommandLineOption onlineOption(QStringLiteral("online"), QStringLiteral("buddies online"),
                                          QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption ownersOption(QStringLiteral("owners"), QStringLiteral("owners of memory listed"),
                                          QStringLiteral("N"), QStringLiteral("10"));
    parser.addOptions({secondsOption, buddiesOption, onlineOption, ownersOption});
    parser.addHelpOption();
    parser.process(app);
    const int seconds = qMax(1, parser.value(secondsOption).toInt());
    const int buddies = qMax(1, parser.value(buddiesOption).toInt());
    const int online = qBound(0, parser.value(onlineOption).toInt(), buddies);
    const int owners = qMax(1, parser.value(ownersOption).toInt());

    test::TempXdgHome home;
    test::DBusSession bus;
    if (!display.isValid() || !home.isValid() || !bus.isValid()) {
        std::fprintf(stderr, "no display, home or private bus\n");
        return 1;
    }
    test::SecretService keyring;
    if (!keyring.isValid() ||
        !test::SecretService::store(QStringLiteral("Glimwatch"), kAlice, QStringLiteral("alice pw"))) {
        std::fprintf(stderr, "no Secret Service\n");
        return 1;
    }
    test::ProsodyServer::Options options;
    options.authentication = QStringLiteral("internal_plain");
    test::ProsodyServer server(options);
    QElapsedTimer timer;
    timer.start();
    if (!server.isValid() || !writeBuddies(server, buddies)) {
        std::fprintf(stderr, "could not prepare Prosody: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.setTrustEnvironment();
    if (!server.start()) {
        std::fprintf(stderr, "Prosody did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("Prosody on %s with %d buddies of alice (mutual subscriptions), ready in %.0f ms\n",
                qPrintable(server.address()), buddies, double(timer.elapsed()));

    // The buddies that are online: signed in before Glimwatch, so their presences come in the
    // sign-in burst. They then stay quiet.
    test::ManagedProcess buddysim;
    const QString simLog = home.root() + QStringLiteral("/buddysim.log");
    if (online > 0) {
        QFile accounts(home.root() + QStringLiteral("/accounts"));
        QFile script(home.root() + QStringLiteral("/script"));
        if (!accounts.open(QIODevice::WriteOnly) || !script.open(QIODevice::WriteOnly))
            return 1;
        for (int i = 0; i < online; ++i) {
            const QByteArray node = "buddy" + QByteArray::number(i).rightJustified(3, '0');
            accounts.write(node + "@localhost:pw\n");
            script.write(node + " online\n");
        }
        script.write("wait 86400000\n");
        accounts.close();
        script.close();
        timer.restart();
        // Line-buffered, so its log tells each presence as it is sent.
        buddysim.start(QStringLiteral("stdbuf"),
                       {QStringLiteral("-oL"), QStringLiteral(GW_BUDDYSIM), QStringLiteral("-v"),
                        QStringLiteral("--timeout"), QStringLiteral("300"), QStringLiteral("--server"),
                        server.address(), QStringLiteral("--accounts"), accounts.fileName(),
                        QStringLiteral("--script"), script.fileName()},
                       simLog);
        if (!test::waitUntil(
                [&] { return !buddysim.isRunning() || readFile(simLog).count(" sends <presence") >= online; },
                300000) ||
            !buddysim.isRunning()) {
            std::fprintf(stderr, "buddysim did not bring the buddies online:\n%s\n",
                         readFile(simLog).constData());
            return 1;
        }
        std::printf("%d buddies online (buddysim) in %.0f ms\n", online, double(timer.elapsed()));
    }

    test::NotificationRecorder recorder(bus.address());
    if (!recorder.registerService()) {
        std::fprintf(stderr, "the recording notification service did not start\n");
        return 1;
    }
    {
        QSettings settings(home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("username"), kAlice);
        settings.setValue(QStringLiteral("server"), server.address());
        settings.setValue(QStringLiteral("autosignin"), true);
    }

    test::ManagedProcess glimwatch;
    test::ManagedProcess baseline;
    test::ManagedProcess floor;
    const QString floorLog = home.root() + QStringLiteral("/idlefloor.log");
    timer.restart();
    if (!glimwatch.start(QStringLiteral(GW_GLIMWATCH), {}, home.root() + QStringLiteral("/glimwatch.log")) ||
        !baseline.start(QStringLiteral(GW_BARE_APP), {}, home.root() + QStringLiteral("/bare.log")) ||
        !floor.start(QStringLiteral(GW_IDLE_FLOOR),
                     {QStringLiteral("127.0.0.1"), QString::number(server.port()), QStringLiteral("alice"),
                      test::ProsodyServer::domain(), QStringLiteral("alice pw"),
                      home.root() + QStringLiteral("/idlefloor.db")},
                     floorLog)) {
        std::fprintf(stderr, "could not start the programs\n");
        return 1;
    }
    const QString storePath = home.dataHome() + QStringLiteral("/Glimwatch/Accounts.data");
    if (!test::waitUntil(
            [&] {
                return countCalls(recorder, QStringLiteral("Signed Online")) == 1 &&
                       storedBuddies(storePath) == buddies;
            },
            60000)) {
        std::fprintf(stderr, "Glimwatch did not sign in and mirror the roster (%d buddies stored):\n%s\n",
                     storedBuddies(storePath),
                     readFile(home.root() + QStringLiteral("/glimwatch.log")).constData());
        return 1;
    }
    std::printf("Glimwatch (pid %lld) signed in, %d buddies in its store, after %.0f ms\n", glimwatch.pid(),
                buddies, double(timer.elapsed()));
    const QByteArray floorSignedIn = "signed in: " + QByteArray::number(buddies) + " buddies stored";
    if (!test::waitUntil([&] { return !floor.isRunning() || readFile(floorLog).contains(floorSignedIn); },
                         60000) ||
        !floor.isRunning()) {
        std::fprintf(stderr, "the idle floor did not sign in and store the roster:\n%s\n",
                     readFile(floorLog).constData());
        return 1;
    }
    std::printf("idle floor (pid %lld) signed in, %d buddies in its database, after %.0f ms\n", floor.pid(),
                buddies, double(timer.elapsed()));
    std::fflush(stdout);
    // The sign-in burst is over once presences from new senders stop; let everything settle.
    pause(6000);
    const qsizetype noticesBefore = qsizetype(recorder.calls().size());

    const qint64 gwPid = glimwatch.pid();
    const qint64 barePid = baseline.pid();
    const qint64 floorPid = floor.pid();
    std::printf("measuring for %d s\n", seconds);
    std::fflush(stdout);
    const Sample gwBefore = sample(gwPid);
    const Sample bareBefore = sample(barePid);
    const Sample floorBefore = sample(floorPid);
    // The bench sleeps without an event loop: nothing of it talks to the program meanwhile.
    QThread::sleep(static_cast<unsigned long>(seconds));
    const double gwSeconds = double(gwBefore.clock.nsecsElapsed()) / 1e9;
    qint64 gwWakeups = 0;
    const qint64 rss = report("glimwatch", gwPid, gwBefore, gwSeconds, &gwWakeups);
    const qint64 bareRss =
        report("bare QApplication", barePid, bareBefore, double(bareBefore.clock.nsecsElapsed()) / 1e9);
    const qint64 floorRss =
        report("idle floor", floorPid, floorBefore, double(floorBefore.clock.nsecsElapsed()) / 1e9);
    const QMap<QString, qint64> gwOwners = reportOwners("glimwatch", gwPid, owners);
    const QMap<QString, qint64> bareOwners = reportOwners("bare QApplication", barePid, owners);
    const QMap<QString, qint64> floorOwners = reportOwners("idle floor", floorPid, owners);
    reportOwnersOverBaseline("glimwatch over bare QApplication", gwOwners, bareOwners, owners);
    reportOwnersOverBaseline("idle floor over bare QApplication", floorOwners, bareOwners, owners);
    reportOwnersOverBaseline("glimwatch over idle floor", gwOwners, floorOwners, owners);
    QCoreApplication::processEvents();
    std::printf("notices during the window: %lld\n", qlonglong(recorder.calls().size()) - noticesBefore);
    // Signed in and idle, with the link's liveness check on (a ping after 150 s of silence).
    std::printf("idle wakeups per minute: %.2f\n", double(gwWakeups) * 60.0 / gwSeconds);

    // What wakes it, by system call, over a shorter window.
    const int straceSeconds = qMin(seconds, 10);
    QProcess strace;
    strace.setProcessChannelMode(QProcess::MergedChannels);
    strace.start(QStringLiteral("timeout"),
                 {QStringLiteral("-s"), QStringLiteral("INT"), QString::number(straceSeconds),
                  QStringLiteral("strace"), QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-p"),
                  QString::number(gwPid)});
    if (strace.waitForFinished((straceSeconds + 10) * 1000)) {
        const QByteArray out = strace.readAll().trimmed();
        // The summary table is printed only when there was at least one call.
        std::printf("strace -f -c over %d s: %s\n%s\n", straceSeconds,
                    out.contains("% time") ? "system calls made" : "no system call at all", out.constData());
    } else {
        strace.kill();
        strace.waitForFinished(2000);
    }
    std::printf("bare QApplication rss MiB: %.1f\n", mib(bareRss));
    std::printf("idle floor rss MiB: %.1f\n", mib(floorRss));
    std::printf("idle rss over floor MiB: %.1f\n", mib(rss - floorRss));
    std::printf("idle rss MiB: %.1f\n", mib(rss));
    std::fflush(stdout);
    glimwatch.stop();
    baseline.stop();
    floor.stop();
    buddysim.stop();
    return 0;
}
