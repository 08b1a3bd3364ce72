// The dispatcher: titles, the one-time choice between the desktop notification service and
// pop-ups, and the exact Notify calls, against a recorder on a private bus.
#include "notify/DesktopNotificationService.h"
#include "notify/GWNotificationWindow.h"
#include "notify/GWNotifications.h"
#include "support/DBusSession.h"
#include "support/NotificationRecorder.h"
#include "support/QtMessages.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QPointer>
#include <QtTest>
#include <climits>

using gw::GWNotifications;
using gw::GWNotificationWindow;
using gw::NoticeFloodBound;
using gw::NoticeSource;
using gw::NoticeType;
using gw::NotificationsOptions;
using gw::test::DBusSession;
using gw::test::NotificationRecorder;
using gw::test::waitUntil;

namespace {

// The dispatcher's own connection to a private bus, closed when done.
class Connection
{
public:
    // connectToBus returns the existing connection when a name is already in use, so the counter
    // gives each object a name of its own: dispatcher-1, dispatcher-2 and so on. Two Connections
    // to one bus therefore never share handlers or state.
    explicit Connection(const QString& address)
        : m_name(QStringLiteral("dispatcher-%1").arg(++s_count))
        , m_bus(QDBusConnection::connectToBus(address, m_name))
    {}
    ~Connection()
    {
        // A QDBusConnection is a reference, and the link stays open while one is held. The member
        // is replaced by an empty connection first, so that disconnectFromBus drops this object's
        // last hold on the name. Dispatchers built on bus() are declared after the Connection in
        // the tests and so are destroyed before it.
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(m_name);
    }
    // A copy would share m_name, and the first of the two to be destroyed would disconnect the
    // other.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const QDBusConnection& bus() const { return m_bus; }

    // A round trip to the service on this connection: whatever the service answered before,
    // this connection has received, and its handlers have run.
    void settle() const
    {
        // The reply is used only as a marker. Messages between two peers keep their order, so once
        // it is here, earlier calls on this connection have reached the service and the service's
        // earlier answers have come back. An error reply finishes the call too, so the result is
        // not looked at.
        const QDBusPendingCall call = m_bus.asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetServerInformation")));
        waitUntil([&] { return call.isFinished(); }, 10000);
        // Handlers may still be queued in the event loop when the reply is seen as finished. This
        // runs them, so a check made right after settle() sees their effects.
        QCoreApplication::processEvents();
    }

private:
    // Shared by the whole process and only counted up, so a name is not reused even after its
    // connection has been closed.
    static inline int s_count = 0;
    // Must stay declared before m_bus: members are initialised in declaration order, and the
    // initialiser of m_bus reads this name.
    QString m_name;
    QDBusConnection m_bus;
};

// The two lists differ only in "body-markup", the entry that decides whether the dispatcher
// escapes a body or sends it as it is.
const QStringList kMarkupCapabilities{QStringLiteral("actions"), QStringLiteral("body"),
                                      QStringLiteral("body-markup")};
const QStringList kPlainCapabilities{QStringLiteral("actions"), QStringLiteral("body")};

// Holds a tag, a bare ampersand and a quoted attribute, so escaping that misses one of these
// characters shows up in the comparison with kTrickyEscaped.
const QString kTricky = QStringLiteral("<b>x</b> & <a href='y'>z</a>");
const QString kTrickyEscaped =
    QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=&apos;y&apos;&gt;z&lt;/a&gt;");

} // namespace

