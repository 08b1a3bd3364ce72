/*
 * Runs a private Prosody server in a temporary folder. Constructing an object picks free ports,
 * copies the chosen certificate and writes the configuration, but starts nothing; a failure is
 * kept as text in m_error. start() launches the process and waits until its ports accept
 * connections. Accounts are added through prosodyctl with the server's own configuration, while
 * rosters are written straight into the data folder. The test CA and certificates are shared by
 * all objects in the process, and setTrustEnvironment() announces that CA through an environment
 * variable that the destructor puts back.
 */
#include "support/ProsodyServer.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace gw::test {

namespace {

// Runs a command in workDir and waits up to a minute for it. The channels are merged so that the
// text in error also holds what the command wrote to standard error. error may be null, and stays
// untouched on success.
bool run(const QString& program, const QStringList& arguments, const QString& workDir, QString* error)
{
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

// Replaces an existing file; a write that takes fewer bytes than given counts as a failure.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The test CA and the two server certificates, made once per test process.
struct Certificates
{
    // Removed together with this object, so paths into it hold only as long as the object lives.
    QTemporaryDir dir;
    // Empty when all files were made; the constructor stops at the first failure and leaves its
    // text here.
    QString error;

    Certificates()
    {
        if (!dir.isValid()) {
            error = QStringLiteral("no temporary folder for certificates");
            return;
        }
        const QString d = dir.path();
        const QString openssl = QStringLiteral("openssl");
        // The CA has to exist before the loop below, which signs with its key. -nodes leaves the
        // key unencrypted, so no later command stops to ask for a passphrase.
        if (!run(openssl,
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "365", "-subj",
                  "/CN=Glimwatch Test CA", "-keyout", "ca.key", "-out", "ca.crt", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 d, &error))
            return;
        for (const QString& name : {QStringLiteral("localhost"), QStringLiteral("example.net")}) {
            const QString ext = name == u"localhost"
                                    ? QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
                                    : QStringLiteral("subjectAltName=DNS:") + name + u'\n';
            if (!writeFile(d + u'/' + name + QStringLiteral(".cnf"),
                           (ext + "extendedKeyUsage=serverAuth\n").toUtf8())) {
                error = QStringLiteral("cannot write the certificate extensions");
                return;
            }
            if (!run(openssl,
                     {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
                      name + ".key", "-out", name + ".csr"},
                     d, &error))
                return;
            // The request carries no alternative names, so they are added at signing from the .cnf
            // file; without -extfile the certificate would lack them.
            if (!run(openssl,
                     {"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                      "-CAcreateserial", "-days", "365", "-extfile", name + ".cnf", "-out", name + ".crt"},
                     d, &error))
                return;
        }
        // Both carry the same name but have different keys, and neither is signed by the CA, so
        // trusting the CA does not make them valid.
        for (const QString& name : {QStringLiteral("selfsigned-a"), QStringLiteral("selfsigned-b")}) {
            if (!run(openssl,
                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "365", "-subj",
                      "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", name + ".key",
                      "-out", name + ".crt"},
                     d, &error))
                return;
        }
    }
};

// tls-server-end-point (RFC 5929) for Prosody 0.12's SCRAM -PLUS mechanisms, with the binding
// types listed in the features (XEP-0440). Prosody's own SCRAM code checks the binding.
const char kEndPointModule[] = R"(
local sasl = require "util.sasl";
local scram = require "util.sasl.scram";
local hashes = require "util.hashes";
local base64 = require "util.encodings".base64;
local st = require "util.stanza";

scram.init(function(name, backends, f, cb_backends)
	if cb_backends then
		sasl.registerMechanism(name, backends, f, { "tls-unique", "tls-server-end-point" });
	end
end);

local file = assert(io.open(module:get_option_string("gw_end_point_certificate")));
local pem = file:read("*a");
file:close();
local body = pem:match("%-%-%-%-%-BEGIN CERTIFICATE%-%-%-%-%-(.-)%-%-%-%-%-END CERTIFICATE%-%-%-%-%-");
local binding = hashes.sha256(base64.decode((body:gsub("%s", ""))));
if module:get_option_boolean("gw_end_point_wrong", false) then
	binding = hashes.sha256("not the certificate");
end

-- The auth provider answers every unknown key with a function: remember the wrapped one here.
local wrapped = setmetatable({}, { __mode = "k" });
module:hook("stream-features", function()
	local users = prosody.hosts[module.host].users;
	if wrapped[users] then return; end
	local original = users.get_sasl_handler;
	users.get_sasl_handler = function(session)
		local handler = original(session);
		if session and session.secure then
			handler:add_cb_handler("tls-server-end-point", function() return binding; end);
		end
		return handler;
	end;
	wrapped[users] = true;
end, 100);

module:hook("stream-features", function(event)
	if event.origin.secure and not event.origin.username then
		event.features:add_child(st.stanza("sasl-channel-binding", { xmlns = "urn:xmpp:sasl-cb:0" })
			:tag("channel-binding", { type = "tls-server-end-point" }):up());
	end
end, -100);
)";

// The first call makes the files, which takes several openssl runs; later calls get the same
// object, with the same error if that failed.
Certificates& certificates()
{
    static Certificates certs;
    return certs;
}

// Prosody's file names for hosts and users: every byte but letters and digits as %xx.
QString encodePathPart(const QString& s)
{
    // Works on UTF-8 bytes, not characters: "example.net" becomes "example%2enet", and an e with
    // an acute accent becomes "%c3%a9".
    QString out;
    for (const char c : s.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))
            out.append(QLatin1Char(c));
        else
            out.append(QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')));
    }
    return out;
}

