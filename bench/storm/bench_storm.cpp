// A sign-in storm through the whole program: a replay server on loopback signs the controller
// in (legacy authentication, no TLS), hands it a roster of 2,000 buddies, then a burst of
// 20,000 presences, messages and chat states. Everything runs through the real session, session
// manager and controller handlers into the store and the notifier (notices go to a recording
// notification service on a private D-Bus, served from its own thread as a daemon would be,
// which counts what it receives: past a burst, the notifier folds the rest into summaries;
// "--notices-off" runs the same storm with nobody ticked and no notices for messages).
// The figure is the pipeline's rate of stored events against the store's bare append rate
// (Buddy::addEventOfKind and nothing else) for the same events, measured in the same run: once
// just before the storm and once just after, the baseline their mean.
// The disk's commit latency, which both sides pay for every event, drifts by a factor of two
// between runs on a busy machine, so the bench makes several runs, each a fresh process
// ("--runs N", 5 unless told; "--one-run" is one of them), and reports their median.
#include "app/GWAppDelegate.h"
#include "notify/GWNotifications.h"
#include "platform/SecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/NotificationRecorder.h"
#include "support/TempXdgHome.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace gw;

namespace {

constexpr int kBuddies = 2000;
constexpr int kStanzas = 20000; // the first presence of each buddy included
constexpr int kTickEvery = 10;  // every tenth buddy is ticked for notices
const QString kUser = QStringLiteral("alice@localhost");

// CPU time of the calling thread: a figure that other work on the machine disturbs less.
double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The calling thread's CPU time in user space and in the kernel, ms.
struct CpuSplit
{
    double userMs = 0, systemMs = 0;
    long waits = 0, preemptions = 0; // voluntary and involuntary context switches
};
CpuSplit threadCpuSplit()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return {ms(usage.ru_utime), ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// A small fixed generator: every run plays the same stream.
struct Lcg
{
    quint64 state = 0x2545F4914F6CDD1DULL;
    quint32 next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return quint32(state >> 33);
    }
    int below(int n) { return int(next() % quint32(n)); }
};

QByteArray buddyJid(int i)
{
    return "buddy" + QByteArray::number(i).rightJustified(4, '0') + "@localhost";
}

// What one stanza of the storm must leave in the log.
struct Expected
{
    int buddy;
    QString kind;
};

struct Storm
{
    QByteArray roster; // the roster result, "{id}" for the request's id
    QByteArray bytes;  // first presences, then the changes
    std::vector<Expected> events;
    int messages = 0, typing = 0, presences = 0;
};

Storm makeStorm()
{
    static const char* const words[] = {"hi",   "are",   "you",      "there",       "lunch",
                                        "at",   "noon",  "ok",       "see",         "you",
                                        "soon", "&amp;", "&lt;3",    "caf\xC3\xA9", "the",
                                        "plan", "for",   "tomorrow", "works",       "\xE2\x98\xBA"};
    static const char* const plainWords[] = {
        "hi",   "are", "you", "there",       "lunch", "at",   "noon", "ok",       "see",   "you",
        "soon", "&",   "<3",  "caf\xC3\xA9", "the",   "plan", "for",  "tomorrow", "works", "\xE2\x98\xBA"};
    Storm storm;
    storm.roster = "<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>";
    for (int i = 0; i < kBuddies; ++i) {
        storm.roster += "<item jid='" + buddyJid(i) + "' name='Buddy " + QByteArray::number(i) +
                        "' subscription='both'><group>Friends</group></item>";
    }
    storm.roster += "</query></iq>";

    const QByteArray to = " to='alice@localhost/glimwatch'";
    for (int i = 0; i < kBuddies; ++i) // swallowed: the sign-in burst tells nothing new
        storm.bytes +=
            "<presence from='" + buddyJid(i) + "/phone'" + to + "><priority>1</priority></presence>";
    Lcg rng;
    for (int n = kBuddies; n < kStanzas; ++n) {
        const int b = rng.below(kBuddies);
        const QByteArray from = " from='" + buddyJid(b) + "/phone'";
        const int pick = rng.below(100);
        if (pick < 35) {
            ++storm.presences;
            const int change = rng.below(4);
            if (change == 0) {
                storm.bytes += "<presence" + from + to + " type='unavailable'/>";
                storm.events.push_back({b, QStringLiteral("Offline")});
            } else {
                static const char* const shows[] = {"", "away", "xa"};
                storm.bytes += "<presence" + from + to + ">";
                if (*shows[change - 1])
                    storm.bytes += QByteArray("<show>") + shows[change - 1] + "</show>";
                storm.bytes += "<status>Busy &amp; away</status><priority>1</priority></presence>";
                storm.events.push_back({b, QStringLiteral("Online")});
            }
        } else if (pick < 60) {
            ++storm.messages;
            QByteArray body;
            QString text;
            const int words_ = 1 + rng.below(12);
            for (int w = 0; w < words_; ++w) {
                const int k = rng.below(int(std::size(words)));
                if (w) {
                    body += ' ';
                    text += u' ';
                }
                body += words[k];
                text += QString::fromUtf8(plainWords[k]);
            }
            storm.bytes += "<message" + from + to + " type='chat' id='m" + QByteArray::number(n) +
                           "'><body>" + body +
                           "</body><active xmlns='http://jabber.org/protocol/chatstates'/></message>";
            storm.events.push_back({b, QStringLiteral("Message: ") + text});
        } else {
            ++storm.typing;
            const bool composing = pick < 85;
            storm.bytes += "<message" + from + to + " type='chat'><" + (composing ? "composing" : "paused") +
                           " xmlns='http://jabber.org/protocol/chatstates'/></message>";
            storm.events.push_back(
                {b, composing ? QStringLiteral("Began Typing") : QStringLiteral("Paused Typing")});
        }
    }
    return storm;
}

// The server side, on its own thread with plain blocking sockets, so that nothing of it runs on
// the program's thread: legacy login, the roster, then the storm once released.
class ReplayServer
{
public:
    explicit ReplayServer(const Storm& storm)
        : m_storm(storm)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~ReplayServer()
    {
        m_stop = true;
        release();
        if (m_thread.joinable())
            m_thread.join();
        if (m_client >= 0)
            ::close(m_client);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    void release()
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }
    bool failed() const { return m_failed; }
    qint64 stormSentNs() const { return m_stormSentNs; }

private:
    bool waitReadable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        while (!m_stop) {
            const int n = ::poll(&p, 1, 100);
            if (n > 0)
                return true;
        }
        return false;
    }
    bool readUntil(const QByteArray& text)
    {
        while (!m_stop) {
            const qsizetype at = m_received.indexOf(text, m_from);
            if (at >= 0) {
                m_from = at + text.size();
                return true;
            }
            if (!waitReadable(m_client))
                return false;
            char buffer[65536];
            const ssize_t n = ::read(m_client, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_received.append(buffer, n);
        }
        return false;
    }
    bool sendAll(QByteArray bytes)
    {
        bytes.replace("{id}", lastIqId());
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::send(m_client, p, size_t(left), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            p += n;
            left -= n;
        }
        return true;
    }
    QByteArray lastIqId() const
    {
        const qsizetype start = m_received.lastIndexOf("<iq");
        const qsizetype at = start < 0 ? -1 : m_received.indexOf(" id=", start);
        if (at < 0 || at + 5 > m_received.size())
            return {};
        const char quote = m_received.at(at + 4);
        const qsizetype close = m_received.indexOf(quote, at + 5);
        return close < 0 ? QByteArray() : m_received.mid(at + 5, close - at - 5);
    }
    void run()
    {
        m_failed = true;
        if (!waitReadable(m_listener))
            return;
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_client < 0)
            return;
        const QByteArray header = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                                  "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' "
                                  "id='storm-1' version='1.0'>";
        if (!readUntil("<stream:stream") ||
            !sendAll(header + "<stream:features><auth xmlns='http://jabber.org/features/iq-auth'/>"
                              "</stream:features>") ||
            !readUntil("jabber:iq:auth") ||
            !sendAll("<iq type='result' id='{id}'><query xmlns='jabber:iq:auth'><username/><digest/>"
                     "<resource/></query></iq>") ||
            !readUntil("<digest>") || !sendAll("<iq type='result' id='{id}'/>") ||
            !readUntil("jabber:iq:roster") || !sendAll(m_storm.roster))
            return;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_released; });
        }
        if (m_stop)
            return;
        QElapsedTimer timer;
        timer.start();
        if (!sendAll(m_storm.bytes))
            return;
        m_stormSentNs = timer.nsecsElapsed();
        m_failed = false;
        // Keep the stream open until the bench is done.
        while (!m_stop && waitReadable(m_client)) {
            char buffer[4096];
            if (::read(m_client, buffer, sizeof buffer) <= 0)
                break;
        }
    }

    const Storm& m_storm;
    int m_listener = -1;
    int m_client = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<qint64> m_stormSentNs{0};
    QByteArray m_received;
    qsizetype m_from = 0;
};

