// The installed program, driven from outside as a user drives it: installed into a temporary
// prefix, started with nothing but a desktop session's environment, worked through its tray
// menu and windows with xdotool, and judged by what it leaves behind: the store file (sqlite3),
// dunst's history, the keyring (secret-tool), the files of the home folder, screenshots.
// Around it run real components: Prosody, a private D-Bus with dunst and gnome-keyring, Xvfb
// with openbox and trayer; the buddy is played by buddysim.

#include "support/DBusSession.h"
#include "support/NotificationDaemon.h"
#include "support/ProsodyServer.h"
#include "support/SecretService.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <optional>

using namespace gw;

namespace {

const QString kAlice = QStringLiteral("alice@localhost");
const QString kBob = QStringLiteral("bob@localhost");
const QString kBobName = QStringLiteral("Bob Builder");
// Typed into the Preferences window and nowhere else: it belongs in the keyring, never on disk.
const QString kPassword = QStringLiteral("Kettle-whistle-93");

// Generous bounds: the program may be a sanitizer build.
constexpr int kStepMs = 30000;
constexpr int kSignInMs = 60000;
// The program waits 60 s after a lost connection before it signs in again.
constexpr int kReconnectMs = 90000;

struct Output
{
    int exitCode = -1; // -1: did not start, crashed or timed out
    QByteArray out;
};

Output run(const QString& program, const QStringList& args, int timeoutMs = 20000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return {};
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

bool xdo(const QStringList& args)
{
    return run(QStringLiteral("xdotool"), args).exitCode == 0;
}

QList<quint64> windowIds(const Output& found)
{
    QList<quint64> ids;
    if (found.exitCode != 0)
        return ids;
    for (const QByteArray& line : found.out.split('\n')) {
        bool ok = false;
        const quint64 id = line.trimmed().toULongLong(&ok);
        if (ok)
            ids << id;
    }
    return ids;
}

// The mapped windows of a process (by _NET_WM_PID), optionally only those whose title matches.
QList<quint64> visibleWindows(qint64 pid, const QString& titlePattern = {})
{
    QStringList args{QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--pid"), QString::number(pid)};
    if (!titlePattern.isEmpty())
        args << QStringLiteral("--name") << titlePattern;
    return windowIds(run(QStringLiteral("xdotool"), args));
}

struct WindowInfo
{
    QRect frame; // absolute
    bool overrideRedirect = false;
    bool viewable = false;
};

std::optional<WindowInfo> windowInfo(quint64 id)
{
    const Output out = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)});
    if (out.exitCode != 0)
        return std::nullopt;
    const QString text = QString::fromUtf8(out.out);
    const auto field = [&](const QString& name) {
        const QRegularExpression re(QRegularExpression::escape(name) + QStringLiteral(":\\s*(\\S+)"));
        return re.match(text).captured(1);
    };
    WindowInfo info;
    info.frame = QRect(field(QStringLiteral("Absolute upper-left X")).toInt(),
                       field(QStringLiteral("Absolute upper-left Y")).toInt(),
                       field(QStringLiteral("Width")).toInt(), field(QStringLiteral("Height")).toInt());
    info.overrideRedirect = field(QStringLiteral("Override Redirect State")) == u"yes";
    info.viewable = field(QStringLiteral("Map State")) == u"IsViewable";
    return info;
}

// The window that holds this one (the tray's socket for an embedded icon), or 0.
quint64 parentWindow(quint64 id)
{
    const Output out = run(QStringLiteral("xwininfo"),
                           {QStringLiteral("-children"), QStringLiteral("-id"), QString::number(id)});
    const QRegularExpression re(QStringLiteral("Parent window id: (0x[0-9a-fA-F]+)"));
    bool ok = false;
    const quint64 parent = re.match(QString::fromUtf8(out.out)).captured(1).toULongLong(&ok, 16);
    return ok ? parent : 0;
}

quint64 rootWindow()
{
    const Output out = run(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
    const QRegularExpression re(QStringLiteral("Window id: (0x[0-9a-fA-F]+)"));
    bool ok = false;
    const quint64 root = re.match(QString::fromUtf8(out.out)).captured(1).toULongLong(&ok, 16);
    return ok ? root : 0;
}

quint64 activeWindow()
{
    const QList<quint64> ids = windowIds(run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}));
    return ids.isEmpty() ? 0 : ids.first();
}

