/*
 * Runs a private dunst process and reads its state back through dunstctl. The constructor writes a
 * configuration into the temporary folder, starts the process and waits until the bus names that
 * process as the owner of the notification service; a failure on the way leaves m_ready false.
 * Both query methods spawn dunstctl anew and parse its text or JSON output, so nothing is cached
 * between calls.
 */
#include "support/NotificationDaemon.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace gw::test {

namespace {

// Runs a short command; its standard output, or a null array when it failed.
QByteArray run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    QByteArray out = p.readAllStandardOutput();
    // A command that succeeds without output gives an empty but non-null array, so that null
    // stands for failure alone.
    return out.isNull() ? QByteArray("") : out;
}

// Asks the bus which process owns the notification name; 0 without a connection, an owner or a
// reply within two seconds.
qint64 ownerPid(const QString& address)
{
    const QString name = QStringLiteral("notification-daemon-probe");
    qint64 pid = 0;
    {
        // The inner block drops this object before disconnectFromBus(), which closes the
        // connection only once nothing refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
        call << QStringLiteral("org.freedesktop.Notifications");
        const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            pid = reply.arguments().constFirst().toLongLong();
    }
    QDBusConnection::disconnectFromBus(name);
    return pid;
}

QString dataOf(const QJsonObject& notice, const char* key)
{
    return notice.value(QLatin1String(key)).toObject().value(QStringLiteral("data")).toString();
}

} // namespace

NotificationDaemon::NotificationDaemon()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!m_dir.isValid() || address.isEmpty())
        return;
    // A configuration of our own: the user's or the system's could hide or reformat notices.
    const QString config = m_dir.path() + QStringLiteral("/dunstrc");
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly))
        return;
    // The format puts the summary in bold on the first line and the body below it; the threshold
    // of -1 keeps dunst from adding an age to that text.
    f.write("[global]\n"
            "    markup = full\n"
            "    format = \"<b>%s</b>\\n%b\"\n"
            "    history_length = 50\n"
            "    show_age_threshold = -1\n");
    f.close();
    if (!m_process.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config}, logFile()))
        return;
    const qint64 pid = m_process.pid();
    // Comparing PIDs keeps another daemon that already owns the name from counting as ours.
    m_ready = waitUntil([&] { return m_process.isRunning() && ownerPid(address) == pid; }, 10000);
}

NotificationDaemon::~NotificationDaemon()
{
    m_process.stop();
}

int NotificationDaemon::displayedCount() const
{
    const QByteArray out =
        run(QStringLiteral("dunstctl"), {QStringLiteral("count"), QStringLiteral("displayed")});
    bool ok = false;
    const int n = QString::fromUtf8(out).trimmed().toInt(&ok);
    // Empty output does not parse as a number, so a failed command gives -1 while "0" gives 0.
    return ok ? n : -1;
}

std::vector<NotificationDaemon::Notice> NotificationDaemon::closeAllAndReadHistory() const
{
    std::vector<Notice> notices;
    // Closing comes first because dunst moves a notice into its history when it closes.
    run(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
    const QByteArray out = run(QStringLiteral("dunstctl"), {QStringLiteral("history")});
    // {"type": "aa{sv}", "data": [[ {notice}, ... ]]}
    const QJsonArray outer = QJsonDocument::fromJson(out).object().value(QStringLiteral("data")).toArray();
    // Output that is missing or not JSON ends up as an empty list here, not as an error.
    const QJsonArray list = outer.isEmpty() ? QJsonArray() : outer.first().toArray();
    for (const QJsonValue& v : list) {
        const QJsonObject n = v.toObject();
        Notice notice{
            dataOf(n, "appname"), dataOf(n, "summary"), dataOf(n, "body"), dataOf(n, "message"), {}};
        const QString urls = dataOf(n, "urls");
        if (!urls.isEmpty())
            notice.urls = urls.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        notices.push_back(notice);
    }
    return notices;
}

} // namespace gw::test
