#include "app/SecondLaunch.h"

#include "app/SingleInstance.h"
#include "core/SystemLog.h"
#include "logexport/CommandLine.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace gw {

namespace {
// A request line is short; a peer that sends more, or takes longer, is cut off.
constexpr qint64 kMaxRequestBytes = 64;
constexpr int kRequestTimeoutMs = 2000;
constexpr QByteArrayView kRequestPrefix = "open-";

// A line from a peer as the log may show it: printable ASCII, the rest as "?".
QString printable(const QByteArray& line)
{
    QString text;
    for (const char c : line.trimmed())
        text += (c >= 0x20 && c < 0x7f) ? QChar::fromLatin1(c) : QChar(u'?');
    return text;
}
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
            const QString command = line.startsWith(kRequestPrefix) && line.endsWith('\n')
                                        ? QString::fromLatin1(line.mid(kRequestPrefix.size()).chopped(1))
                                        : QString();
            if (command.isEmpty() || !CommandLine::openCommands().contains(command)) {
                systemLog(QStringLiteral("Ignoring a second launch's unknown request: ") + printable(line));
                return;
            }
            if (line == kOpenPreferences)
                systemLog(QStringLiteral("Opening Preferences for a second launch"));
            else
                systemLog(QStringLiteral("Carrying out a second launch's request: ") + command);
            Q_EMIT commandRequested(command);
        });
        deadline->start(kRequestTimeoutMs);
    }
}

QByteArray SecondLaunch::requestFor(const QString& command)
{
    return kRequestPrefix.toByteArray() + command.toLatin1() + '\n';
}

bool SecondLaunch::askRunningCopy(const QString& socketPath, int timeoutMs, const QByteArray& request)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    if (socket.write(request) != request.size() || !socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running copy closes the connection once it has read the request.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace gw
