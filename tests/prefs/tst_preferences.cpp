// The preferences store against a real Secret Service (gnome-keyring on a private bus).
#include "PrefsTestUtil.h"
#include "core/SystemLog.h"
#include "support/DBusSession.h"
#include "support/SecretService.h"
#include "support/TempXdgHome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace gw;
using namespace gw::test;

// Runs the preferences object and the secret store behind it against a real keyring daemon on a
// private bus, with the settings in a throwaway directory. Home, bus and keyring are started once
// and shared by all tests, while init() hands each test a settings path of its own. Since keyring
// entries outlive a test, the tests keep apart by using different usernames or by clearing what
// they stored. Results are also checked from outside the object under test: through QSettings, the
// raw file bytes, secret-tool and a bus monitor.
class TestPreferences : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void settingsFileFollowsXdgConfigHome();
    void defaultsOnFreshAccount();
    void roundTripAcrossRestart_data();
    void roundTripAcrossRestart();
    void booleanConversionOfStoredText_data();
    void booleanConversionOfStoredText();
    void messageSettingFollowsEveryChange();
    void serverIsReadOnly();

    void secretStoreLookupDistinguishesNothingStored();
    void passwordLivesInKeyringOnly();
    void plainPasswordMovesToKeyringOnFirstRead();
    void setPasswordRemovesPlainPassword();
    void passwordIsFiledUnderCurrentUsername();
    void emptyPasswordLeavesNoEntry();
    void secretsCrossSessionsWithEveryKey();
    void secretNeverCrossesTheBusInTheClear();
    void lockedKeyringCountsAsNothingStored();

private:
    QString m_settings; // a fresh file for each test
    // Qt Test runs all slots on one object, so this keeps counting through the run and no path
    // repeats.
    int m_counter = 0;
    // Declared in the order they are started, so that implicit destruction, which runs backwards,
    // also ends the keyring before the bus and the bus before the home.
    std::unique_ptr<TempXdgHome> m_home;
    std::unique_ptr<DBusSession> m_bus;
    std::unique_ptr<SecretService> m_keyring;
};

// A failed check here makes Qt Test skip the test slots, which is why they use the three helpers
// without checking them again.
void TestPreferences::initTestCase()
{
    m_home = std::make_unique<TempXdgHome>();
    QVERIFY(m_home->isValid());
    // No service directories: only the keyring started here answers.
    m_bus = std::make_unique<DBusSession>(false);
    QVERIFY(m_bus->isValid());
    // The daemon offers its service on the session bus, so the bus must be up before it starts.
    m_keyring = std::make_unique<SecretService>();
    QVERIFY2(m_keyring->isValid(), "gnome-keyring-daemon did not come up");
}

// Takes things down in reverse order. Resetting an empty pointer does nothing, so this also works
// after a setup that stopped half way.
void TestPreferences::cleanupTestCase()
{
    m_keyring.reset();
    m_bus.reset();
    m_home.reset();
}

void TestPreferences::init()
{
    // Gives case1/Glimwatch.conf, then case2/Glimwatch.conf and so on; Qt Test calls init() for
    // each data row too, so rows do not share a file. Only the path is made here, and a test that
    // needs content writes the file itself.
    m_settings = m_home->root() + QStringLiteral("/case%1/Glimwatch.conf").arg(++m_counter);
}

