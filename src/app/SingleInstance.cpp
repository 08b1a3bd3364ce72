#include "app/SingleInstance.h"

#include "core/SystemLog.h"
#include "store/GWDataManager.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace gw {

SingleInstance::SingleInstance()
{
    const QString path = lockPath();
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW: a link planted in the data folder does not send the lock (or the PID written
    // into it) anywhere else.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            // The process's number, for a person who looks; the lock itself is what counts.
            const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
            if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.constData(), size_t(pid.size())) != pid.size())
                systemLog(QStringLiteral("Cannot write the single-instance lock ") + path);
            return;
        }
        error = errno;
        ::close(fd);
        // Only a lock held by a live copy means another Glimwatch runs.
        if (error == EWOULDBLOCK) {
            m_otherRunning = true;
            return;
        }
    }
    // Any other failure (an unwritable folder, something else in the file's place) is told with
    // its cause, and this copy goes on: the store then reports its own failure.
    const QFileInfo folder(QFileInfo(path).absolutePath());
    QString cause;
    if (folder.exists() && !folder.isDir())
        cause = QStringLiteral("a file stands where its folder should be");
    else if (!folder.exists())
        cause = QStringLiteral("its folder cannot be made");
    else if (error == EACCES || error == EPERM || error == EROFS)
        cause = QStringLiteral("permission denied");
    else
        cause = QStringLiteral("the file cannot be written (%1)")
                    .arg(QString::fromLocal8Bit(std::strerror(error)));
    systemLog(QStringLiteral("Cannot take the single-instance lock ") + path + QStringLiteral(": ") + cause);
}

SingleInstance::~SingleInstance()
{
    // The file stays: removing it would let a copy starting now lock a new file while another
    // still waits on the old one. Closing lets the lock go.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString SingleInstance::lockPath()
{
    // storeSavePath() makes the folder when it is missing.
    return QFileInfo(GWDataManager::storeSavePath()).absolutePath() + QStringLiteral("/Glimwatch.lock");
}

} // namespace gw
