#pragma once

#include "app/StatusItem.h"
#include "store/GWDataManager.h"

#include <QObject>
#include <memory>

namespace gw {

// What the launch made before the rest of the program was loaded: the tray icon, shown, and the
// store, open.
struct LaunchedParts
{
    StatusItem statusItem;
    std::unique_ptr<GWDataManager> dataManager;
};

// The entry points of the program's loadable part (glimwatch-program.so), which holds the
// controller and everything it needs beyond the icon and the store: the chat client, TLS, XML,
// the windows. The launch loads it once the icon's requests are on their way to the display, so
// that those libraries are not loaded and relocated before the icon can show.
struct ProgramEntryPoints
{
    // The build both halves come from: a part from another build is not used.
    const char* build;
    // Makes the controller with what the launch made and starts it (it signs in when the
    // preferences ask for it); the program lives until the object returned is destroyed, after
    // the event loop.
    std::unique_ptr<QObject> (*start)(LaunchedParts parts);
    // A second copy: asks the running one to open its Preferences window; true when delivered.
    bool (*askRunningCopy)();
};

} // namespace gw

// The one symbol the loadable part exports.
extern "C" const gw::ProgramEntryPoints* glimwatch_program_entry_points();
