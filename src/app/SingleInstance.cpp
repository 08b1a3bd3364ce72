#include "app/SingleInstance.h"

#include "core/SystemLog.h"
#include "store/GWDataManager.h"

#include <QFileInfo>

namespace gw {

SingleInstance::SingleInstance()
    : m_lock(std::make_unique<QLockFile>(lockPath()))
{
    // The lock is held for the whole run; QLockFile takes over a lock whose process is gone.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return;
    // Only a lock held by a live copy means another Glimwatch runs. Any other failure (an
    // unwritable folder, a file in its place) is told with its cause, and this copy goes on: the
    // store then reports its own failure.
    if (m_lock->error() == QLockFile::LockFailedError) {
        m_otherRunning = true;
        return;
    }
    const QFileInfo folder(QFileInfo(lockPath()).absolutePath());
    QString cause;
    if (folder.exists() && !folder.isDir())
        cause = QStringLiteral("a file stands where its folder should be");
    else if (!folder.exists())
        cause = QStringLiteral("its folder cannot be made");
    else if (m_lock->error() == QLockFile::PermissionError)
        cause = QStringLiteral("permission denied");
    else
        cause = QStringLiteral("the file cannot be written");
    systemLog(QStringLiteral("Cannot take the single-instance lock ") + lockPath() + QStringLiteral(": ") +
              cause);
}

QString SingleInstance::lockPath()
{
    // storeSavePath() makes the folder when it is missing.
    return QFileInfo(GWDataManager::storeSavePath()).absolutePath() + QStringLiteral("/Glimwatch.lock");
}

} // namespace gw