// A Lua string literal for any text.
QByteArray luaString(const QString& s)
{
    // Control bytes become a backslash and exactly three decimal digits: a line feed gives \010.
    // The fixed width matters when a digit follows, since Lua would read it as part of a shorter
    // escape. Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
    QByteArray out = "\"";
    for (const char c : s.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out.append('\\').append(c);
        else if (u < 0x20 || u == 0x7f)
            out.append("\\" + QByteArray::number(u).rightJustified(3, '0'));
        else
            out.append(c);
    }
    return out.append('"');
}

// Lets the system choose a loopback port; 0 when listening fails. The probe closes on return, so
// the number is not reserved and a second call may give the same one.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

ProsodyServer::ProsodyServer()
    : ProsodyServer(Options())
{}

ProsodyServer::ProsodyServer(Options options)
    : m_options(std::move(options))
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    if (!certificates().error.isEmpty()) {
        m_error = certificates().error;
        return;
    }
    m_port = freePort();
    if (m_options.directTls) {
        // Both ports must differ, so a repeated number is drawn again. The test for 0 ends the
        // loop when no port was found at all; two zeros would otherwise compare equal without end.
        do
            m_directTlsPort = freePort();
        while (m_directTlsPort == m_port && m_port != 0);
    }
    if (m_port == 0 || (m_options.directTls && m_directTlsPort == 0)) {
        m_error = QStringLiteral("no free port");
        return;
    }
    QDir().mkpath(m_dir.path() + QStringLiteral("/data"));
    QDir().mkpath(m_dir.path() + QStringLiteral("/certs"));
    const QString name = m_options.certificate;
    // The copies have fixed names, so the configuration refers to server.crt and server.key
    // whichever certificate was chosen. A failed copy is reported as an unknown name.
    for (const QString& ext : {QStringLiteral(".crt"), QStringLiteral(".key")}) {
        const QString target = m_dir.path() + QStringLiteral("/certs/server") + ext;
        if (!QFile::copy(certificates().dir.path() + u'/' + name + ext, target)) {
            m_error = QStringLiteral("no certificate named ") + name;
            return;
        }
    }
    if (!writeConfig())
        m_error = QStringLiteral("cannot write the configuration");
}

ProsodyServer::~ProsodyServer()
{
    stop();
    // Runs after the server has stopped. A variable that was unset before is removed again and not
    // set to an empty value, which is a different state for programs that read it.
    if (m_trustSet) {
        if (m_hadCertFile)
            qputenv("SSL_CERT_FILE", m_previousCertFile);
        else
            qunsetenv("SSL_CERT_FILE");
    }
}

QString ProsodyServer::directTlsAddress() const
{
    return QStringLiteral("tls://127.0.0.1:%1").arg(m_directTlsPort);
}

QString ProsodyServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

