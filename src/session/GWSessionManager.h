#pragma once

#include "session/FacebookSession.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>

namespace gw {

class Buddy;

// The single owner of the connection to the chat service. Observers learn what happens
// through seven signals, delivered synchronously in subscription order (direct connections):
//   signedOn        "GWSessionManagerSignedOnNotification"
//   signedOff       "GWSessionManagerSignedOffNotification"
//   signonFailed    "GWSessionManagerSignonFailedNotification"
//   buddyOnline     "GWSessionManagerBuddyOnlineNotification"     (user)
//   buddyOffline    "GWSessionManagerBuddyOfflineNotification"    (user)
//   messageReceived "GWSessionManagerMessageReceivedNotification" (message, user)
//   typingReceived  "GWSessionManagerTypingReceivedNotification"  (message, user)
class GWSessionManager final : public QObject, public FacebookSessionDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWSessionManager)
public:
    explicit GWSessionManager(QObject* parent = nullptr);
    ~GWSessionManager() override;

    static GWSessionManager* sharedSessionManager();
    static void setSharedSessionManager(GWSessionManager* instance);

    void signOnWithUsername(const QString& username, const QString& password);
    void signOff();
    bool isOnline() const;
    QString currentUsername() const; // null when there is no session
    FacebookSession* session() const { return m_session.get(); }
    void reconnect();

    // Test seam: the reconnect interval (60 s in the program).
    void setReconnectIntervalForTesting(int milliseconds);
    bool isReconnectPending() const;

Q_SIGNALS:
    void signedOn();
    void signedOff();
    void signonFailed();
    void buddyOnline(gw::Buddy* user);
    void buddyOffline(gw::Buddy* user);
    void messageReceived(const gw::xmpp::Element& message, gw::Buddy* user);
    void typingReceived(const gw::xmpp::Element& message, gw::Buddy* user);
    // Right after signonFailed when the server's certificate was why: the user may judge it.
    void certificateRefused(const gw::xmpp::UntrustedCertificate& certificate);

private:
    // FacebookSessionDelegate
    void facebookSessionAuthenticated(FacebookSession* session) override;
    void facebookSessionLoginFailed(FacebookSession* session) override;
    void facebookSessionDisconnected(FacebookSession* session) override;
    void facebookSessionGotMessage(FacebookSession* session, const xmpp::Element& message) override;
    void facebookSessionGotPresence(FacebookSession* session, const xmpp::Element& presence) override;

    void fireSignOnNotification();
    void fireSignOffNotification();
    void fireSignOnFailedNotification();
    void fireBuddyOnline(Buddy* user);
    void fireBuddyOffline(Buddy* user);
    void fireMessageReceived(FacebookSession* session, const xmpp::Element& message);
    void fireTypingReceived(FacebookSession* session, const xmpp::Element& message);

    // The buddy of a stanza's sender, by its bare JID; null when the sender is missing or
    // not a JID, or the session has no account.
    static Buddy* buddyForSender(FacebookSession* session, const xmpp::Element& stanza);
    // Makes the current session none. The object goes later: it may be on the stack.
    void dropSession();

    std::unique_ptr<FacebookSession> m_session;
    QTimer m_reconnectTimer; // single-shot; pending while active
    QString m_reconnUsername;
    QString m_reconnPassword;
};

} // namespace gw
