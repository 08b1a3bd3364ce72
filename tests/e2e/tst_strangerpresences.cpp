// A scripted server floods the whole program (controller, session, store) with presences from
// 10,000 senders outside the roster. They go through the bound on new strangers as their
// messages do: the store gains at most the bound's buddies and their events, memory stays
// within a bound, and the dropped presences are told in the system log.

#include "app/GWAppDelegate.h"
#include "core/SystemLog.h"
#include "notify/GWNotifications.h"
#include "prefs/GWAutoLaunch.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/CapturedStderr.h"
#include "support/DBusSession.h"
#include "support/FakeXmppServer.h"
#include "support/FixedSecretStore.h"
#include "support/MemoryWatch.h"
#include "support/QtMessages.h"
#include "support/TempXdgHome.h"

#include <QDBusConnection>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in ASan's quarantine (256 MiB by default) before reuse, which a memory
// bound would count as growth; a small one still catches use after free of recent blocks.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

using namespace gw;
using test::FakeXmppServer;
using test::waitUntil;

namespace {

constexpr int kWait = 60000;
constexpr int kStrangers = 10'000;
// What the flood may add to the process's peak memory: far below what keeping a buddy, a
// roster entry and events for every stranger would take. AddressSanitizer's allocator, red
// zones and shadow memory make every block cost several times as much (the flood measured
// about 22 MiB without it and 93 MiB with it).
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kMemoryBoundKiB = 192 * 1024;
#else
constexpr qint64 kMemoryBoundKiB = 64 * 1024;
#endif

const QString kAlice = QStringLiteral("alice@localhost");

void collectLine(const QString& line, void* lines)
{
    static_cast<QStringList*>(lines)->append(line);
}

// Presences from the strangers, made on demand a hundred at a time: each sender says it is
// online, then offline (the first presence of a sender falls in the sign-in burst: found online).
std::function<QByteArray()> strangerPresences()
{
    auto block = std::make_shared<int>(0);
    return [block]() -> QByteArray {
        if (*block * 100 >= kStrangers)
            return {};
        QByteArray presences;
        for (int i = *block * 100; i < (*block + 1) * 100; ++i) {
            const QByteArray from = "s" + QByteArray::number(i) + "@strangers.example/r";
            presences += "<presence from='" + from + "'><show>chat</show></presence>";
            presences += "<presence from='" + from + "' type='unavailable'/>";
        }
        ++*block;
        return presences;
    };
}

} // namespace

class TestStrangerPresences : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void floodOfStrangerPresencesIsBounded();

private:
    std::unique_ptr<test::DBusSession> m_bus;
};

void TestStrangerPresences::initTestCase()
{
    test::ignoreOffscreenPlatformWarnings();
    // No notification service on this bus: notices become pop-ups on the offscreen screen.
    m_bus = std::make_unique<test::DBusSession>(false);
    QVERIFY(m_bus->isValid());
}

