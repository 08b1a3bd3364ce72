#pragma once

#include "support/DBusSession.h"

#include <QString>
#include <QTemporaryDir>

namespace gw::test {

// A real ejabberd on 127.0.0.1, run in one Erlang VM without distribution from a private
// temporary folder (config, Mnesia database, logs), with one user registered at start. It
// listens for STARTTLS (required) and for direct TLS, ports chosen per run, and serves
// "localhost" with the certificate of ProsodyServer's test CA (SSL_CERT_FILE=ProsodyServer::caFile()).
// Passwords are stored as SCRAM-SHA-512, so SCRAM-SHA-512 (and its -PLUS, over tls-unique only)
// is what it offers. The VM is ended by its own PID in stop() and in the destructor.
class EjabberdServer
{
public:
    EjabberdServer();
    ~EjabberdServer();
    EjabberdServer(const EjabberdServer&) = delete;
    EjabberdServer& operator=(const EjabberdServer&) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // Starts the server with the user registered; waits (bounded) until both ports accept.
    bool start(const QString& user, const QString& password, int timeoutMs = 60000);
    void stop();

    QString startTlsAddress() const;  // "127.0.0.1:<port>"
    QString directTlsAddress() const; // "tls://127.0.0.1:<port>"
    QString logFile() const;

private:
    QTemporaryDir m_dir;
    QString m_error;
    quint16 m_startTlsPort = 0;
    quint16 m_directTlsPort = 0;
    ManagedProcess m_process;
};

} // namespace gw::test