// Qt Test runs the private slots in declaration order and feeds each test the rows of its _data
// twin. A test builds its own bus, recorder and dispatcher, so the state that could leak from one
// test to the next is the process-wide set of visible pop-ups, which cleanup() empties.
class TestNotifications final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void titles_data();
    void titles();
    void sharedInstanceIsInstallable();
    void notifyPassesExactArguments();
    void everyCodeCarriesItsTitle();
    void bodies_data();
    void bodies();
    void bodiesEscapedUntilCapabilitiesAnswer();
    void codesOutsideTheTableDoNothing();
    void serviceAppearingLaterStillGivesPopups();
    void serviceGoingLaterStillGivesNotices();
    void noServiceGivesPopups();
    void noBusGivesPopups();
    void activatableServiceCounts();
    void floodBoundOnEitherRoad_data();
    void floodBoundOnEitherRoad();
    void showActionReportsItsSource();
};

void TestNotifications::initTestCase()
{
    gw::test::ignoreOffscreenPlatformWarnings();
}

// Runs after every test function and every data row, also after a failed one. The tests compare
// the exact number of visible pop-ups, so one left behind would make the next test fail for no
// reason of its own.
void TestNotifications::cleanup()
{
    for (GWNotificationWindow* w : GWNotificationWindow::visibleNotifications())
        w->dispose();
    // A disposed window need not leave the visible set at once, so the set is polled, with the
    // event loop given up to 5 seconds to finish.
    QVERIFY(waitUntil([] { return GWNotificationWindow::visibleNotifications().empty(); }, 5000));
}

// Covers the eight valid codes, 0 to 7, then the nearest neighbours outside them, -1 and 8, and
// both ends of int, where a range check done with arithmetic could overflow.
void TestNotifications::titles_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::newRow("0") << 0 << QStringLiteral("Buddy Online");
    QTest::newRow("1") << 1 << QStringLiteral("Buddy Offline");
    QTest::newRow("2") << 2 << QStringLiteral("Message Received");
    QTest::newRow("3") << 3 << QStringLiteral("Signed Online");
    QTest::newRow("4") << 4 << QStringLiteral("Signed Offline");
    QTest::newRow("5") << 5 << QStringLiteral("Signon Failed");
    QTest::newRow("6") << 6 << QStringLiteral("Typing");
    QTest::newRow("7") << 7 << QStringLiteral("Stopped Typing");
    QTest::newRow("-1") << -1 << QString();
    QTest::newRow("8") << 8 << QString();
    QTest::newRow("INT_MIN") << INT_MIN << QString();
    QTest::newRow("INT_MAX") << INT_MAX << QString();
}

void TestNotifications::titles()
{
    QFETCH(int, code);
    QFETCH(QString, title);
    QCOMPARE(GWNotifications::titleForType(code), title);
    // QCOMPARE treats a null and an empty QString as equal. This second check makes sure that a
    // code outside the table gives a null string and that a valid code does not.
    QCOMPARE(GWNotifications::titleForType(code).isNull(), title.isNull());
}

void TestNotifications::sharedInstanceIsInstallable()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    Connection connection(session.address());
    GWNotifications mine(connection.bus());
    GWNotifications::setSharedNotifications(&mine);
    QCOMPARE(GWNotifications::sharedNotifications(), &mine);
    // Asked twice on purpose: reading the shared instance must neither replace it nor use it up.
    QCOMPARE(GWNotifications::sharedNotifications(), &mine);
    // The shared pointer refers to a local object here. It is cleared before that object goes out
    // of scope, or later users of the shared instance would get a dangling pointer.
    GWNotifications::setSharedNotifications(nullptr);
}

