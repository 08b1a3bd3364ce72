// Start-up: from fork/exec of the glimwatch program to its tray icon painted (its window embedded
// in the tray and viewable, and its first drawing on the screen) on Xvfb with openbox and
// trayer, with a store of 1,000,000 events; the store must be open by then (its file among the
// process's descriptors). Baselines in the same run: the same program on an empty store, and a
// minimal Qt program that only shows a tray icon, timed to its painted icon the same way. The
// icon is watched for with X events (window creation, reparenting, mapping, and the Damage
// extension's report of each drawing into the window), not by polling; a drawing counts as the
// icon painted once the window holds more than one colour (the tray's background, which the
// server paints as the window maps, is plain). The million-event store is built once and kept
// beside the benchmark binary.
#include "../common/FixtureStore.h"
#include "store/StoreFile.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xcb.h>

extern char** environ;

using namespace gw;

namespace {

constexpr int kEvents = 1'000'000;
constexpr int kBuddies = 500;
constexpr qint64 kStartMs = 1'600'000'000'000;
const char* const kUser = "alice@localhost";

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The store of a long-used account: one account, its buddies, a million events.
bool buildStore(const QString& path)
{
    static const char* const kinds[] = {"Online",
                                        "Offline",
                                        "Began Typing",
                                        "Paused Typing",
                                        "Message: are you coming tonight?",
                                        "Message: ok, see you at eight"};
    QList<bench::FixtureBuddy> buddies;
    for (int i = 0; i < kBuddies; ++i)
        buddies.append(
            {"buddy" + QByteArray::number(i) + "@localhost", "Buddy " + QByteArray::number(i), i % 10 == 0});
    return bench::writeFixtureStore(path, kUser, buddies, kEvents, [](qint64 i) {
        const int b = int((quint64(i) * 2654435761u) % kBuddies);
        return bench::FixtureEvent{b, kinds[i % 6], kStartMs + i * 1000, "Buddy " + QByteArray::number(b)};
    });
}

// Whether the cached store is complete and of this program's store version.
bool storeIsUsable(const QString& path)
{
    if (!QFileInfo::exists(path))
        return false;
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* statement = nullptr;
    ok = ok &&
         sqlite3_prepare_v2(
             db, "SELECT (SELECT user_version FROM pragma_user_version), (SELECT max(id) FROM event)", -1,
             &statement, nullptr) == SQLITE_OK &&
         sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == StoreFile::version() &&
         sqlite3_column_int64(statement, 1) == kEvents;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

// Watches the X server for a window of a given process that gets embedded in the tray.
class TrayWatcher
{
public:
    TrayWatcher()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        const char* name = "_NET_WM_PID";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        if (atom)
            m_pidAtom = atom->atom;
        free(atom);
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(m_c, &xcb_damage_id);
        if (damage && damage->present) {
            m_damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
            free(xcb_damage_query_version_reply(m_c, xcb_damage_query_version(m_c, 1, 1), nullptr));
        }
        xcb_flush(m_c);
        m_ok = m_pidAtom != XCB_NONE && m_damageEvent >= 0;
    }
    ~TrayWatcher()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }
    bool isValid() const { return m_ok; }

    // Forget what was seen of earlier processes and drain pending events.
    void reset()
    {
        m_watched.clear();
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c))
            free(e);
    }

    struct Icon
    {
        double shownMs = -1;   // embedded and viewable
        double paintedMs = -1; // and its first drawing there
    };

    // Waits until a window of pid is embedded, viewable and painted; the times it was seen.
    Icon waitForIcon(pid_t pid, double deadlineMs, const std::function<bool()>& stillRunning)
    {
        Icon icon;
        xcb_window_t shown = XCB_NONE;
        const int fd = xcb_get_file_descriptor(m_c);
        while (nowMs() < deadlineMs) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                const uint8_t type = e->response_type & 0x7f;
                xcb_window_t window = XCB_NONE;
                xcb_window_t damaged = XCB_NONE;
                if (type == XCB_CREATE_NOTIFY) {
                    window = reinterpret_cast<xcb_create_notify_event_t*>(e)->window;
                    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
                    xcb_change_window_attributes(m_c, window, XCB_CW_EVENT_MASK, &mask);
                    // Every drawing into it reported; freed by the server with the window.
                    xcb_damage_create(m_c, xcb_generate_id(m_c), window,
                                      XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                    m_watched.insert(window);
                } else if (type == XCB_REPARENT_NOTIFY) {
                    window = reinterpret_cast<xcb_reparent_notify_event_t*>(e)->window;
                } else if (type == XCB_MAP_NOTIFY) {
                    window = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
                } else if (type == m_damageEvent) {
                    damaged = reinterpret_cast<xcb_damage_notify_event_t*>(e)->drawable;
                }
                free(e);
                if (shown == XCB_NONE) {
                    // Checked after selecting its events, so nothing done in between is missed.
                    if (window == XCB_NONE || !m_watched.count(window) || !isEmbeddedIcon(window, pid))
                        continue;
                    shown = window;
                    icon.shownMs = nowMs();
                    damaged = window; // it may have drawn already
                }
                if (damaged == shown && isPainted(shown)) {
                    icon.paintedMs = nowMs();
                    return icon;
                }
            }
            if (xcb_connection_has_error(m_c) || !stillRunning())
                return icon;
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return icon;
    }