// A click at a point of a window, in the window's own coordinates; modifiers held meanwhile.
bool clickAt(quint64 window, QPoint at, const QString& modifier = {})
{
    QStringList args;
    if (!modifier.isEmpty())
        args << QStringLiteral("keydown") << modifier;
    args << QStringLiteral("mousemove") << QStringLiteral("--window") << QString::number(window)
         << QString::number(at.x()) << QString::number(at.y()) << QStringLiteral("click")
         << QStringLiteral("1");
    if (!modifier.isEmpty())
        args << QStringLiteral("keyup") << modifier;
    return xdo(args);
}

// Rows and headers as Qt draws them on this display: the test runs the same Qt, style and fonts.
int headerHeight(const QStringList& labels)
{
    QStandardItemModel model(0, int(labels.size()));
    model.setHorizontalHeaderLabels(labels);
    QTableView view;
    view.setModel(&model);
    return view.horizontalHeader()->sizeHint().height();
}

int rowHeight()
{
    QTableView view;
    return view.fontMetrics().height() + 6; // as both account windows set it
}

// One query on the store file, by the sqlite3 shell; rows of '|'-separated columns.
QStringList sqliteRows(const QString& file, const QString& query)
{
    const Output out = run(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), file, query});
    if (out.exitCode != 0)
        return {QStringLiteral("<sqlite3 failed>")};
    return QString::fromUtf8(out.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int countNotices(const std::vector<test::NotificationDaemon::Notice>& notices, const QString& summary,
                 const QString& body)
{
    int n = 0;
    for (const auto& notice : notices)
        n += notice.summary == summary && notice.body == body && notice.appName == u"Glimwatch";
    return n;
}

QString describe(const std::vector<test::NotificationDaemon::Notice>& notices)
{
    QStringList lines;
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) // oldest first
        lines << it->appName + QStringLiteral(" | ") + it->summary + QStringLiteral(" | ") + it->body;
    return lines.join(QLatin1Char('\n'));
}

// Files under a folder (symbolic links not followed) that hold the needle.
QStringList filesContaining(const QString& folder, const QList<QByteArray>& needles, int* scanned)
{
    QStringList hits;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isFile())
            continue; // sockets, pipes
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        ++*scanned;
        const QByteArray bytes = f.readAll();
        for (const QByteArray& needle : needles) {
            if (bytes.contains(needle)) {
                hits << path;
                break;
            }
        }
    }
    return hits;
}

} // namespace

class TestInstalled : public QObject
{
    Q_OBJECT
public:
    TestInstalled(const test::XDisplay* display, const test::DBusSession* bus)
        : m_display(display)
        , m_bus(bus)
    {}

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void userWalksTheWholeRoad();

private:
    QString logs() const { return QStringLiteral(" (logs and screenshots: ") + m_artifacts + u')'; }
    QString storeFile() const { return m_home->dataHome() + QStringLiteral("/Glimwatch/Accounts.data"); }
    void screenshot(const QString& name);
    std::vector<test::NotificationDaemon::Notice> notices() const
    {
        return m_dunst->closeAllAndReadHistory();
    }
    bool waitForNotice(const QString& summary, const QString& body, int count, int timeoutMs);
    bool installProgram(QString* error);
    bool startProgram();
    quint64 waitForTrayIcon();
    quint64 openTrayMenu();
    enum class MenuState
    {
        SignedOut,
        SignedIn
    };
    QString chooseFromTrayMenu(const QString& item, MenuState state, const QString& shot);
    quint64 waitForActiveWindow(const QString& title);
    bool waitUntilHidden(quint64 window);
    bool closeWindow(quint64 window);

    const test::XDisplay* m_display;
    const test::DBusSession* m_bus;
    QString m_artifacts;
    QTemporaryDir m_scratch; // the install prefix, buddysim's files: outside the user's home
    QString m_program;
    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<test::SecretService> m_keyring;
    std::unique_ptr<test::NotificationDaemon> m_dunst;
    std::unique_ptr<test::ProsodyServer> m_server;
    std::unique_ptr<QProcess> m_glimwatch;
    quint64 m_trayIcon = 0;
};

