#include "app/GWAppDelegate.h"
#include "app/SingleInstance.h"
#include "platform/QuitSignals.h"
#include "platform/SystemLog.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Glimwatch"));
    // A tray program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    const gw::SingleInstance instance;
    if (!instance.isFirst()) {
        gw::systemLog(QStringLiteral("Glimwatch is already running"));
        return 0;
    }
    gw::GWAppDelegate delegate;
    const gw::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &gw::QuitSignals::received, &delegate, &gw::GWAppDelegate::statusItemQuit);
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