void TestNotifications::notifyPassesExactArguments()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    // The name has to be owned before GWNotifications is built, because the constructor chooses
    // between service and pop-ups once. Registered afterwards, the recorder would never be called,
    // as serviceAppearingLaterStillGivesPopups() shows.
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    QVERIFY(notifications.supportsDesktopNotifications());

    notifications.notifyWithType(NoticeType::MessageReceived, QStringLiteral("Bob: see you at 5"));
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 1; }));
    const NotificationRecorder::Call& call = recorder.calls().front();
    QCOMPARE(call.appName, QStringLiteral("Glimwatch"));
    QCOMPARE(call.replacesId, 0u);
    QCOMPARE(call.appIcon, QString());
    QCOMPARE(call.summary, QStringLiteral("Message Received"));
    QCOMPARE(call.body, QStringLiteral("Bob: see you at 5"));
    // Actions travel as a flat list of pairs, key then label. The key "default" is the one that
    // showActionReportsItsSource() later invokes.
    QCOMPARE(call.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Show")}));
    // Comparing the whole key list also fails on a hint that was added, not only on a missing one.
    QCOMPARE(call.hints.keys(), QStringList{QStringLiteral("urgency")});
    const QVariant urgency = call.hints.value(QStringLiteral("urgency"));
    // The type is checked apart from the value because QVariant converts freely: an int 1 would
    // pass the next comparison, yet go over the bus with another signature.
    QCOMPARE(urgency.metaType(), QMetaType::fromType<uchar>()); // a D-Bus byte
    QCOMPARE(urgency.value<uchar>(), uchar(1));
    QCOMPARE(call.expireTimeout, -1);
    // No pop-up when the service is used.
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());
}

void TestNotifications::everyCodeCarriesItsTitle()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    // Eight notices stay below the ten that one flood window shows, so none is folded. They share
    // one connection, which keeps their order, and that is why the call at index code can be
    // matched with the code itself below.
    for (int code = 0; code < 8; ++code)
        notifications.notifyWithType(code, QStringLiteral("m%1").arg(code));
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 8; }));
    for (int code = 0; code < 8; ++code) {
        QCOMPARE(recorder.calls()[code].summary, GWNotifications::titleForType(code));
        QCOMPARE(recorder.calls()[code].body, QStringLiteral("m%1").arg(code));
    }
    // The capabilities are asked once, at creation.
    QCOMPARE(recorder.capabilityRequests(), 1);
}

void TestNotifications::bodies_data()
{
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("body");

    QTest::newRow("markup read: escaped") << kMarkupCapabilities << kTricky << kTrickyEscaped;
    QTest::newRow("markup read: quotes") << kMarkupCapabilities << QStringLiteral("say \"hi\" & 'bye' <3")
                                         << QStringLiteral("say &quot;hi&quot; &amp; &apos;bye&apos; &lt;3");
    // Text that already looks like an entity is escaped again, so the user reads the characters
    // the peer typed. Leaving known entities alone would turn "&amp;" into a plain ampersand.
    QTest::newRow("markup read: entities stay literal")
        << kMarkupCapabilities << QStringLiteral("&amp;") << QStringLiteral("&amp;amp;");
    QTest::newRow("shown literally: as it is") << kPlainCapabilities << kTricky << kTricky;
    QTest::newRow("no capabilities: as it is") << QStringList{} << kTricky << kTricky;
    QTest::newRow("format specifiers, markup read")
        << kMarkupCapabilities << QStringLiteral("%s %n %@ %1 %%") << QStringLiteral("%s %n %@ %1 %%");
    QTest::newRow("format specifiers, literal")
        << kPlainCapabilities << QStringLiteral("%s %n %@ %1 %%") << QStringLiteral("%s %n %@ %1 %%");
    const QString longLine(600, u'x');
    // The limit is 500 characters plus an ellipsis: of the 600 sent here, 100 are dropped.
    QTest::newRow("long message shortened")
        << kPlainCapabilities << longLine << QString(500, u'x') + QChar(0x2026);
    // Shortening comes before escaping. 500 of the "<" signs are kept, and each then grows to four
    // characters, so the body has 2000 characters and the ellipsis. In the other order the cut
    // could fall inside an entity and far less of the text would be left.
    QTest::newRow("megabyte message shortened") << kMarkupCapabilities << QString(1 << 20, u'<')
                                                << QStringLiteral("&lt;").repeated(500) + QChar(0x2026);
    // Thirty lines are cut to eight: seven with their break and an eighth without, followed by the
    // ellipsis. At 39 characters this is far below the length limit, so the line limit alone is at
    // work.
    QTest::newRow("many lines shortened")
        << kPlainCapabilities << QStringLiteral("line\n").repeated(30)
        << QStringLiteral("line\n").repeated(7) + QStringLiteral("line") + QChar(0x2026);
    // Exactly at the line limit: nothing is cut and no ellipsis is added.
    QTest::newRow("eight lines kept") << kPlainCapabilities << QStringLiteral("a\nb\nc\nd\ne\nf\ng\nh")
                                      << QStringLiteral("a\nb\nc\nd\ne\nf\ng\nh");
    // Each emoji takes two UTF-16 units, so a cut at 500 units would keep the first half of one.
    // The cut steps back to 499, leaving the ellipsis right after the last x.
    QTest::newRow("no half of a surrogate pair")
        << kPlainCapabilities << QString(499, u'x') + QStringLiteral("😀😀")
        << QString(499, u'x') + QChar(0x2026);
    QTest::newRow("non-ASCII") << kMarkupCapabilities << QStringLiteral("Zoë: ça va? 😀 <\u00e9>")
                               << QStringLiteral("Zoë: ça va? 😀 &lt;\u00e9&gt;");
}