void TestInstalled::initTestCase()
{
    QVERIFY2(m_display->isValid(), "Xvfb with openbox and trayer did not start");
    QVERIFY2(m_bus->isValid(), "the private D-Bus did not start");
    QVERIFY(m_scratch.isValid());
    m_artifacts = test::artifactDir() + QStringLiteral("/tst_installed");
    QDir(m_artifacts).removeRecursively();
    QVERIFY(QDir().mkpath(m_artifacts));

    m_home = std::make_unique<test::TempXdgHome>();
    QVERIFY(m_home->isValid());
    m_keyring = std::make_unique<test::SecretService>();
    QVERIFY2(m_keyring->isValid(), "gnome-keyring did not take org.freedesktop.secrets");
    m_dunst = std::make_unique<test::NotificationDaemon>();
    QVERIFY2(
        m_dunst->isValid(),
        qPrintable(QStringLiteral("dunst did not take the notification service; see ") + m_dunst->logFile()));

    m_server = std::make_unique<test::ProsodyServer>();
    QVERIFY2(m_server->isValid(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->registerUser(QStringLiteral("alice"), kPassword));
    QVERIFY(m_server->registerUser(QStringLiteral("bob"), QStringLiteral("bobpw")));
    QVERIFY(m_server->setRoster(QStringLiteral("alice"),
                                {{kBob, kBobName, QStringLiteral("both"), {QStringLiteral("Friends")}}}));
    QVERIFY(m_server->setRoster(QStringLiteral("bob"),
                                {{kAlice, QStringLiteral("Alice"), QStringLiteral("both"), {}}}));
    m_server->setTrustEnvironment();
    QVERIFY2(m_server->start(), qPrintable(m_server->errorString()));

    // The one setting without a control: which server to use, as "localhost" has no SRV record.
    QSettings settings(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("server"), m_server->address());
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);

    QString error;
    QVERIFY2(installProgram(&error), qPrintable(error));
}

void TestInstalled::cleanupTestCase()
{
    if (m_glimwatch && m_glimwatch->state() != QProcess::NotRunning) {
        m_glimwatch->terminate();
        if (!m_glimwatch->waitForFinished(10000)) {
            m_glimwatch->kill();
            m_glimwatch->waitForFinished(5000);
        }
    }
    m_glimwatch.reset();
    // Keep what the components wrote beside the screenshots.
    if (m_server) {
        QFile::copy(m_server->logFile(), m_artifacts + QStringLiteral("/prosody.log"));
        m_server.reset();
    }
    if (m_dunst) {
        QFile::copy(m_dunst->logFile(), m_artifacts + QStringLiteral("/dunst.log"));
        m_dunst.reset();
    }
    m_keyring.reset();
    m_home.reset();
}

void TestInstalled::screenshot(const QString& name)
{
    const QString path = m_artifacts + u'/' + name + QStringLiteral(".png");
    if (!m_display->screenshot(path))
        qWarning("no screenshot %s", qPrintable(path));
}

bool TestInstalled::waitForNotice(const QString& summary, const QString& body, int count, int timeoutMs)
{
    return test::waitUntil([&] { return countNotices(notices(), summary, body) >= count; }, timeoutMs);
}

bool TestInstalled::installProgram(QString* error)
{
    const QString prefix = m_scratch.path() + QStringLiteral("/prefix");
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(GW_CMAKE), {QStringLiteral("--install"), QStringLiteral(GW_BUILD_DIR),
                                             QStringLiteral("--prefix"), prefix});
    if (!install.waitForFinished(120000) || install.exitStatus() != QProcess::NormalExit ||
        install.exitCode() != 0) {
        *error = QStringLiteral("cmake --install failed:\n") + QString::fromUtf8(install.readAll());
        return false;
    }
    // Launched as the desktop entry says: its Exec, found in the installed bin folder.
    const QString entry =
        prefix + QStringLiteral("/" GW_INSTALL_DATADIR "/applications/org.glimwatch.Glimwatch.desktop");
    QSettings desktop(entry, QSettings::IniFormat);
    const QString exec = desktop.value(QStringLiteral("Desktop Entry/Exec")).toString();
    if (exec.isEmpty() || exec.contains(u' ') || exec.contains(u'/')) {
        *error =
            QStringLiteral("the installed desktop entry %1 has no plain Exec (seen \"%2\")").arg(entry, exec);
        return false;
    }
    m_program = prefix + QStringLiteral("/" GW_INSTALL_BINDIR "/") + exec;
    if (!QFileInfo(m_program).isExecutable()) {
        *error = QStringLiteral("no installed program at ") + m_program;
        return false;
    }
    return true;
}

