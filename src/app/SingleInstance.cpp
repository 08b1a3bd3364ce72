#include "app/SingleInstance.h"

#include "store/GWDataManager.h"

#include <QFileInfo>

namespace gw {

SingleInstance::SingleInstance()
    : m_lock(std::make_unique<QLockFile>(lockPath()))
{
    // The lock is held for the whole run; QLockFile takes over a lock whose process is gone.
    m_lock->setStaleLockTime(0);
    m_locked = m_lock->tryLock(0);
}

QString SingleInstance::lockPath()
{
    // coreDataSavePath() makes the folder when it is missing.
    return QFileInfo(GWDataManager::coreDataSavePath()).absolutePath() + QStringLiteral("/Glimwatch.lock");
}

} // namespace gw
