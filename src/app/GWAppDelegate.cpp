/*
 * Runs the tray menu and turns session signals into logged events, notices and menu changes.
 * applicationDidFinishLaunching builds the managers not handed to the constructor, shares each one
 * before building the next, connects their signals and may sign on at once. After that, menu
 * clicks and named commands run the same statusItem methods, while session signals call their
 * handlers directly. m_isSignedOn tells which items the menu holds, and m_sessionAccount which
 * account has a session mark still open; the sign-on and sign-off handlers keep both in step.
 */
#include "app/GWAppDelegate.h"

#include "core/SystemLog.h"
#include "focus/FocusManager.h"
#include "notify/GWNotifications.h"
#include "platform/TrayWatch.h"
#include "platform/WakeWatch.h"
#include "platform/WindowSystem.h"
#include "prefs/GWPreferences.h"
#include "session/FacebookSession.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"
#include "windows/PreferencesWindow.h"
#include "windows/TimelineWindow.h"
#include "xmpp/Element.h"
#include "xmpp/Jid.h"
#include "xmpp/MessageStanza.h"
#include "xmpp/TlsTrust.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace gw {

namespace {

// Position of Sign In as configureInitialStatusItem builds the menu: Preferences is 0, a separator
// 1, Sign In 2. While signed on, the name label stands at 2 and Sign Out at 3.
constexpr int kMenuIndexOfSignIn = 2;

} // namespace

// Menu texts treat "&" as a mnemonic marker; a username is shown as it is. The D-Bus menu format
// takes "_" as its marker (Qt turns the first "&" into one), so there a "_" is doubled too.
QString GWAppDelegate::literalMenuText(QString text, bool dbusMenu)
{
    // For example "a_b&c" becomes "a__b&&c" for a D-Bus menu and "a_b&&c" for any other.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (dbusMenu)
        text.replace(QLatin1Char('_'), QStringLiteral("__"));
    return text;
}

namespace {

void showModalAlert(const QString& title, const QString& message)
{
    // exec() runs its own event loop and returns once the box is closed, so whoever calls this
    // waits here while other events go on being handled.
    QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::Ok);
    box.exec();
}

// Opens a fresh window of one kind in place of the previous one (hidden, then destroyed).
template <typename Window, typename Factory, typename Prepare = void (*)(Window&)>
void replaceAndShow(
    std::unique_ptr<Window>& field, Factory make, Prepare prepare = [](Window&) {})
{
    // The old window is only hidden here; it lives until the assignment below replaces it, so the
    // factory runs while it still exists.
    if (field)
        field->orderOut();
    field = make();
    // A factory that returns null leaves the field empty and nothing is shown.
    if (!field)
        return;
    // The unique_ptr owns the window. If closing deleted it as well, the field would point to a
    // dead object and free it a second time.
    field->setAttribute(Qt::WA_DeleteOnClose, false);
    // Runs before the window is shown, so an event selected by showNoticeSource is already
    // selected when it appears.
    prepare(*field);
    FocusManager::sharedFocusManager()->showAndCenterWindow(field.get());
}

} // namespace

// These members are defined here, where the manager types are complete: a unique_ptr can't destroy
// a type that is only declared.
GWAppDelegate::Instances::Instances() = default;
GWAppDelegate::Instances::Instances(Instances&&) noexcept = default;
GWAppDelegate::Instances& GWAppDelegate::Instances::operator=(Instances&&) noexcept = default;
GWAppDelegate::Instances::~Instances() = default;

// With no instances handed in, the managers are created at launch.
GWAppDelegate::GWAppDelegate(QObject* parent)
    : GWAppDelegate(Instances{}, parent)
{}

// Takes over the instances it is given; a null one is filled in by applicationDidFinishLaunching
// or followTray.
GWAppDelegate::GWAppDelegate(Instances instances, QObject* parent)
    : QObject(parent)
    , m_dataManager(std::move(instances.dataManager))
    , m_notifications(std::move(instances.notifications))
    , m_sessionManager(std::move(instances.sessionManager))
    , m_preferences(std::move(instances.preferences))
    , m_focusManager(std::move(instances.focusManager))
    , m_alert(showModalAlert)
    , m_trayWatch(std::move(instances.trayWatch))
{}