// The other tests pass a path to makePreferences(), so the default location is checked here by
// itself.
void TestPreferences::settingsFileFollowsXdgConfigHome()
{
    QCOMPARE(GWPreferences::defaultSettingsFile(),
             m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"));
}

void TestPreferences::defaultsOnFreshAccount()
{
    auto prefs = makePreferences(m_settings);
    QCOMPARE(prefs->automaticallySignIn(), true);
    // QString() compares equal to any empty string, so these checks do not tell a null string from
    // an empty one.
    QCOMPARE(prefs->username(), QString());
    QCOMPARE(prefs->password(), QString());
    QCOMPARE(prefs->automaticallyReconnect(), false);
    QCOMPARE(prefs->notifyOnMessage(), true);
    // This setting leaves no key in the file: the four keys counted at the end are autosignin,
    // reconnect, noteMsg and username.
    QCOMPARE(prefs->startAtLogin(), false);

    // The first read wrote each default into the file.
    QSettings file(m_settings, QSettings::IniFormat);
    // Compared as text because an INI file keeps no types; this pins the stored form to the words
    // true and false, not 1 and 0.
    QCOMPARE(file.value(QStringLiteral("autosignin")).toString(), QStringLiteral("true"));
    QCOMPARE(file.value(QStringLiteral("reconnect")).toString(), QStringLiteral("false"));
    QCOMPARE(file.value(QStringLiteral("noteMsg")).toString(), QStringLiteral("true"));
    // The value check alone is not enough, since a missing key would read back as an empty string
    // as well.
    QVERIFY(file.contains(QStringLiteral("username")));
    QCOMPARE(file.value(QStringLiteral("username")).toString(), QString());
    // Reading the password writes nothing, and no other key appears.
    QCOMPARE(file.allKeys().size(), 4);
}

// Each row's value differs from the default of its key, so a setter that did nothing would be
// noticed. The value column is a QVariant so that it can carry both booleans and strings.
void TestPreferences::roundTripAcrossRestart_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("autosignin off") << "autosignin" << QVariant(false);
    QTest::newRow("reconnect on") << "reconnect" << QVariant(true);
    QTest::newRow("noteMsg off") << "noteMsg" << QVariant(false);
    QTest::newRow("username") << "username" << QVariant(QStringLiteral("alice@example.org"));
    // Blanks at the ends, quotes, semicolon and equals sign all matter to INI syntax, and
    // QSettings reads an unquoted comma as a list separator, so this name survives only if it is
    // escaped properly.
    QTest::newRow("username with comma, quotes and blanks")
        << "username" << QVariant(QStringLiteral(" bob, \"the\" = builder; #1 "));
    QTest::newRow("username non-ASCII") << "username" << QVariant(QStringLiteral("zoë.ł"));
}

void TestPreferences::roundTripAcrossRestart()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    // write and read turn the key column into the matching typed setter and getter. Any key they
    // do not know falls through to the username, so a row for a new key needs a branch in both.
    auto write = [&](GWPreferences& p, const QVariant& v) {
        if (key == QLatin1String("autosignin"))
            p.setAutomaticallySignIn(v.toBool());
        else if (key == QLatin1String("reconnect"))
            p.setAutomaticallyReconnect(v.toBool());
        else if (key == QLatin1String("noteMsg"))
            p.setNotifyOnMessage(v.toBool());
        else
            p.setUsername(v.toString());
    };
    auto read = [&](GWPreferences& p) -> QVariant {
        if (key == QLatin1String("autosignin"))
            return p.automaticallySignIn();
        if (key == QLatin1String("reconnect"))
            return p.automaticallyReconnect();
        if (key == QLatin1String("noteMsg"))
            return p.notifyOnMessage();
        return p.username();
    };
    {
        auto prefs = makePreferences(m_settings);
        read(*prefs); // writes the default first
        write(*prefs, value);
        QCOMPARE(read(*prefs), value);
    }
    // Flushed on write: a fresh store over the same file sees it.
    auto again = makePreferences(m_settings);
    // The first object was destroyed at the end of its block, so nothing it held itself can supply
    // this value.
    QCOMPARE(read(*again), value);
}

