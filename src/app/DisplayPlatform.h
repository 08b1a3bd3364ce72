#pragma once

#include <QByteArray>

namespace gw {

// Under a Wayland session a client can neither place its own windows nor hand the focus to
// another application, so the pop-ups and the focus hand-back need X11. When the session also
// offers an X server (XWayland: DISPLAY is set) and the user has not chosen a Qt platform, the
// program runs on X11 ("xcb").

// The Qt platform to choose for these environment values (empty: leave Qt's own choice).
QByteArray preferredQtPlatform(const QByteArray& waylandDisplay, const QByteArray& display,
                               const QByteArray& chosenPlatform);
// Applies it to this process's environment; call before QApplication exists.
void choosePreferredQtPlatform();

} // namespace gw
