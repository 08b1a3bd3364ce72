// Hostile message bodies, sent by a scripted server through the client layer, reach every
// outlet literally and harmlessly: the event log (store rows and the Event Log window), the
// system log (one line each, no format expansion), the desktop notice (escaped where markup is
// read) and the pop-up (plain text). Characters that XML forbids end the stream instead, and
// nothing of them is stored or shown.

#include "app/GWAppDelegate.h"
#include "core/SystemLog.h"
#include "notify/DesktopNotificationService.h"
#include "notify/GWNotificationWindow.h"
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
#include "support/NotificationRecorder.h"
#include "support/QtMessages.h"
#include "support/TempXdgHome.h"
#include "windows/EventTableModel.h"
#include "windows/LogWindow.h"

#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QSettings>
#include <QtTest>
#include <memory>
#include <sqlite3.h>

using namespace gw;
using test::FakeXmppServer;
using test::waitUntil;

namespace {

constexpr int kWait = 30000;
const QString kAlice = QStringLiteral("alice@localhost");
const QString kBobLog = QStringLiteral("Buddy(bob@localhost, \"Bob Builder\")");

QByteArray xmlEscaped(const QString& text)
{
    return text.toHtmlEscaped().toUtf8();
}

void collectLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

// Undoes the system log's escapes (the bodies here hold no backslash of their own).
QString unescapeLogLine(const QString& line)
{
    QString out;
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line.at(i) != u'\\' || i + 1 >= line.size()) {
            out += line.at(i);
            continue;
        }
        const QChar kind = line.at(++i);
        if (kind == u'n') {
            out += u'\n';
        } else if (kind == u'r') {
            out += u'\r';
        } else {
            const int digits = kind == u'x' ? 2 : 4;
            out += QChar(char16_t(line.mid(i + 1, digits).toUInt(nullptr, 16)));
            i += digits;
        }
    }
    return out;
}

// The kind column of the newest event row, as the bytes SQLite holds.
QByteArray lastStoredKind(const QString& path)
{
    sqlite3* db = nullptr;
    QByteArray kind;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT kind FROM event ORDER BY id DESC LIMIT 1", -1, &stmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            kind = QByteArray(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                              sqlite3_column_bytes(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return kind;
}

} // namespace

class TestMessagesShownLiterally : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void bodyReachesEveryOutletLiterally_data();
    void bodyReachesEveryOutletLiterally();

private:
    std::unique_ptr<test::DBusSession> m_bus;
    std::unique_ptr<test::NotificationRecorder> m_recorder;
};

void TestMessagesShownLiterally::initTestCase()
{
    test::ignoreOffscreenPlatformWarnings();
    m_bus = std::make_unique<test::DBusSession>(false);
    QVERIFY(m_bus->isValid());
    // A service that reads markup: what it gets must be escaped.
    m_recorder = std::make_unique<test::NotificationRecorder>(
        m_bus->address(), QStringList{QStringLiteral("body"), QStringLiteral("body-markup")});
    QVERIFY(m_recorder->registerService());
}

void TestMessagesShownLiterally::cleanup()
{
    for (GWNotificationWindow* w : GWNotificationWindow::visibleNotifications())
        w->dispose();
    QVERIFY(waitUntil([] { return GWNotificationWindow::visibleNotifications().empty(); }, 5000));
}

void TestMessagesShownLiterally::bodyReachesEveryOutletLiterally_data()
{
    QTest::addColumn<QByteArray>("wire"); // the <body> element's content on the wire
    QTest::addColumn<QString>("text");    // what the program should take it for; null: the stream ends
    QTest::addColumn<bool>("notices");    // the notification service, or pop-ups

    struct Body
    {
        const char* name;
        QByteArray wire;
        QString text;
    };
    const QString formats = QStringLiteral("%s %n %1 %@ %% %d%x %99999999s %ls");
    const QString markup = QStringLiteral("<b>bold</b> <img src=\"x\" onerror='alert(1)'> &amp; <a href=y>z");
    const QString big = QStringLiteral("ab<&\u00e9\U0001F600 %s\n").repeated(64 * 1024 / 12);
    const std::vector<Body> bodies{
        {"format specifiers", xmlEscaped(formats), formats},
        {"markup", xmlEscaped(markup), markup},
        {"a line that forges a log line", "hi\nGlimwatch: Signed off\r\nGlimwatch: Signed online",
         QStringLiteral("hi\nGlimwatch: Signed off\nGlimwatch: Signed online")},
        {"carriage return by reference", "a&#13;Glimwatch: Signed off",
         QStringLiteral("a\rGlimwatch: Signed off")},
        {"tab and newline", "a\tb\nc", QStringLiteral("a\tb\nc")},
        {"C1 control and line separator", "x\xC2\x85y\xE2\x80\xA8z", QStringLiteral("x\u0085y\u2028z")},
        {"right-to-left override",
         "abc\xE2\x80\xAE"
         "fed",
         QStringLiteral("abc\u202Efed")},
        {"64 KiB", xmlEscaped(big), big},
        {"escape character", "red \x1b[31m", QString()},
        {"control character \\x01", "a\x01z", QString()},
        {"control character \\x1f", "a\x1fz", QString()},
        {"reference to a control character", "a&#27;[2J", QString()},
    };
    for (const Body& body : bodies) {
        QTest::addRow("%s, notice", body.name) << body.wire << body.text << true;
        QTest::addRow("%s, pop-up", body.name) << body.wire << body.text << false;
    }
}