// The message setting is kept between reads: a change made here shows at once, one made by
// another program once this one next writes the file, as for every other key.
void TestPreferences::messageSettingFollowsEveryChange()
{
    auto prefs = makePreferences(m_settings);
    QCOMPARE(prefs->notifyOnMessage(), true);
    prefs->setNotifyOnMessage(false);
    QCOMPARE(prefs->notifyOnMessage(), false);
    // Reaches the same key through the generic setter, which must update the kept value just as
    // setNotifyOnMessage() does.
    prefs->setBooleanValue(true, QStringLiteral("noteMsg"));
    QCOMPARE(prefs->notifyOnMessage(), true);

    // Replaces the file while the object is alive, as another program would. The kept value is
    // still true at this point and the file now says false.
    QVERIFY(writeFile(m_settings, QByteArray("[General]\nnoteMsg=false\nusername=alice\n")));
    // No fixed value is expected yet, only that the kept setting and the generic getter agree with
    // each other.
    QCOMPARE(prefs->notifyOnMessage(), prefs->getBooleanValue(QStringLiteral("noteMsg"), true));
    // Writing an unrelated key is what brings the outside change in, so noteMsg=false has to show
    // from here on.
    prefs->setUsername(QStringLiteral("bob"));
    QCOMPARE(prefs->notifyOnMessage(), false);
    // The replaced file has no autosignin, so this gives the default; neither this read nor the
    // write after it may bring the old noteMsg back.
    QCOMPARE(prefs->automaticallySignIn(), true);
    prefs->setAutomaticallySignIn(false);
    QCOMPARE(prefs->notifyOnMessage(), false);
}

void TestPreferences::booleanConversionOfStoredText_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("expected");
    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("false") << QByteArray("false") << false;
    QTest::newRow("TRUE") << QByteArray("TRUE") << true;
    QTest::newRow("yes") << QByteArray("yes") << true;
    QTest::newRow("on") << QByteArray("On") << true;
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("42") << QByteArray("42") << true;
    QTest::newRow("-1") << QByteArray("-1") << true;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("no") << QByteArray("no") << false;
    // Unknown words and empty text count as false even for noteMsg, whose default is true: the
    // default stands in for a missing key, not for a value that makes no sense.
    QTest::newRow("garbage") << QByteArray("maybe") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void TestPreferences::booleanConversionOfStoredText()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, expected);
    // The same text goes to two keys with opposite defaults, reconnect false and noteMsg true. If
    // the stored text were ignored, a row expecting true would fail on reconnect and one expecting
    // false on noteMsg.
    QVERIFY(
        writeFile(m_settings, QByteArray("[General]\nreconnect=" + stored + "\nnoteMsg=" + stored + "\n")));
    auto prefs = makePreferences(m_settings);
    QCOMPARE(prefs->automaticallyReconnect(), expected);
    QCOMPARE(prefs->notifyOnMessage(), expected);
    // A stored value is never replaced by reading it.
    QVERIFY(fileBytes(m_settings).contains(QByteArray("reconnect=" + stored + "\n")));
}

void TestPreferences::serverIsReadOnly()
{
    {
        auto prefs = makePreferences(m_settings);
        QCOMPARE(prefs->server(), QString());
        // Reading the username writes its default, so there is a written file to search for the
        // server key.
        prefs->username();
    }
    // Unlike the settings that store their default on first read, server() must leave no trace in
    // the file.
    QVERIFY(!fileBytes(m_settings).contains("server"));
    QVERIFY(writeFile(m_settings, "[General]\nserver=localhost:15222\n"));
    QCOMPARE(makePreferences(m_settings)->server(), QStringLiteral("localhost:15222"));
}

// Uses the store directly, without GWPreferences. NotFound is the answer of a working service that
// has no such entry, which a caller can tell from Unavailable, where there was no service to ask.
void TestPreferences::secretStoreLookupDistinguishesNothingStored()
{
    DBusSecretStore store;
    const SecretStore::Lookup missing = store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("nobody"));
    QCOMPARE(missing.status, SecretStore::Status::NotFound);
    QCOMPARE(store.store(QStringLiteral("Glimwatch"), QStringLiteral("somebody"), QStringLiteral("x")).status,
             SecretStore::Status::Ok);
    const SecretStore::Lookup found = store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("somebody"));
    QCOMPARE(found.status, SecretStore::Status::Ok);
    QCOMPARE(found.secret, QStringLiteral("x"));
    QCOMPARE(store.clear(QStringLiteral("Glimwatch"), QStringLiteral("somebody")).status,
             SecretStore::Status::Ok);
    QCOMPARE(store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("somebody")).status,
             SecretStore::Status::NotFound);
    // Clearing what is not there is fine.
    QCOMPARE(store.clear(QStringLiteral("Glimwatch"), QStringLiteral("somebody")).status,
             SecretStore::Status::Ok);
}

