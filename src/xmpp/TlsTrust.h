#pragma once

// What the client needs of a server's certificate beyond Qt's own checks: the channel binding
// computed from it, a plain-words account of why it was refused, and its fingerprint, by which
// the user may trust it.

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <optional>

namespace gw::xmpp {

// "tls-server-end-point" channel binding data (RFC 5929 section 4.1): the certificate's DER
// hashed with the hash of its signature algorithm, SHA-256 in place of MD5 and SHA-1. nullopt
// when the algorithm names no single hash (Ed25519, Ed448, unknown) or the DER is malformed.
std::optional<QByteArray> tlsServerEndPoint(const QByteArray& der);

// Why a certificate was refused, one short phrase per distinct reason, in plain words:
// "it has expired", "it is for another name", "it is issued by an unknown authority",
// "it is self-signed", ...
QStringList certificateProblems(const QList<QSslError>& errors);

// SHA-256 of the certificate's DER as upper-case hex pairs joined by ':'.
QString sha256Fingerprint(const QSslCertificate& certificate);

// OpenSSL's hashed directory of trusted certificates: SSL_CERT_DIR when set, else the one OpenSSL
// was built with (on Debian /usr/lib/ssl/certs, a link to /etc/ssl/certs).
QString systemAnchorDirectory();

// Whether the chain (the server's certificate first, then what it sent with it) verifies, for a
// TLS server named hostName, against the anchors of the hashed directory: an anchor is read
// from its "<subject hash>.N" file when the chain names its subject, never the whole directory.
// Expiry, purpose, name (no partial wildcards) and every signature are checked as in a handshake.
bool verifiesAgainstAnchorDirectory(const QList<QSslCertificate>& chain, const QString& hostName,
                                    const QString& directory = systemAnchorDirectory());

// A certificate the server presented that did not verify.
struct UntrustedCertificate
{
    QString domain;              // the account's domain it was checked against
    QSslCertificate certificate; // the server's own (first of its chain)
    QStringList problems;        // certificateProblems() of the errors
};

} // namespace gw::xmpp