class MemorySecretStore final : public SecretStore
{
public:
    Lookup lookup(const QString&, const QString&) override { return {Status::Ok, QStringLiteral("pw"), {}}; }
    Result store(const QString&, const QString&, const QString&) override { return {}; }
    Result clear(const QString&, const QString&) override { return {}; }
};

// The notification service, served from a thread of its own as a separate daemon would be.
class RecorderThread
{
public:
    explicit RecorderThread(const QString& busAddress)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_context,
            [&] {
                m_recorder = std::make_unique<test::NotificationRecorder>(busAddress);
                m_registered = m_recorder->registerService();
            },
            Qt::BlockingQueuedConnection);
    }
    ~RecorderThread()
    {
        QMetaObject::invokeMethod(
            &m_context, [&] { m_recorder.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    bool isRegistered() const { return m_registered; }
    qsizetype calls()
    {
        qsizetype n = 0;
        QMetaObject::invokeMethod(
            &m_context, [&] { n = qsizetype(m_recorder->calls().size()); }, Qt::BlockingQueuedConnection);
        return n;
    }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<test::NotificationRecorder> m_recorder;
    bool m_registered = false;
};

// The store alone: the same events appended to a store of its own in a fresh file, timed. The
// file is removed afterwards, so nothing of it is left for the kernel to write back during the
// part that comes next.
double bareAppendRate(const QString& path, const Storm& storm, const char* when)
{
    static const QString suffixes[] = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};
    const auto removeFiles = [&] {
        for (const QString& suffix : suffixes)
            QFile::remove(path + suffix);
    };
    removeFiles();
    double rate = 0;
    {
        GWDataManager store(path, nullptr);
        Account* account = store.accountForUsername(kUser);
        QList<Buddy*> buddies;
        for (int i = 0; i < kBuddies; ++i) {
            buddies.append(account->insertBuddy(QString::fromLatin1(buddyJid(i)),
                                                QStringLiteral("Buddy ") + QString::number(i)));
        }
        account->addBuddies(buddies);
        store.saveContext();
        buddies = account->buddies();
        const qint64 before = account->eventCount();
        ::sync(); // no earlier writes still going out to the disk meanwhile (as before the pipeline)
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        const CpuSplit splitStart = threadCpuSplit();
        for (const Expected& e : storm.events)
            buddies[e.buddy]->addEventOfKind(e.kind, QDateTime::currentDateTimeUtc());
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const double cpuUs = (threadCpuMs() - cpuStart) * 1e3 / double(storm.events.size());
        const CpuSplit splitEnd = threadCpuSplit();
        rate = double(storm.events.size()) / seconds;
        if (account->eventCount() != before + qint64(storm.events.size()))
            std::fprintf(stderr, "the bare store lost events\n");
        const double n = double(storm.events.size());
        std::printf("  bare append, %s: %zu events in %.0f ms: %.0f events/s (CPU %.1f us an event: user "
                    "%.1f, kernel %.1f; %ld waits, %ld preemptions)\n",
                    when, storm.events.size(), seconds * 1e3, rate, cpuUs,
                    (splitEnd.userMs - splitStart.userMs) * 1e3 / n,
                    (splitEnd.systemMs - splitStart.systemMs) * 1e3 / n, splitEnd.waits - splitStart.waits,
                    splitEnd.preemptions - splitStart.preemptions);
    }
    removeFiles();
    return rate;
}

} // namespace