namespace {
// Kept at file level because the sink is installed with a null context, which leaves captureLog()
// no other place to put its lines.
QStringList g_logged;
void captureLog(const QString& line, void*)
{
    g_logged << line;
}
} // namespace

void TestPreferences::passwordLivesInKeyringOnly()
{
    // Made of letters, digits and hyphens only, so it would appear byte for byte in the file or
    // the log if it were ever written there.
    const QString secret = QStringLiteral("Zq8-keyring-secret");
    g_logged.clear();
    setSystemLogSink(captureLog, nullptr);
    {
        auto prefs = makePreferences(m_settings);
        QSignalSpy notRemembered(prefs.get(), &GWPreferences::passwordNotRemembered);
        prefs->setUsername(QStringLiteral("alice"));
        prefs->setPassword(secret);
        QCOMPARE(prefs->password(), secret);
        // With a keyring at hand the password is remembered, so the signal must stay silent.
        QCOMPARE(notRemembered.count(), 0);
    }
    // Removed only after the object is destroyed, so that lines logged during its destruction are
    // captured too.
    setSystemLogSink(nullptr, nullptr);
    // Asks the keyring without going through GWPreferences, which shows that the entry is really
    // filed, and under the plain username.
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("alice")), secret);
    QVERIFY(!fileBytes(m_settings).contains(secret.toUtf8()));
    QVERIFY(!fileBytes(m_settings).contains("password"));
    for (const QString& line : std::as_const(g_logged))
        QVERIFY(!line.contains(secret));
    // After a restart the keyring answers.
    QCOMPARE(makePreferences(m_settings)->password(), secret);
}

// With no keyring entry for carol, password() falls back to the plain one, files it in the keyring
// and then drops it from the settings.
void TestPreferences::plainPasswordMovesToKeyringOnFirstRead()
{
    QVERIFY(writeFile(m_settings, "[General]\nusername=carol\npassword=old-plain-pw\n"));
    {
        auto prefs = makePreferences(m_settings);
        QCOMPARE(prefs->password(), QStringLiteral("old-plain-pw"));
    }
    QVERIFY(!fileBytes(m_settings).contains("old-plain-pw"));
    // The byte check shows that the old text is gone; this one shows that no empty password key
    // stays behind either.
    QVERIFY(!QSettings(m_settings, QSettings::IniFormat).contains(QStringLiteral("password")));
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("carol")),
             QStringLiteral("old-plain-pw"));
    // The plain entry no longer exists, so only the keyring can give this answer.
    QCOMPARE(makePreferences(m_settings)->password(), QStringLiteral("old-plain-pw"));
}

void TestPreferences::setPasswordRemovesPlainPassword()
{
    // A keyring entry exists, so the plain one is not read (and not moved) before the write.
    QVERIFY(
        SecretService::store(QStringLiteral("Glimwatch"), QStringLiteral("dave"), QStringLiteral("kr-pw")));
    QVERIFY(writeFile(m_settings, "[General]\nusername=dave\npassword=old-plain-pw\n"));
    auto prefs = makePreferences(m_settings);
    // The two stored passwords differ on purpose: the result tells that the keyring entry wins
    // over the plain one.
    QCOMPARE(prefs->password(), QStringLiteral("kr-pw"));
    QVERIFY(fileBytes(m_settings).contains("old-plain-pw"));
    prefs->setPassword(QStringLiteral("new-pw"));
    QVERIFY(!fileBytes(m_settings).contains("old-plain-pw"));
    QVERIFY(!fileBytes(m_settings).contains("password"));
    QCOMPARE(prefs->password(), QStringLiteral("new-pw"));
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("dave")),
             QStringLiteral("new-pw"));
}

