/*
 * Finds a base directory by reading the environment variable that variable() names, or else by
 * joining the home folder and a fixed suffix.
 */
#include "core/XdgPaths.h"

#include <QDir>

namespace gw {

namespace {

QString defaultUnderHome(XdgPaths::Home which)
{
    switch (which) {
    case XdgPaths::Home::Config:
        return QStringLiteral("/.config");
    case XdgPaths::Home::Data:
        return QStringLiteral("/.local/share");
    case XdgPaths::Home::State:
        return QStringLiteral("/.local/state");
    case XdgPaths::Home::Cache:
        return QStringLiteral("/.cache");
    }
    return {};
}

} // namespace

const char* XdgPaths::variable(Home which)
{
    switch (which) {
    case Home::Config:
        return "XDG_CONFIG_HOME";
    case Home::Data:
        return "XDG_DATA_HOME";
    case Home::State:
        return "XDG_STATE_HOME";
    case Home::Cache:
        return "XDG_CACHE_HOME";
    }
    return "";
}

QString XdgPaths::home(Home which)
{
    const QString value = qEnvironmentVariable(variable(which));
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    // The suffix brings its own leading slash, so the parts join directly: /home/u and /.cache
    // give /home/u/.cache.
    return QDir::homePath() + defaultUnderHome(which);
}

} // namespace gw
