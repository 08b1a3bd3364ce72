/*
 * Picks "xcb" only when both display variables hold a value and no platform was chosen, then puts
 * that choice into the environment, where QApplication reads it as it is constructed.
 */
#include "app/DisplayPlatform.h"

#include <QtGlobal>

namespace gw {

QByteArray preferredQtPlatform(const QByteArray& waylandDisplay, const QByteArray& display,
                               const QByteArray& chosenPlatform)
{
    if (!chosenPlatform.isEmpty() || waylandDisplay.isEmpty() || display.isEmpty())
        return {};
    return QByteArrayLiteral("xcb");
}

void choosePreferredQtPlatform()
{
    const QByteArray platform =
        preferredQtPlatform(qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), qgetenv("QT_QPA_PLATFORM"));
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
}

} // namespace gw
