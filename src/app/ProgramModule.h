#pragma once

namespace gw {

struct ProgramEntryPoints;

// Loads the program's loadable part: from the library folder of an installed Glimwatch
// (lib/glimwatch beside bin/), else from the executable's own folder (a build tree). Null when
// it cannot be loaded or comes from another build; the reason goes to the system log.
const ProgramEntryPoints* loadProgramModule();

} // namespace gw