// Cuts the incoming signals first, then destroys the windows while the managers still exist, and
// the managers last.
GWAppDelegate::~GWAppDelegate()
{
    // Nothing of the session may reach a half-destroyed controller on the way out.
    if (m_sessionManager)
        disconnect(m_sessionManager.get(), nullptr, this, nullptr);
    if (m_preferences)
        disconnect(m_preferences.get(), nullptr, this, nullptr);
    // Drops the connections to the application's own signals: the end of the desktop session and
    // the change of activation state.
    disconnect(qApp, nullptr, this, nullptr);
    // The observer captured this object, so it must not stay behind. It is cleared only if
    // followActivation set it here.
    if (m_followsActiveProcess)
        windowSystem().setActiveProcessObserver(nullptr);

    m_certificateAlert.reset();
    m_wakeWatch.reset();
    m_trayWatch.reset();
    m_preferencesWindow.reset();
    m_notificationsWindow.reset();
    m_logWindow.reset();
    m_timelineWindow.reset();
    m_statusItem = {};

    // The managers go in the reverse of the order in which launch creates them, so one that was
    // built later never outlives an earlier one.
    m_focusManager.reset();
    m_preferences.reset();
    m_sessionManager.reset();
    m_notifications.reset();
    m_dataManager.reset();
}

// The order matters: each manager is registered as shared before code that asks for the shared
// instance can run, and signing in comes last.
void GWAppDelegate::applicationDidFinishLaunching()
{
    // The menu has to exist before a session signal arrives, because handleSignonForUsername and
    // handleSignoff edit its actions without checking for null.
    configureInitialStatusItem();

    if (!m_dataManager)
        m_dataManager = std::make_unique<GWDataManager>();
    GWDataManager::setSharedDataManager(m_dataManager.get());

    if (!m_notifications)
        m_notifications = std::make_unique<GWNotifications>();
    GWNotifications::setSharedNotifications(m_notifications.get());
    // The source is the one notify() filled in, so showing a notice's source leads to the event it
    // was about.
    connect(m_notifications.get(), &GWNotifications::showRequested, this,
            [this](const NoticeSource& source) { showNoticeSource(source.accountId, source.eventId); });

    if (!m_sessionManager)
        m_sessionManager = std::make_unique<GWSessionManager>();
    GWSessionManager::setSharedSessionManager(m_sessionManager.get());

    GWSessionManager* session = m_sessionManager.get();
    // A direct connection runs the handler inside the emit. The Buddy pointers and the message
    // references of the signals below are therefore used while the sender is still in its call,
    // not later from the event loop.
    connect(session, &GWSessionManager::signedOn, this, &GWAppDelegate::sessionManagerSignedOn,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::signedOff, this, &GWAppDelegate::sessionManagerSignedOff,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::signonFailed, this, &GWAppDelegate::sessionManagerSignonFailed,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::buddyOffline, this, &GWAppDelegate::sessionManagerBuddyOffline,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::buddyOnline, this, &GWAppDelegate::sessionManagerBuddyOnline,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::buddyFoundOnline, this,
            &GWAppDelegate::sessionManagerBuddyFoundOnline, Qt::DirectConnection);
    connect(session, &GWSessionManager::messageReceived, this, &GWAppDelegate::sessionManagerMessageReceived,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::typingReceived, this, &GWAppDelegate::sessionManagerTypingReceived,
            Qt::DirectConnection);
    connect(session, &GWSessionManager::certificateRefused, this,
            &GWAppDelegate::sessionManagerCertificateRefused, Qt::DirectConnection);

    // Waking from sleep or finding the network again is a reason to sign on at once.
    m_wakeWatch = std::make_unique<WakeWatch>();
    connect(m_wakeWatch.get(), &WakeWatch::aboutToSleep, session, &GWSessionManager::systemWillSleep);
    connect(m_wakeWatch.get(), &WakeWatch::wokeUp, session, &GWSessionManager::connectivityReturned);
    connect(m_wakeWatch.get(), &WakeWatch::networkReachable, session,
            &GWSessionManager::connectivityReturned);

    if (!m_preferences)
        m_preferences = std::make_unique<GWPreferences>();
    GWPreferences::setSharedPreferences(m_preferences.get());
    connect(m_preferences.get(), &GWPreferences::passwordNotRemembered, this,
            &GWAppDelegate::showPasswordNotRemembered);

    if (!m_focusManager)
        m_focusManager = std::make_unique<FocusManager>();
    FocusManager::setSharedFocusManager(m_focusManager.get());
    // The desktop session is ending: leave as Quit does, while the network is still there.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { statusItemQuit(); });
    // Both steps use what is set up above: activation changes go to the shared focus manager, and
    // followTray reads the preferences and sends notices.
    followActivation();
    followTray();

    GWPreferences* prefs = GWPreferences::sharedPreferences();
    // Without a username statusItemSignIn would open its alert, which nobody asked for at launch.
    if (prefs->automaticallySignIn() && !prefs->username().isEmpty())
        statusItemSignIn();
}

