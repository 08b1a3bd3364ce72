/*
 * Redirects file descriptor 2 itself into a freshly truncated file, keeping a duplicate of the old
 * target that the destructor puts back.
 */
#include "support/CapturedStderr.h"

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace gw::test {

CapturedStderr::CapturedStderr(const QString& path)
    : m_path(path)
{
    // Text still buffered in stderr belongs to the old target, so it is flushed before the
    // descriptor changes.
    std::fflush(stderr);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    m_saved = ::dup(STDERR_FILENO);
    if (m_saved >= 0)
        ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

CapturedStderr::~CapturedStderr()
{
    if (m_saved < 0)
        return;
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
}

QByteArray CapturedStderr::contents() const
{
    std::fflush(stderr);
    QFile file(m_path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace gw::test
