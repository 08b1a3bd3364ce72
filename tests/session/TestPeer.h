/*
 * Plays a buddy over a real XMPP connection, so that a session under test has someone to talk to.
 * Signals from the one client drive it: once connected it sends the password, incoming presences
 * are appended to a public list, and a disconnect sets the flag that both login() and logout()
 * wait on. login() has to succeed before stanzas are sent, and those go out without waiting for an
 * answer. Tests look at what came back through the presence list or the client's own signals.
 */
#pragma once

#include "xmpp/Element.h"
#include "xmpp/Jid.h"
#include "xmpp/XmppClient.h"

#include <QList>
#include <QTest>
#include <memory>

namespace gw::test {

// A buddy played by the test: one XmppClient signed in to the test server.
class TestPeer
{
public:
    // The JID text must parse, because the result is dereferenced unchecked. The three connections
    // below capture this, so the peer has to stay at one address: keep it as a local or behind a
    // unique_ptr, and do not move it.
    TestPeer(const QString& jid, const QString& password, const QString& server)
        : m_client(std::make_unique<xmpp::XmppClient>())
        , m_password(password)
    {
        m_client->setJid(*xmpp::Jid::parse(jid));
        m_client->setServerOverride(server);
        QObject::connect(m_client.get(), &xmpp::XmppClient::connected,
                         [this] { m_client->authenticate(m_password); });
        QObject::connect(m_client.get(), &xmpp::XmppClient::presenceReceived,
                         [this](const xmpp::Element& p) { presences << p; });
        QObject::connect(m_client.get(), &xmpp::XmppClient::disconnected, [this] { m_closed = true; });
    }

    // Clearing the flag first lets a peer whose stream was dropped log in again. A disconnect ends
    // the wait early, so a refused login need not use up the 15 seconds, and the last check tells
    // that case from success.
    bool login()
    {
        m_closed = false;
        return m_client->connectToServer() &&
               QTest::qWaitFor([this] { return m_client->isAuthenticated() || m_closed; }, 15000) &&
               m_client->isAuthenticated();
    }
    // The flag is not cleared here, so a peer that has already seen its stream close returns true
    // without waiting.
    bool logout()
    {
        m_client->disconnectFromServer();
        return QTest::qWaitFor([this] { return m_closed; }, 10000);
    }
    // Empty while the client has no JID to give.
    QString fullJid() const { return m_client->myJid() ? m_client->myJid()->full() : QString(); }

    // to: empty for a broadcast; an error presence carries a stanza error.
    void sendPresence(const QString& type = {}, const QString& show = {}, const QString& to = {})
    {
        xmpp::Element presence(QStringLiteral("presence"), ns());
        if (!type.isEmpty())
            presence.setAttribute(QStringLiteral("type"), type);
        if (!to.isEmpty())
            presence.setAttribute(QStringLiteral("to"), to);
        if (!show.isEmpty())
            presence.appendChild(textChild(QStringLiteral("show"), show));
        if (type == u"error") {
            xmpp::Element error(QStringLiteral("error"), ns());
            error.setAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
            error.appendChild(xmpp::Element(QStringLiteral("remote-server-not-found"),
                                            QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas")));
            presence.appendChild(std::move(error));
        }
        m_client->sendElement(presence);
    }
    // children: "body=text" (client namespace) or a chat state name.
    void sendMessage(const QString& to, const QStringList& children)
    {
        xmpp::Element message(QStringLiteral("message"), ns());
        message.setAttribute(QStringLiteral("to"), to);
        message.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
        // The text is everything after the first equals sign, so "body=a=b" sends the body "a=b".
        for (const QString& spec : children) {
            const QString name = spec.section(u'=', 0, 0);
            if (name == u"body")
                message.appendChild(textChild(name, spec.section(u'=', 1)));
            else
                message.appendChild(
                    xmpp::Element(name, QStringLiteral("http://jabber.org/protocol/chatstates")));
        }
        m_client->sendElement(message);
    }
    void sendRosterSet(const QString& jid, const QString& name, const QString& subscription = {})
    {
        xmpp::Element iq(QStringLiteral("iq"), ns());
        iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
        // Ids run r1, r2 and so on, and stay distinct for the peer's lifetime, across logins too.
        iq.setAttribute(QStringLiteral("id"), QStringLiteral("r%1").arg(++m_ids));
        xmpp::Element query(QStringLiteral("query"), QStringLiteral("jabber:iq:roster"));
        xmpp::Element item(QStringLiteral("item"), QStringLiteral("jabber:iq:roster"));
        item.setAttribute(QStringLiteral("jid"), jid);
        if (!name.isEmpty())
            item.setAttribute(QStringLiteral("name"), name);
        if (!subscription.isEmpty())
            item.setAttribute(QStringLiteral("subscription"), subscription);
        query.appendChild(std::move(item));
        iq.appendChild(std::move(query));
        m_client->sendElement(iq);
    }

    xmpp::XmppClient* client() const { return m_client.get(); }
    // Grows across logins. A test that wants just the presences of a new login clears it first.
    QList<xmpp::Element> presences;

private:
    static QString ns() { return QStringLiteral("jabber:client"); }
    static xmpp::Element textChild(const QString& name, const QString& text)
    {
        xmpp::Element child(name, ns());
        child.setText(text);
        return child;
    }
    std::unique_ptr<xmpp::XmppClient> m_client;
    QString m_password;
    bool m_closed = false;
    int m_ids = 0;
};

} // namespace gw::test