void GWAppDelegate::followTray()
{
    if (!m_trayWatch)
        m_trayWatch = TrayWatch::followDesktop(QDBusConnection::sessionBus());
    // Connected before the availability is read below, so a later change reaches
    // trayAvailabilityChanged.
    connect(m_trayWatch.get(), &TrayWatch::availabilityChanged, this,
            &GWAppDelegate::trayAvailabilityChanged);
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    // An empty username is what counts as a first run.
    const bool firstRun = prefs->username().isEmpty();
    if (!m_trayWatch->isAvailable()) {
        tellNoTray();
        // Nothing else on screen would show where to begin.
        if (firstRun)
            statusItemPrefences();
        return;
    }
    if (firstRun && !prefs->toldWhereToStart()) {
        const QString title = tr("Welcome to Glimwatch");
        const QString text =
            tr("Glimwatch is in the system tray: open its menu and choose Preferences to sign in.");
        GWNotifications::sharedNotifications()->notifyProgram(title, text);
        // Stored in the preferences, so the welcome isn't repeated at the next launch even if no
        // username has been set by then.
        prefs->setToldWhereToStart(true);
        Q_EMIT programNoticeSent(title, text);
    }
}

void GWAppDelegate::trayAvailabilityChanged(bool available)
{
    // A tray that comes back is only logged. m_toldNoTray stays set, so losing the tray again
    // writes a log line but sends no second notice.
    if (available) {
        systemLog(QStringLiteral("A system tray is there now: the menu is on Glimwatch's icon"));
        return;
    }
    systemLog(QStringLiteral("The system tray is gone"));
    tellNoTray();
}

void GWAppDelegate::tellNoTray()
{
    // The desktop is told at most once in this object's life, whether the tray was missing at
    // launch or went away later.
    if (m_toldNoTray)
        return;
    m_toldNoTray = true;
    systemLog(QStringLiteral(
        "No system tray found: Glimwatch's commands are the actions of its desktop entry "
        "(glimwatch --open preferences, signin, signout, log, timeline, notifications, quit)"));
    const QString title = tr("Glimwatch has no tray icon here");
    const QString text = tr("This desktop shows no system tray. Glimwatch's commands (Preferences, Sign In, "
                            "Log, Timeline, Quit...) are in the menu of its entry in the applications list.");
    GWNotifications::sharedNotifications()->notifyProgram(title, text);
    Q_EMIT programNoticeSent(title, text);
}

// Runs a menu command by its name, for desktops where the menu can't be reached. The name must
// match exactly, upper and lower case included.
void GWAppDelegate::carryOut(const QString& command)
{
    using Command = void (GWAppDelegate::*)();
    static const std::pair<QLatin1StringView, Command> kCommands[] = {
        {QLatin1StringView("preferences"), &GWAppDelegate::statusItemPrefences},
        {QLatin1StringView("signin"), &GWAppDelegate::statusItemSignIn},
        {QLatin1StringView("signout"), &GWAppDelegate::statusItemSignOut},
        {QLatin1StringView("log"), &GWAppDelegate::statusItemLog},
        {QLatin1StringView("timeline"), &GWAppDelegate::statusItemTimeline},
        {QLatin1StringView("notifications"), &GWAppDelegate::statusItemNotifications},
        {QLatin1StringView("quit"), &GWAppDelegate::statusItemQuit},
    };
    for (const auto& [name, run] : kCommands) {
        if (command != name)
            continue;
        // Without a session manager this counts as offline, so "signout" is then logged and
        // dropped before it reaches the shared manager.
        const bool online = m_sessionManager && m_sessionManager->isOnline();
        // The menu offers only the one of Sign In and Sign Out that fits, but a named command can
        // arrive in either state. "signin" while online and "signout" while offline therefore do
        // nothing.
        if ((run == &GWAppDelegate::statusItemSignIn && online) ||
            (run == &GWAppDelegate::statusItemSignOut && !online)) {
            systemLog(QStringLiteral("Nothing to do for ") + command +
                      (online ? QStringLiteral(": signed in already") : QStringLiteral(": not signed in")));
            return;
        }
        (this->*run)();
        return;
    }
    systemLog(QStringLiteral("Ignoring an unknown command: ") + command);
}