void TestNotifications::bodies()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, message);
    QFETCH(QString, body);

    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), capabilities);
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    // The dispatcher asks for the capabilities asynchronously and escapes until the answer is in.
    // Waiting for the request and then settling puts the answer ahead of the notice; without both
    // steps the rows that expect literal text could fail by timing.
    QVERIFY(waitUntil([&] { return recorder.capabilityRequests() == 1; }));
    connection.settle();

    notifications.notifyWithType(NoticeType::MessageReceived, message);
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 1; }));
    QCOMPARE(recorder.calls().front().body, body);
    QCOMPARE(recorder.calls().front().summary, QStringLiteral("Message Received"));
}

void TestNotifications::bodiesEscapedUntilCapabilitiesAnswer()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kPlainCapabilities);
    // Held before the dispatcher exists, since it asks as soon as it is created. This keeps it in
    // the state between question and answer for as long as the test needs.
    recorder.holdCapabilities(true);
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    QVERIFY(waitUntil([&] { return recorder.capabilityRequests() == 1; }));

    notifications.notifyWithType(NoticeType::MessageReceived, kTricky);
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 1; }));
    QCOMPARE(recorder.calls()[0].body, kTrickyEscaped);

    // The service shows bodies literally: from its answer on, the text goes as it is.
    recorder.releaseCapabilities();
    // The round trip follows the released answer, so that answer has been handled before the
    // second notice is built.
    connection.settle();
    notifications.notifyWithType(NoticeType::MessageReceived, kTricky);
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 2; }));
    QCOMPARE(recorder.calls()[1].body, kTricky);
    // A late answer is simply waited for; posting notices meanwhile does not make the dispatcher
    // ask again.
    QCOMPARE(recorder.capabilityRequests(), 1);
}

void TestNotifications::codesOutsideTheTableDoNothing()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications viaService(connection.bus());
    // Nothing listens at this path, so the connection fails and the second dispatcher takes the
    // pop-up road. The loop below can then try both roads with the same codes.
    Connection deadConnection(QStringLiteral("unix:path=/nonexistent/glimwatch-bus"));
    GWNotifications viaPopups(deadConnection.bus());
    QVERIFY(viaService.supportsDesktopNotifications());
    QVERIFY(!viaPopups.supportsDesktopNotifications());

    for (int code : {-1, 8, 9, 100, INT_MIN, INT_MAX}) {
        viaService.notifyWithType(code, QStringLiteral("nothing"));
        viaPopups.notifyWithType(code, QStringLiteral("nothing"));
    }
    // A valid one after them, to know that the invalid ones would have arrived by now.
    viaService.notifyWithType(NoticeType::SignedOffline, QStringLiteral("No longer online"));
    QVERIFY(waitUntil([&] { return !recorder.calls().empty(); }));
    connection.settle();
    QCOMPARE(recorder.calls().size(), std::size_t(1));
    QCOMPARE(recorder.calls().front().summary, QStringLiteral("Signed Offline"));
    // viaPopups got invalid codes only, so a single window here would mean that one of them was
    // let through.
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());
}

