#pragma once

#include <QHash>
#include <QObject>
#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

namespace gw {

class GWAutoLaunch;
class SecretStore;

// The user's settings: four keys in QSettings ($XDG_CONFIG_HOME/Glimwatch), the password in
// the Secret Service, start-at-login as an XDG autostart entry.
class GWPreferences final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWPreferences)
public:
    // Uses the desktop's Secret Service (over D-Bus) and XDG autostart for the running executable.
    explicit GWPreferences(QObject* parent = nullptr);
    // Tests: a given settings file, secret store and autostart control (owned).
    GWPreferences(const QString& settingsFile, std::unique_ptr<SecretStore> secrets,
                  std::unique_ptr<GWAutoLaunch> autoLaunch, QObject* parent);
    ~GWPreferences() override;

    static GWPreferences* sharedPreferences();
    static void setSharedPreferences(GWPreferences* instance);

    bool automaticallySignIn(); // "autosignin", default true
    void setAutomaticallySignIn(bool value);
    QString username(); // "username", default ""
    void setUsername(const QString& value);
    QString password(); // Secret Service, service "Glimwatch", account = username
    void setPassword(const QString& value);
    bool startAtLogin(); // an autostart entry for this program exists
    void setStartAtLogin(bool value);
    bool automaticallyReconnect(); // "reconnect", default false
    void setAutomaticallyReconnect(bool value);
    // "noteMsg", default true. Asked for every message and chat state: read once and kept until
    // this object next writes the file or reads it again (sync), which is when QSettings itself
    // would see a change.
    bool notifyOnMessage();
    void setNotifyOnMessage(bool value);
    // "toldWhereToStart", default false: a first launch with a tray has said where to begin.
    bool toldWhereToStart();
    void setToldWhereToStart(bool value);

    // Optional "server" key: "host" or "host:port" in place of the SRV look-up. Empty when unset.
    QString server();
    // Optional "allowUnencrypted" key: a server that offers no TLS may be given the
    // credentials (the legacy digest, DIGEST-MD5, SCRAM; never a plain password). Default false.
    bool allowUnencrypted();
    // Certificates the user chose to trust, one per account domain: the SHA-256 digest of the
    // certificate's DER under "pinnedCertificates/<domain>". Empty when none.
    QByteArray pinnedCertificate(const QString& domain);
    void setPinnedCertificate(const QString& domain, const QByteArray& sha256);

    // A stored value that is no boolean converts as follows: text "true", "yes" or "on"
    // (any case, surrounding blanks ignored) is true, a whole number is true unless 0, and
    // anything else is false.
    bool getBooleanValue(const QString& key, bool initial);
    void setBooleanValue(bool value, const QString& key);
    QString getStringValue(const QString& key, const QString& initial);
    void setStringValue(const QString& value, const QString& key);

    GWAutoLaunch* autoLaunch() const { return m_autoLaunch.get(); }

    // $XDG_CONFIG_HOME/Glimwatch/Glimwatch.conf (~/.config when unset).
    static QString defaultSettingsFile();

Q_SIGNALS:
    // Emitted once per run when no Secret Service is reachable: the password is then held in
    // memory for this run only.
    void passwordNotRemembered(const QString& reason);

private:
    void passwordCannotBeStored(const QString& reason);
    // Writes what changed and reads what others wrote; kept values are read again after it.
    void sync();

    std::unique_ptr<QSettings> m_defaults;
    std::unique_ptr<SecretStore> m_secrets;
    std::unique_ptr<GWAutoLaunch> m_autoLaunch;
    // Passwords by username that no credential store could take: kept for this run only.
    QHash<QString, QString> m_unstoredPasswords;
    bool m_toldNotRemembered = false;
    std::optional<bool> m_notifyOnMessage; // kept between syncs
};

} // namespace gw
