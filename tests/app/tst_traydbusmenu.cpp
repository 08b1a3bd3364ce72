// The tray menu as a StatusNotifierItem host (KDE Plasma, GNOME's AppIndicator extension) reads
// it: exported over D-Bus in the com.canonical.dbusmenu format, where "_" marks a mnemonic and
// "__" stands for one underscore. A StatusNotifierWatcher runs on a private bus, so Qt exports
// the menu; the test reads it back from another connection and decodes the labels as a host does.

#include "app/GWAppDelegate.h"
#include "notify/GWNotifications.h"
#include "store/GWDataManager.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QTest>
#include <memory>

using namespace gw;

namespace {

// What a dbusmenu host shows for a label: "__" is one "_", a single "_" marks the next
// character as the mnemonic and is not shown.
QString shownLabel(const QString& label)
{
    QString shown;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label.at(i) == QLatin1Char('_')) {
            if (i + 1 < label.size() && label.at(i + 1) == QLatin1Char('_'))
                shown += label.at(++i);
            continue;
        }
        shown += label.at(i);
    }
    return shown;
}

// The labels of a layout node (ia{sv}av) and its children, depth first.
void collectLabels(const QDBusArgument& node, QStringList& labels)
{
    node.beginStructure();
    int id = 0;
    QVariantMap properties;
    node >> id >> properties;
    if (properties.contains(QStringLiteral("label")))
        labels << properties.value(QStringLiteral("label")).toString();
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        collectLabels(child.variant().value<QDBusArgument>(), labels);
    }
    node.endArray();
    node.endStructure();
}

} // namespace

class TestTrayDBusMenu : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void labelsKeepTheirUnderscores();

private:
    QStringList exportedLabels();

    test::ManagedProcess m_watcher;
    std::unique_ptr<test::TempXdgHome> m_home;
    std::unique_ptr<GWAppDelegate> m_app;
};

void TestTrayDBusMenu::initTestCase()
{
    QVERIFY(m_watcher.start(QStringLiteral(GW_SNI_WATCHER), {}));
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    QVERIFY(test::waitUntil(
        [&] { return bus->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value(); },
        10000));
    m_home = std::make_unique<test::TempXdgHome>();
    GWAppDelegate::Instances instances;
    instances.dataManager = std::make_unique<GWDataManager>(QString(), nullptr);
    instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
    m_app = std::make_unique<GWAppDelegate>(std::move(instances));
    m_app->setAlertFunction([](const QString&, const QString&) {});
    m_app->applicationDidFinishLaunching();
    QVERIFY(m_app->trayMenuOverDBus());
}

void TestTrayDBusMenu::cleanupTestCase()
{
    m_app.reset();
    m_home.reset();
    m_watcher.stop();
}

QStringList TestTrayDBusMenu::exportedLabels()
{
    // Asked from a connection of its own and without blocking: the menu is served by this
    // thread's event loop.
    QDBusConnection reader =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("reader"));
    // Qt serves the item and its menu on a connection of their own; the watcher knows it.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("RegisteredStatusNotifierItems");
    QDBusPendingCallWatcher items(reader.asyncCall(get));
    if (!test::waitUntil([&] { return items.isFinished(); }, 10000) || items.isError())
        return {QStringLiteral("error: ") + items.error().message()};
    const QStringList registered =
        items.reply().arguments().value(0).value<QDBusVariant>().variant().toStringList();
    if (registered.isEmpty())
        return {QStringLiteral("error: no StatusNotifierItem registered")};
    const QString item = registered.last();
    QDBusMessage call =
        QDBusMessage::createMethodCall(item, QStringLiteral("/MenuBar"),
                                       QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList{QStringLiteral("label")};
    QDBusPendingCallWatcher pending(reader.asyncCall(call));
    if (!test::waitUntil([&] { return pending.isFinished(); }, 10000) || pending.isError())
        return {QStringLiteral("error: ") + pending.error().message()};
    const QList<QVariant> reply = pending.reply().arguments();
    if (reply.size() != 2)
        return {QStringLiteral("error: reply of %1 values").arg(reply.size())};
    QStringList labels;
    collectLabels(reply.at(1).value<QDBusArgument>(), labels);
    return labels;
}

void TestTrayDBusMenu::labelsKeepTheirUnderscores()
{
    QStringList labels;
    QVERIFY2(test::waitUntil(
                 [&] {
                     labels = exportedLabels();
                     return labels.contains(QStringLiteral("Sign In"));
                 },
                 10000),
             qPrintable(labels.join(u'|')));
    m_app->handleSignonForUsername(QStringLiteral("john_doe@example.org"));
    QVERIFY2(test::waitUntil(
                 [&] {
                     labels = exportedLabels();
                     return labels.contains(QStringLiteral("Sign Out"));
                 },
                 10000),
             qPrintable(labels.join(u'|')));
    QStringList shown;
    for (const QString& label : labels)
        shown << shownLabel(label);
    QVERIFY2(shown.contains(QStringLiteral("Logged in as john_doe@example.org")),
             qPrintable(shown.join(u'|')));
    QVERIFY2(shown.contains(QStringLiteral("Log...")), qPrintable(shown.join(u'|')));
    m_app->handleSignoff();
}

int main(int argc, char* argv[])
{
    // The bus first, with no tray host of its own; an X server, as Qt's tray needs a platform
    // with a desktop theme.
    test::DBusSession bus(false);
    test::XDisplay display(test::XDisplay::Options{1280, 800, true, false});
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestTrayDBusMenu test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traydbusmenu.moc"