// Builds one text for two readers: the tooltip asks for it translated, the system log in English.
QString GWAppDelegate::signonFailureText(const SignonFailure& failure, bool translated)
{
    // The tooltip speaks the desktop's language; the system log stays in English.
    const auto text = [translated](const char* english) {
        // tr() gets a variable here, which the translation tools can't collect; the QT_TR_NOOP
        // around each literal below marks it for them.
        return translated ? tr(english) : QString::fromLatin1(english);
    };
    using Kind = SignonFailure::Kind;
    switch (failure.kind) {
    case Kind::None:
        // The empty text is how showSignonFailure recognises that there is no failure to show.
        return {};
    case Kind::WrongCredentials:
        return text(QT_TR_NOOP("wrong password"));
    case Kind::NoEncryption:
        return text(QT_TR_NOOP("no encryption offered"));
    case Kind::CertificateRefused:
        // With the detail "expired" this gives "certificate refused (expired)"; only the first
        // part is translated.
        return text(QT_TR_NOOP("certificate refused")) + QStringLiteral(" (") + failure.detail + u')';
    case Kind::ClientGaveUp:
        // The detail is the whole message here and is the same in both languages.
        return failure.detail;
    case Kind::NotReached:
        return text(QT_TR_NOOP("server not reached")) + QStringLiteral(": ") + failure.detail;
    case Kind::ConnectionLost:
        return text(QT_TR_NOOP("connection lost")) + QStringLiteral(": ") + failure.detail;
    }
    // Reached only by a value that none of the cases matches; it then reads as no failure.
    return {};
}

// Brings the tooltip in line with the last failure. The signed-on, signed-off and failed handlers
// all call it, so it has to cope with there being no failure.
void GWAppDelegate::showSignonFailure()
{
    if (!m_statusItem.icon || !m_sessionManager)
        return;
    const SignonFailure& failure = m_sessionManager->lastSignonFailure();
    const QString reason = signonFailureText(failure, true);
    if (reason.isEmpty()) {
        // Puts the plain name back, so the text of an earlier failure doesn't stay after it is
        // over.
        m_statusItem.icon->setToolTip(QStringLiteral("Glimwatch"));
        return;
    }
    systemLog(QStringLiteral("Not signed in: ") + signonFailureText(failure, false));
    m_statusItem.icon->setToolTip(QStringLiteral("Glimwatch\n") + tr("Not signed in: ") + reason);
}

void GWAppDelegate::configureInitialStatusItem()
{
    m_statusItem = StatusItem::show();
    QMenu* menu = m_statusItem.menu.get();
    // The order of these items is what kMenuIndexOfSignIn relies on; an item added above Sign In
    // would shift it.
    menu->addAction(tr("Preferences"), this, &GWAppDelegate::statusItemPrefences);
    menu->addSeparator();
    menu->addAction(tr("Sign In"), this, &GWAppDelegate::statusItemSignIn);
    menu->addSeparator();
    menu->addAction(tr("Log..."), this, &GWAppDelegate::statusItemLog);
    menu->addAction(tr("Timeline..."), this, &GWAppDelegate::statusItemTimeline);
    menu->addAction(tr("Notifications..."), this, &GWAppDelegate::statusItemNotifications);
    menu->addSeparator();
    menu->addAction(tr("Quit"), this, &GWAppDelegate::statusItemQuit);

    // Qt's tray icon has no alternate image: the inverted artwork stands in while the menu is open.
    connect(menu, &QMenu::aboutToShow, this, [this] { updateTrayIconForMenu(true); });
    connect(menu, &QMenu::aboutToHide, this, [this] { updateTrayIconForMenu(false); });
    // A left click opens the menu too, as a status item's click does.
    connect(m_statusItem.icon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a plain click opens the menu, and a click while it is already open doesn't
                // open it again.
                if (reason == QSystemTrayIcon::Trigger && !m_statusItem.menu->isVisible())
                    m_statusItem.menu->popup(QCursor::pos());
            });
}

void GWAppDelegate::updateTrayIconForMenu(bool menuOpen)
{
    // The artwork at 0 is the normal icon, the one at 1 the inverted icon.
    if (m_statusItem.icon)
        m_statusItem.icon->setIcon(m_statusItem.artwork[menuOpen ? 1 : 0]);
}