// Runs this bench "runs" times, each in a fresh process with the same options, prints what each
// printed, then every run's ratio and their median as the figure.
int severalRuns(int runs)
{
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const qsizetype at = arguments.indexOf(QStringLiteral("--runs"));
    if (at >= 0)
        arguments.remove(at, std::min<qsizetype>(2, arguments.size() - at));
    arguments << QStringLiteral("--one-run");
    const QByteArray prefix = "storm cost ratio: ";
    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        std::printf("== run %d of %d\n", run, runs);
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), arguments);
        if (!child.waitForFinished(600000) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            std::printf("%s", child.readAllStandardOutput().constData());
            std::fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
        const QByteArray out = child.readAllStandardOutput();
        std::printf("%s", out.constData());
        const qsizetype line = out.lastIndexOf(prefix);
        if (line < 0) {
            std::fprintf(stderr, "run %d printed no ratio\n", run);
            return 1;
        }
        ratios.push_back(out.mid(line + prefix.size()).trimmed().toDouble());
    }
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("== storm cost ratio of each run:");
    for (double r : ratios)
        std::printf(" %.2f", r);
    std::printf(" (lowest %.2f, highest %.2f)\n", sorted.front(), sorted.back());
    std::printf("storm cost ratio: %.2f\n", median);
    return 0;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    {
        QCommandLineParser parser;
        const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("runs, median reported"),
                                            QStringLiteral("n"), QStringLiteral("5"));
        const QCommandLineOption oneRun(QStringLiteral("one-run"), QStringLiteral("one run only"));
        const QCommandLineOption noticesOff(QStringLiteral("notices-off"), QStringLiteral("no notices"));
        parser.addOptions({runsOption, oneRun, noticesOff});
        parser.addHelpOption();
        parser.process(app);
        const int runs = parser.value(runsOption).toInt();
        if (!parser.isSet(oneRun) && runs > 1)
            return severalRuns(runs);
    }
    // "--notices-off": nobody ticked and no notices for messages, the control run for what the
    // notices cost.
    const bool noticesOn = !QCoreApplication::arguments().contains(QStringLiteral("--notices-off"));

    test::TempXdgHome home;
    // A session bus as a desktop runs it (its limits let a flood of notices through).
    test::DBusSession bus;
    if (!home.isValid() || !bus.isValid()) {
        std::fprintf(stderr, "no temporary home or private bus\n");
        return 1;
    }
    RecorderThread recorder(bus.address());
    if (!recorder.isRegistered()) {
        std::fprintf(stderr, "the recording notification service did not start\n");
        return 1;
    }
    // The program's log lines (one per message) go to a file, as a journal would take them.
    const QByteArray logPath = (home.root() + QStringLiteral("/glimwatch.log")).toLocal8Bit();
    const int savedStderr = ::dup(2);
    const int logFd = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd >= 0) {
        ::dup2(logFd, 2);
        ::close(logFd);
    }
    auto restoreStderr = [&] {
        if (savedStderr >= 0) {
            ::dup2(savedStderr, 2);
            ::close(savedStderr);
        }
    };

    QElapsedTimer timer;
    timer.start();
    const Storm storm = makeStorm();
    const int expected = int(storm.events.size());
    std::printf(
        "storm: %d buddies, %d stanzas (%d first presences, %d presence changes, %d messages, %d chat "
        "states), %.1f MB, made in %.0f ms\n",
        kBuddies, kStanzas, kBuddies, storm.presences, storm.messages, storm.typing,
        double(storm.bytes.size()) / 1e6, msSince(timer));

    const QString storePath = home.root() + QStringLiteral("/pipeline.data");
    {
        // Every tenth buddy is ticked before the program first meets it in the roster.
        GWDataManager store(storePath, nullptr);
        Account* account = store.accountForUsername(kUser);
        for (int i = 0; noticesOn && i < kBuddies; i += kTickEvery)
            account->buddyWithJID(QString::fromLatin1(buddyJid(i)))->setNotify(true);
    }

    // The baseline brackets the pipeline's run: one bare run before it and one just after, so a
    // drift of the disk's commit latency over the run (the writeback of what the sign-in and the
    // pipeline wrote) weighs on both sides alike. The first comes before the sign-in, not between
    // it and the storm: the sign-in burst of first presences ends after a quiet spell, which a
    // run in between would eat into.
    const QString barePath = home.root() + QStringLiteral("/bare.data");
    const double bareBefore = bareAppendRate(barePath, storm, "before the storm");

    ReplayServer server(storm);
    if (server.port() == 0) {
        restoreStderr();
        std::fprintf(stderr, "the replay server could not listen\n");
        return 1;
    }
    const QString settingsFile = home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf");
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("username"), kUser);
        settings.setValue(QStringLiteral("autosignin"), true);
        settings.setValue(QStringLiteral("noteMsg"), noticesOn);
        settings.setValue(QStringLiteral("server"), QStringLiteral("127.0.0.1:%1").arg(server.port()));
        settings.setValue(QStringLiteral("allowUnencrypted"), true); // the replay server has no TLS
    }

    GWAppDelegate::Instances instances;
    instances.dataManager = std::make_unique<GWDataManager>(storePath, nullptr);
    instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
    instances.preferences = std::make_unique<GWPreferences>(
        settingsFile, std::make_unique<MemorySecretStore>(),
        std::make_unique<GWAutoLaunch>(QStringLiteral("/bin/sh"),
                                       home.configHome() + QStringLiteral("/autostart")),
        nullptr);
    GWDataManager* store = instances.dataManager.get();
    const bool desktopNotices = instances.notifications->supportsDesktopNotifications();
    GWAppDelegate controller(std::move(instances));
    controller.setAlertFunction([](const QString& title, const QString&) {
        std::fprintf(stdout, "unexpected alert: %s\n", qPrintable(title));
    });
    int notices = 0;
    QObject::connect(&controller, &GWAppDelegate::noticeSent, [&](int type, const QString&) {
        if (type != 3) // not the sign-on notice
            ++notices;
    });

    timer.restart();
    controller.applicationDidFinishLaunching(); // signs in by itself
    Account* account = store->accountForUsername(kUser);
    if (!test::waitUntil([&] { return controller.isSignedOn() && account->buddies().size() == kBuddies; },
                         180000)) {
        restoreStderr();
        std::fprintf(stderr, "no sign-in or roster (signed on: %d, buddies: %lld)\n",
                     int(controller.isSignedOn()), qlonglong(account->buddies().size()));
        return 1;
    }
    // Whatever the roster left pending is committed before the storm.
    QCoreApplication::processEvents();
    std::printf("signed in and roster mirrored (%d buddies) in %.0f ms; notices %s%s\n", kBuddies,
                msSince(timer), noticesOn ? "on, to " : "off",
                !noticesOn       ? ""
                : desktopNotices ? "the recording notification service"
                                 : "pop-ups");

    int stored = 0;
    qint64 endNs = 0;
    double cpuEnd = 0;
    CpuSplit splitEnd;
    QElapsedTimer storm_;
    // The program's thread runs its event loop throughout, as the program's own would: a wait
    // that sleeps between passes would count its naps as the pipeline's time.
    QEventLoop stormLoop;
    QObject::connect(account, &Account::eventAdded, [&](const Event&) {
        if (++stored == expected) {
            // The handler still commits and decides the notice: stop the clock once it returns.
            QMetaObject::invokeMethod(
                &app,
                [&] {
                    endNs = storm_.nsecsElapsed();
                    cpuEnd = threadCpuMs();
                    splitEnd = threadCpuSplit();
                    stormLoop.quit();
                },
                Qt::QueuedConnection);
        }
    });
    const qint64 eventsBefore = account->eventCount();
    // Each timed part starts with nothing of an earlier run or part still being written out to
    // the disk: a run just before leaves a few hundred megabytes for the kernel to write back,
    // which would otherwise land on whichever part comes first.
    ::sync();
    storm_.start();
    const double cpuStart = threadCpuMs();
    const CpuSplit splitStart = threadCpuSplit();
    server.release();
    QTimer::singleShot(120000, &stormLoop, &QEventLoop::quit);
    stormLoop.exec();
    const bool done = endNs != 0;
    const bool serverOk = test::waitUntil([&] { return !server.failed(); }, 5000);
    // Let the notices reach the recorder: the flood's summaries come at the ends of their
    // windows, so first until the notifier holds nothing back, then until none came for a second.
    QElapsedTimer drain;
    drain.start();
    GWNotifications* notifier = GWNotifications::sharedNotifications();
    test::waitUntil([&] { return !notifier->floodBound().windowEnd(); },
                    int(NoticeFloodBound::kWindowMs) * 8);
    qsizetype delivered = -1;
    for (qsizetype seen = -2; seen != delivered && delivered < notices;) {
        seen = delivered;
        test::waitUntil([&] { return recorder.calls() - 1 >= notices; }, 1000);
        delivered = recorder.calls() - 1;
    }
    const double drainMs = msSince(drain);
    restoreStderr();
    if (!done || !serverOk) {
        std::fprintf(stderr, "the storm did not come through: %d of %d events stored\n", stored, expected);
        return 1;
    }
    const qint64 inStore = account->eventCount() - eventsBefore;
    const double pipelineSeconds = double(endNs) / 1e9;
    const double pipelineRate = double(expected) / pipelineSeconds;
    std::printf(
        "pipeline: %d events stored (%lld in the file) in %.0f ms: %.0f events/s (CPU of the program's "
        "thread %.1f us an event: user %.1f, kernel %.1f; %ld waits, %ld preemptions)\n",
        stored, qlonglong(inStore), pipelineSeconds * 1e3, pipelineRate,
        (cpuEnd - cpuStart) * 1e3 / double(expected),
        (splitEnd.userMs - splitStart.userMs) * 1e3 / double(expected),
        (splitEnd.systemMs - splitStart.systemMs) * 1e3 / double(expected), splitEnd.waits - splitStart.waits,
        splitEnd.preemptions - splitStart.preemptions);
    std::printf("  notices handed to the notifier: %d; received by the notification service: %lld, "
                "summaries included (the last %.0f ms after the last event)\n",
                notices, qlonglong(delivered), drainMs);
    std::printf("  the server wrote the storm in %.0f ms\n", double(server.stormSentNs()) / 1e6);
    bool ok = inStore == expected;
    {
        // The log holds what was sent, in order.
        const QList<Event> log = account->eventsInRange(eventsBefore, expected);
        const QList<Buddy*> buddies = account->buddies();
        QHash<qint64, int> indexOf;
        for (int i = 0; i < buddies.size(); ++i)
            indexOf.insert(buddies[i]->id(), QString(buddies[i]->jabberID()).mid(5, 4).toInt());
        for (int i = 0; ok && i < log.size(); ++i)
            ok = log[i].kind == storm.events[size_t(i)].kind &&
                 indexOf.value(log[i].buddyId, -1) == storm.events[size_t(i)].buddy;
        if (!ok)
            std::fprintf(stderr, "the event log does not match the storm\n");
    }

    const double bareAfter = bareAppendRate(barePath, storm, "after the storm");
    const double bareRate = (bareBefore + bareAfter) / 2;
    std::printf("bare store append (mean of before and after): %.0f events/s (after/before %.2f)\n", bareRate,
                bareAfter / bareBefore);
    std::printf("storm cost ratio: %.2f\n", bareRate / pipelineRate);
    std::fflush(stdout);
    return ok ? 0 : 1;
}
