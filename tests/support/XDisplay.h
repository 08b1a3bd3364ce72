#pragma once

#include "support/DBusSession.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace gw::test {

// A private X server (Xvfb on the first free display) with, on request, an EWMH window
// manager (openbox) and a tray host (trayer). While it lives DISPLAY points at it and
// QT_QPA_PLATFORM is "xcb" (both restored afterwards). Create it before QApplication when
// the test needs real X11 windows: construct it in main(), before QApplication.
class XDisplay
{
public:
    struct Options
    {
        int width = 1280;
        int height = 800;
        bool windowManager = true;
        bool trayHost = false;
    };
    XDisplay();
    explicit XDisplay(Options options);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool isValid() const { return !m_display.isEmpty(); }
    QString display() const { return m_display; } // ":N"
    // Writes a PNG of the whole screen (ImageMagick's import); true on success.
    bool screenshot(const QString& pngPath) const;
    // The ids of the viewable windows of a process with this exact title, as the X server has
    // them (xdotool); empty when there are none.
    static QByteArray visibleWindowsOf(qint64 pid, const QString& title);

private:
    QTemporaryDir m_dir;
    QString m_display;
    ManagedProcess m_xvfb;
    ManagedProcess m_wm;
    ManagedProcess m_tray;
    QByteArray m_prevDisplay, m_prevPlatform;
    bool m_hadDisplay = false, m_hadPlatform = false;
};

} // namespace gw::test