private:
    bool isEmbeddedIcon(xcb_window_t window, pid_t pid)
    {
        xcb_get_property_reply_t* property = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        const bool ours = property && xcb_get_property_value_length(property) == 4 &&
                          *static_cast<const uint32_t*>(xcb_get_property_value(property)) == uint32_t(pid);
        free(property);
        if (!ours)
            return false;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, window), nullptr);
        const bool embedded = tree && tree->parent != m_root;
        free(tree);
        if (!embedded)
            return false;
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        return viewable;
    }

    // Whether the window holds more than one colour: drawn by its program, not the plain
    // background the server gives it.
    bool isPainted(xcb_window_t window)
    {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, window), nullptr);
        if (!geometry)
            return false;
        xcb_get_image_reply_t* image =
            xcb_get_image_reply(m_c,
                                xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                                              geometry->height, ~0u),
                                nullptr);
        free(geometry);
        bool painted = false;
        if (image) {
            const uint8_t* bytes = xcb_get_image_data(image);
            const int length = xcb_get_image_data_length(image);
            // 24- and 32-bit visuals: four bytes a pixel, the fourth unused or alpha.
            for (int i = 4; i + 3 < length && !painted; i += 4)
                painted = std::memcmp(bytes, bytes + i, 3) != 0;
            free(image);
        }
        return painted;
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_pidAtom = XCB_NONE;
    std::set<xcb_window_t> m_watched;
    int m_damageEvent = -1;
    bool m_ok = false;
};

bool storeOpenIn(pid_t pid, const QString& storePath)
{
    const QString target = QFileInfo(storePath).canonicalFilePath();
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds + u'/' + fd) == target)
            return true;
    }
    return false;
}

struct Launch
{
    double shownMs = -1; // from spawn to the icon embedded and viewable
    double iconMs = -1;  // from spawn to the icon painted
    bool storeOpen = false;
    double storeMs = -1; // from spawn to the store among its open files, when it was not yet
};

