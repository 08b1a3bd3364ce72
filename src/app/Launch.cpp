#include "app/Launch.h"

#include "app/DisplayPlatform.h"
#include "app/ProgramEntry.h"
#include "app/ProgramModule.h"
#include "app/SingleInstance.h"
#include "core/SystemLog.h"
#include "logexport/CommandLine.h"
#include "store/GWDataManager.h"

#include <QApplication>
#include <csignal>
#include <pthread.h>

namespace gw {

namespace {

// SIGTERM, SIGINT and SIGHUP wait while the program is being loaded: once it runs, its quit
// signals take one that came meanwhile and leave as Quit does, rather than the process dying
// with the store open. The threads Qt starts meanwhile keep them blocked, so the main thread
// takes them.
class QuitSignalsHeld
{
public:
    QuitSignalsHeld()
    {
        sigemptyset(&m_signals);
        for (int number : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&m_signals, number);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    }
    ~QuitSignalsHeld() { release(); }
    QuitSignalsHeld(const QuitSignalsHeld&) = delete;
    QuitSignalsHeld& operator=(const QuitSignalsHeld&) = delete;
    void release()
    {
        if (m_held)
            pthread_sigmask(SIG_UNBLOCK, &m_signals, nullptr);
        m_held = false;
    }

private:
    sigset_t m_signals{};
    bool m_held = true;
};

} // namespace

int launch(int argc, char* argv[])
{
    // --help, --version, --export-log and wrong arguments end here, before any display is needed.
    if (const std::optional<int> status = CommandLine::run(argc, argv))
        return *status;
    choosePreferredQtPlatform();
    QuitSignalsHeld quitSignalsHeld;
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
    quitSignalsHeld.release();
    const int status = QApplication::exec();
    running.reset(); // the controller and the store go before the application object
    return status;
}

} // namespace gw