void TestStrangerPresences::floodOfStrangerPresencesIsBounded()
{
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    const QString storePath = GWDataManager::storeSavePath();

    QSettings settings(GWPreferences::defaultSettingsFile(), QSettings::IniFormat);
    FakeXmppServer server;
    QVERIFY(server.isListening());
    settings.setValue(QStringLiteral("username"), kAlice);
    settings.setValue(QStringLiteral("server"), server.address());
    settings.setValue(QStringLiteral("allowUnencrypted"), true); // the scripted peer has no TLS
    settings.setValue(QStringLiteral("autosignin"), false);
    settings.setValue(QStringLiteral("reconnect"), false);
    settings.setValue(QStringLiteral("noteMsg"), false);
    settings.sync();
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' name='Bob Builder' subscription='both'/></query></iq>")
        .sendGenerated(strangerPresences())
        .send("<message from='bob@localhost/x' to='alice@localhost' type='chat'><body>after the flood</body>"
              "</message>")
        .send("</stream:stream>")
        .close();

    QStringList logged;
    setSystemLogSink(collectLine, &logged);
    qint64 growth = 0;
    bool toldInTime = false;
    {
        const test::CapturedStderr quiet(test::artifactDir() + QStringLiteral("/strangerpresences.log"));
        // The whole flood falls in one minute of the bound and in the sign-in burst, however
        // long the machine takes for it: both clocks stand still.
        SessionManagerOptions options;
        options.strangerClock = [] { return qint64(0); };
        options.strangerReportInterval = std::chrono::milliseconds(100);
        options.session.clock = [] { return qint64(0); };
        GWAppDelegate::Instances instances;
        instances.sessionManager = std::make_unique<GWSessionManager>(std::move(options));
        instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
        instances.preferences = std::make_unique<GWPreferences>(
            GWPreferences::defaultSettingsFile(),
            std::make_unique<test::FixedSecretStore>(QStringLiteral("pw")), nullptr, nullptr);
        auto app = std::make_unique<GWAppDelegate>(std::move(instances));
        app->setAlertFunction([](const QString& title, const QString&) { QFAIL(qPrintable(title)); });
        app->applicationDidFinishLaunching();
        const test::MemoryWatch memory;
        app->statusItemSignIn();
        GWSessionManager* manager = GWSessionManager::sharedSessionManager();
        QVERIFY(manager->session());
        // Wait while presences are still being handled, however long that takes.
        int handled = 0;
        connect(manager, &GWSessionManager::buddyOffline, manager, [&] { ++handled; });
        connect(manager, &GWSessionManager::buddyOnline, manager, [&] { ++handled; });
        for (int seen = -1; seen != handled;) {
            seen = handled;
            if (waitUntil([&] { return server.clientClosed() && !manager->session(); }, kWait))
                break;
        }
        QVERIFY(server.clientClosed() && !manager->session());
        growth = memory.growthKiB();
        // The count of dropped presences is told a moment after the first drop.
        toldInTime = waitUntil(
            [&] { return !logged.filter(QStringLiteral("presences from new senders")).isEmpty(); }, kWait);
        app.reset(); // the store closes with it
    }
    setSystemLogSink(nullptr, nullptr);

    // The store: Bob, the first strangers of the minute, each named by its address, and two
    // events each (found online in the sign-in burst, quietly, then offline), then Bob's
    // message.
    const int admitted = GWSessionManager::kNewStrangersPerMinute;
    GWDataManager store(storePath, nullptr);
    Account* alice = store.accountForUsername(kAlice);
    const QList<Event> events = alice->eventsSortedByDate();
    qInfo("peak memory +%lld KiB; %lld buddies, %lld events in the store", growth,
          qint64(alice->buddies().size()), qint64(events.size()));
    QCOMPARE(alice->buddies().size(), qsizetype(1 + admitted));
    QCOMPARE(events.size(), qsizetype(2 * admitted + 1));
    QVERIFY2(growth < kMemoryBoundKiB, qPrintable(QString::number(growth)));
    QStringList buddies;
    for (const Buddy* buddy : alice->buddies()) {
        buddies << buddy->jabberID();
        QCOMPARE(buddy->nickname(),
                 buddy->jabberID() == u"bob@localhost" ? QStringLiteral("Bob Builder") : buddy->jabberID());
    }
    QStringList expected{QStringLiteral("bob@localhost")};
    for (int i = 0; i < admitted; ++i)
        expected << QStringLiteral("s%1@strangers.example").arg(i);
    buddies.sort();
    expected.sort();
    QCOMPARE(buddies, expected);
    for (int i = 0; i < 2 * admitted; ++i)
        QCOMPARE(events.at(i).kind, i % 2 ? QStringLiteral("Offline") : QStringLiteral("Online at sign-in"));
    QCOMPARE(events.last().kind, QStringLiteral("Message: after the flood"));

    // Every dropped presence is told, in lines of their count: both of each stranger beyond
    // the bound. Drops after the last report are told when the program closes, not lost.
    QVERIFY(toldInTime);
    const QRegularExpression told(
        QStringLiteral("^Dropped (\\d+) presences from new senders outside the roster$"));
    qint64 dropped = 0;
    for (const QString& line : std::as_const(logged)) {
        if (const QRegularExpressionMatch match = told.match(line); match.hasMatch())
            dropped += match.captured(1).toLongLong();
    }
    QCOMPARE(dropped, qint64(2 * (kStrangers - admitted)));
}

QTEST_MAIN(TestStrangerPresences)
#include "tst_strangerpresences.moc"
