// Start at login through the AutoStart interface: the XDG entries and the do-nothing version
// answer the same calls, each in its own way.
#include "platform/AutoStart.h"
#include "platform/XdgAutoStart.h"
#include "support/TempXdgHome.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <functional>

using namespace gw;
using namespace gw::test;

using AutoStartFactory = std::function<std::unique_ptr<AutoStart>(const QString& program)>;
Q_DECLARE_METATYPE(AutoStartFactory)

class TestAutoStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void enableAndDisable_data();
    void enableAndDisable();
    void entryBooleansReadAsGLibReadsThem_data();
    void entryBooleansReadAsGLibReadsThem();
};

void TestAutoStart::enableAndDisable_data()
{
    QTest::addColumn<AutoStartFactory>("make");
    QTest::addColumn<bool>("takesEffect");
    QTest::addColumn<QString>("location"); // "~" stands for the temporary home

    QTest::newRow("XDG autostart entries")
        << AutoStartFactory([](const QString& program) { return std::make_unique<XdgAutoStart>(program); })
        << true << "~/.config/autostart";
    QTest::newRow("do nothing") << AutoStartFactory([](const QString& program) {
        return std::make_unique<NullAutoStart>(program);
    }) << false << "";
}

void TestAutoStart::enableAndDisable()
{
    QFETCH(AutoStartFactory, make);
    QFETCH(bool, takesEffect);
    QFETCH(QString, location);
    TempXdgHome home;
    QVERIFY(home.isValid());
    location.replace(QLatin1Char('~'), home.home());
    const QString autostartDir = home.configHome() + QStringLiteral("/autostart");

    const std::unique_ptr<AutoStart> autoStart = make(QStringLiteral("/bin/sh"));
    QCOMPARE(autoStart->program(), QStringLiteral("/bin/sh"));
    QCOMPARE(autoStart->location(), location);
    QVERIFY(!autoStart->isEnabled());

    autoStart->enable();
    QCOMPARE(autoStart->isEnabled(), takesEffect);
    QCOMPARE(QDir(autostartDir).entryList(QDir::Files).size(), takesEffect ? 1 : 0);
    // A second program's entry is its own.
    QVERIFY(!make(QStringLiteral("/bin/true"))->isEnabled());

    autoStart->disable();
    QVERIFY(!autoStart->isEnabled());
    QVERIFY(QDir(autostartDir).entryList(QDir::Files).isEmpty());
}

void TestAutoStart::entryBooleansReadAsGLibReadsThem_data()
{
    QTest::addColumn<QString>("line"); // in the entry's [Desktop Entry] group
    QTest::addColumn<bool>("enabled");

    // The session's switch: off for GLib's false values only.
    QTest::newRow("enabled=false") << "X-GNOME-Autostart-enabled=false" << false;
    QTest::newRow("enabled=0") << "X-GNOME-Autostart-enabled=0" << false;
    QTest::newRow("enabled=true") << "X-GNOME-Autostart-enabled=true" << true;
    QTest::newRow("enabled=1") << "X-GNOME-Autostart-enabled=1" << true;
    QTest::newRow("enabled=False (no boolean)") << "X-GNOME-Autostart-enabled=False" << true;
    QTest::newRow("enabled=00 (no boolean)") << "X-GNOME-Autostart-enabled=00" << true;
    // XDG's way of removing an entry: hidden for GLib's true values only.
    QTest::newRow("Hidden=true") << "Hidden=true" << false;
    QTest::newRow("Hidden=1") << "Hidden=1" << false;
    QTest::newRow("Hidden=false") << "Hidden=false" << true;
    QTest::newRow("Hidden=0") << "Hidden=0" << true;
    QTest::newRow("Hidden=yes (no boolean)") << "Hidden=yes" << true;
}

void TestAutoStart::entryBooleansReadAsGLibReadsThem()
{
    QFETCH(QString, line);
    QFETCH(bool, enabled);
    TempXdgHome home;
    QVERIFY(home.isValid());
    const QString autostartDir = home.configHome() + QStringLiteral("/autostart");
    QVERIFY(QDir().mkpath(autostartDir));
    QFile entry(autostartDir + QStringLiteral("/sh.desktop"));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nExec=/bin/sh\n%1\n").arg(line).toUtf8());
    entry.close();

    XdgAutoStart autoStart(QStringLiteral("/bin/sh"));
    QCOMPARE(autoStart.isEnabled(), enabled);
    if (enabled)
        return;
    // An entry switched off either way is switched on again, or left for a new one.
    autoStart.enable();
    QVERIFY(autoStart.isEnabled());
}

QTEST_GUILESS_MAIN(TestAutoStart)
#include "tst_autostart.moc"