void TestNotifications::serviceAppearingLaterStillGivesPopups()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    QVERIFY(!notifications.supportsDesktopNotifications());

    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    QVERIFY(recorder.registerService());
    notifications.notifyWithType(NoticeType::BuddyOnline, QStringLiteral("Bob is now online"));
    // The choice made at creation holds even though the name is owned by now. Notices thus do not
    // switch from one place to another within a session.
    QVERIFY(!notifications.supportsDesktopNotifications());
    const auto visible = GWNotificationWindow::visibleNotifications();
    QCOMPARE(visible.size(), std::size_t(1));
    QCOMPARE(visible.front()->title(), QStringLiteral("Buddy Online"));
    QCOMPARE(visible.front()->message(), QStringLiteral("Bob is now online"));
    QVERIFY(visible.front()->isVisible());
    // Gives a call sent by mistake time to arrive; without it the empty list below would prove
    // nothing.
    connection.settle();
    QVERIFY(recorder.calls().empty());
    QCOMPARE(recorder.capabilityRequests(), 0);
}

void TestNotifications::serviceGoingLaterStillGivesNotices()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    QVERIFY(notifications.supportsDesktopNotifications());

    recorder.unregisterService();
    // With the service chosen at creation, a notice posted while nobody owns the name is dropped:
    // it neither falls back to a pop-up nor waits for the service's return. The count of one at
    // the end confirms this.
    notifications.notifyWithType(NoticeType::BuddyOffline, QStringLiteral("lost"));
    QVERIFY(notifications.supportsDesktopNotifications());
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());

    // Back again: the notices still go to the service.
    QVERIFY(recorder.registerService());
    notifications.notifyWithType(NoticeType::BuddyOffline, QStringLiteral("Bob is now offline"));
    QVERIFY(waitUntil([&] { return !recorder.calls().empty(); }));
    connection.settle();
    QCOMPARE(recorder.calls().size(), std::size_t(1));
    QCOMPARE(recorder.calls().front().body, QStringLiteral("Bob is now offline"));
    QVERIFY(GWNotificationWindow::visibleNotifications().empty());
}

void TestNotifications::noServiceGivesPopups()
{
    DBusSession session(false); // nothing owns the name, nothing can be started
    QVERIFY(session.isValid());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    QVERIFY(!notifications.supportsDesktopNotifications());
    notifications.notifyWithType(NoticeType::SignonFailed, QStringLiteral("Signon failed!"));
    notifications.notifyWithType(NoticeType::SignedOnline, QStringLiteral("Online as alice"));
    const auto visible = GWNotificationWindow::visibleNotifications();
    QCOMPARE(visible.size(), std::size_t(2));
    QCOMPARE(visible[0]->title(), QStringLiteral("Signon Failed"));
    QCOMPARE(visible[1]->title(), QStringLiteral("Signed Online"));
    // Stacked one below the other.
    QVERIFY(visible[1]->y() >= visible[0]->y() + visible[0]->height() + 10);

    // A peer's megabyte of text gives a pop-up of a few lines, not one taller than the screen.
    notifications.notifyWithType(NoticeType::MessageReceived,
                                 QStringLiteral("lorem ipsum dolor sit amet\n").repeated(40000));
    // The newest pop-up is last in the list, so back() is the one with the 40000 lines.
    const GWNotificationWindow* huge = GWNotificationWindow::visibleNotifications().back();
    QCOMPARE(huge->title(), QStringLiteral("Message Received"));
    QVERIFY2(huge->height() < 250, qPrintable(QString::number(huge->height())));
}