bool TestInstalled::startProgram()
{
    // What a desktop session hands a program it starts, and nothing of the test's own.
    QProcessEnvironment env;
    const QString bin = QFileInfo(m_program).absolutePath();
    env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("DISPLAY"), m_display->display());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address());
    env.insert(QStringLiteral("HOME"), m_home->home());
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->dataHome());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->configHome());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->runtimeDir());
    env.insert(QStringLiteral("SSL_CERT_FILE"), test::ProsodyServer::caFile());
    // A sanitizer build reads its runtime's options as scripts/test sets them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (qEnvironmentVariableIsSet(name))
            env.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
    }
    m_glimwatch = std::make_unique<QProcess>();
    m_glimwatch->setProcessEnvironment(env);
    m_glimwatch->setWorkingDirectory(m_home->home());
    const QString log = m_artifacts + QStringLiteral("/glimwatch.log");
    m_glimwatch->setStandardOutputFile(log);
    m_glimwatch->setStandardErrorFile(log, QIODevice::Append);
    m_glimwatch->start(m_program, {});
    return m_glimwatch->waitForStarted(10000);
}

// The program's icon embedded in the tray: a window of its process inside trayer's socket.
quint64 TestInstalled::waitForTrayIcon()
{
    const quint64 root = rootWindow();
    quint64 icon = 0;
    test::waitUntil(
        [&] {
            for (quint64 id : visibleWindows(m_glimwatch->processId())) {
                const auto info = windowInfo(id);
                if (info && info->overrideRedirect && info->frame.width() <= 64 && parentWindow(id) != root) {
                    icon = id;
                    return true;
                }
            }
            return false;
        },
        kStepMs);
    return icon;
}

// A left click on the tray icon opens the menu; its window, or 0. A click that a busy program
// (a sanitizer build on a loaded machine) lets pass without a menu is made again, as a user
// would, up to three times.
quint64 TestInstalled::openTrayMenu()
{
    const auto icon = windowInfo(m_trayIcon);
    if (!icon)
        return 0;
    quint64 menu = 0;
    const auto menuShown = [&] {
        for (quint64 id : visibleWindows(m_glimwatch->processId())) {
            const auto info = windowInfo(id);
            if (id != m_trayIcon && info && info->overrideRedirect && info->frame.width() > 64) {
                menu = id;
                return true;
            }
        }
        return false;
    };
    for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
        if (menuShown())
            break; // a late answer to the click before
        if (!clickAt(m_trayIcon, QPoint(icon->frame.width() / 2, icon->frame.height() / 2)))
            return 0;
        test::waitUntil(menuShown, kStepMs / 3);
    }
    return menu;
}

// Opens the tray menu and clicks one of its items. The item's place comes from a menu built here
// with the texts the program should show: the same Qt, style and fonts lay it out alike, so the
// real menu must also have its size (an item missing or added, or a longer text, changes it).
QString TestInstalled::chooseFromTrayMenu(const QString& item, MenuState state, const QString& shot)
{
    QMenu expected;
    expected.addAction(QStringLiteral("Preferences"));
    expected.addSeparator();
    if (state == MenuState::SignedIn) {
        expected.addAction(QStringLiteral("Logged in as ") + kAlice)->setEnabled(false);
        expected.addAction(QStringLiteral("Sign Out"));
    } else {
        expected.addAction(QStringLiteral("Sign In"));
    }
    expected.addSeparator();
    expected.addAction(QStringLiteral("Log..."));
    expected.addAction(QStringLiteral("Timeline..."));
    expected.addAction(QStringLiteral("Notifications..."));
    expected.addSeparator();
    expected.addAction(QStringLiteral("Quit"));
    expected.ensurePolished();
    const QSize size = expected.sizeHint();
    QAction* target = nullptr;
    QStringList texts;
    for (QAction* action : expected.actions()) {
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
        if (action->text() == item)
            target = action;
    }
    if (!target)
        return QStringLiteral("no item \"%1\" in the expected menu").arg(item);

    const quint64 menu = openTrayMenu();
    if (!menu) {
        screenshot(QStringLiteral("failed-menu-not-open"));
        return QStringLiteral("expected the tray menu to open on a click on the tray icon; it did not") +
               logs();
    }
    if (!shot.isEmpty())
        screenshot(shot);
    const auto info = windowInfo(menu);
    if (!info || info->frame.size() != size) {
        screenshot(QStringLiteral("failed-menu-size"));
        return QStringLiteral("expected the tray menu [%1] (%2x%3 on this display); its window is %4x%5")
                   .arg(texts.join(QStringLiteral(", ")))
                   .arg(size.width())
                   .arg(size.height())
                   .arg(info ? info->frame.width() : 0)
                   .arg(info ? info->frame.height() : 0) +
               logs();
    }
    // Moving onto the item makes it the current one; the release on it triggers it.
    const QPoint at = expected.actionGeometry(target).center();
    if (!xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(menu),
              QString::number(at.x()), QString::number(at.y() - 2)}) ||
        !clickAt(menu, at))
        return QStringLiteral("xdotool failed");
    if (!waitUntilHidden(menu)) {
        screenshot(QStringLiteral("failed-menu-still-open"));
        return QStringLiteral("expected the tray menu to close on a click on \"%1\"; it stayed open")
                   .arg(item) +
               logs();
    }
    return {};
}

