#pragma once

#include "xmpp/Element.h"

#include <QObject>
#include <QStringList>
#include <memory>

namespace gw::xmpp {

class XmppClient;

// What the account's server offers besides the stream: asks its disco#info (XEP-0030) once
// per signed-in session and turns on what the client speaks of it. Message Carbons (XEP-0280),
// where offered, are enabled at once, so that messages written to the user's other clients
// reach this one too. Forgets everything when the session ends.
class ServerFeatures final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerFeatures)
public:
    // Activates the module on the client (not owned; it must outlive the module or be its parent).
    explicit ServerFeatures(XmppClient* client, QObject* parent = nullptr);
    ~ServerFeatures() override;

    // The features of the server's disco#info; empty until it has answered (or when it refused).
    QStringList features() const;
    bool carbonsEnabled() const;

Q_SIGNALS:
    // The server answered (a refusal counts as no features).
    void discovered();
    // The server confirmed that carbons are on.
    void carbonsEnabledChanged(bool enabled);

private:
    void ask();
    void forget();
    void receiveIq(const Element& iq);

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace gw::xmpp
