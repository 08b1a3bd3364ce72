// The preferences store when no Secret Service is reachable: a private bus that can start
// no service at all.
#include "PrefsTestUtil.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace gw;
using namespace gw::test;

// Checks how passwords behave when the bus has no Secret Service: they work for the current run,
// are kept by username, and are not written to disk. The home and the bus are started once and
// shared, and each test that needs settings uses a subdirectory of its own. The last two tests
// drive GWPreferences and then search the files under the home for the passwords they set.
class TestPreferencesNoSecrets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void lookupReportsUnavailable();
    void passwordHeldInMemoryOnly();
    void plainPasswordStillReadAndRemovedBySetPassword();

private:
    std::unique_ptr<TempXdgHome> m_home;
    std::unique_ptr<DBusSession> m_bus;
};

void TestPreferencesNoSecrets::initTestCase()
{
    m_home = std::make_unique<TempXdgHome>();
    QVERIFY(m_home->isValid());
    // With false the bus gets no service directories, so a call to the secrets service cannot
    // start a daemon.
    m_bus = std::make_unique<DBusSession>(false);
    QVERIFY(m_bus->isValid());
}

void TestPreferencesNoSecrets::cleanupTestCase()
{
    m_bus.reset();
    m_home.reset();
}

void TestPreferencesNoSecrets::lookupReportsUnavailable()
{
    DBusSecretStore store;
    const SecretStore::Lookup lookup = store.lookup(QStringLiteral("Glimwatch"), QStringLiteral("alice"));
    QCOMPARE(lookup.status, SecretStore::Status::Unavailable);
    // The error text has to be filled in, so that a caller has a reason to pass on.
    QVERIFY(!lookup.error.isEmpty());
    QCOMPARE(store.store(QStringLiteral("Glimwatch"), QStringLiteral("alice"), QStringLiteral("x")).status,
             SecretStore::Status::Unavailable);
}

void TestPreferencesNoSecrets::passwordHeldInMemoryOnly()
{
    const QString settings = m_home->root() + QStringLiteral("/memory/Glimwatch.conf");
    const QString secret = QStringLiteral("Qm3-memory-only");
    {
        auto prefs = makePreferences(settings);
        QSignalSpy notRemembered(prefs.get(), &GWPreferences::passwordNotRemembered);
        prefs->setUsername(QStringLiteral("alice"));
        prefs->setPassword(secret);
        QCOMPARE(prefs->password(), secret);
        // One signal for the whole block up to here, although the password was both set and read.
        QCOMPARE(notRemembered.count(), 1);
        QVERIFY(!notRemembered.at(0).at(0).toString().isEmpty());
        // The message may say why, but must not carry the password.
        QVERIFY(!notRemembered.at(0).at(0).toString().contains(secret));

        // Filed by username for this run; said once only.
        prefs->setUsername(QStringLiteral("bob"));
        QCOMPARE(prefs->password(), QString());
        prefs->setPassword(QStringLiteral("bob-pw"));
        QCOMPARE(prefs->password(), QStringLiteral("bob-pw"));
        prefs->setUsername(QStringLiteral("alice"));
        // Both names keep their own password in memory, so switching back to alice finds hers
        // again and not bob-pw.
        QCOMPARE(prefs->password(), secret);
        QCOMPARE(notRemembered.count(), 1);
    }
    QVERIFY(filesContaining(m_home->root(), secret.toUtf8()).isEmpty());
    QVERIFY(filesContaining(m_home->root(), "bob-pw").isEmpty());
    // Gone with the run.
    auto next = makePreferences(settings);
    QSignalSpy notRemembered(next.get(), &GWPreferences::passwordNotRemembered);
    QCOMPARE(next->password(), QString());
    // A new object has not reported yet, so even a read that finds nothing raises the signal once.
    QCOMPARE(notRemembered.count(), 1);
}

void TestPreferencesNoSecrets::plainPasswordStillReadAndRemovedBySetPassword()
{
    const QString settings = m_home->root() + QStringLiteral("/plain/Glimwatch.conf");
    QVERIFY(writeFile(settings, "[General]\nusername=carol\npassword=old-plain-pw\n"));
    auto prefs = makePreferences(settings);
    QCOMPARE(prefs->password(), QStringLiteral("old-plain-pw"));
    // Nowhere to move it to: it stays where it was.
    QVERIFY(fileBytes(settings).contains("old-plain-pw"));
    // Setting a password drops the plain entry even though the new one can only be held in memory;
    // after this the file has no password key at all.
    prefs->setPassword(QStringLiteral("new-pw"));
    QVERIFY(!fileBytes(settings).contains("password"));
    QCOMPARE(prefs->password(), QStringLiteral("new-pw"));
    QVERIFY(filesContaining(m_home->root(), "new-pw").isEmpty());
}

QTEST_GUILESS_MAIN(TestPreferencesNoSecrets)
#include "tst_preferences_nosecrets.moc"
