#pragma once

#include "app/StatusItem.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;

namespace gw {

namespace xmpp {
class Element;
struct UntrustedCertificate;
} // namespace xmpp
class Account;
class AppProcess;
class Buddy;
class FocusManager;
class GWDataManager;
class GWNotifications;
enum class NoticeType; // int, as every scoped enumeration without a base
class GWPreferences;
class GWSessionManager;
class LogWindow;
class NotificationsWindow;
class PreferencesWindow;
class TimelineWindow;
class TrayWatch;
class WakeWatch;
struct SignonFailure;

// The application controller: owns the tray icon and its menu, the program's single
// instances and the latest window of each kind; keeps the menu in step with the session
// and turns every session event into an event-log entry and, where asked for, a notice.
class GWAppDelegate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWAppDelegate)
public:
    // Instances made elsewhere (tests) that the controller takes over and installs in place of
    // making its own at their step of the launch. Any left empty are made by the launch.
    struct Instances
    {
        // Out of line: the instance types are complete only there.
        Instances();
        Instances(Instances&&) noexcept;
        Instances& operator=(Instances&&) noexcept;
        ~Instances();
        std::unique_ptr<GWDataManager> dataManager;
        std::unique_ptr<GWNotifications> notifications;
        std::unique_ptr<GWSessionManager> sessionManager;
        std::unique_ptr<GWPreferences> preferences;
        std::unique_ptr<FocusManager> focusManager;
        // Whether a tray shows the icon; empty: the desktop's trays, followed.
        std::unique_ptr<TrayWatch> trayWatch;
    };

    explicit GWAppDelegate(QObject* parent = nullptr);
    explicit GWAppDelegate(Instances instances, QObject* parent = nullptr);
    // Drops the windows and the tray icon, then the single instances in the reverse order of
    // their making.
    ~GWAppDelegate() override;

    // The launch sequence; main() calls it once the application object exists.
    void applicationDidFinishLaunching();

    void configureInitialStatusItem();
    void handleSignonForUsername(const QString& username);
    void handleSignoff();

    // Menu commands.
    void statusItemSignIn();
    void statusItemSignOut();
    void statusItemPrefences();
    void statusItemLog();
    void statusItemTimeline();
    void statusItemNotifications();
    // A desktop notice's "Show": a fresh Event Log on the notice's account, scrolled to and
    // selecting the event that raised it (the plain Event Log when the notice names none).
    void showNoticeSource(qint64 accountId, qint64 eventId);
    // Quit: the session says goodbye to the server (an unavailable presence, the stream
    // closed; bounded), then the event loop ends; the store is flushed as the controller goes.
    // No notice. Also what SIGTERM, SIGINT, SIGHUP and the desktop session's end do.
    void statusItemQuit();
    // A command of the menu by its --open name (the desktop entry's actions, a second launch):
    // carried out as its menu item does. Sign In while signed on and Sign Out while signed off
    // do nothing, as the menu offers neither then; an unknown name is logged and ignored.
    void carryOut(const QString& command);

    // Activation hooks, each with the process in front: the one that took the focus, and the
    // one in front until this program becomes active ("no process" included). Driven by the
    // window manager's changes of the active window where they can be followed (X11), else by
    // QGuiApplication::applicationStateChanged with the front process asked then.
    void applicationDidResignActive(const gw::AppProcess& front);
    void applicationWillBecomeActive(const gw::AppProcess& front);

    QString currentUsername() const;

    // Session-event handlers.
    void sessionManagerSignedOn();
    void sessionManagerSignedOff();
    void sessionManagerSignonFailed();
    void sessionManagerBuddyOnline(gw::Buddy* user);
    void sessionManagerBuddyFoundOnline(gw::Buddy* user);
    void sessionManagerBuddyOffline(gw::Buddy* user);
    void sessionManagerMessageReceived(const gw::xmpp::Element& message, gw::Buddy* user);
    void sessionManagerTypingReceived(const gw::xmpp::Element& message, gw::Buddy* user);
    // A sign-on refused for the server's certificate: the alert says why and offers to trust it.
    void sessionManagerCertificateRefused(const gw::xmpp::UntrustedCertificate& certificate);

    QSystemTrayIcon* trayIcon() const { return m_statusItem.icon.get(); }
    TrayWatch* trayWatch() const { return m_trayWatch.get(); }
    // The user's words for why a sign-on failed or a connection ended.
    static QString signonFailureText(const SignonFailure& failure, bool translated);
    QMenu* menu() const { return m_statusItem.menu.get(); }
    bool isSignedOn() const { return m_isSignedOn; }
    PreferencesWindow* preferencesWindow() const { return m_preferencesWindow.get(); }
    NotificationsWindow* notificationsWindow() const { return m_notificationsWindow.get(); }
    LogWindow* logWindow() const { return m_logWindow.get(); }
    TimelineWindow* timelineWindow() const { return m_timelineWindow.get(); }
    // The open certificate alert, if any.
    QMessageBox* certificateAlert() const { return m_certificateAlert.get(); }

    // The modal alert; tests replace it so that nothing waits in exec().
    using AlertFunction = std::function<void(const QString& title, const QString& message)>;
    void setAlertFunction(AlertFunction alert);

    // A text shown literally as a menu item: "&" escaped, and "_" too for a menu exported over
    // D-Bus (dbusMenu), whose format takes it as the mnemonic marker.
    static QString literalMenuText(QString text, bool dbusMenu);
    bool trayMenuOverDBus() const { return m_statusItem.menuOverDBus; }

    // How the tray names a buddy in notices: its nickname, or its JID when it has none.
    static QString displayName(const Buddy* buddy);