// Gives an empty array when the log cannot be opened, for instance before the server first wrote
// it.
QByteArray ProsodyServer::log() const
{
    QFile f(logFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Like the two functions below, this makes the certificates if no one has asked for them yet.
QString ProsodyServer::caFile()
{
    return certificates().dir.path() + QStringLiteral("/ca.crt");
}

// The names in use are "localhost", "example.net", "selfsigned-a" and "selfsigned-b"; the path is
// built without checking that the file exists.
QString ProsodyServer::certificateFile(const QString& name)
{
    return certificates().dir.path() + u'/' + name + QStringLiteral(".crt");
}

QString ProsodyServer::keyFile(const QString& name)
{
    return certificates().dir.path() + u'/' + name + QStringLiteral(".key");
}

// Turns the options into prosody.cfg.lua. Texts such as paths and names go through luaString(), so
// quotes or backslashes in them cannot break the Lua syntax; extraConfig and hostConfig are
// inserted as they are and must be valid Lua. False when a file or folder could not be written.
bool ProsodyServer::writeConfig()
{
    const QString t = m_dir.path();
    QStringList modules{"roster", "saslauth", "disco", "ping", "posix"};
    // The base set; the options below add to it. The end point module also needs its Lua file in
    // the plugins folder, which plugin_paths names further down.
    if (m_options.endPointBinding) {
        if (!QDir().mkpath(t + QStringLiteral("/plugins")) ||
            !writeFile(t + QStringLiteral("/plugins/mod_gw_end_point.lua"), kEndPointModule))
            return false;
        modules << QStringLiteral("gw_end_point");
    }
    if (m_options.tls)
        modules << QStringLiteral("tls");
    if (m_options.legacyAuth)
        modules << QStringLiteral("legacyauth");
    QByteArray moduleList;
    for (const QString& m : modules)
        moduleList += luaString(m) + "; ";
    QByteArray cfg;
    cfg += "run_as_root = true\n"; // without it Prosody refuses root and hangs
    cfg += "pidfile = " + luaString(t + "/prosody.pid") + "\n";
    cfg += "data_path = " + luaString(t + "/data") + "\n";
    cfg += "admin_socket = " + luaString(t + "/prosody.sock") + "\n";
    cfg += "log = { { levels = { min = \"debug\" }, to = \"file\", filename = " + luaString(logFile()) +
           " } }\n";
    cfg += "interfaces = { \"127.0.0.1\" }\n";
    cfg += "c2s_ports = { " + QByteArray::number(m_port) + " }\n";
    // Without direct TLS this writes an empty table, so no such port is opened.
    cfg += "c2s_direct_tls_ports = { " +
           (m_options.directTls ? QByteArray::number(m_directTlsPort) : QByteArray()) + " }\n";
    if (m_options.directTls)
        cfg += "c2s_direct_tls_ssl = { certificate = " + luaString(t + "/certs/server.crt") +
               ", key = " + luaString(t + "/certs/server.key") + " }\n";
    if (m_options.endPointBinding) {
        cfg += "plugin_paths = { " + luaString(t + "/plugins") + " }\n";
        cfg += "gw_end_point_certificate = " + luaString(t + "/certs/server.crt") + "\n";
        cfg +=
            QByteArray("gw_end_point_wrong = ") + (m_options.wrongEndPointBinding ? "true" : "false") + "\n";
    }
    // Empty tables keep Prosody off its default ports for these services, where several servers on
    // one machine would collide.
    cfg += "s2s_ports = {}\nhttp_ports = {}\nhttps_ports = {}\n";
    cfg += "modules_enabled = { " + moduleList + "}\n";
    cfg += "modules_disabled = { \"s2s\" }\n";
    cfg += "authentication = " + luaString(m_options.authentication) + "\n";
    cfg += QByteArray("c2s_require_encryption = ") + (m_options.requireEncryption ? "true" : "false") + "\n";
    cfg += QByteArray("allow_unencrypted_plain_auth = ") +
           (m_options.allowUnencryptedPlain ? "true" : "false") + "\n";
    // Written only when something is to be disabled, so that otherwise Prosody's own default
    // applies.
    if (!m_options.disabledSaslMechanisms.isEmpty()) {
        QByteArray list;
        for (const QString& m : m_options.disabledSaslMechanisms)
            list += luaString(m) + "; ";
        cfg += "disable_sasl_mechanisms = { " + list + "}\n";
    }
    cfg += "ssl = { certificate = " + luaString(t + "/certs/server.crt") +
           ", key = " + luaString(t + "/certs/server.key") + " }\n";
    // The order matters: settings before the VirtualHost line are global, and those after it
    // belong to that host. extraConfig therefore has to come before the line and hostConfig after
    // it.
    cfg += m_options.extraConfig.toUtf8() + "\n";
    cfg += "VirtualHost \"localhost\"\n";
    cfg += m_options.hostConfig.toUtf8() + "\n";
    return writeFile(t + QStringLiteral("/prosody.cfg.lua"), cfg);
}

// Passes the same configuration file as start() does, so the tool and the server work on the same
// data folder. On failure the command's output replaces m_error.
bool ProsodyServer::prosodyctl(const QStringList& arguments)
{
    QString error;
    if (!run(QStringLiteral("prosodyctl"),
             QStringList{QStringLiteral("--config"), m_dir.path() + QStringLiteral("/prosody.cfg.lua")} +
                 arguments,
             m_dir.path(), &error)) {
        m_error = error;
        return false;
    }
    return true;
}

bool ProsodyServer::registerUser(const QString& user, const QString& password)
{
    return isValid() && prosodyctl({QStringLiteral("register"), user, domain(), password});
}

// The folder of one store for the whole host. user plays no part in it, as the user's name goes
// into the file name that setRoster() adds.
QString ProsodyServer::dataDir(const QString& user, const QString& store) const
{
    Q_UNUSED(user);
    return m_dir.path() + QStringLiteral("/data/") + encodePathPart(domain()) + u'/' + store;
}

// Writes the user's whole roster as a Lua table in Prosody's storage format, replacing an earlier
// one. Nothing here tells a running server about the change.
bool ProsodyServer::setRoster(const QString& user, const QList<RosterItem>& items)
{
    if (!isValid())
        return false;
    const QString dir = dataDir(user, QStringLiteral("roster"));
    if (!QDir().mkpath(dir))
        return false;
    // The entry under the key false holds data about the roster itself and not a contact; contacts
    // follow under their addresses.
    QByteArray lua = "return {\n  [false] = { version = 1; pending = {}; };\n";
    for (const RosterItem& item : items) {
        lua += "  [" + luaString(item.jid) + "] = { ";
        if (!item.name.isEmpty())
            lua += "name = " + luaString(item.name) + "; ";
        // Groups form a set with the names as keys: a group "Friends" is written as ["Friends"] =
        // true, so a name listed twice counts once.
        lua += "subscription = " + luaString(item.subscription) + "; groups = { ";
        for (const QString& g : item.groups)
            lua += "[" + luaString(g) + "] = true; ";
        lua += "}; };\n";
    }
    lua += "};\n";
    return writeFile(dir + u'/' + encodePathPart(user) + QStringLiteral(".dat"), lua);
}

// Returns true at once when the server already runs. Otherwise it succeeds only if the process is
// alive and its ports accept connections within timeoutMs.
bool ProsodyServer::start(int timeoutMs)
{
    if (!isValid())
        return false;
    if (m_process.isRunning())
        return true;
    // -F keeps Prosody in the foreground; if it went into the background, m_process would lose
    // track of the real server.
    if (!m_process.start(QStringLiteral("prosody"),
                         {QStringLiteral("--config"), m_dir.path() + QStringLiteral("/prosody.cfg.lua"),
                          QStringLiteral("-F")},
                         m_dir.path() + QStringLiteral("/prosody.out"))) {
        m_error = QStringLiteral("prosody did not start");
        return false;
    }
    const bool up = waitUntil(
        [&] {
            // A process that has exited ends the wait early; the check after the wait then tells
            // this case from success.
            if (!m_process.isRunning())
                return true;
            // Every port it listens on, the direct TLS one too.
            for (const quint16 port : {m_port, m_directTlsPort}) {
                // 0 marks a port that is not in use.
                if (port == 0)
                    continue;
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port);
                const bool ok = probe.waitForConnected(200);
                probe.abort();
                if (!ok)
                    return false;
            }
            return true;
        },
        timeoutMs);
    // A server that runs but never accepted connections is stopped, so that a failed start leaves
    // no process behind.
    if (!up || !m_process.isRunning()) {
        m_error = QStringLiteral("prosody did not accept connections; see ") + logFile();
        m_process.stop();
        return false;
    }
    return true;
}

void ProsodyServer::stop()
{
    m_process.stop(5000);
}

// Uses the files and ports set up by the constructor, so accounts and rosters in the data folder
// stay, and clients can return to the same address.
bool ProsodyServer::restart(int timeoutMs)
{
    stop();
    return start(timeoutMs);
}

// Points OpenSSL's default trust file at the test CA for this whole process and for children
// started later. Code that has already loaded its trust store does not notice the change.
void ProsodyServer::setTrustEnvironment()
{
    // The old value is saved on the first call only; a second call would otherwise save the test
    // CA's path as the value to restore.
    if (!m_trustSet) {
        m_hadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
        m_previousCertFile = qgetenv("SSL_CERT_FILE");
        m_trustSet = true;
    }
    qputenv("SSL_CERT_FILE", caFile().toLocal8Bit());
}

} // namespace gw::test