// Replaces Sign In with a label naming the user and a Sign Out item.
void GWAppDelegate::handleSignonForUsername(const QString& username)
{
    // A second sign-on without a sign-off between them would find the label at index 2 instead of
    // Sign In, so the menu is put back first.
    if (m_isSignedOn)
        handleSignoff();
    m_isSignedOn = true;

    const QList<QAction*> items = m_statusItem.menu->actions();
    QAction* signIn = items.at(kMenuIndexOfSignIn);
    m_statusItem.menu->removeAction(signIn);
    // The menu took it as its child when it was added. Its own click may be what is running.
    signIn->deleteLater();

    // With Sign In gone, index 2 is the separator that followed it. Inserting both new items
    // before it puts the label at 2 and Sign Out at 3.
    QAction* before = m_statusItem.menu->actions().at(kMenuIndexOfSignIn);
    auto* label = new QAction(literalMenuText(tr("Logged in as %1").arg(username), m_statusItem.menuOverDBus),
                              m_statusItem.menu.get());
    // Disabled because it only shows the name and has nothing to run.
    label->setEnabled(false);
    m_statusItem.menu->insertAction(before, label);
    auto* signOut = new QAction(tr("Sign Out"), m_statusItem.menu.get());
    connect(signOut, &QAction::triggered, this, &GWAppDelegate::statusItemSignOut);
    m_statusItem.menu->insertAction(before, signOut);
}

// Undoes handleSignonForUsername: the label and Sign Out go, and a new Sign In takes their place.
void GWAppDelegate::handleSignoff()
{
    // A sign-off can be reported when the menu was never switched. Going on would remove Sign In
    // and the separator after it.
    if (!m_isSignedOn)
        return;
    m_isSignedOn = false;

    for (int i = 0; i < 2; ++i) {
        // Both rounds read the same index: once the label at 2 is removed, Sign Out moves up from
        // 3 to 2.
        QAction* item = m_statusItem.menu->actions().at(kMenuIndexOfSignIn);
        m_statusItem.menu->removeAction(item);
        // Sign Out signs off at once, so this runs inside the click on the item: it goes only
        // once the click is done.
        item->deleteLater();
    }
    // The separator again, so the new Sign In lands back at index 2, where the next sign-on looks
    // for it.
    QAction* before = m_statusItem.menu->actions().at(kMenuIndexOfSignIn);
    auto* signIn = new QAction(tr("Sign In"), m_statusItem.menu.get());
    connect(signIn, &QAction::triggered, this, &GWAppDelegate::statusItemSignIn);
    m_statusItem.menu->insertAction(before, signIn);
}

void GWAppDelegate::statusItemSignIn()
{
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    const QString username = prefs->username();
    // The alert goes through m_alert, which setAlertFunction can replace, so this path can run
    // without a modal box.
    if (username.isEmpty()) {
        m_alert(tr("Invalid username"),
                tr("Before you can log in, you must first set your username in the application preferences"));
        return;
    }
    GWSessionManager::sharedSessionManager()->signOnWithUsername(username, prefs->password());
}

void GWAppDelegate::statusItemSignOut()
{
    // The menu isn't touched here; it changes in sessionManagerSignedOff, so a sign-off from
    // another cause is shown the same way.
    GWSessionManager::sharedSessionManager()->signOff();
}

void GWAppDelegate::statusItemPrefences()
{
    replaceAndShow(m_preferencesWindow, &PreferencesWindow::preferencesWindow);
}

void GWAppDelegate::statusItemLog()
{
    if (raiseExportingLog())
        return;
    replaceAndShow(m_logWindow, &LogWindow::logWindow);
}

// Returns true if an export is running and its window was raised. The callers must then leave
// m_logWindow in place.
bool GWAppDelegate::raiseExportingLog()
{
    // A fresh window would cancel the export under way and lose the file the user asked for:
    // the window that runs it comes to the front instead.
    if (!m_logWindow || !m_logWindow->isExporting())
        return false;
    FocusManager::sharedFocusManager()->showAndCenterWindow(m_logWindow.get());
    return true;
}

void GWAppDelegate::statusItemTimeline()
{
    replaceAndShow(m_timelineWindow, &TimelineWindow::timelineWindow);
}

void GWAppDelegate::statusItemNotifications()
{
    replaceAndShow(m_notificationsWindow, &NotificationsWindow::notificationsWindow);
}

