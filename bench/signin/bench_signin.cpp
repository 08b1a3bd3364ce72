// Sign-in: from fork/exec of the glimwatch program, set to sign in at launch, to its roster
// request arriving at a real Prosody on loopback, on Xvfb with a tray, its password in a real
// Secret Service. The floor in the same run: a Qt GUI program with a bare QSslSocket doing
// STARTTLS, SCRAM-SHA-1, bind and roster get in the fewest steps against the same server
// (signinfloor.cpp). The moment of the roster request is stamped by the server itself, by a
// small Prosody module that appends the time of every roster get to a file; the bench waits
// for that line, then ends the program. Launches of the two are interleaved.
#include "support/DBusSession.h"
#include "support/ProsodyServer.h"
#include "support/SecretService.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace gw;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kPassword = QStringLiteral("alice pw");

// Appends the server's wall-clock time of each roster get, in seconds with microseconds.
constexpr char kMarkModule[] = R"(local gettime = require "socket".gettime;
local path = module:get_option_string("gw_roster_mark_file");
module:hook("iq/self/jabber:iq:roster:query", function(event)
	if event.stanza.attr.type ~= "get" then return; end
	local f = io.open(path, "a");
	if f then f:write(string.format("%.6f\n", gettime())); f:close(); end
end, 1000);
)";

double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void endProcess(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// One launch: milliseconds from spawn to the server's stamp of the roster get, or -1.
double launchOnce(const QString& marks, const QStringList& command, const QString& logPath)
{
    QFile::remove(marks);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray log = logPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<QByteArray> storage;
    for (const QString& a : command)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const double start = wallSeconds();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    double stamp = -1;
    test::waitUntil(
        [&] {
            QFile f(marks);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray line = f.readLine().trimmed();
                if (!line.isEmpty())
                    stamp = line.toDouble();
            }
            int status = 0;
            return stamp > 0 || waitpid(pid, &status, WNOHANG) == pid;
        },
        30000);
    endProcess(pid);
    // Let the server see the stream go before the next sign-in of the same account.
    usleep(200000);
    return stamp > 0 ? (stamp - start) * 1000.0 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true});
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("launches per series"),
                                        QStringLiteral("N"), QStringLiteral("10"));
    parser.addOptions({runsOption});
    parser.addHelpOption();
    parser.process(app);
    const int runs = qMax(1, parser.value(runsOption).toInt());

    test::TempXdgHome home;
    test::DBusSession bus;
    if (!display.isValid() || !home.isValid() || !bus.isValid()) {
        std::fprintf(stderr, "no display, home or private bus\n");
        return 1;
    }
    test::SecretService keyring;
    if (!keyring.isValid() || !test::SecretService::store(QStringLiteral("Glimwatch"), kAlice, kPassword)) {
        std::fprintf(stderr, "no Secret Service\n");
        return 1;
    }

    const QString plugins = home.root() + QStringLiteral("/prosody-plugins");
    const QString marks = home.root() + QStringLiteral("/roster-gets");
    QDir().mkpath(plugins);
    {
        QFile module(plugins + QStringLiteral("/mod_gw_roster_mark.lua"));
        if (!module.open(QIODevice::WriteOnly) || module.write(kMarkModule) < 0) {
            std::fprintf(stderr, "could not write the Prosody module\n");
            return 1;
        }
    }
    test::ProsodyServer::Options options;
    options.extraConfig =
        QStringLiteral("plugin_paths = { \"%1\" }\ngw_roster_mark_file = \"%2\"").arg(plugins, marks);
    options.hostConfig = QStringLiteral("modules_enabled = { \"gw_roster_mark\" }");
    test::ProsodyServer server(options);
    if (!server.isValid() || !server.registerUser(QStringLiteral("alice"), kPassword) ||
        !server.setRoster(
            QStringLiteral("alice"),
            {{QStringLiteral("bob@localhost"), QStringLiteral("Bob"), QStringLiteral("both"), {}}})) {
        std::fprintf(stderr, "could not prepare Prosody: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    server.setTrustEnvironment();
    if (!server.start()) {
        std::fprintf(stderr, "Prosody did not start: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    {
        QSettings settings(home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("username"), kAlice);
        settings.setValue(QStringLiteral("server"), server.address());
        settings.setValue(QStringLiteral("autosignin"), true);
    }

    struct Series
    {
        const char* name;
        QStringList command;
        std::vector<double> ms;
        int failures = 0;
    };
    std::vector<Series> series = {
        {"glimwatch", {QStringLiteral(GW_GLIMWATCH)}, {}, 0},
        {"floor: bare QSslSocket",
         {QStringLiteral(GW_SIGNIN_FLOOR), QStringLiteral("127.0.0.1"), QString::number(server.port()),
          QStringLiteral("alice"), test::ProsodyServer::domain(), kPassword},
         {},
         0},
    };
    const QString logPath = home.root() + QStringLiteral("/launches.log");
    const QString lockPath = home.dataHome() + QStringLiteral("/Glimwatch/Glimwatch.lock");
    // One launch of each first, not counted: page cache, font cache, the store made.
    for (Series& s : series) {
        if (launchOnce(marks, s.command, logPath) < 0) {
            QFile log(logPath);
            std::fprintf(stderr, "%s: no roster request reached the server; log:\n%s\n", s.name,
                         log.open(QIODevice::ReadOnly) ? log.readAll().constData() : "");
            return 1;
        }
        QFile::remove(lockPath);
    }
    for (int i = 0; i < runs; ++i) {
        for (Series& s : series) {
            const double ms = launchOnce(marks, s.command, logPath);
            QFile::remove(lockPath);
            if (ms < 0)
                ++s.failures;
            else
                s.ms.push_back(ms);
        }
    }
    for (const Series& s : series) {
        std::printf("%-28s launch to roster request: median %6.1f ms, min %6.1f, max %6.1f (%zu launches",
                    s.name, median(s.ms), s.ms.empty() ? -1.0 : *std::min_element(s.ms.begin(), s.ms.end()),
                    s.ms.empty() ? -1.0 : *std::max_element(s.ms.begin(), s.ms.end()), s.ms.size());
        if (s.failures)
            std::printf("; no roster request: %d", s.failures);
        std::printf(")\n");
    }
    const double ratio = median(series[0].ms) / median(series[1].ms);
    std::printf("signin ratio: %.2f\n", ratio);
    std::fflush(stdout);
    return series[0].ms.empty() || series[1].ms.empty() ? 1 : 0;
}