Q_SIGNALS:
    // After every notice handed to the notifier (code, text): for observers such as tests.
    void noticeSent(int type, const QString& message);
    // After a notice of the program's own (no tray, where to start) was handed to the notifier.
    void programNoticeSent(const QString& title, const QString& message);
    // After the user was told that the password will not be remembered.
    void passwordNoticeShown(const QString& text);

private:
    // Brings the Event Log to the front when it runs an export; false when there is none.
    bool raiseExportingLog();
    void notify(NoticeType type, const QString& message, const Buddy* buddy = nullptr, qint64 eventId = 0);
    void showPasswordNotRemembered(const QString& reason);
    // With no tray the program would be invisible: it says so once, and a first run (no
    // account yet) opens Preferences; with one, a first run says where to start, once ever.
    void followTray();
    void trayAvailabilityChanged(bool available);
    void tellNoTray();
    // The tooltip says why the last sign-on failed, the system log too; plain after a good one.
    void showSignonFailure();
    void updateTrayIconForMenu(bool menuOpen);
    void followActivation();
    // The signed-in session's account is told when its session begins and ends: presences seen
    // before the end no longer hold after it.
    void markSession(bool signedOn);

    // Single instances, in the order of their making.
    std::unique_ptr<GWDataManager> m_dataManager;
    std::unique_ptr<GWNotifications> m_notifications;
    std::unique_ptr<GWSessionManager> m_sessionManager;
    std::unique_ptr<GWPreferences> m_preferences;
    std::unique_ptr<FocusManager> m_focusManager;

    StatusItem m_statusItem;
    bool m_isSignedOn = false;
    std::unique_ptr<PreferencesWindow> m_preferencesWindow;
    std::unique_ptr<NotificationsWindow> m_notificationsWindow;
    std::unique_ptr<LogWindow> m_logWindow;
    std::unique_ptr<TimelineWindow> m_timelineWindow;
    QPointer<Account> m_sessionAccount; // the signed-in session's, until its sign-off is marked
    QDateTime m_sessionMarkedAt;        // the date of its sign-on mark

    AlertFunction m_alert;
    bool m_followsActiveProcess = false;
    bool m_quitting = false;
    std::unique_ptr<WakeWatch> m_wakeWatch;
    std::unique_ptr<TrayWatch> m_trayWatch;
    bool m_toldNoTray = false;
    // Shown without a nested event loop: it may come while the stream is mid-callback.
    std::unique_ptr<QMessageBox> m_certificateAlert;
};

} // namespace gw