void TestMessagesShownLiterally::bodyReachesEveryOutletLiterally()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, text);
    QFETCH(bool, notices);
    const bool accepted = !text.isNull();

    test::TempXdgHome home;
    QVERIFY(home.isValid());
    FakeXmppServer server;
    QVERIFY(server.isListening());
    QSettings settings(GWPreferences::defaultSettingsFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("username"), kAlice);
    settings.setValue(QStringLiteral("server"), server.address());
    settings.setValue(QStringLiteral("allowUnencrypted"), true); // the scripted peer has no TLS
    settings.setValue(QStringLiteral("autosignin"), false);
    settings.setValue(QStringLiteral("noteMsg"), true);
    settings.sync();
    server.playLegacyLogin()
        .expect("jabber:iq:roster")
        .send("<iq type='result' id='{id}'><query xmlns='jabber:iq:roster'>"
              "<item jid='bob@localhost' name='Bob Builder' subscription='both'/></query></iq>")
        .send("<message from='bob@localhost/x' to='alice@localhost' type='chat'><body>" + wire +
              "</body></message>")
        .send("</stream:stream>")
        .close();

    const qsizetype callsBefore = m_recorder->calls().size();
    QStringList logged;
    const QString storePath = GWDataManager::storeSavePath();
    test::CapturedStderr captured(home.root() + QStringLiteral("/stderr"));
    QVERIFY(captured.isValid());
    setSystemLogSink(collectLog, &logged);
    GWAppDelegate::Instances instances;
    instances.notifications =
        notices ? std::make_unique<GWNotifications>(QDBusConnection::sessionBus())
                : std::make_unique<GWNotifications>(QDBusConnection(QStringLiteral("none")));
    instances.preferences = std::make_unique<GWPreferences>(
        GWPreferences::defaultSettingsFile(), std::make_unique<test::FixedSecretStore>(QStringLiteral("pw")),
        nullptr, nullptr);
    auto app = std::make_unique<GWAppDelegate>(std::move(instances));
    app->setAlertFunction([](const QString& title, const QString&) { QFAIL(qPrintable(title)); });
    app->applicationDidFinishLaunching();
    QCOMPARE(GWNotifications::sharedNotifications()->supportsDesktopNotifications(), notices);
    app->statusItemSignIn();
    QVERIFY(waitUntil(
        [&] { return server.clientClosed() && !GWSessionManager::sharedSessionManager()->session(); },
        kWait));
    setSystemLogSink(nullptr, nullptr);
    const QString message = QStringLiteral("Bob Builder: ") + text;

    // The Event Log window shows the stored kind as it is.
    app->statusItemLog();
    QVERIFY(app->logWindow());
    const EventTableModel* model = app->logWindow()->eventModel();
    QCOMPARE(model->rowCount(), accepted ? 1 : 0);
    if (accepted) {
        QCOMPARE(model->data(model->index(0, EventTableModel::DetailsColumn)).toString(),
                 QStringLiteral("Message: ") + text);
        QCOMPARE(model->data(model->index(0, EventTableModel::BuddyColumn)).toString(),
                 QStringLiteral("Bob Builder"));
    }

    // Notices: the service's body escaped for markup; a pop-up's text as it is, in plain-text
    // widgets only. A long message is shortened the same way in both.
    const auto summaries = [&] {
        QStringList found;
        for (auto i = std::size_t(callsBefore); i < m_recorder->calls().size(); ++i)
            found << m_recorder->calls()[i].summary;
        return found;
    };
    if (notices) // in order on one connection: the message's notice comes before this one
        QVERIFY(waitUntil([&] { return summaries().contains(QStringLiteral("Signed Offline")); }, kWait));
    QStringList bodies;
    for (auto i = std::size_t(callsBefore); i < m_recorder->calls().size(); ++i) {
        if (m_recorder->calls()[i].summary == u"Message Received")
            bodies << m_recorder->calls()[i].body;
    }
    QStringList popups;
    for (const GWNotificationWindow* w : GWNotificationWindow::visibleNotifications()) {
        for (const QLabel* label : w->findChildren<QLabel*>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        if (w->title() == u"Message Received")
            popups << w->message();
    }
    const QString shown = GWNotifications::noticeText(message);
    if (!accepted) {
        QCOMPARE(bodies, QStringList());
        QCOMPARE(popups, QStringList());
    } else if (notices) {
        QCOMPARE(bodies, QStringList{DesktopNotificationService::escapeMarkup(shown)});
        QCOMPARE(popups, QStringList());
    } else {
        QCOMPARE(bodies, QStringList());
        QCOMPARE(popups, QStringList{shown});
    }
    app.reset();

    // The event log, read back: the very characters, and the very bytes in the file.
    {
        GWDataManager store(storePath, nullptr);
        const QList<Event> events = store.accountForUsername(kAlice)->eventsSortedByDate();
        QCOMPARE(events.size(), accepted ? 1 : 0);
        if (accepted)
            QCOMPARE(events.first().kind, QStringLiteral("Message: ") + text);
    }
    if (accepted)
        QCOMPARE(lastStoredKind(storePath), (QStringLiteral("Message: ") + text).toUtf8());

    // The system log: the message as given, with no format expansion ...
    const QString logLine = QStringLiteral("Message from ") + kBobLog + QStringLiteral(": ") + text;
    QCOMPARE(logged.filter(QStringLiteral("Message from ")), accepted ? QStringList{logLine} : QStringList());
    // ... and on standard error one line per record, none of them forged by the body.
    QStringList lines = QString::fromUtf8(captured.contents()).split(u'\n');
    QCOMPARE(lines.takeLast(), QString());
    for (const QString& line : std::as_const(lines))
        QVERIFY2(line.startsWith(QStringLiteral("Glimwatch: ")), qPrintable(line.left(200)));
    QCOMPARE(lines.size(), logged.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(unescapeLogLine(lines.at(i).mid(11)), logged.at(i));
}

QTEST_MAIN(TestMessagesShownLiterally)
#include "tst_messagesshownliterally.moc"