void GWAppDelegate::showNoticeSource(qint64 accountId, qint64 eventId)
{
    // The account is looked up by its id, since it may be gone by the time the notice is used. If
    // none matches, the log still opens, with nothing selected.
    Account* account = nullptr;
    if (m_dataManager) {
        for (Account* candidate : m_dataManager->accounts()) {
            if (candidate->id() == accountId)
                account = candidate;
        }
    }
    const auto select = [&](LogWindow& window) {
        if (account)
            window.selectEvent(account, eventId);
    };
    // The window of a running export is kept and the event is selected in it; otherwise a new
    // window gets the selection before it is shown.
    if (raiseExportingLog()) {
        select(*m_logWindow);
        return;
    }
    replaceAndShow(m_logWindow, &LogWindow::logWindow, select);
}

void GWAppDelegate::statusItemQuit()
{
    // Quit can be asked for more than once, by the menu, by a command and by the end of the
    // desktop session; only the first request goes on.
    if (m_quitting)
        return;
    m_quitting = true;
    if (!m_sessionManager) {
        QCoreApplication::quit();
        return;
    }
    // Said for the system log only: a quitting program shows no notice.
    if (m_sessionManager->isOnline()) {
        systemLog(QStringLiteral("Signed off"));
        // Closes the session mark now. A signedOff signal that still follows finds no marked
        // account and adds no second mark.
        markSession(false);
    }
    // The program leaves from the callback, not from here, so closing the session comes first.
    m_sessionManager->closeForQuit([] { QCoreApplication::quit(); });
}

void GWAppDelegate::followActivation()
{
    // Qt reports an activation once it has happened, when the process in front until then can
    // no longer be asked for; the window manager's own record of the active window tells it.
    WindowSystem& windows = windowSystem();
    if (windows.followsActiveProcess()) {
        m_followsActiveProcess = true;
        // With 100 as this process, a change from 200 to 100 passes on 200 as the program that was
        // in front, and 100 to 300 passes on 300. A change from 200 to 300 doesn't concern this
        // program and is ignored.
        windows.setActiveProcessObserver([this](pid_t before, pid_t now) {
            const pid_t own = AppProcess::currentProcess().serial();
            if (now == own && before != own)
                applicationWillBecomeActive(AppProcess(before));
            else if (before == own && now != own)
                applicationDidResignActive(AppProcess(now));
        });
        return;
    }
    // Used where the window system doesn't follow the active process. The front process is then
    // asked for after the change and may already be this one, which applicationWillBecomeActive
    // filters out.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationWillBecomeActive(AppProcess::frontmostProcess());
        else if (state == Qt::ApplicationInactive)
            applicationDidResignActive(AppProcess::frontmostProcess());
    });
}

void GWAppDelegate::applicationDidResignActive(const AppProcess& front)
{
    FocusManager::sharedFocusManager()->setSecondaryMainApp(front);
}

void GWAppDelegate::applicationWillBecomeActive(const AppProcess& front)
{
    // Recording this program itself would replace the application the focus should go back to.
    if (!front.isEqual(AppProcess::currentProcess()))
        FocusManager::sharedFocusManager()->setSecondaryMainApp(front);
}

QString GWAppDelegate::currentUsername() const
{
    return GWSessionManager::sharedSessionManager()->currentUsername();
}

// The nickname if there is one, otherwise the JabberID; an empty text for a null buddy.
QString GWAppDelegate::displayName(const Buddy* buddy)
{
    if (!buddy)
        return {};
    const QString nickname = buddy->nickname();
    return nickname.isEmpty() ? buddy->jabberID() : nickname;
}

void GWAppDelegate::setAlertFunction(AlertFunction alert)
{
    // An empty function brings the standard alert back, so m_alert can be called at any time
    // without a check.
    m_alert = alert ? std::move(alert) : AlertFunction(showModalAlert);
}

// Sends one notice and reports it through noticeSent. The buddy and the event id are needed only
// for a notice that can lead back to the log.
void GWAppDelegate::notify(NoticeType type, const QString& message, const Buddy* buddy, qint64 eventId)
{
    NoticeSource source;
    if (buddy) {
        source.buddyName = displayName(buddy);
        // 0 stands for a buddy without an account.
        source.accountId = buddy->account() ? buddy->account()->id() : 0;
        source.eventId = eventId;
    }
    GWNotifications::sharedNotifications()->notifyWithType(type, message, source);
    Q_EMIT noticeSent(static_cast<int>(type), message);
}

// Every text below is put together by concatenation: a nickname or a message body is data and
// never goes through a format string.

