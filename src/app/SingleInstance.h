#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

namespace gw {

// One Glimwatch per user data folder: a second copy would show a second tray icon, sign in a
// second time and write the same store. A lock file beside the store says who runs; a lock left
// by a process that has died is taken over.
class SingleInstance
{
public:
    SingleInstance();
    // False only when a live copy holds the lock.
    bool isFirst() const { return !m_otherRunning; }
    static QString lockPath();

private:
    std::unique_ptr<QLockFile> m_lock;
    bool m_otherRunning = false;
};

} // namespace gw
