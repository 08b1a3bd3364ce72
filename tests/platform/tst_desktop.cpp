// The choices Desktop makes: the notification path by what the session bus offers, the window
// system by the X server in use, the secret store and the autostart entries.
#include "platform/Desktop.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QTest>

using namespace gw;
using namespace gw::test;

Q_DECLARE_METATYPE(gw::Desktop::NotificationPath)

class TestDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void notificationPath_data();
    void notificationPath();
    void windowSystemUnderX11WithWindowManager();
    void secretStoreWithoutServiceIsUnavailable();
    void autoStartIsXdgEntriesOfTheProgram();
    void installedProgram();
};

// Each row on a bus of its own: with or without the service directories (the test bus
// configuration can start a notification daemon on demand) and with or without an owner of
// the notification service's name.
void TestDesktop::notificationPath_data()
{
    QTest::addColumn<bool>("activatable");
    QTest::addColumn<bool>("owned");
    QTest::addColumn<Desktop::NotificationPath>("expected");

    QTest::newRow("nothing on the bus") << false << false << Desktop::NotificationPath::PopUps;
    QTest::newRow("a daemon owns the name") << false << true << Desktop::NotificationPath::DesktopService;
    QTest::newRow("the bus can start one") << true << false << Desktop::NotificationPath::DesktopService;
}

void TestDesktop::notificationPath()
{
    QFETCH(bool, activatable);
    QFETCH(bool, owned);
    QFETCH(Desktop::NotificationPath, expected);
    DBusSession session(activatable);
    QVERIFY(session.isValid());
    const QString name = QStringLiteral("desktop-test-%1").arg(QTest::currentDataTag());
    QDBusConnection bus = QDBusConnection::connectToBus(session.address(), name);
    QVERIFY(bus.isConnected());
    std::optional<QDBusConnection> owner;
    if (owned) {
        owner = QDBusConnection::connectToBus(session.address(), name + QStringLiteral("-owner"));
        QVERIFY(owner->registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    QCOMPARE(Desktop::notificationPath(bus), expected);
    if (owner) {
        owner->unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(name + QStringLiteral("-owner"));
    }
    QDBusConnection::disconnectFromBus(name);
}

void TestDesktop::windowSystemUnderX11WithWindowManager()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const std::unique_ptr<WindowSystem> system = Desktop::makeWindowSystem();
    QVERIFY(system->isAvailable());
    QVERIFY(system->followsActiveProcess());
    // The process-wide one is the same choice.
    QVERIFY(windowSystem().isAvailable());
}

void TestDesktop::secretStoreWithoutServiceIsUnavailable()
{
    // The session bus of this test has no service directories: no Secret Service can start.
    const std::unique_ptr<SecretStore> store = Desktop::makeSecretStore();
    const SecretStore::Lookup found =
        store->lookup(QStringLiteral("Glimwatch"), QStringLiteral("me@example.org"));
    QCOMPARE(found.status, SecretStore::Status::Unavailable);
    QVERIFY(found.secret.isEmpty());
}

void TestDesktop::autoStartIsXdgEntriesOfTheProgram()
{
    TempXdgHome home;
    QVERIFY(home.isValid());
    const std::unique_ptr<AutoStart> autoStart = Desktop::makeAutoStart(QStringLiteral("/bin/sh"));
    QCOMPARE(autoStart->program(), QStringLiteral("/bin/sh"));
    QCOMPARE(autoStart->location(), home.configHome() + QStringLiteral("/autostart"));
    QVERIFY(!autoStart->isEnabled());
    autoStart->enable();
    QVERIFY(autoStart->isEnabled());
    QCOMPARE(QDir(autoStart->location()).entryList(QDir::Files),
             QStringList{QStringLiteral("glimwatch.desktop")});
    autoStart->disable();
    QVERIFY(!autoStart->isEnabled());
    QVERIFY(QDir(autoStart->location()).entryList(QDir::Files).isEmpty());
}

void TestDesktop::installedProgram()
{
    const QByteArray saved = qgetenv("APPIMAGE");
    const bool hadImage = qEnvironmentVariableIsSet("APPIMAGE");
    qunsetenv("APPIMAGE");
    QCOMPARE(Desktop::installedProgram(), QCoreApplication::applicationFilePath());
    qputenv("APPIMAGE", "/opt/apps/Glimwatch.AppImage");
    QCOMPARE(Desktop::installedProgram(), QStringLiteral("/opt/apps/Glimwatch.AppImage"));
    if (hadImage)
        qputenv("APPIMAGE", saved);
    else
        qunsetenv("APPIMAGE");
}

int main(int argc, char** argv)
{
    // The bus first (without service directories, so nothing starts on demand), then the
    // display with its window manager, then Qt on it.
    DBusSession bus(false);
    XDisplay display;
    if (!display.isValid()) {
        qWarning("no X server could be started");
        return 1;
    }
    QGuiApplication app(argc, argv);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop.moc"