void GWAppDelegate::sessionManagerSignedOn()
{
    systemLog(QStringLiteral("Signed online"));
    const QString username = currentUsername();
    notify(NoticeType::SignedOnline, tr("Online as %1").arg(username));
    // Clears the tooltip that an earlier failed attempt may have left.
    showSignonFailure();
    handleSignonForUsername(username);
    markSession(true);
}

void GWAppDelegate::sessionManagerSignedOff()
{
    systemLog(QStringLiteral("Signed off"));
    notify(NoticeType::SignedOffline, tr("No longer online"));
    showSignonFailure();
    handleSignoff();
    markSession(false);
    // A reconnect may now wait for the network to come back.
    if (m_wakeWatch)
        m_wakeWatch->followNetwork();
}

// Keeps the marks paired: an open session is ended first, and a new one begins only when signedOn
// is true.
void GWAppDelegate::markSession(bool signedOn)
{
    // One time serves both marks, so when a second sign-on ends the earlier session, the new one
    // starts at the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A sign-on without a sign-off before it (a second sign-on) ends the earlier session too.
    if (m_sessionAccount)
        m_sessionAccount->addSessionMark(false, now);
    // Forgotten at once, so that another sign-off writes no further end mark.
    m_sessionAccount = nullptr;
    if (!signedOn)
        return;
    FacebookSession* session = m_sessionManager ? m_sessionManager->session() : nullptr;
    m_sessionAccount = session ? session->account() : nullptr;
    // sessionManagerBuddyFoundOnline compares against this time. It is set even when there is no
    // account to mark.
    m_sessionMarkedAt = now;
    if (m_sessionAccount)
        m_sessionAccount->addSessionMark(true, now);
}

void GWAppDelegate::sessionManagerSignonFailed()
{
    notify(NoticeType::SignonFailed, tr("Signon failed!"));
    // The menu needs no change for a failed attempt; the reason goes to the tooltip and the log.
    showSignonFailure();
}

void GWAppDelegate::sessionManagerBuddyOnline(Buddy* user)
{
    if (!user)
        return;
    // The event is recorded whether or not the buddy's notices are wanted, and its id lets the
    // notice point back to it.
    const Event event = user->addEventOfKind(eventkind::online(), QDateTime::currentDateTimeUtc());
    if (user->notify())
        notify(NoticeType::BuddyOnline, tr("%1 is now online").arg(displayName(user)), user, event.id);
}

// Online before the session began: written down for the Timeline and "last seen", never
// announced (the sign-in burst stays silent).
void GWAppDelegate::sessionManagerBuddyFoundOnline(Buddy* user)
{
    if (!user)
        return;
    // After the sign-on mark, never at its very millisecond: a presence at the time of a mark
    // counts as coming before it.
    QDateTime date = QDateTime::currentDateTimeUtc();
    // If the mark is at 12:00:00.500 and the clock still shows .500, the presence is recorded at
    // .501. A clock that was set back is covered too.
    if (m_sessionMarkedAt.isValid() && date <= m_sessionMarkedAt)
        date = m_sessionMarkedAt.addMSecs(1);
    user->addEventOfKind(eventkind::onlineAtSignIn(), date);
}

void GWAppDelegate::sessionManagerBuddyOffline(Buddy* user)
{
    if (!user)
        return;
    const Event event = user->addEventOfKind(eventkind::offline(), QDateTime::currentDateTimeUtc());
    if (user->notify())
        notify(NoticeType::BuddyOffline, tr("%1 is now offline").arg(displayName(user)), user, event.id);
}

void GWAppDelegate::sessionManagerMessageReceived(const xmpp::Element& message, Buddy* user)
{
    if (!user)
        return;
    // A message without a body is handled as one with an empty text.
    const xmpp::Element* bodyElement = message.firstChild(u"body");
    const QString body = bodyElement ? bodyElement->text() : QString();
    // Logged at the time it was sent (an offline message's delay stamp), and once only: a
    // message that comes again another way is known by its ids.
    const QDateTime sent = xmpp::sentTime(message, QDateTime::currentDateTimeUtc());
    // The keys stay empty when the buddy has no account or its username gives no valid JID; the
    // message is still passed on to be recorded.
    QStringList keys;
    if (const Account* account = user->account()) {
        if (const auto me = xmpp::Jid::parse(FacebookSession::jidTextForUsername(account->username())))
            keys = xmpp::messageDedupeKeys(message, *me);
    }
    const std::optional<Event> added = user->addMessageEvent(eventkind::message(body), sent, keys);
    // No event means the message wasn't added, so it is neither logged again nor announced.
    if (!added)
        return;
    const Event& event = *added;
    systemLog(QStringLiteral("Message from ") + user->description() + QStringLiteral(": ") + body);
    if (GWPreferences::sharedPreferences()->notifyOnMessage())
        notify(NoticeType::MessageReceived, displayName(user) + QStringLiteral(": ") + body, user, event.id);
}

