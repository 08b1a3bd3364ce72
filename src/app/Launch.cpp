#include "app/Launch.h"

#include "app/DisplayPlatform.h"
#include "app/ProgramEntry.h"
#include "app/ProgramModule.h"
#include "app/SingleInstance.h"
#include "core/SystemLog.h"
#include "logexport/CommandLine.h"
#include "store/GWDataManager.h"

#include <QApplication>

namespace gw {

int launch(int argc, char* argv[])
{
    // --help, --version, --export-log and wrong arguments end here, before any display is needed.
    if (const std::optional<int> status = CommandLine::run(argc, argv))
        return *status;
    choosePreferredQtPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Glimwatch"));
    // A tray program: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    const SingleInstance instance;
    if (!instance.isFirst()) {
        const ProgramEntryPoints* program = loadProgramModule();
        if (!program || !program->askRunningCopy())
            systemLog(QStringLiteral("Glimwatch is already running"));
        return 0;
    }
    // The icon and the store first; the tray embeds the icon while the rest is loaded.
    LaunchedParts parts;
    parts.statusItem = StatusItem::show();
    parts.dataManager = std::make_unique<GWDataManager>();
    const ProgramEntryPoints* program = loadProgramModule();
    if (!program)
        return 1;
    std::unique_ptr<QObject> running = program->start(std::move(parts));
    const int status = QApplication::exec();
    running.reset(); // the controller and the store go before the application object
    return status;
}

} // namespace gw
