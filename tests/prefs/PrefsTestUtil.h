/*
 * Builds the preferences under test and handles the files around them: writes one, reads one back,
 * searches a tree for bytes. filesContaining() reads through fileBytes(), so a file that can't be
 * opened counts as no match.
 */
#pragma once

#include "platform/DBusSecretStore.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <memory>

namespace gw::test {

// A store over the given settings file with the real Secret Service and an autostart folder.
inline std::unique_ptr<GWPreferences> makePreferences(const QString& settingsFile,
                                                      const QString& bundle = QStringLiteral("/bin/sh"),
                                                      const QString& autostartDir = {})
{
    // An empty autostartDir leaves the choice of folder to GWAutoLaunch.
    return std::make_unique<GWPreferences>(settingsFile, std::make_unique<DBusSecretStore>(),
                                           std::make_unique<GWAutoLaunch>(bundle, autostartDir), nullptr);
}

// A missing or unreadable file gives the same empty array as an empty one.
inline QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    // Opening a file for writing creates no folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every regular file under root whose bytes contain needle.
inline QStringList filesContaining(const QString& root, const QByteArray& needle)
{
    QStringList hits;
    // Hidden lets the walk enter dot folders such as .config.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (fileBytes(path).contains(needle))
            hits << path;
    }
    return hits;
}

} // namespace gw::test