void GWAppDelegate::sessionManagerTypingReceived(const xmpp::Element& message, Buddy* user)
{
    if (!user)
        return;
    // Any stanza without a composing child counts as paused typing.
    bool composing = false;
    for (const xmpp::Element& child : message.children()) {
        if (child.name() == u"composing") {
            composing = true;
            break;
        }
    }
    const QString name = displayName(user);
    const QString text = composing ? tr("%1 is typing...").arg(name) : tr("%1 paused typing").arg(name);
    const QString kind = eventkind::typing(composing);
    const NoticeType type = composing ? NoticeType::Typing : NoticeType::StoppedTyping;
    const Event event = user->addEventOfKind(kind, QDateTime::currentDateTimeUtc());
    // Typing notices follow the same preference as messages, not the buddy's own notify() setting;
    // the event above is recorded either way.
    if (GWPreferences::sharedPreferences()->notifyOnMessage())
        notify(type, text, user, event.id);
}

namespace {
// The problems come in English, as the system log keeps them; the alert shows them translated.
QStringList translatedProblems(const QStringList& problems)
{
    QStringList out;
    // A problem with no translation under "TlsTrust" comes back from translate() unchanged, so it
    // still appears, in English.
    for (const QString& problem : problems)
        out.append(QCoreApplication::translate("TlsTrust", problem.toUtf8().constData()));
    return out;
}
} // namespace

// Shows the alert without waiting for an answer: the session's signal returns at once, and a click
// on the trust button signs in later.
void GWAppDelegate::sessionManagerCertificateRefused(const xmpp::UntrustedCertificate& certificate)
{
    // The fingerprint is the text shown to the user and logged; the digest below is what gets
    // pinned.
    const QString fingerprint = xmpp::sha256Fingerprint(certificate.certificate);
    const QByteArray digest = certificate.certificate.digest(QCryptographicHash::Sha256);
    const QString domain = certificate.domain;
    auto box = std::make_unique<QMessageBox>(
        QMessageBox::Warning, tr("Certificate not trusted"),
        tr("The server for %1 showed a certificate that cannot be verified: %2.")
            .arg(domain, translatedProblems(certificate.problems).join(QStringLiteral(", "))));
    box->setInformativeText(
        tr("SHA-256 fingerprint:\n%1\n\nTrust it only if it is your own server's certificate.")
            .arg(fingerprint));
    QPushButton* trust = box->addButton(tr("Trust This Certificate"), QMessageBox::AcceptRole);
    QPushButton* ok = box->addButton(QMessageBox::Ok);
    // Enter and Escape both land on OK, so neither key can trust the certificate.
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowModality(Qt::ApplicationModal);
    // Only a click on the button trusts it: pinned for this domain, then signed in again.
    connect(trust, &QPushButton::clicked, this, [this, domain, digest, fingerprint] {
        // Pinned before signing in, so the new attempt already finds the certificate among the
        // preferences.
        GWPreferences::sharedPreferences()->setPinnedCertificate(domain, digest);
        systemLog(QStringLiteral("Trusting the certificate of ") + domain + QStringLiteral(" (SHA-256 ") +
                  fingerprint + u')');
        statusItemSignIn();
    });
    // A newer refusal takes the place of an alert still open; the assignment below destroys the
    // old box.
    if (m_certificateAlert)
        m_certificateAlert->hide();
    m_certificateAlert = std::move(box);
    m_certificateAlert->show();
}

void GWAppDelegate::showPasswordNotRemembered(const QString& reason)
{
    // None of the eight notice types fits: the tray's own balloon tells it (the text says why).
    systemLog(QStringLiteral("Password not remembered: ") + reason);
    // Skipped where the tray is missing or can't show messages; the log line above and the signal
    // below still tell it.
    if (m_statusItem.icon && QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
        m_statusItem.icon->showMessage(tr("Password not remembered"), reason, QSystemTrayIcon::Warning);
    Q_EMIT passwordNoticeShown(reason);
}

} // namespace gw