// The username is taken at the time of each password call. Changing it neither moves nor erases
// the entry of the previous name, so erin's password is there again after the switch to frank and
// back.
void TestPreferences::passwordIsFiledUnderCurrentUsername()
{
    auto prefs = makePreferences(m_settings);
    prefs->setUsername(QStringLiteral("erin"));
    prefs->setPassword(QStringLiteral("pw-erin"));
    prefs->setUsername(QStringLiteral("frank"));
    QCOMPARE(prefs->password(), QString()); // nothing under the new name, no plain entry
    prefs->setPassword(QStringLiteral("pw-frank"));
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("erin")),
             QStringLiteral("pw-erin"));
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("frank")),
             QStringLiteral("pw-frank"));
    prefs->setUsername(QStringLiteral("erin"));
    QCOMPARE(prefs->password(), QStringLiteral("pw-erin"));
}

void TestPreferences::emptyPasswordLeavesNoEntry()
{
    auto prefs = makePreferences(m_settings);
    prefs->setUsername(QStringLiteral("gina"));
    // Stores a real entry first, so that the empty password has something to remove.
    prefs->setPassword(QStringLiteral("pw-gina"));
    prefs->setPassword(QString());
    QCOMPARE(prefs->password(), QString());
    // nullopt means no entry at all, not an entry with an empty secret. The store can keep an
    // empty secret, as the length 0 round in secretsCrossSessionsWithEveryKey() shows, so the
    // removal is the doing of setPassword().
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("gina")), std::nullopt);
}

void TestPreferences::secretsCrossSessionsWithEveryKey()
{
    // Filed by secret-tool, read by the store: each lookup is a session of its own with a fresh
    // key exchange, so a few hundred of them meet shared values with leading zero bytes, which
    // both ends must turn into the same key.
    const QString secret =
        QStringLiteral("p\u00e4ss w\u00f6rd \u2713 %1").arg(QStringLiteral("x").repeated(40));
    // In UTF-8 the text before the forty letters takes 16 bytes, so the secret is 56 bytes long
    // and fills four cipher blocks once padded to 64. The accents and the tick also show that both
    // ends agree on the encoding.
    QVERIFY(SecretService::store(QStringLiteral("Glimwatch"), QStringLiteral("sessions"), secret));
    DBusSecretStore store;
    // About one shared value in 256 starts with a zero byte, so this many rounds meet one on
    // average but not for certain. Fewer rounds would make the test weaker without making it fail.
    for (int i = 0; i < 256; ++i) {
        const SecretStore::Lookup found =
            store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("sessions"));
        QCOMPARE(found.status, SecretStore::Status::Ok);
        QCOMPARE(found.secret, secret);
    }
    // And the other way round, with secrets whose length falls on and beside a cipher block.
    for (const int length : {0, 1, 15, 16, 17, 31, 32, 33, 200}) {
        // The letter is one byte in UTF-8, so length counts bytes. PKCS7 padding adds at least one
        // byte: 15 bytes encrypt to 16, but 16 grow to 32 because a whole block of padding is
        // added, and 0 becomes 16.
        const QString value = QStringLiteral("s").repeated(length);
        QCOMPARE(store.store(QStringLiteral("Glimwatch"), QStringLiteral("sessions"), value).status,
                 SecretStore::Status::Ok);
        QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("sessions")), value);
    }
    QCOMPARE(store.clear(QStringLiteral("Glimwatch"), QStringLiteral("sessions")).status,
             SecretStore::Status::Ok);
}

