#include "app/SecondLaunch.h"

#include "app/SingleInstance.h"
#include "core/SystemLog.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cstring>

namespace gw {

namespace {
// A request line is short; a peer that sends more, or takes longer, is cut off.
constexpr qint64 kMaxRequestBytes = 64;
constexpr int kRequestTimeoutMs = 2000;
} // namespace

SecondLaunch::SecondLaunch(QObject* parent)
    : QObject(parent)
{}

SecondLaunch::~SecondLaunch() = default;

QString SecondLaunch::socketPathBesideLock()
{
    return QFileInfo(SingleInstance::lockPath()).absolutePath() + QStringLiteral("/Glimwatch.socket");
}

bool SecondLaunch::listen(const QString& socketPath)
{
    m_server = std::make_unique<QLocalServer>();
    // Only this user may connect (the data folder is the user's too).
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the single-instance lock: a socket file there is a dead copy's.
    QLocalServer::removeServer(socketPath);
    if (!m_server->listen(socketPath)) {
        systemLog(QStringLiteral("Cannot listen for a second launch: ") + m_server->errorString());
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SecondLaunch::takeConnection);
    return true;
}

void SecondLaunch::takeConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        socket->setReadBufferSize(kMaxRequestBytes);
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QLocalSocket::abort);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() >= kMaxRequestBytes)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequestBytes);
            socket->disconnectFromServer();
            if (line == kOpenPreferences) {
                systemLog(QStringLiteral("Opening Preferences for a second launch"));
                Q_EMIT preferencesRequested();
            } else if (line == kOpenLog) {
                Q_EMIT logRequested();
            } else if (line == kOpenTimeline) {
                Q_EMIT timelineRequested();
            }
        });
        deadline->start(kRequestTimeoutMs);
    }
}

bool SecondLaunch::askRunningCopy(const QString& socketPath, int timeoutMs, const char* request)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    const qint64 size = static_cast<qint64>(std::strlen(request));
    if (socket.write(request, size) != size || !socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running copy closes the connection once it has read the request.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace gw
