#pragma once

#include "xmpp/Element.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>

namespace gw {

class Account;
class FacebookSession;
namespace xmpp {
class XmppClient;
class Roster;
} // namespace xmpp

// How a session reports to its owner. Every operation is optional: the defaults do nothing.
// The owner must be a QObject (the session holds it through a QPointer, never owning it).
class FacebookSessionDelegate
{
public:
    virtual ~FacebookSessionDelegate() = default;
    virtual void facebookSessionAuthenticated(FacebookSession*) {}
    virtual void facebookSessionLoginFailed(FacebookSession*) {}
    virtual void facebookSessionDisconnected(FacebookSession*) {}
    virtual void facebookSessionGotMessage(FacebookSession*, const xmpp::Element&) {}
    virtual void facebookSessionGotPresence(FacebookSession*, const xmpp::Element&) {}
};

// One connection of one user to the chat service (one sign-on; never restarted).
class FacebookSession final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FacebookSession)
public:
    // The chat service's XMPP domain, added to a username that is not already a bare JID.
    static constexpr const char16_t* kChatDomain = u"chat.facebook.com";

    FacebookSession(const QString& username, const QString& password, QObject* parent = nullptr);
    ~FacebookSession() override;

    bool beginSession();
    void endSession();
    bool isSignedIn() const { return m_signedIn; }
    Account* account() const { return m_account; }
    const QString& username() const { return m_username; }
    const QString& password() const { return m_password; }

    FacebookSessionDelegate* delegate() const;
    // delegateObject is the QObject that implements the delegate (its lifetime is watched).
    void setDelegate(FacebookSessionDelegate* delegate, QObject* delegateObject);
    void clearDelegate() { setDelegate(nullptr, nullptr); }

    // Test seam for the sign-in burst of the first-presence rule.
    // ...

private:
    QString m_username;
    QString m_password;
    FacebookSessionDelegate* m_delegate = nullptr;
    QPointer<QObject> m_delegateObject;
    bool m_signedIn = false;
    Account* m_account = nullptr;
    std::unique_ptr<xmpp::XmppClient> m_stream;
    std::unique_ptr<xmpp::Roster> m_roster;
    QStringList m_firstPresences;
};

} // namespace gw
