#include "app/Launch.h"

#include "app/DisplayPlatform.h"
#include "app/GWAppDelegate.h"
#include "app/SecondLaunch.h"
#include "app/SingleInstance.h"
#include "app/Translations.h"
#include "core/SystemLog.h"
#include "logexport/CommandLine.h"
#include "platform/QuitSignals.h"

#include <QApplication>
#include <QLocale>

namespace gw {

int launch(int argc, char* argv[])
{
    // --help, --version, --export-log and wrong arguments end here, before any display is needed.
    if (const std::optional<int> status = CommandLine::run(argc, argv))
        return *status;
    choosePreferredQtPlatform();
    QApplication app(argc, argv);
    // From here on SIGTERM, SIGINT and SIGHUP wait in the event loop for the controller.
    const QuitSignals quitSignals;
    QApplication::setApplicationName(QStringLiteral("Glimwatch"));
    // The windows, menus and notices speak the desktop's language when Glimwatch has it.
    installTranslations(QLocale::system());
    // A tray program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    const SingleInstance instance;
    if (!instance.isFirst()) {
        if (!SecondLaunch::askRunningCopy())
            systemLog(QStringLiteral("Glimwatch is already running"));
        return 0;
    }
    GWAppDelegate delegate;
    SecondLaunch secondLaunch;
    QObject::connect(&secondLaunch, &SecondLaunch::preferencesRequested, &delegate,
                     &GWAppDelegate::statusItemPrefences);
    QObject::connect(&secondLaunch, &SecondLaunch::logRequested, &delegate, &GWAppDelegate::statusItemLog);
    QObject::connect(&secondLaunch, &SecondLaunch::timelineRequested, &delegate,
                     &GWAppDelegate::statusItemTimeline);
    QObject::connect(&quitSignals, &QuitSignals::received, &delegate, &GWAppDelegate::statusItemQuit);
    // The tray icon first, its requests sent to the display at once, then the store and the rest.
    delegate.applicationDidFinishLaunching();
    // Only once the icon shows and the store is open: a copy started meanwhile finds nobody to
    // ask, says so and leaves.
    secondLaunch.listen();
    return QApplication::exec();
}

} // namespace gw