// A window of the program with this title, shown and in front (the program hands it the focus).
quint64 TestInstalled::waitForActiveWindow(const QString& title)
{
    quint64 window = 0;
    test::waitUntil(
        [&] {
            const QList<quint64> ids =
                visibleWindows(m_glimwatch->processId(), u'^' + QRegularExpression::escape(title) + u'$');
            window = ids.isEmpty() ? 0 : ids.first();
            return window != 0 && activeWindow() == window;
        },
        kStepMs);
    return window != 0 && activeWindow() == window ? window : 0;
}

bool TestInstalled::waitUntilHidden(quint64 window)
{
    return test::waitUntil(
        [&] {
            const auto info = windowInfo(window);
            return !info || !info->viewable;
        },
        kStepMs);
}

// As a user closes a window with the keyboard: openbox's Alt+F4 asks it to close.
bool TestInstalled::closeWindow(quint64 window)
{
    return xdo({QStringLiteral("key"), QStringLiteral("alt+F4")}) && waitUntilHidden(window);
}

void TestInstalled::userWalksTheWholeRoad()
{
    const QString conf = m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf");
    const QString store = storeFile();
    QString error;
    const QString aliceId = QStringLiteral("(SELECT id FROM account WHERE username = '%1')").arg(kAlice);

    // 1. The installed program starts and puts its icon in the tray.
    QVERIFY2(startProgram(), qPrintable(QStringLiteral("the installed program did not start: ") + m_program));
    m_trayIcon = waitForTrayIcon();
    QVERIFY2(
        m_trayIcon != 0,
        qPrintable(QStringLiteral("expected the program's icon embedded in trayer; none appeared") + logs()));
    screenshot(QStringLiteral("01-tray-icon"));

    // 2. Preferences from the tray menu: username and password typed in, reconnect ticked, Done.
    QVERIFY2((error = chooseFromTrayMenu(QStringLiteral("Preferences"), MenuState::SignedOut,
                                         QStringLiteral("02-menu-signed-out")))
                 .isEmpty(),
             qPrintable(QStringLiteral("expected the tray menu to open on a click and close on Return: ") +
                        error));
    const quint64 prefs = waitForActiveWindow(QStringLiteral("Preferences"));
    QVERIFY2(
        prefs != 0,
        qPrintable(QStringLiteral("expected the Preferences window in front after the menu's first item") +
                   logs()));
    QVERIFY(clickAt(prefs, QPoint(200, 21))); // the username field
    QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"), kAlice}));
    QVERIFY(clickAt(prefs, QPoint(200, 53))); // the password field
    QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"), kPassword}));
    QVERIFY(clickAt(prefs, QPoint(17, 133))); // "Automatically reconnect after 60 seconds"
    QVERIFY2(
        test::waitUntil(
            [&] {
                return QSettings(conf, QSettings::IniFormat).value(QStringLiteral("reconnect")).toString() ==
                       u"true";
            },
            kStepMs),
        qPrintable(QStringLiteral("expected reconnect=true in ") + conf + QStringLiteral(" after the tick") +
                   logs()));
    screenshot(QStringLiteral("03-preferences-filled"));
    QVERIFY(clickAt(prefs, QPoint(440 - 50, 191))); // "Done"
    QVERIFY2(waitUntilHidden(prefs),
             qPrintable(QStringLiteral("expected Done to close Preferences") + logs()));
    QVERIFY2(
        test::waitUntil(
            [&] {
                return QSettings(conf, QSettings::IniFormat).value(QStringLiteral("username")).toString() ==
                       kAlice;
            },
            kStepMs),
        qPrintable(QStringLiteral("expected username=%1 in %2 after Done; file holds:\n").arg(kAlice, conf) +
                   [&] {
                       QFile f(conf);
                       return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
                   }()));
    const auto stored = test::SecretService::lookup(QStringLiteral("Glimwatch"), kAlice);
    QVERIFY2(
        stored && *stored == kPassword,
        qPrintable(QStringLiteral("expected the typed password in the keyring under service Glimwatch, "
                                  "account %1; secret-tool found %2")
                       .arg(kAlice, stored ? QStringLiteral("another secret") : QStringLiteral("nothing"))));

    // Sign In, the menu's second item while signed out.
    QVERIFY2((error = chooseFromTrayMenu(QStringLiteral("Sign In"), MenuState::SignedOut, {})).isEmpty(),
             qPrintable(QStringLiteral("expected the tray menu for Sign In: ") + error));
    QVERIFY2(
        waitForNotice(QStringLiteral("Signed Online"), QStringLiteral("Online as ") + kAlice, 1, kSignInMs),
        qPrintable(QStringLiteral("expected the notice \"Signed Online\" in dunst's history; it holds:\n") +
                   describe(notices()) + logs()));

    // 3. Bob is in the roster mirrored to the store; tick him in Notification Preferences.
    const QString bobRow = QStringLiteral("SELECT jabber_id, nickname, notify FROM buddy "
                                          "WHERE account_id = %1 AND jabber_id = '%2'")
                               .arg(aliceId, kBob);
    QVERIFY2(test::waitUntil([&] { return sqliteRows(store, bobRow).size() == 1; }, kStepMs),
             qPrintable(QStringLiteral("expected buddy %1 of %2 in %3; seen: ").arg(kBob, kAlice, store) +
                        sqliteRows(store, QStringLiteral("SELECT * FROM buddy")).join(u';') + logs()));
    QCOMPARE(sqliteRows(store, bobRow).value(0), kBob + u'|' + kBobName + QStringLiteral("|0"));

    QVERIFY2((error = chooseFromTrayMenu(QStringLiteral("Notifications..."), MenuState::SignedIn,
                                         QStringLiteral("04-menu-signed-in")))
                 .isEmpty(),
             qPrintable(QStringLiteral("expected the tray menu for Notifications...: ") + error));
    const quint64 buddies = waitForActiveWindow(QStringLiteral("Notification Preferences"));
    QVERIFY2(buddies != 0,
             qPrintable(QStringLiteral("expected the Notification Preferences window in front") + logs()));
    // Bob is the only row: the tick column (20 wide) of the table at (10, 42), below its header.
    const int buddyHeader = headerHeight({QStringLiteral("\u221A"), QStringLiteral("Username")});
    QVERIFY(clickAt(buddies, QPoint(10 + 1 + 10, 42 + 1 + buddyHeader + rowHeight() / 2)));
    QVERIFY2(
        test::waitUntil([&] { return sqliteRows(store, bobRow).value(0).endsWith(u"|1"); }, kStepMs),
        qPrintable(QStringLiteral("expected bob's tick (notify=1) in the store after the click; seen: ") +
                   sqliteRows(store, bobRow).join(u';') + logs()));
    screenshot(QStringLiteral("05-bob-ticked"));
    QVERIFY2(closeWindow(buddies),
             qPrintable(QStringLiteral("expected Alt+F4 to close the window") + logs()));

    // Bob: the first presence of a session is no sign-on (found online at sign-in, quietly),
    // the next ones are told; then a message and chat states.
    QFile script(m_scratch.path() + QStringLiteral("/bob.script"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("bob online\nwait 500\nbob offline\nwait 500\nbob online\nwait 500\nbob offline\nwait 500\n"
                 "bob online\nwait 500\nbob say alice@localhost Hello from Bob\nwait 500\n"
                 "bob typing alice@localhost\nwait 500\nbob paused alice@localhost\nwait 500\n");
    script.close();
    QFile accounts(m_scratch.path() + QStringLiteral("/bob.accounts"));
    QVERIFY(accounts.open(QIODevice::WriteOnly));
    accounts.write("bob@localhost:bobpw\n");
    accounts.close();
    test::ManagedProcess buddysim;
    const QString buddysimLog = m_artifacts + QStringLiteral("/buddysim.log");
    QVERIFY(buddysim.start(QStringLiteral(GW_BUDDYSIM),
                           {QStringLiteral("--server"), m_server->address(), QStringLiteral("--script"),
                            script.fileName(), QStringLiteral("--accounts"), accounts.fileName()},
                           buddysimLog));
    QVERIFY2(
        test::waitUntil([&] { return !buddysim.isRunning(); }, kSignInMs),
        qPrintable(QStringLiteral("expected buddysim to play its script and leave; see ") + buddysimLog));
    QCOMPARE(buddysim.process()->exitCode(), 0);
    screenshot(QStringLiteral("06-bob-notices")); // dunst shows them until the history is read

    const QList<std::pair<QString, QString>> bobNotices{
        {QStringLiteral("Buddy Online"), kBobName + QStringLiteral(" is now online")},
        {QStringLiteral("Buddy Offline"), kBobName + QStringLiteral(" is now offline")},
        {QStringLiteral("Message Received"), kBobName + QStringLiteral(": Hello from Bob")},
        {QStringLiteral("Typing"), kBobName + QStringLiteral(" is typing...")},
        {QStringLiteral("Stopped Typing"), kBobName + QStringLiteral(" paused typing")},
    };
    for (const auto& [summary, body] : bobNotices) {
        QVERIFY2(
            waitForNotice(summary, body, 1, kStepMs),
            qPrintable(QStringLiteral("expected the notice \"%1\" / \"%2\" in dunst's history; it holds:\n")
                           .arg(summary, body) +
                       describe(notices()) + logs()));
    }
    // Bob's leaving at the end of the script is the third Offline.
    const QString kinds =
        QStringLiteral("SELECT id, kind, buddy_name FROM event WHERE account_id = %1 ORDER BY date, id")
            .arg(aliceId);
    const QStringList expectedKinds{QStringLiteral("Online at sign-in"),
                                    QStringLiteral("Offline"),
                                    QStringLiteral("Online"),
                                    QStringLiteral("Offline"),
                                    QStringLiteral("Online"),
                                    QStringLiteral("Message: Hello from Bob"),
                                    QStringLiteral("Began Typing"),
                                    QStringLiteral("Paused Typing"),
                                    QStringLiteral("Offline")};
    const auto kindsOf = [](const QStringList& rows) {
        QStringList list;
        for (const QString& row : rows)
            list << row.section(u'|', 1, 1);
        return list;
    };
    QVERIFY2(test::waitUntil([&] { return kindsOf(sqliteRows(store, kinds)) == expectedKinds; }, kStepMs),
             qPrintable(
                 QStringLiteral("expected the events %1 in %2; seen: ").arg(expectedKinds.join(u','), store) +
                 sqliteRows(store, kinds).join(u';') + logs()));
    const QStringList eventRows = sqliteRows(store, kinds);
    for (const QString& row : eventRows)
        QVERIFY2(row.section(u'|', 2) == kBobName,
                 qPrintable(QStringLiteral("event without bob's name: ") + row));

    // 4. The Event Log: the two oldest rows selected with a click and a shift-click, then Delete.
    QVERIFY2((error = chooseFromTrayMenu(QStringLiteral("Log..."), MenuState::SignedIn, {})).isEmpty(),
             qPrintable(QStringLiteral("expected the tray menu for Log...: ") + error));
    const quint64 log = waitForActiveWindow(QStringLiteral("Event Log"));
    QVERIFY2(log != 0, qPrintable(QStringLiteral("expected the Event Log window in front") + logs()));
    // Tall enough that every row shows without scrolling.
    QVERIFY(xdo(
        {QStringLiteral("windowsize"), QString::number(log), QStringLiteral("500"), QStringLiteral("520")}));
    QVERIFY2(test::waitUntil(
                 [&] {
                     const auto info = windowInfo(log);
                     return info && info->frame.height() == 520;
                 },
                 kStepMs),
             "expected the Event Log window to take the height 520");
    // Taller than Glimwatch made it, so up again, whole on the 1280 x 800 screen for the shots.
    QVERIFY(xdo(
        {QStringLiteral("windowmove"), QString::number(log), QStringLiteral("390"), QStringLiteral("120")}));
    QVERIFY2(test::waitUntil(
                 [&] {
                     const auto info = windowInfo(log);
                     return info && info->frame.bottom() < 800;
                 },
                 kStepMs),
             "expected the Event Log window to move up");
    const int logHeader = headerHeight(
        {QStringLiteral("Buddy Name"), QStringLiteral("Event Details"), QStringLiteral("Date/Time")});
    const auto rowCentre = [&](int row) {
        return QPoint(10 + 1 + 200, 70 + 1 + logHeader + row * rowHeight() + rowHeight() / 2);
    };
    screenshot(QStringLiteral("07-event-log"));
    QVERIFY(clickAt(log, rowCentre(0)));
    QVERIFY(clickAt(log, rowCentre(1), QStringLiteral("shift")));
    screenshot(QStringLiteral("08-event-log-selected"));
    QVERIFY(xdo({QStringLiteral("key"), QStringLiteral("Delete")}));
    const QStringList remaining = eventRows.mid(2);
    QVERIFY2(test::waitUntil([&] { return sqliteRows(store, kinds) == remaining; }, kStepMs),
             qPrintable(QStringLiteral("expected Delete to remove the two oldest events (%1, %2) and nothing "
                                       "else; the store holds: ")
                            .arg(eventRows.value(0), eventRows.value(1)) +
                        sqliteRows(store, kinds).join(u';') + logs()));
    screenshot(QStringLiteral("09-event-log-deleted"));
    QVERIFY2(closeWindow(log), qPrintable(QStringLiteral("expected Alt+F4 to close the window") + logs()));

    // 5. The server goes away and comes back on the same port and data: the program notices,
    // waits its 60 s and signs in again.
    const int sessionsBefore = int(m_server->log().count("Authenticated as alice@localhost"));
    QVERIFY2(sessionsBefore >= 1,
             qPrintable(QStringLiteral("expected alice's session in ") + m_server->logFile()));
    QVERIFY2(m_server->restart(), qPrintable(m_server->errorString()));
    QVERIFY2(waitForNotice(QStringLiteral("Signed Offline"), QStringLiteral("No longer online"), 1, kStepMs),
             qPrintable(QStringLiteral("expected \"Signed Offline\" once the server went; dunst holds:\n") +
                        describe(notices()) + logs()));
    QVERIFY2(
        waitForNotice(QStringLiteral("Signed Online"), QStringLiteral("Online as ") + kAlice, 2,
                      kReconnectMs),
        qPrintable(QStringLiteral("expected a second \"Signed Online\" within 90 s of the restart; dunst "
                                  "holds:\n") +
                   describe(notices()) + logs()));
    QVERIFY2(test::waitUntil(
                 [&] { return m_server->log().count("Authenticated as alice@localhost") > sessionsBefore; },
                 kStepMs),
             qPrintable(QStringLiteral("expected a new session of alice in ") + m_server->logFile()));

    // 6. Quit, the menu's last item; the process ends by itself with 0.
    QVERIFY2((error = chooseFromTrayMenu(QStringLiteral("Quit"), MenuState::SignedIn,
                                         QStringLiteral("10-menu-before-quit")))
                 .isEmpty(),
             qPrintable(QStringLiteral("expected the tray menu for Quit: ") + error));
    QVERIFY2(m_glimwatch->waitForFinished(kStepMs),
             qPrintable(QStringLiteral("expected the program to exit after Quit") + logs()));
    QCOMPARE(m_glimwatch->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_glimwatch->exitCode(), 0);
    screenshot(QStringLiteral("11-after-quit"));

    // 7. What it left behind.
    QCOMPARE(sqliteRows(store, QStringLiteral("SELECT username FROM account")), QStringList{kAlice});
    QCOMPARE(sqliteRows(store, bobRow), QStringList{kBob + u'|' + kBobName + QStringLiteral("|1")});
    QCOMPARE(sqliteRows(store, kinds), remaining);
    const auto history = notices();
    for (const auto& [summary, body] : bobNotices)
        QVERIFY2(countNotices(history, summary, body) >= 1, qPrintable(describe(history)));
    QCOMPARE(countNotices(history, QStringLiteral("Signed Online"), QStringLiteral("Online as ") + kAlice),
             2);
    qInfo("dunst's history:\n%s", qPrintable(describe(history)));

    const auto kept = test::SecretService::lookup(QStringLiteral("Glimwatch"), kAlice);
    QVERIFY2(kept && *kept == kPassword, "expected the password to stay in the keyring");
    const QString keyringFile = m_home->dataHome() + QStringLiteral("/keyrings/login.keyring");
    QVERIFY2(QFile::exists(keyringFile),
             qPrintable(QStringLiteral("expected the keyring file ") + keyringFile));
    QVERIFY(QFile::exists(store));
    int scanned = 0;
    const QList<QByteArray> needles{
        kPassword.toUtf8(),
        QByteArray(reinterpret_cast<const char*>(kPassword.utf16()), kPassword.size() * 2)};
    QStringList leaks = filesContaining(m_home->root(), needles, &scanned);
    leaks += filesContaining(m_artifacts, needles, &scanned); // the program's own output
    QVERIFY2(leaks.isEmpty(),
             qPrintable(QStringLiteral("the password is on disk in:\n") + leaks.join(u'\n')));
    qInfo("password absent from %d files (home, keyring, store, the program's log)", scanned);
}

int main(int argc, char* argv[])
{
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, true});
    test::DBusSession bus(false);
    // One long scenario (a 60 s reconnect inside, maybe a sanitizer build): above QtTest's 5 min.
    qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    QApplication app(argc, argv);
    TestInstalled test(&display, &bus);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_installed.moc"