void TestPreferences::secretNeverCrossesTheBusInTheClear()
{
    // dbus-monitor prints every message on the bus, byte arrays that are text as text.
    const QString monitorLog = m_home->root() + QStringLiteral("/monitor.log");
    ManagedProcess monitor;
    QVERIFY(monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--session")}, monitorLog));
    // Traffic sent before the monitor is connected would be missing from its log, so nothing is
    // stored until its own NameAcquired line appears.
    QVERIFY(waitUntil([&] { return fileBytes(monitorLog).contains("NameAcquired"); }, 20000));

    const QString secret = QStringLiteral("Vx7-never-on-the-bus");
    DBusSecretStore store;
    QCOMPARE(store.store(QStringLiteral("Glimwatch"), QStringLiteral("watched"), secret).status,
             SecretStore::Status::Ok);
    const SecretStore::Lookup found = store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("watched"));
    QCOMPARE(found.status, SecretStore::Status::Ok);
    QCOMPARE(found.secret, secret);
    // The monitor saw the secret's trip both ways...
    QVERIFY(waitUntil([&] { return fileBytes(monitorLog).contains("member=GetSecret"); }, 20000));
    // The monitor is a separate process and writes with a delay; stopping it without these waits
    // could cut off the messages the checks below need.
    QVERIFY(waitUntil([&] { return fileBytes(monitorLog).contains("member=Close"); }, 20000));
    monitor.stop();
    const QByteArray seen = fileBytes(monitorLog);
    // This and the next check give the absence of the secret its meaning: the log must hold the
    // message that stored it and name the encrypted kind of session.
    QVERIFY(seen.contains("member=CreateItem"));
    QVERIFY(seen.contains("dh-ietf1024-sha256-aes128-cbc-pkcs7"));
    // ...but never the secret itself.
    QVERIFY(!seen.contains(secret.toUtf8()));
    QVERIFY(!seen.contains(secret.toUtf8().toHex()));
    QCOMPARE(store.clear(QStringLiteral("Glimwatch"), QStringLiteral("watched")).status,
             SecretStore::Status::Ok);
}

void TestPreferences::lockedKeyringCountsAsNothingStored()
{
    QVERIFY(
        SecretService::store(QStringLiteral("Glimwatch"), QStringLiteral("locked"), QStringLiteral("pw-l")));
    // Locks the keyring with a direct call to the Secret Service, apart from the store under test.
    QDBusMessage lock = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    // Lock expects an array of object paths, so the list has to keep its exact element type inside
    // the QVariant; the alias stands for the default collection.
    lock << QVariant::fromValue(
        QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
    const QDBusMessage locked = QDBusConnection::sessionBus().call(lock);
    QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));

    // Nobody can answer the unlock prompt on this bus: the prompt is dismissed, the entry counts
    // as nothing stored, and writes are refused, each with its reason.
    DBusSecretStore store;
    const SecretStore::Lookup found = store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("locked"));
    QCOMPARE(found.status, SecretStore::Status::NotFound);
    QCOMPARE(found.secret, QString());
    const SecretStore::Result stored =
        store.store(QStringLiteral("Glimwatch"), QStringLiteral("locked"), QStringLiteral("x"));
    // Failed rather than Unavailable, because the service did answer and only the write was
    // refused.
    QCOMPARE(stored.status, SecretStore::Status::Failed);
    QVERIFY(!stored.error.isEmpty());
    QCOMPARE(store.clear(QStringLiteral("Glimwatch"), QStringLiteral("locked")).status,
             SecretStore::Status::Failed);

    // The keyring comes back unlocked for the tests after this one.
    m_keyring.reset();
    // The old daemon is reset first, because a plain assignment would start the new one while the
    // old one was still running.
    m_keyring = std::make_unique<SecretService>();
    QVERIFY(m_keyring->isValid());
    // The entry still holds pw-l, so the refused store() and clear() changed nothing and the
    // secret survived the restart.
    QCOMPARE(SecretService::lookup(QStringLiteral("Glimwatch"), QStringLiteral("locked")),
             QStringLiteral("pw-l"));
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPreferences)
#include "tst_preferences.moc"
