/*
 * Turns the signals of a session manager into plain lists that a test can compare. The constructor
 * connects to each signal, and every handler appends a line to events, plus the buddy and the
 * stanza where the signal carries them. Sign-on state is read from the manager inside the handler,
 * so a line shows what an observer would see at that very moment.
 */
#pragma once

#include "session/GWSessionManager.h"
#include "store/Records.h"

#include <QStringList>

namespace gw::test {

// Writes down every session event as one line, with what an observer sees of the manager
// during the post: "signedOff online=0 user=alice@localhost", "online bob@localhost",
// "message bob@localhost <message .../>", "foundOnline bob@localhost" (in the sign-in burst).
class SessionRecorder
{
public:
    // The handlers capture this and are connected without a receiver object, so they stay
    // connected as long as the manager lives. The recorder must therefore keep its address and
    // outlive the manager's last signal.
    explicit SessionRecorder(GWSessionManager* manager)
        : m_manager(manager)
    {
        QObject::connect(manager, &GWSessionManager::signedOn, [this] { state(QStringLiteral("signedOn")); });
        QObject::connect(manager, &GWSessionManager::signedOff,
                         [this] { state(QStringLiteral("signedOff")); });
        QObject::connect(manager, &GWSessionManager::signonFailed,
                         [this] { state(QStringLiteral("signonFailed")); });
        QObject::connect(manager, &GWSessionManager::buddyOnline, [this](Buddy* user) {
            events << QStringLiteral("online ") + user->jabberID();
            buddies << user;
        });
        QObject::connect(manager, &GWSessionManager::buddyFoundOnline, [this](Buddy* user) {
            events << QStringLiteral("foundOnline ") + user->jabberID();
            buddies << user;
        });
        QObject::connect(manager, &GWSessionManager::buddyOffline, [this](Buddy* user) {
            events << QStringLiteral("offline ") + user->jabberID();
            buddies << user;
        });
        QObject::connect(manager, &GWSessionManager::messageReceived,
                         [this](const xmpp::Element& message, Buddy* user) {
                             events << QStringLiteral("message ") + user->jabberID();
                             stanzas << message;
                             buddies << user;
                         });
        QObject::connect(manager, &GWSessionManager::typingReceived,
                         [this](const xmpp::Element& message, Buddy* user) {
                             events << QStringLiteral("typing ") + user->jabberID();
                             stanzas << message;
                             buddies << user;
                         });
    }

    void clear()
    {
        events.clear();
        stanzas.clear();
        buddies.clear();
    }
    // The events that are this line or start with it and a space ("online" or "online bob@x").
    QStringList of(const QString& prefix) const
    {
        // Asking for "online" finds "online bob@localhost" but not "foundOnline bob@localhost", as
        // the match starts at the beginning of the line and ends at a space.
        QStringList found;
        for (const QString& line : events) {
            if (line == prefix || line.startsWith(prefix + u' '))
                found << line;
        }
        return found;
    }

    // The three lists do not share an index: signedOn, online and message in turn give three
    // events, two buddies and one stanza.
    QStringList events;
    QList<xmpp::Element> stanzas;
    // Plain pointers that the recorder does not own, valid only as long as the buddies themselves.
    QList<Buddy*> buddies;

private:
    void state(const QString& name)
    {
        // A null username is written as none, while an empty one that is not null leaves nothing
        // after user=.
        events << QStringLiteral("%1 online=%2 user=%3")
                      .arg(name)
                      .arg(int(m_manager->isOnline()))
                      .arg(m_manager->currentUsername().isNull() ? QStringLiteral("none")
                                                                 : m_manager->currentUsername());
    }
    GWSessionManager* m_manager;
};

} // namespace gw::test
