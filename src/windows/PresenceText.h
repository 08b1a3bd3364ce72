#pragma once

#include "core/SharedInstance.h"
#include "session/GWSessionManager.h"

#include <QCoreApplication>
#include <QString>

namespace gw {

// What an online buddy says now ("Away: in a meeting"), from the signed-in session; empty when
// the buddy is offline or no session is signed in. Never makes a session manager.
inline QString presenceText(const Buddy* buddy)
{
    const GWSessionManager* sessions = SharedInstance<GWSessionManager>::installed();
    const auto presence = sessions ? sessions->presenceOf(buddy) : std::nullopt;
    if (!presence)
        return {};
    QString show = QCoreApplication::translate("PresenceText", "Available");
    if (presence->show == u"away")
        show = QCoreApplication::translate("PresenceText", "Away");
    else if (presence->show == u"chat")
        show = QCoreApplication::translate("PresenceText", "Free to chat");
    else if (presence->show == u"dnd")
        show = QCoreApplication::translate("PresenceText", "Busy");
    else if (presence->show == u"xa")
        show = QCoreApplication::translate("PresenceText", "Extended away");
    const QString status = presence->status.simplified();
    return status.isEmpty() ? show : show + QStringLiteral(": ") + status;
}

} // namespace gw
