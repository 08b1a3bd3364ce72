#pragma once

#include <QString>

namespace gw {

// The XDG base directories of the user, the one place that reads $XDG_*_HOME. Each is read
// afresh on every call. A set, absolute value is used as it stands; an unset or empty one, and
// a relative one (invalid by the base-directory rules, so ignored), give the default under
// the home folder.
class XdgPaths
{
public:
    enum class Home
    {
        Config, // $XDG_CONFIG_HOME, default ~/.config
        Data,   // $XDG_DATA_HOME, default ~/.local/share
        State,  // $XDG_STATE_HOME, default ~/.local/state
        Cache,  // $XDG_CACHE_HOME, default ~/.cache
    };

    static QString home(Home which);
    static QString configHome() { return home(Home::Config); }
    static QString dataHome() { return home(Home::Data); }

    // The environment variable that names it ("XDG_CONFIG_HOME").
    static const char* variable(Home which);
};

} // namespace gw
