/*
 * Finds the loadable part on disk, calls its one exported function and returns the table it gives,
 * provided the build strings match.
 */
#include "app/ProgramModule.h"

#include "app/ProgramEntry.h"
#include "core/SystemLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <cstring>

namespace gw {

const ProgramEntryPoints* loadProgramModule()
{
    const QString fileName = QStringLiteral("glimwatch-program.so");
    const QString binDir = QCoreApplication::applicationDirPath();
    QString path = binDir + QStringLiteral("/" GW_PROGRAM_MODULE_DIR "/") + fileName;
    if (!QFileInfo::exists(path))
        path = binDir + u'/' + fileName;
    // Never unloaded: the objects it makes live until the process ends.
    QLibrary library(path);
    // resolve() loads the library first, so a failed load and a missing symbol both end as null
    // here.
    auto entry = reinterpret_cast<decltype(&glimwatch_program_entry_points)>(
        library.resolve("glimwatch_program_entry_points"));
    if (!entry) {
        systemLog(QStringLiteral("Glimwatch could not load its program part: ") + library.errorString());
        return nullptr;
    }
    const ProgramEntryPoints* points = entry();
    // An extern "C" name carries no types, so only build is read until it matches; the function
    // pointers rely on both halves agreeing.
    if (!points || std::strcmp(points->build, GW_PROGRAM_BUILD) != 0) {
        systemLog(QStringLiteral("Glimwatch's program part comes from another build: ") + path);
        return nullptr;
    }
    return points;
}

} // namespace gw
