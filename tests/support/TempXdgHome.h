#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <map>

namespace gw::test {

// A fresh HOME with XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR (mode 700) inside a
// temporary folder, set in the environment for the object's lifetime and restored after.
class TempXdgHome
{
public:
    TempXdgHome();
    ~TempXdgHome();
    TempXdgHome(const TempXdgHome&) = delete;
    TempXdgHome& operator=(const TempXdgHome&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    QString dataHome() const { return home() + QStringLiteral("/.local/share"); }
    QString configHome() const { return home() + QStringLiteral("/.config"); }
    QString runtimeDir() const { return m_dir.path() + QStringLiteral("/run"); }

private:
    void setEnv(const char* name, const QString& value);
    QTemporaryDir m_dir;
    std::map<QByteArray, std::pair<bool, QByteArray>> m_saved;
};

// The folder where tests write artifacts (screenshots); created on demand.
QString artifactDir();

} // namespace gw::test
