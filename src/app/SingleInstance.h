#pragma once

#include <QString>

namespace gw {

// One Glimwatch per user data folder: a second copy would show a second tray icon, sign in a
// second time and write the same store. The running copy holds an advisory lock (flock) on a
// file beside the store for its whole run. The kernel lets the lock go when the process ends,
// however it ends, so a file left by a copy that died is simply locked again; nothing in it is
// trusted, and taking the lock writes nothing that must reach the disk before the tray icon shows.
class SingleInstance
{
public:
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // False only when a live copy holds the lock.
    bool isFirst() const { return !m_otherRunning; }
    // Whether this copy holds the lock (false also when it could not be taken for another cause).
    bool holdsLock() const { return m_fd >= 0; }
    static QString lockPath();

private:
    int m_fd = -1;
    bool m_otherRunning = false;
};

} // namespace gw
