/*
 * Boots ejabberd inside an erl process that lives in a temporary folder. The constructor only
 * checks the installation and picks two ports; start() then writes the certificate and
 * configuration files, launches the VM with an expression that registers the user and prints a
 * marker, and polls until the marker is in the log and both ports accept. m_error doubles as the
 * validity flag and is not cleared here, so after a failure every later start() on the same object
 * returns false at once.
 */
#include "support/EjabberdServer.h"

#include "support/ProsodyServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace gw::test {

namespace {

// Binding to port 0 lets the system choose a free port, which is released again when probe is
// destroyed. A return of 0 means that none could be had.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Tells by a real TCP connection, waiting 200 ms at most, whether something listens on the port.
// No TLS is spoken.
bool accepts(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    const bool ok = probe.waitForConnected(200);
    probe.abort();
    return ok;
}

// An Erlang string literal (double-quoted) for a path.
QString erlString(const QString& s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        // Quotes and backslashes would end or change the literal, so each gets a backslash in
        // front: a"b becomes "a\"b".
        if (c == u'"' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'"';
}

// An Erlang binary literal for a user name or password of printable ASCII.
QString erlBinary(const QString& s)
{
    return QStringLiteral("<<") + erlString(s) + QStringLiteral(">>");
}

// Walks the sorted folder names from the end, so the last one by name that really holds
// ejabberd.beam wins and leftover folders are passed over. An empty result is what the constructor
// reports as not installed.
QString ejabberdLibrary()
{
    const QDir lib(QStringLiteral("/usr/lib/x86_64-linux-gnu"));
    const QStringList found = lib.entryList({QStringLiteral("ejabberd-*")}, QDir::Dirs, QDir::Name);
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
        if (QFileInfo::exists(lib.filePath(*it + QStringLiteral("/ebin/ejabberd.beam"))))
            return lib.filePath(*it + QStringLiteral("/ebin"));
    }
    return {};
}

} // namespace

EjabberdServer::EjabberdServer()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    if (ejabberdLibrary().isEmpty()) {
        m_error = QStringLiteral("ejabberd is not installed");
        return;
    }
    m_startTlsPort = freePort();
    m_directTlsPort = freePort();
    // The first probe is closed by now, so the system may hand out the same port twice; draw again
    // until they differ. The test for 0 keeps this from looping when no port can be had.
    while (m_directTlsPort == m_startTlsPort && m_startTlsPort != 0)
        m_directTlsPort = freePort();
    if (m_startTlsPort == 0 || m_directTlsPort == 0)
        m_error = QStringLiteral("no free port");
}

EjabberdServer::~EjabberdServer()
{
    stop();
}

QString EjabberdServer::startTlsAddress() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_startTlsPort);
}

QString EjabberdServer::directTlsAddress() const
{
    return QStringLiteral("tls://127.0.0.1:%1").arg(m_directTlsPort);
}

QString EjabberdServer::logFile() const
{
    return m_dir.path() + QStringLiteral("/ejabberd.out");
}

bool EjabberdServer::start(const QString& user, const QString& password, int timeoutMs)
{
    if (!isValid())
        return false;
    const QString t = m_dir.path();
    // The certificate file: key, certificate and the CA that signed it.
    const QString certs = QFileInfo(ProsodyServer::caFile()).absolutePath();
    QByteArray pem;
    for (const QString& name :
         {QStringLiteral("localhost.key"), QStringLiteral("localhost.crt"), QStringLiteral("ca.crt")}) {
        QFile f(certs + u'/' + name);
        if (!f.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("no test certificate ") + name;
            return false;
        }
        pem += f.readAll();
    }
    QFile server(t + QStringLiteral("/server.pem"));
    if (!server.open(QIODevice::WriteOnly) || server.write(pem) != pem.size()) {
        m_error = QStringLiteral("cannot write the certificate");
        return false;
    }
    // Closing flushes QFile's buffer, so the whole file is on disk before the VM reads it.
    server.close();
    // The two listeners differ only in port and in how TLS begins, so both kinds of connection
    // reach the same host and the same users.
    const QByteArray config = QStringLiteral(R"(hosts:
  - localhost
loglevel: info
certfiles:
  - %1
auth_method: internal
auth_password_format: scram
auth_scram_hash: sha512
listen:
  -
    port: %2
    ip: "127.0.0.1"
    module: ejabberd_c2s
    starttls_required: true
  -
    port: %3
    ip: "127.0.0.1"
    module: ejabberd_c2s
    tls: true
access_rules:
  c2s:
    allow: all
modules:
  mod_roster: {}
  mod_disco: {}
)")
                                  .arg(t + QStringLiteral("/server.pem"))
                                  .arg(m_startTlsPort)
                                  .arg(m_directTlsPort)
                                  .toUtf8();
    QFile cfg(t + QStringLiteral("/ejabberd.yml"));
    if (!cfg.open(QIODevice::WriteOnly) || cfg.write(config) != config.size()) {
        m_error = QStringLiteral("cannot write the configuration");
        return false;
    }
    cfg.close();
    // The marker is printed only if both matches before it hold: the application started and the
    // registration returned ok. Otherwise Erlang raises a badmatch error and the marker never
    // reaches the log.
    const QString registered = QStringLiteral("glimwatch-user-registered");
    // The three values go into one arg() call, which replaces all markers in a single pass. With
    // chained calls, a password holding "%3" would be filled in as well.
    const QString eval =
        QStringLiteral("{ok,_}=application:ensure_all_started(ejabberd), ok=ejabberd_auth:try_register(%1, "
                       "<<\"localhost\">>, %2), io:format(\"%3~n\")")
            .arg(erlBinary(user), erlBinary(password), registered);
    // erl reads the values after -mnesia and -ejabberd as Erlang terms, hence the quoted string
    // literals for the paths. The path after -pa is taken as it is.
    if (!m_process.start(QStringLiteral("erl"),
                         {QStringLiteral("-noinput"), QStringLiteral("-pa"), ejabberdLibrary(),
                          QStringLiteral("-mnesia"), QStringLiteral("dir"),
                          erlString(t + QStringLiteral("/db")), QStringLiteral("-ejabberd"),
                          QStringLiteral("config"), erlString(t + QStringLiteral("/ejabberd.yml")),
                          QStringLiteral("log_path"), erlString(t + QStringLiteral("/ejabberd.log")),
                          QStringLiteral("-eval"), eval},
                         logFile())) {
        m_error = QStringLiteral("erl did not start");
        return false;
    }
    // A VM that has died also ends the wait, so that a failed start shows at once instead of after
    // timeoutMs. That is why isRunning() is asked again below.
    const bool up = waitUntil(
        [&] {
            if (!m_process.isRunning())
                return true;
            QFile out(logFile());
            return out.open(QIODevice::ReadOnly) && out.readAll().contains(registered.toUtf8()) &&
                   accepts(m_startTlsPort) && accepts(m_directTlsPort);
        },
        timeoutMs);
    if (!up || !m_process.isRunning()) {
        m_error = QStringLiteral("ejabberd did not start; see ") + logFile();
        m_process.stop();
        return false;
    }
    return true;
}

void EjabberdServer::stop()
{
    m_process.stop();
}

} // namespace gw::test
