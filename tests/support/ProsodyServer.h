#pragma once

#include "support/DBusSession.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace gw::test {

// A real Prosody on 127.0.0.1, run from a private temporary folder (config, data, log, PID file)
// on a port chosen per run. Serves the virtual host "localhost" with a certificate signed by a
// test CA that is made once per test process; point SSL_CERT_FILE at caFile() so the client
// trusts it (setTrustEnvironment() does that for the object's lifetime).
//
//   ProsodyServer server;                      // options first, then users, then start()
//   server.registerUser("alice", "alicepw");
//   server.setRoster("alice", {{"bob@localhost", "Bob Builder", "both", {"Friends"}}});
//   QVERIFY(server.start());
//   client.setServerOverride(server.address()); // "127.0.0.1:<port>", JID alice@localhost
//
// Users and rosters may be written before start() or while the user is offline. The process is
// ended by its own PID (SIGTERM, then SIGKILL) in stop() and in the destructor.
class ProsodyServer
{
public:
    struct Options
    {
        bool legacyAuth = false;            // mod_legacyauth (jabber:iq:auth, offered after TLS)
        bool tls = true;                    // mod_tls: STARTTLS offered
        bool requireEncryption = true;      // c2s_require_encryption
        bool allowUnencryptedPlain = false; // allow_unencrypted_plain_auth
        QString authentication = QStringLiteral("internal_hashed"); // or "internal_plain"
        // Prosody's disable_sasl_mechanisms; empty keeps its default (DIGEST-MD5 off).
        QStringList disabledSaslMechanisms;
        // Which certificate to serve: "localhost" (matches), "example.net" (same CA, wrong name),
        // or "selfsigned-a" and "selfsigned-b" (two self-signed ones for localhost).
        QString certificate = QStringLiteral("localhost");
        bool directTls = false; // also listen for direct TLS (XEP-0368), on directTlsAddress()
        // Channel binding "tls-server-end-point" for the SCRAM -PLUS mechanisms, listed in the
        // features (XEP-0440), by a small test module: Prosody 0.12 knows only tls-unique, which
        // it offers on TLS 1.2 alone. With wrongEndPointBinding the server expects other data.
        bool endPointBinding = false;
        bool wrongEndPointBinding = false;
        QString extraConfig; // Lua lines appended to the global section
        QString hostConfig;  // Lua lines for the VirtualHost section (modules_enabled adds there)
    };

    struct RosterItem
    {
        QString jid;
        QString name; // empty: no name
        QString subscription = QStringLiteral("both");
        QStringList groups;
    };

    ProsodyServer();
    explicit ProsodyServer(Options options);
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer&) = delete;
    ProsodyServer& operator=(const ProsodyServer&) = delete;

    // Folder and certificates ready (errorString() says why not).
    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    static QString domain() { return QStringLiteral("localhost"); }
    quint16 port() const { return m_port; }
    QString address() const;          // "127.0.0.1:<port>" for XmppClient::setServerOverride
    QString directTlsAddress() const; // "tls://127.0.0.1:<port>" (Options::directTls)
    QString folder() const { return m_dir.path(); }
    QString logFile() const { return m_dir.path() + QStringLiteral("/prosody.log"); }
    QByteArray log() const;
    static QString caFile(); // the test CA (PEM)
    // The PEM files of one of the certificates Options::certificate names, and of its key.
    static QString certificateFile(const QString& name);
    static QString keyFile(const QString& name);

    bool registerUser(const QString& user, const QString& password);
    // Writes the user's whole roster file. Do it before start() or while the user is offline.
    bool setRoster(const QString& user, const QList<RosterItem>& items);

    // Starts the server and waits (bounded) until it accepts connections.
    bool start(int timeoutMs = 15000);
    void stop();
    bool restart(int timeoutMs = 15000);
    bool isRunning() const { return m_process.isRunning(); }
    qint64 pid() const { return m_process.pid(); }

    // Sets SSL_CERT_FILE to caFile() until the object goes (restored afterwards).
    void setTrustEnvironment();

private:
    bool writeConfig();
    bool prosodyctl(const QStringList& arguments);
    QString dataDir(const QString& user, const QString& store) const;

    Options m_options;
    QTemporaryDir m_dir;
    QString m_error;
    quint16 m_port = 0;
    quint16 m_directTlsPort = 0;
    ManagedProcess m_process;
    bool m_trustSet = false;
    bool m_hadCertFile = false;
    QByteArray m_previousCertFile;
};

} // namespace gw::test