Launch launchOnce(TrayWatcher& watcher, const char* program, const QString& dataHome,
                  const QString& storePath, const QString& logPath)
{
    Launch result;
    qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
    watcher.reset();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray log = logPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* const argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = 0;
    const double start = nowMs();
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    bool exited = false;
    auto stillRunning = [&] {
        int status = 0;
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        return !exited;
    };
    const TrayWatcher::Icon icon = watcher.waitForIcon(pid, start + 20000, stillRunning);
    if (icon.shownMs >= 0)
        result.shownMs = icon.shownMs - start;
    if (icon.paintedMs >= 0) {
        result.iconMs = icon.paintedMs - start;
        if (!storePath.isEmpty()) {
            result.storeOpen = storeOpenIn(pid, storePath);
            if (!result.storeOpen) {
                while (nowMs() < start + 20000 && stillRunning() && !storeOpenIn(pid, storePath))
                    usleep(500);
                if (storeOpenIn(pid, storePath))
                    result.storeMs = nowMs() - start;
            }
        }
    }
    if (!exited) {
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    // A lock left by a process that was ended is taken over anyway; remove it so every run
    // starts alike.
    QFile::remove(dataHome + QStringLiteral("/Glimwatch/Glimwatch.lock"));
    usleep(200000); // let the tray forget the icon
    return result;
}

struct Series
{
    const char* name;
    const char* program;
    QString dataHome;
    QString storePath; // empty: no store to check
    std::vector<double> ms;
    std::vector<double> shownMs;
    int storeLate = 0;
    int failures = 0;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true});
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("launches per series"),
                                        QStringLiteral("N"), QStringLiteral("10"));
    // Another build's executable in glimwatch's place: two builds measured in one sitting.
    const QCommandLineOption programOption(QStringLiteral("program"),
                                           QStringLiteral("the glimwatch executable to launch"),
                                           QStringLiteral("path"), QStringLiteral(GW_GLIMWATCH));
    parser.addOptions({runsOption, programOption});
    parser.addHelpOption();
    parser.process(app);
    const int runs = qMax(1, parser.value(runsOption).toInt());
    const QByteArray glimwatch = QFile::encodeName(parser.value(programOption));

    test::TempXdgHome home;
    test::DBusSession bus(false); // no services: nothing is started on demand
    if (!display.isValid() || !home.isValid() || !bus.isValid()) {
        std::fprintf(stderr, "no display, home or private bus\n");
        return 1;
    }

    const QString cache = QCoreApplication::applicationDirPath() + QStringLiteral("/startup-store-1M.data");
    double t = nowMs();
    if (!storeIsUsable(cache)) {
        const QString building = cache + QStringLiteral(".building");
        if (!buildStore(building) || !QFile::rename(building, cache) || !storeIsUsable(cache)) {
            // rename() does not replace: drop an outdated cache first.
            QFile::remove(cache);
            if (!buildStore(building) || !QFile::rename(building, cache) || !storeIsUsable(cache)) {
                std::fprintf(stderr, "could not build the store %s\n", qPrintable(cache));
                return 1;
            }
        }
        std::printf("built the store of %d events and %d buddies in %.0f ms: %s\n", kEvents, kBuddies,
                    nowMs() - t, qPrintable(cache));
    } else {
        std::printf("store of %d events and %d buddies: %s (cached)\n", kEvents, kBuddies, qPrintable(cache));
    }
    std::printf("  %.1f MB\n", double(QFileInfo(cache).size()) / 1e6);

    // Two data homes: one with a copy of the big store, one whose store the first launch makes.
    const QString bigHome = home.root() + QStringLiteral("/big");
    const QString emptyHome = home.root() + QStringLiteral("/empty");
    const QString bigStore = bigHome + QStringLiteral("/Glimwatch/Accounts.data");
    const QString emptyStore = emptyHome + QStringLiteral("/Glimwatch/Accounts.data");
    QDir().mkpath(bigHome + QStringLiteral("/Glimwatch"));
    QDir().mkpath(emptyHome + QStringLiteral("/Glimwatch"));
    t = nowMs();
    if (!QFile::copy(cache, bigStore)) {
        std::fprintf(stderr, "could not copy the store\n");
        return 1;
    }
    std::printf("  copied for this run in %.0f ms\n", nowMs() - t);
    {
        // The user's settings: an account that is not signed in at launch.
        QSettings settings(home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("username"), QString::fromLatin1(kUser));
        settings.setValue(QStringLiteral("autosignin"), false);
    }

    TrayWatcher watcher;
    if (!watcher.isValid()) {
        std::fprintf(stderr, "no X connection\n");
        return 1;
    }
    const QString logPath = home.root() + QStringLiteral("/launches.log");
    std::vector<Series> series = {
        {"glimwatch, store of 1,000,000 events", glimwatch.constData(), bigHome, bigStore, {}, {}, 0, 0},
        {"glimwatch, empty store", glimwatch.constData(), emptyHome, emptyStore, {}, {}, 0, 0},
        {"minimal Qt tray icon", GW_MINIMAL_TRAY, emptyHome, QString(), {}, {}, 0, 0},
    };
    // One launch of each first, not counted: page cache, font cache, the empty store made.
    for (Series& s : series) {
        const Launch warm = launchOnce(watcher, s.program, s.dataHome, s.storePath, logPath);
        if (warm.iconMs < 0) {
            std::fprintf(stderr, "%s: no tray icon was painted; log:\n", s.name);
            QFile log(logPath);
            if (log.open(QIODevice::ReadOnly))
                std::fprintf(stderr, "%s\n", log.readAll().constData());
            return 1;
        }
    }
    // Interleaved, so that the machine's other work falls on every series alike.
    for (int i = 0; i < runs; ++i) {
        for (Series& s : series) {
            const Launch l = launchOnce(watcher, s.program, s.dataHome, s.storePath, logPath);
            if (l.iconMs < 0) {
                ++s.failures;
                continue;
            }
            s.shownMs.push_back(l.shownMs);
            if (!s.storePath.isEmpty() && !l.storeOpen) {
                ++s.storeLate;
                s.ms.push_back(std::max(l.iconMs, l.storeMs));
            } else {
                s.ms.push_back(l.iconMs);
            }
        }
    }
    for (const Series& s : series) {
        std::printf("%-40s median %6.1f ms, min %6.1f, max %6.1f (%zu launches", s.name, median(s.ms),
                    s.ms.empty() ? -1.0 : *std::min_element(s.ms.begin(), s.ms.end()),
                    s.ms.empty() ? -1.0 : *std::max_element(s.ms.begin(), s.ms.end()), s.ms.size());
        std::printf("; embedded and viewable at %.1f", median(s.shownMs));
        if (!s.storePath.isEmpty())
            std::printf("; store not yet open when the icon was painted: %d", s.storeLate);
        if (s.failures)
            std::printf("; no icon: %d", s.failures);
        std::printf(")\n");
    }
    std::printf("big store / empty store: %.2f\n", median(series[0].ms) / median(series[1].ms));
    std::printf("startup ms: %.0f\n", median(series[0].ms));
    std::printf("startup ratio: %.2f\n", median(series[0].ms) / median(series[2].ms));
    std::fflush(stdout);
    return series[0].ms.empty() ? 1 : 0;
}