void TestNotifications::noBusGivesPopups()
{
    Connection connection(QStringLiteral("unix:path=/nonexistent/glimwatch-bus"));
    QVERIFY(!connection.bus().isConnected());
    GWNotifications notifications(connection.bus());
    QVERIFY(!notifications.supportsDesktopNotifications());
    notifications.notifyWithType(NoticeType::Typing, QStringLiteral("%@ is typing... %s %n"));
    const auto visible = GWNotificationWindow::visibleNotifications();
    QCOMPARE(visible.size(), std::size_t(1));
    QCOMPARE(visible.front()->title(), QStringLiteral("Typing"));
    QCOMPARE(visible.front()->message(), QStringLiteral("%@ is typing... %s %n"));
}

void TestNotifications::activatableServiceCounts()
{
    // A bus that could start the service on demand but has not: that counts as available.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir(dir.path()).mkdir(QStringLiteral("services"));
    // The bus finds activatable services through such files. The command exits at once without
    // taking the name, so the service stays startable in principle but never runs, which is the
    // state this test needs.
    QFile service(dir.filePath(QStringLiteral("services/org.freedesktop.Notifications.service")));
    QVERIFY(service.open(QIODevice::WriteOnly));
    service.write("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
    service.close();
    QFile config(dir.filePath(QStringLiteral("bus.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // Both paths go into one arg() call, which replaces the markers in a single pass. With chained
    // calls, a "%2" inside the first path would be taken for a marker.
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                       "<auth>EXTERNAL</auth><servicedir>%2</servicedir>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(dir.filePath(QStringLiteral("bus")), dir.filePath(QStringLiteral("services")))
            .toUtf8());
    // Closing writes out the buffered text; the daemon started next must read the complete file.
    config.close();
    gw::test::ManagedProcess daemon;
    QVERIFY(daemon.start(QStringLiteral("dbus-daemon"),
                         {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + config.fileName()}));
    // The socket file appears when the daemon binds it, a moment before it listens: wait for a
    // connection that is taken.
    const QString address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("bus"));
    // Each attempt builds a new Connection, and so a new name. Under a fixed name, Qt could hand
    // back the earlier failed connection instead of trying again.
    QVERIFY(waitUntil([&] { return Connection(address).bus().isConnected(); }, 10000));

    {
        // The inner scope destroys the dispatcher and closes its connection while the daemon is
        // still running.
        Connection connection(address);
        QVERIFY(connection.bus().isConnected());
        GWNotifications notifications(connection.bus());
        QVERIFY(notifications.supportsDesktopNotifications());
        notifications.notifyWithType(NoticeType::BuddyOnline, QStringLiteral("Bob is now online"));
        QVERIFY(GWNotificationWindow::visibleNotifications().empty());
    }
    daemon.stop();
}

void TestNotifications::floodBoundOnEitherRoad_data()
{
    QTest::addColumn<bool>("desktop");
    QTest::newRow("desktop service") << true;
    QTest::newRow("pop-ups") << false;
}

void TestNotifications::floodBoundOnEitherRoad()
{
    QFETCH(bool, desktop);
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    if (desktop)
        QVERIFY(recorder.registerService());
    Connection connection(session.address());
    // The dispatcher's clock reads this variable by reference, so the test moves time by assigning
    // to it. The first notice opens a window at 1000, which ends at 6000.
    qint64 now = 1000;
    GWNotifications notifications(connection.bus(), NotificationsOptions{[&] { return now; }, {}});
    QCOMPARE(notifications.supportsDesktopNotifications(), desktop);
    if (desktop) {
        QVERIFY(waitUntil([&] { return recorder.capabilityRequests() == 1; }));
        connection.settle();
    }
    // What reached the user so far: (title, text), oldest first.
    const auto shown = [&] {
        QList<QPair<QString, QString>> out;
        if (desktop) {
            connection.settle();
            for (const auto& call : recorder.calls())
                out.append({call.summary, call.body});
        } else {
            for (const GWNotificationWindow* w : GWNotificationWindow::visibleNotifications())
                out.append({w->title(), w->message()});
        }
        return out;
    };

    // Uses up the ten notices the window shows, so the peer notices that follow, events 200 to
    // 202, are folded.
    for (int i = 0; i < NoticeFloodBound::kBurst; ++i)
        notifications.notifyWithType(NoticeType::BuddyOnline, QStringLiteral("b%1 is now online").arg(i),
                                     NoticeSource{QStringLiteral("b%1").arg(i), 1, 100 + i});
    const QString hostile = QStringLiteral("<b>Eve</b> & %s %n");
    notifications.notifyWithType(NoticeType::MessageReceived, hostile + QStringLiteral(": hi"),
                                 NoticeSource{hostile, 1, 200});
    notifications.notifyWithType(NoticeType::Typing, QStringLiteral("Bob is typing..."),
                                 NoticeSource{QStringLiteral("Bob"), 1, 201});
    // The user's own session is never folded.
    notifications.notifyWithType(NoticeType::SignedOffline, QStringLiteral("No longer online"));
    notifications.notifyWithType(NoticeType::MessageReceived, hostile + QStringLiteral(": bye"),
                                 NoticeSource{hostile, 1, 202});
    QVERIFY(notifications.floodBound().isFolding());

    auto seen = shown();
    // Eleven in all: the ten of the burst and the session's own notice. The three folded ones have
    // left no trace yet.
    QCOMPARE(seen.size(), NoticeFloodBound::kBurst + 1);
    QCOMPARE(seen.back(), qMakePair(QStringLiteral("Signed Offline"), QStringLiteral("No longer online")));
    QCOMPARE(seen.front().second, QStringLiteral("b0 is now online"));

    // Not before the window's end; then one summary, its names shown literally.
    now = 1000 + NoticeFloodBound::kWindowMs - 1;
    notifications.postDueSummary();
    QCOMPARE(shown().size(), NoticeFloodBound::kBurst + 1);
    now = 1000 + NoticeFloodBound::kWindowMs;
    notifications.postDueSummary();
    seen = shown();
    QCOMPARE(seen.size(), NoticeFloodBound::kBurst + 2);
    const QString summary =
        QStringLiteral("Message Received: 2, Typing: 1\nFrom ") + hostile + QStringLiteral(" and Bob");
    // The recorder announces markup, so the summary body is escaped on its way out just like a
    // normal body. The pop-up keeps the raw name.
    const QString summaryAsSent =
        desktop ? QStringLiteral(
                      "Message Received: 2, Typing: 1\nFrom &lt;b&gt;Eve&lt;/b&gt; &amp; %s %n and Bob")
                : summary;
    QCOMPARE(seen.back(), qMakePair(QStringLiteral("3 more notices"), summaryAsSent));

    // The flood goes on into the next window, which folds all it gets; its summary comes ahead
    // of the next notice even when its timer has not fired yet.
    notifications.notifyWithType(NoticeType::BuddyOffline, QStringLiteral("b1 is now offline"),
                                 NoticeSource{QStringLiteral("b1"), 1, 300});
    QCOMPARE(shown().size(), NoticeFloodBound::kBurst + 2);
    // The clock jumps from 6000 to 21000, well past the end of the folding window at 11000. The
    // next call therefore adds two entries: the overdue summary for b1, then b2 itself, shown
    // because the flood is over.
    now += 3 * NoticeFloodBound::kWindowMs;
    notifications.notifyWithType(NoticeType::BuddyOnline, QStringLiteral("b2 is now online"),
                                 NoticeSource{QStringLiteral("b2"), 1, 301});
    seen = shown();
    QCOMPARE(seen.size(), NoticeFloodBound::kBurst + 4);
    QCOMPARE(seen[seen.size() - 2],
             qMakePair(QStringLiteral("1 more notice"), QStringLiteral("Buddy Offline: 1\nFrom b1")));
    QCOMPARE(seen.back(), qMakePair(QStringLiteral("Buddy Online"), QStringLiteral("b2 is now online")));
    QVERIFY(!notifications.floodBound().isFolding());
}

void TestNotifications::showActionReportsItsSource()
{
    DBusSession session(false);
    QVERIFY(session.isValid());
    NotificationRecorder recorder(session.address(), kMarkupCapabilities);
    QVERIFY(recorder.registerService());
    Connection connection(session.address());
    GWNotifications notifications(connection.bus());
    QVERIFY(notifications.supportsDesktopNotifications());
    std::vector<NoticeSource> shows;
    connect(&notifications, &GWNotifications::showRequested, this,
            [&](const NoticeSource& source) { shows.push_back(source); });

    // The recorder is expected to number its notices from 1, so this one is addressed as 1 below
    // and the next as 2.
    notifications.notifyWithType(NoticeType::BuddyOnline, QStringLiteral("Bob is now online"),
                                 NoticeSource{QStringLiteral("Bob"), 3, 42});
    notifications.notifyWithType(NoticeType::SignedOnline, QStringLiteral("Online as alice"));
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 2; }));
    connection.settle(); // the ids the service answered are in

    // Only the default action of a notice this connection posted counts.
    recorder.invokeAction(1, QStringLiteral("other"));
    recorder.sendActionInvoked(recorder.calls()[0].sender, 99, QStringLiteral("default"));
    // The valid signal is sent last. When it has arrived, the two before it have been handled as
    // well, so a count of one shows that both the other action and the unknown id 99 were ignored.
    recorder.invokeAction(1, QStringLiteral("default"));
    QVERIFY(waitUntil([&] { return !shows.empty(); }));
    connection.settle();
    QCOMPARE(shows.size(), std::size_t(1));
    QCOMPARE(shows[0].accountId, 3);
    QCOMPARE(shows[0].eventId, 42);
    QCOMPARE(shows[0].buddyName, QStringLiteral("Bob"));
    // The session's own notice names no event: its Show opens the plain log.
    recorder.invokeAction(2, QStringLiteral("default"));
    QVERIFY(waitUntil([&] { return shows.size() == 2; }));
    QCOMPARE(shows[1].accountId, 0);
    QCOMPARE(shows[1].eventId, 0);

    // Closed, it is forgotten; and a service that never closes its notices fills no list.
    recorder.closeNotice(1);
    connection.settle();
    // The closed notice is tried first and the open one second. The third report carries account
    // 0, not 3, so it came from notice 2. That notice was already used once, so invoking an action
    // does not make the dispatcher forget it.
    recorder.invokeAction(1, QStringLiteral("default"));
    recorder.invokeAction(2, QStringLiteral("default"));
    QVERIFY(waitUntil([&] { return shows.size() == 3; }));
    QCOMPARE(shows[2].accountId, 0);
    const std::size_t many = gw::DesktopNotificationService::kMaxRememberedNotices + 20;
    // Far more than ten at once, yet all of them reach the recorder, so this type is not folded.
    // Folded notices would never fill the list of remembered ids.
    for (std::size_t i = 0; i < many; ++i)
        notifications.notifyWithType(NoticeType::SignonFailed, QStringLiteral("Signon failed!"));
    QVERIFY(waitUntil([&] { return recorder.calls().size() == 2 + many; }));
    // Ids are remembered when the service's replies come in, so the replies must be handled before
    // the list is counted.
    connection.settle();
    QCOMPARE(notifications.desktopService()->rememberedNotices(),
             gw::DesktopNotificationService::kMaxRememberedNotices);
}

// Pop-ups are real windows and need a full GUI application object, unlike the flood bound's own
// test, which runs without one.
QTEST_MAIN(TestNotifications)
#include "tst_notifications.moc"
