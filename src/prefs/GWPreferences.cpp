/*
 * Keeps settings in an INI file, passwords in a SecretStore and start at login in autostart
 * entries, behind one object. Most getters go through getBooleanValue() or getStringValue(), which
 * write the default into the file when the key is missing, and changes to the file pass through
 * sync(), which also drops the cached notification flag. Passwords are filed under the current
 * username; one the store refuses is held in m_unstoredPasswords for the life of the object.
 */
#include "prefs/GWPreferences.h"

#include "core/SharedInstance.h"
#include "core/XdgPaths.h"
#include "platform/Desktop.h"
#include "prefs/GWAutoLaunch.h"

namespace gw {

namespace {

const QString kService = QStringLiteral("Glimwatch");
const QString kPlainPasswordKey = QStringLiteral("password"); // left by earlier data only

// A value set in this run is still a bool, but one read back from an INI file is a string, so both
// forms are handled. "Yes" and "2" give true; "0", "off" and text that is no whole number give
// false.
bool toBoolean(const QVariant& value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
        text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 ||
        text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0)
        return true;
    bool isNumber = false;
    const qlonglong number = text.toLongLong(&isNumber);
    return isNumber && number != 0;
}

} // namespace

GWPreferences::GWPreferences(QObject* parent)
    : GWPreferences(defaultSettingsFile(), Desktop::makeSecretStore(),
                    GWAutoLaunch::autoLauncheForCurrentBundle(), parent)
{}

// An empty settingsFile means the default path. secrets must not be null, since the password
// methods use it unchecked; autoLaunch may be null, and start at login then reads as off.
GWPreferences::GWPreferences(const QString& settingsFile, std::unique_ptr<SecretStore> secrets,
                             std::unique_ptr<GWAutoLaunch> autoLaunch, QObject* parent)
    : QObject(parent)
    , m_defaults(std::make_unique<QSettings>(settingsFile.isEmpty() ? defaultSettingsFile() : settingsFile,
                                             QSettings::IniFormat))
    , m_secrets(std::move(secrets))
    , m_autoLaunch(std::move(autoLaunch))
{}

GWPreferences::~GWPreferences() = default;

QString GWPreferences::defaultSettingsFile()
{
    return XdgPaths::configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf");
}

GWPreferences* GWPreferences::sharedPreferences()
{
    return SharedInstance<GWPreferences>::get();
}

void GWPreferences::setSharedPreferences(GWPreferences* instance)
{
    SharedInstance<GWPreferences>::install(instance);
}

bool GWPreferences::automaticallySignIn()
{
    return getBooleanValue(QStringLiteral("autosignin"), true);
}

void GWPreferences::setAutomaticallySignIn(bool value)
{
    setBooleanValue(value, QStringLiteral("autosignin"));
}

QString GWPreferences::username()
{
    return getStringValue(QStringLiteral("username"), QString());
}

void GWPreferences::setUsername(const QString& value)
{
    setStringValue(value, QStringLiteral("username"));
}

QString GWPreferences::password()
{
    // A password the store refused comes first: the keyring may still hold the older one for this
    // account. An empty entry counts too, so a password whose removal failed does not come back.
    const QString account = username();
    if (const auto unstored = m_unstoredPasswords.constFind(account); unstored != m_unstoredPasswords.cend())
        return *unstored;
    const SecretStore::Lookup found = m_secrets->lookup(kService, account);
    if (found.status == SecretStore::Status::Ok)
        return found.secret;
    // The lookup failure is reported, but a plain password from earlier data can still answer
    // below.
    if (found.status == SecretStore::Status::Unavailable)
        passwordCannotBeStored(found.error);
    const QVariant plain = m_defaults->value(kPlainPasswordKey);
    if (!plain.isValid())
        return QString();
    const QString value = plain.toString();
    // A secret must not stay in the clear: move earlier data's plain password into the
    // Secret Service once it is there to take it.
    if (found.status == SecretStore::Status::NotFound &&
        m_secrets->store(kService, account, value).status == SecretStore::Status::Ok) {
        // Removed only after the store has reported Ok, so a failed move leaves the password where
        // it was and a later call tries again.
        m_defaults->remove(kPlainPasswordKey);
        sync();
    }
    return value;
}

// The password is filed under the username set at the time of the call, so when both change,
// setUsername() must come first.
void GWPreferences::setPassword(const QString& value)
{
    const QString account = username();
    // An empty password leaves no empty entry behind in the keyring.
    const SecretStore::Result result =
        value.isEmpty() ? m_secrets->clear(kService, account) : m_secrets->store(kService, account, value);
    if (result.status == SecretStore::Status::Ok) {
        // Without this, password() would go on returning the value kept from an earlier failure.
        m_unstoredPasswords.remove(account);
    } else {
        m_unstoredPasswords.insert(account, value);
        passwordCannotBeStored(result.error);
    }
    // The old plain password goes even when storing failed: password() falls back to it when the
    // store finds nothing, so it would reappear after the password was cleared.
    if (m_defaults->contains(kPlainPasswordKey)) {
        m_defaults->remove(kPlainPasswordKey);
        sync();
    }
}

