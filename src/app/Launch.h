#pragma once

namespace gw {

// The whole run of the glimwatch executable: the command line, then the tray program.
int launch(int argc, char* argv[]);

} // namespace gw
