// Start at login through the AutoStart interface: the XDG entries and the do-nothing version
// answer the same calls, each in its own way.
#include "platform/AutoStart.h"
#include "platform/XdgAutoStart.h"
#include "support/TempXdgHome.h"

#include <QDir>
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

QTEST_GUILESS_MAIN(TestAutoStart)
#include "tst_autostart.moc"
