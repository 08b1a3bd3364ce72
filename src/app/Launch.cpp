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
#include <QTimer>

namespace gw {

int launch(int argc, char* argv[])
{
    // --help, --version, --export-log and wrong arguments end here, before any display is needed.
    QString command; // of --open: a menu command to carry out
    if (const std::optional<int> status = CommandLine::run(argc, argv, &command))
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
        // A plain second launch opens Preferences.
        const QByteArray request = command.isEmpty() ? QByteArray(SecondLaunch::kOpenPreferences)
                                                     : SecondLaunch::requestFor(command);
        if (!SecondLaunch::askRunningCopy(SecondLaunch::socketPathBesideLock(), 3000, request))
            systemLog(QStringLiteral("Glimwatch is already running"));
        return 0;
    }
    GWAppDelegate delegate;
    SecondLaunch secondLaunch;
    QObject::connect(&secondLaunch, &SecondLaunch::commandRequested, &delegate, &GWAppDelegate::carryOut);
    QObject::connect(&quitSignals, &QuitSignals::received, &delegate, &GWAppDelegate::statusItemQuit);
    // The tray icon first, its requests sent to the display at once, then the store and the rest.
    delegate.applicationDidFinishLaunching();
    // Only once the icon shows and the store is open: a copy started meanwhile finds nobody to
    // ask, says so and leaves.
    secondLaunch.listen();
    // Started by --open with no copy running: the command once the event loop runs (a quit
    // needs it).
    if (!command.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, command] { delegate.carryOut(command); });
    return QApplication::exec();
}

} // namespace gw
