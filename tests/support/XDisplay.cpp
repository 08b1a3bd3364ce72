#include "support/XDisplay.h"

#include <QFile>
#include <QProcess>

namespace gw::test {

XDisplay::XDisplay()
    : XDisplay(Options{})
{}

XDisplay::XDisplay(Options options)
{
    if (!m_dir.isValid())
        return;
    // Xvfb writes its display number to the given fd once it accepts connections.
    const QString displayFile = m_dir.path() + QStringLiteral("/display");
    m_xvfb.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec Xvfb -displayfd 3 -screen 0 %1x%2x24 -nolisten tcp 3>\"%3\"")
                      .arg(options.width)
                      .arg(options.height)
                      .arg(displayFile)},
                 m_dir.path() + QStringLiteral("/xvfb.log"));
    if (!m_xvfb.isRunning())
        return;
    QString number;
    waitUntil(
        [&] {
            QFile f(displayFile);
            if (f.open(QIODevice::ReadOnly))
                number = QString::fromLatin1(f.readAll()).trimmed();
            return !number.isEmpty();
        },
        10000);
    if (number.isEmpty())
        return;
    m_hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
    m_prevDisplay = qgetenv("DISPLAY");
    m_hadPlatform = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    m_prevPlatform = qgetenv("QT_QPA_PLATFORM");
    m_display = QStringLiteral(":") + number;
    qputenv("DISPLAY", m_display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (options.windowManager) {
        m_wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                   m_dir.path() + QStringLiteral("/openbox.log"));
        // Openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it has finished starting,
        // and a window mapped in that gap can stay unmanaged for good. It is ready once it
        // takes on a window: map a throw-away one until it appears in _NET_CLIENT_LIST.
        const auto clientListHasWindow = [] {
            QProcess p;
            p.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
            p.waitForFinished(2000);
            // "window id # 0x600030"; an empty list prints "window id # " alone.
            return p.readAllStandardOutput().contains("# 0x");
        };
        for (int attempt = 0; attempt < 10; ++attempt) {
            ManagedProcess probe;
            probe.start(QStringLiteral("xmessage"),
                        {QStringLiteral("-name"), QStringLiteral("gwprobe"), QStringLiteral("probe")});
            const bool managed = waitUntil(clientListHasWindow, 2000);
            probe.stop();
            if (managed)
                break;
        }
        // Wait for the probe to leave the list so tests start from an empty desktop.
        waitUntil([&] { return !clientListHasWindow(); }, 5000);
    }
    if (options.trayHost) {
        m_tray.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                      QStringLiteral("true")},
                     m_dir.path() + QStringLiteral("/trayer.log"));
        waitUntil(
            [&] {
                QProcess p;
                p.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
                p.waitForFinished(2000);
                return p.readAllStandardOutput().contains("panel");
            },
            5000);
    }
}

XDisplay::~XDisplay()
{
    m_tray.stop();
    m_wm.stop();
    m_xvfb.stop();
    if (m_display.isEmpty())
        return;
    if (m_hadDisplay)
        qputenv("DISPLAY", m_prevDisplay);
    else
        qunsetenv("DISPLAY");
    if (m_hadPlatform)
        qputenv("QT_QPA_PLATFORM", m_prevPlatform);
    else
        qunsetenv("QT_QPA_PLATFORM");
}

bool XDisplay::screenshot(const QString& pngPath) const
{
    if (m_display.isEmpty())
        return false;
    QProcess p;
    p.start(QStringLiteral("import"), {QStringLiteral("-display"), m_display, QStringLiteral("-window"),
                                       QStringLiteral("root"), pngPath});
    return p.waitForFinished(20000) && p.exitCode() == 0 && QFile::exists(pngPath);
}

QByteArray XDisplay::visibleWindowsOf(qint64 pid, const QString& title)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                  QString::number(pid), QStringLiteral("--name"), u'^' + title + u'$'});
    if (!search.waitForFinished(10000))
        return {};
    // xdotool takes a window whose name cannot be read (a pop-up with an empty WM_NAME) for a
    // match of any title: each one found is asked its name again.
    QByteArrayList matching;
    for (const QByteArray& id : search.readAllStandardOutput().trimmed().split('\n')) {
        if (id.isEmpty())
            continue;
        QProcess name;
        name.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::fromLatin1(id)});
        if (name.waitForFinished(10000) && name.readAllStandardOutput().trimmed() == title.toUtf8().trimmed())
            matching << id;
    }
    return matching.join('\n');
}

} // namespace gw::test