void GWPreferences::passwordCannotBeStored(const QString& reason)
{
    if (m_toldNotRemembered)
        return;
    // Set before the signal, so that a slot which calls password() again does not cause a second
    // one. The signal goes out at most once per object.
    m_toldNotRemembered = true;
    QString text =
        tr("The password can't be kept in the Secret Service and is remembered only until Glimwatch quits.");
    if (!reason.isEmpty())
        text = tr("The password can't be kept in the Secret Service and is remembered only until Glimwatch "
                  "quits. (%1)")
                   .arg(reason);
    Q_EMIT passwordNotRemembered(text);
}

bool GWPreferences::startAtLogin()
{
    return m_autoLaunch && m_autoLaunch->bundleExistsInLaunchItems();
}

void GWPreferences::setStartAtLogin(bool value)
{
    // The comparison also prevents duplicates, as adding does not look for an entry that is
    // already on. Neither call below reports failure; reading startAtLogin() again shows the
    // outcome.
    if (!m_autoLaunch || startAtLogin() == value)
        return;
    if (value)
        m_autoLaunch->addBundleToLaunchItems();
    else
        m_autoLaunch->removeBundleFromLaunchItems();
}

bool GWPreferences::automaticallyReconnect()
{
    return getBooleanValue(QStringLiteral("reconnect"), false);
}

void GWPreferences::setAutomaticallyReconnect(bool value)
{
    setBooleanValue(value, QStringLiteral("reconnect"));
}

bool GWPreferences::toldWhereToStart()
{
    return getBooleanValue(QStringLiteral("toldWhereToStart"), false);
}

void GWPreferences::setToldWhereToStart(bool value)
{
    setBooleanValue(value, QStringLiteral("toldWhereToStart"));
}

bool GWPreferences::notifyOnMessage()
{
    // On a missing key getBooleanValue() writes the default and so resets this cache through
    // sync(); the assignment comes after that, so the value stays cached.
    if (!m_notifyOnMessage)
        m_notifyOnMessage = getBooleanValue(QStringLiteral("noteMsg"), true);
    return *m_notifyOnMessage;
}

void GWPreferences::setNotifyOnMessage(bool value)
{
    setBooleanValue(value, QStringLiteral("noteMsg"));
}

QString GWPreferences::server()
{
    return m_defaults->value(QStringLiteral("server")).toString();
}

bool GWPreferences::allowUnencrypted()
{
    // Read only: a key nobody set is not written back, so the file shows only a choice made.
    const QVariant value = m_defaults->value(QStringLiteral("allowUnencrypted"));
    return value.isValid() && toBoolean(value);
}

namespace {
// Lower case makes the pin independent of how the domain is typed: "Example.ORG" gives
// pinnedCertificates/example.org.
QString pinKey(const QString& domain)
{
    return QStringLiteral("pinnedCertificates/") + domain.toLower();
}
} // namespace

QByteArray GWPreferences::pinnedCertificate(const QString& domain)
{
    if (domain.isEmpty())
        return {};
    const QByteArray hex = m_defaults->value(pinKey(domain)).toString().toLatin1();
    const QByteArray digest = QByteArray::fromHex(hex);
    return digest.size() == 32 ? digest : QByteArray(); // SHA-256, or nothing
}

// Takes the raw digest, not hex text: 32 bytes are written as 64 hex digits, and a pin of another
// length reads back as none. An empty digest removes the pin.
void GWPreferences::setPinnedCertificate(const QString& domain, const QByteArray& sha256)
{
    if (domain.isEmpty())
        return;
    if (sha256.isEmpty())
        m_defaults->remove(pinKey(domain));
    else
        m_defaults->setValue(pinKey(domain), QString::fromLatin1(sha256.toHex()));
    sync();
}

void GWPreferences::sync()
{
    m_defaults->sync();
    // QSettings::sync() can also bring in changes another process made to the file, so the cached
    // flag may be out of date.
    m_notifyOnMessage.reset();
}

// The first read fixes the default in the file, so changing `initial` in the code later does not
// affect a file that already has the key.
bool GWPreferences::getBooleanValue(const QString& key, bool initial)
{
    const QVariant value = m_defaults->value(key);
    if (value.isValid())
        return toBoolean(value);
    setBooleanValue(initial, key);
    return initial;
}

void GWPreferences::setBooleanValue(bool value, const QString& key)
{
    m_defaults->setValue(key, value);
    sync();
}

QString GWPreferences::getStringValue(const QString& key, const QString& initial)
{
    const QVariant value = m_defaults->value(key);
    if (value.isValid())
        return value.toString();
    setStringValue(initial, key);
    return initial;
}

void GWPreferences::setStringValue(const QString& value, const QString& key)
{
    m_defaults->setValue(key, value);
    sync();
}

} // namespace gw
