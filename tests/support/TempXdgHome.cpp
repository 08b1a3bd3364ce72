/*
 * Creates the home and runtime folders in a temporary directory, points four environment variables
 * at them, and puts the old values back on destruction.
 */
#include "support/TempXdgHome.h"

#include <QDir>
#include <QFile>
#include <cstdlib>

namespace gw::test {

TempXdgHome::TempXdgHome()
{
    if (!m_dir.isValid())
        return;
    QDir().mkpath(home());
    QDir().mkpath(runtimeDir());
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setEnv("HOME", home());
    setEnv("XDG_DATA_HOME", dataHome());
    setEnv("XDG_CONFIG_HOME", configHome());
    setEnv("XDG_RUNTIME_DIR", runtimeDir());
}

TempXdgHome::~TempXdgHome()
{
    for (const auto& [name, saved] : m_saved) {
        if (saved.first)
            qputenv(name.constData(), saved.second);
        else
            qunsetenv(name.constData());
    }
}

void TempXdgHome::setEnv(const char* name, const QString& value)
{
    // Only the first call for a name saves its value, so setting a variable twice still restores
    // the outer one. The flag tells an unset variable from an empty one.
    if (!m_saved.count(name))
        m_saved[name] = {qEnvironmentVariableIsSet(name), qgetenv(name)};
    qputenv(name, value.toLocal8Bit());
}

QString artifactDir()
{
    QString dir = qEnvironmentVariable("GW_TEST_ARTIFACTS");
    if (dir.isEmpty())
        dir = QDir::currentPath() + QStringLiteral("/test-artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace gw::test
