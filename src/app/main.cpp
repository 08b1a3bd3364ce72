#include "app/DisplayPlatform.h"
#include "app/GWAppDelegate.h"
#include "app/SecondLaunch.h"
#include "app/SingleInstance.h"
#include "core/SystemLog.h"
#include "logexport/CommandLine.h"
#include "platform/QuitSignals.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // --help, --version, --export-log and wrong arguments end here, before any display is needed.
    if (const std::optional<int> status = gw::CommandLine::run(argc, argv))
        return *status;
    gw::choosePreferredQtPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Glimwatch"));
    // A tray program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    const gw::SingleInstance instance;
    if (!instance.isFirst()) {
        if (!gw::SecondLaunch::askRunningCopy())
            gw::systemLog(QStringLiteral("Glimwatch is already running"));
        return 0;
    }
    gw::GWAppDelegate delegate;
    gw::SecondLaunch secondLaunch;
    QObject::connect(&secondLaunch, &gw::SecondLaunch::preferencesRequested, &delegate,
                     &gw::GWAppDelegate::statusItemPrefences);
    QObject::connect(&secondLaunch, &gw::SecondLaunch::logRequested, &delegate,
                     &gw::GWAppDelegate::statusItemLog);
    QObject::connect(&secondLaunch, &gw::SecondLaunch::timelineRequested, &delegate,
                     &gw::GWAppDelegate::statusItemTimeline);
    const gw::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &gw::QuitSignals::received, &delegate, &gw::GWAppDelegate::statusItemQuit);
    delegate.applicationDidFinishLaunching();
    // Only once the icon shows and the store is open: a copy started meanwhile finds nobody to
    // ask, says so and leaves.
    secondLaunch.listen();
    return QApplication::exec();
}
