#pragma once

#include "session/FacebookSession.h"
#include "session/OneShotTimer.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace gw {

class Buddy;

// What a session manager is built with. The defaults are the program's; tests drive time
// through them.
struct SessionManagerOptions
{
    // How long after a lost connection the reconnect comes.
    std::chrono::milliseconds reconnectInterval = std::chrono::seconds(60);
    // The timer of that reconnect; empty: a single-shot timer on the event loop.
    std::unique_ptr<OneShotTimer> reconnectTimer;
    // Monotonic milliseconds of the bound on new strangers; empty: the system's.
    std::function<qint64()> strangerClock;
    // How long after the first dropped stanza the counts of dropped stanzas are told.
    std::chrono::milliseconds strangerReportInterval = std::chrono::seconds(60);
    // Given to every session the manager starts.
    FacebookSessionOptions session;
};

// The single owner of the connection to the chat service. Observers learn what happens
// through seven signals, delivered synchronously in subscription order (direct connections):
//   signedOn        "GWSessionManagerSignedOnNotification"
//   signedOff       "GWSessionManagerSignedOffNotification"
//   signonFailed    "GWSessionManagerSignonFailedNotification"
//   buddyOnline     "GWSessionManagerBuddyOnlineNotification"     (user)
//   buddyOffline    "GWSessionManagerBuddyOfflineNotification"    (user)
//   messageReceived "GWSessionManagerMessageReceivedNotification" (message, user)
//   typingReceived  "GWSessionManagerTypingReceivedNotification"  (message, user)
// and two quiet ones of its own, for what a person may look up but is not told of:
//   buddyFoundOnline, buddyPresenceChanged (user)
class GWSessionManager final : public QObject, public FacebookSessionDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWSessionManager)
public:
    explicit GWSessionManager(QObject* parent = nullptr);
    explicit GWSessionManager(SessionManagerOptions options, QObject* parent = nullptr);
    ~GWSessionManager() override;

    static GWSessionManager* sharedSessionManager();
    static void setSharedSessionManager(GWSessionManager* instance);

    void signOnWithUsername(const QString& username, const QString& password);
    void signOff();
    bool isOnline() const;
    QString currentUsername() const; // null when there is no session
    FacebookSession* session() const { return m_session.get(); }
    void reconnect();

    // The way out of a quitting program: a pending reconnect is cancelled, the session (if any)
    // tells the server goodbye and closes its stream, and nothing is posted. done runs from the
    // event loop once the stream has closed, or after kQuitGraceMs at the latest.
    static constexpr int kQuitGraceMs = 3'000;
    void closeForQuit(std::function<void()> done);

    // The system is about to sleep: a signed-in session ends cleanly while the network is still
    // there, and counts as lost (signed-off post; reconnect when the setting is on).
    void systemWillSleep();
    // The system woke or the network came back: a pending reconnect happens at once.
    void connectivityReturned();

    // How long after a lost connection the reconnect comes: 60 s in the program.
    std::chrono::milliseconds reconnectInterval() const { return m_reconnectInterval; }
    bool isReconnectPending() const;

    // Why the latest sign-on failed or the latest connection ended, kept until a sign-on
    // succeeds (None from then on). Read it from the signonFailed and signedOff handlers.
    const SignonFailure& lastSignonFailure() const { return m_lastFailure; }

    // New senders outside the roster get a buddy at most this many a minute; messages and
    // presences from further ones are dropped and counted, the counts told once a minute in the
    // system log.
    static constexpr int kNewStrangersPerMinute = 20;

    // What an online buddy last said (show, status, priority) through the resource that speaks
    // for it; empty while it is offline or no session is signed in.
    std::optional<ResourcePresence> presenceOf(const Buddy* user) const;

Q_SIGNALS:
    void signedOn();
    void signedOff();
    void signonFailed();
    void buddyOnline(gw::Buddy* user);
    void buddyOffline(gw::Buddy* user);
    // Quiet: a buddy found online in the sign-in burst (no sign-on of its own, no notice).
    void buddyFoundOnline(gw::Buddy* user);
    // An online buddy's show or status changed (presenceOf tells the new one); still online.
    void buddyPresenceChanged(gw::Buddy* user);
    void messageReceived(const gw::xmpp::Element& message, gw::Buddy* user);
    void typingReceived(const gw::xmpp::Element& message, gw::Buddy* user);
    // Right after signonFailed when the server's certificate was why: the user may judge it.
    void certificateRefused(const gw::xmpp::UntrustedCertificate& certificate);

private:
    // FacebookSessionDelegate
    void facebookSessionAuthenticated(FacebookSession* session) override;
    void facebookSessionLoginFailed(FacebookSession* session) override;
    void facebookSessionDisconnected(FacebookSession* session) override;
    void facebookSessionRedirected(FacebookSession* session) override;
    void facebookSessionGotMessage(FacebookSession* session, const xmpp::Element& message) override;
    void facebookSessionGotPresence(FacebookSession* session, const xmpp::Element& presence) override;
    void facebookSessionFoundOnline(FacebookSession* session, const xmpp::Element& presence) override;
    void facebookSessionPresenceChanged(FacebookSession* session, const xmpp::Element& presence) override;

    void fireSignOnNotification();
    void fireSignOffNotification();
    void fireSignOnFailedNotification();
    void fireBuddyOnline(Buddy* user);
    void fireBuddyOffline(Buddy* user);
    void fireMessageReceived(FacebookSession* session, const xmpp::Element& message);
    void fireTypingReceived(FacebookSession* session, const xmpp::Element& message);

    enum class StrangerStanza
    {
        Message, // a message or a typing notice
        Presence,
    };
    // The buddy of a stanza's sender, by its bare JID; null when the sender is missing or
    // not a JID, or the session has no account. For a sender that has no buddy yet, null too
    // when the bound on new strangers is reached (the stanza is counted as dropped).
    Buddy* buddyForSender(FacebookSession* session, const xmpp::Element& stanza, StrangerStanza kind);
    bool admitNewStranger(StrangerStanza kind);
    void reportDroppedStrangers();
    // Once its post is over: a stranger's buddy whose save failed (attached to no account) is
    // freed, so that senders met while the store refuses writes leave nothing behind.
    static void releaseIfUnsaved(Buddy* buddy);
    // Makes the current session none. The object goes later: it may be on the stack.
    void dropSession();

    std::unique_ptr<FacebookSession> m_session;
    FacebookSessionOptions m_sessionOptions;
    std::chrono::milliseconds m_reconnectInterval;
    std::unique_ptr<OneShotTimer> m_reconnectTimer; // pending while active
    QString m_reconnUsername;
    QString m_reconnPassword;
    SignonFailure m_lastFailure;

    std::function<qint64()> m_strangerClock;
    qint64 m_strangerWindowStart = 0;
    int m_strangersAdmitted = 0;
    qint64 m_strangerMessagesDropped = 0;
    qint64 m_strangerPresencesDropped = 0;
    QTimer m_strangerReport; // single-shot; runs from the first drop until the counts are told
};

} // namespace gw
