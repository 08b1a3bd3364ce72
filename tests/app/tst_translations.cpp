// The German translation, loaded the way the program loads it: every window, the tray menu, the
// alerts and the notices are walked once in English (no translator) and once in German, and a
// text that comes out the same both times is English left over, unless it is a name, an address
// or a number. And the real program, started on an X server under a German desktop's LANG,
// speaks German with nothing else set. Whether the .ts files are complete is the
// check_translations test's.

#include "app/GWAppDelegate.h"
#include "app/SecondLaunch.h"
#include "app/Translations.h"
#include "notify/GWNotifications.h"
#include "notify/NoticeFloodBound.h"
#include "prefs/GWPreferences.h"
#include "store/EventKind.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"
#include "support/XDisplay.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"
#include "windows/PreferencesWindow.h"
#include "windows/TimelineView.h"
#include "windows/TimelineWindow.h"
#include "xmpp/Element.h"
#include "xmpp/TlsTrust.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDBusConnection>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSslError>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <memory>

using namespace gw;

namespace {

// Collects the texts of one surface as a list of place and text, and compares two such lists entry
// by entry. walk() builds a fresh controller over a temporary home, opens or drives the surface
// and appends what it finds, empty texts included, so that entry i means the same spot in both
// lists. The language is process-wide (the default locale and the application's translators), so
// it must be set before walk() is called, and cleanup() puts English back. walk() also needs the
// session bus that initTestCase() starts. The last test runs separate processes instead and looks
// at window titles from outside.
struct Shown
{
    QString where;
    QString text;
};

// What may read the same in both languages: names, addresses and numbers, never a sentence.
bool sameInEveryLanguage(const QString& text)
{
    // Compared as a whole text: "Glimwatch" alone passes, a sentence with the name in it does not.
    static const QStringList names = {QStringLiteral("Glimwatch"), QStringLiteral("OK"),
                                      QStringLiteral("\u221A")};
    // Whitespace on either side of the @ fails the match, so "alice@localhost" passes but a
    // sentence that mentions it does not.
    static const QRegularExpression address(QStringLiteral("^\\S+@\\S+$"));
    // One letter is enough to fail: "12:30" passes, "5 min" must be translated. An empty text does
    // not match either.
    static const QRegularExpression number(QStringLiteral("^[\\d\\s.,:/%-]+$"));
    return names.contains(text) || address.match(text).hasMatch() || number.match(text).hasMatch();
}

// Every text a person sees or hears of one widget, each with where it was found.
void collectWidget(const QWidget* widget, QList<Shown>& out)
{
    // The C++ class name, which no translator touches, so a finding is labelled alike in both
    // languages.
    const QString where = QString::fromLatin1(widget->metaObject()->className());
    // Empty texts are appended as well. Leaving them out would shift the later entries whenever
    // only one language has a text, and the comparison goes by position.
    const auto add = [&](const char* what, const QString& text) {
        out.append({where + u' ' + QLatin1String(what), text});
    };
    if (widget->isWindow())
        add("title", widget->windowTitle());
    add("tooltip", widget->toolTip());
    add("accessible name", widget->accessibleName());
    add("accessible description", widget->accessibleDescription());
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        add("label", label->text());
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        add("button", button->text());
    // Only the placeholder: the field's own text is the user's data, not the program's wording.
    if (const auto* field = qobject_cast<const QLineEdit*>(widget))
        add("placeholder", field->placeholderText());
    if (const auto* box = qobject_cast<const QComboBox*>(widget)) {
        for (int i = 0; i < box->count(); ++i)
            add("item", box->itemText(i));
    }
    // A view may have no model yet, hence the second condition. Only the column headers are read;
    // the cells hold data.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(widget); view && view->model()) {
        for (int column = 0; column < view->model()->columnCount(); ++column) {
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole)})
                add("header", view->model()->headerData(column, Qt::Horizontal, role).toString());
        }
    }
    for (const QAction* action : widget->actions())
        add("action", action->text());
}

// A null root fails the running test but returns only from here, so the caller goes on with a
// shorter list.
void collectTree(const QWidget* root, QList<Shown>& out)
{
    QVERIFY(root);
    collectWidget(root, out);
    // The search is recursive and takes hidden children too, so pages that are not in front are
    // read without being opened.
    for (const QWidget* child : root->findChildren<QWidget*>())
        collectWidget(child, out);
}

enum class Surface
{
    Preferences,
    NotificationPreferences,
    EventLog,
    Timeline,
    TrayMenu,
    Alerts,
    Notices
};

} // namespace

// The macro specializes a Qt template, so it has to stand at global scope, after the unnamed
// namespace is closed.
Q_DECLARE_METATYPE(Surface)

class TestTranslations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this after each data row, also when the row failed half-way, so German does
    // not leak into the next one.
    void cleanup();

    void englishLeftInGerman_data();
    void englishLeftInGerman();
    void programFollowsTheSystemLocale();

private:
    // A fresh controller over a store with one account and two buddies (one seen online an hour
    // ago, one never), and the texts of one surface as they come out in the current language.
    void walk(Surface surface, QList<Shown>& out, const QString& screenshot = {});
    static void useGerman();
    static void useEnglish();

    // Held for the whole run, because each walk() connects its notifications to the session bus.
    std::unique_ptr<test::DBusSession> m_bus;
};

void TestTranslations::initTestCase()
{
    // No notification service here: notices become Glimwatch's own pop-ups.
    m_bus = std::make_unique<test::DBusSession>(false);
    QVERIFY(m_bus->isValid());
    // Points the system bus at the same private daemon, so that code asking for it does not reach
    // the machine's own.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_bus->address().toUtf8());
}

void TestTranslations::cleanup()
{
    useEnglish();
}

void TestTranslations::useGerman()
{
    const QLocale german(QLocale::German, QLocale::Germany);
    QLocale::setDefault(german);
    // A failure here returns only from useGerman(). The caller walks on, but the row is already
    // marked as failed.
    QVERIFY2(installTranslations(german), "no German translation built into the program");
}

// English is the source text and needs no translator. With none installed the list is empty and
// only the locale is set, to a fixed one, so that the machine's own settings do not matter.
void TestTranslations::useEnglish()
{
    // Each translator is the application's child; a deleted one is taken out of use.
    qDeleteAll(qApp->findChildren<QTranslator*>(Qt::FindDirectChildrenOnly));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestTranslations::walk(Surface surface, QList<Shown>& out, const QString& screenshot)
{
    // Declared first and so destroyed last, after the controller and the store that work in it.
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    {
        // The inner scope matters: the destructor writes the file out before the controller is
        // made.
        QSettings settings(home.configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("username"), QStringLiteral("alice@localhost"));
        settings.setValue(QStringLiteral("autosignin"), false);
        // A loopback address keeps a connection attempt on this machine.
        settings.setValue(QStringLiteral("server"), QStringLiteral("127.0.0.1:1"));
    }
    GWAppDelegate::Instances instances;
    instances.dataManager = std::make_unique<GWDataManager>(QString(), nullptr);
    instances.notifications = std::make_unique<GWNotifications>(QDBusConnection::sessionBus());
    // Taken before the move below empties the unique_ptr. The pointer is borrowed, not to be
    // deleted here.
    GWDataManager* store = instances.dataManager.get();
    // Before the controller, which may still tell something as it goes.
    QStringList alerts;
    QStringList notices;
    auto app = std::make_unique<GWAppDelegate>(std::move(instances));
    // Set before launching, so that an alert raised during the launch is recorded too. Each alert
    // adds two entries, title and message.
    app->setAlertFunction(
        [&alerts](const QString& title, const QString& message) { alerts << title << message; });
    connect(app.get(), &GWAppDelegate::noticeSent, this,
            [&notices](int, const QString& text) { notices << text; });
    app->applicationDidFinishLaunching();

    Account* account = store->accountForUsername(QStringLiteral("alice@localhost"));
    Buddy* bob = account->buddyWithJID(QStringLiteral("bob@localhost"));
    Buddy* carol = account->buddyWithJID(QStringLiteral("carol@localhost"));
    bob->setNotify(true);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Carol was online from two hours ago until one hour ago; the timeline case below aims at the
    // middle of that span.
    carol->addEventOfKind(eventkind::online(), now.addSecs(-2 * 3600));
    carol->addEventOfKind(eventkind::offline(), now.addSecs(-3600));

    // Does nothing without a file name, which is how the English walk leaves no picture.
    const auto shoot = [&](QWidget* widget) {
        if (!screenshot.isEmpty())
            QVERIFY(widget->grab().save(test::artifactDir() + u'/' + screenshot));
    };
    switch (surface) {
    case Surface::Preferences:
        app->statusItemPrefences();
        collectTree(app->preferencesWindow(), out);
        shoot(app->preferencesWindow());
        break;
    case Surface::NotificationPreferences:
        app->statusItemNotifications();
        collectTree(app->notificationsWindow(), out);
        break;
    case Surface::EventLog: {
        app->statusItemLog();
        collectTree(app->logWindow(), out);
        // The export's file dialog: its title and the file name it offers.
        QTimer::singleShot(0, this, [&out] {
            // Runs inside the dialog's own event loop: exportLog() below blocks until the dialog
            // closes, so the timer has to be queued before that call, and reject() is what lets it
            // return.
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            out.append({QStringLiteral("export dialog title"), dialog->windowTitle()});
            // The folder and the last suffix are cut off, so only the offered name is compared and
            // not a path that differs between the walks.
            const QStringList files = dialog->selectedFiles();
            out.append({QStringLiteral("export file name"),
                        files.isEmpty() ? QString() : QFileInfo(files.front()).completeBaseName()});
            dialog->reject();
        });
        app->logWindow()->exportLog();
        // The export's failure, as its alert tells it.
        const QString error =
            app->logWindow()->exportToFile(home.root() + QStringLiteral("/none/log.csv"), ExportFormat::Csv);
        // Cut where the path begins. The temporary folder differs between the two walks, and with
        // it in the text an untranslated message would look different and pass. Without the path
        // in it, indexOf() gives -1 and left() keeps the whole text.
        out.append({QStringLiteral("export failure"), error.left(error.indexOf(home.root()))});
        break;
    }
    case Surface::Timeline: {
        app->statusItemTimeline();
        collectTree(app->timelineWindow(), out);
        // The rows' last-seen column and hover texts: beside the name, and over a bar.
        const auto* view = app->timelineWindow()->findChild<TimelineView*>();
        QVERIFY(view);
        for (int row = 0; row < view->rows().size(); ++row) {
            // 90 minutes back lies between Carol's two events, so in her row the point is over the
            // bar. Its height is used again with x = 4 to hit the name at the left edge of the
            // same row.
            const QPoint bar = view->pointAt(row, now.addSecs(-90 * 60));
            out.append({QStringLiteral("timeline name tooltip"), view->toolTipAt(QPoint(4, bar.y()))});
            out.append({QStringLiteral("timeline bar tooltip"), view->toolTipAt(bar)});
            out.append({QStringLiteral("timeline last seen"), view->lastSeenText(view->rows().at(row))});
        }
        break;
    }
    case Surface::TrayMenu:
        // Read twice, before and after the sign-on, as the menu may offer other entries in each
        // state.
        collectTree(app->menu(), out);
        app->handleSignonForUsername(QStringLiteral("alice@localhost"));
        collectTree(app->menu(), out);
        // The menu was never popped up, so it is given its proper size before it is grabbed.
        app->menu()->adjustSize();
        shoot(app->menu());
        break;
    case Surface::Alerts: {
        // Emptied first, so that the sign-in below is asked for without an account.
        GWPreferences::sharedPreferences()->setUsername(QString());
        app->statusItemSignIn();
        app->sessionManagerCertificateRefused(
            {QStringLiteral("localhost"), QSslCertificate(),
             xmpp::certificateProblems({QSslError(QSslError::SelfSignedCertificate)})});
        // This alert is a message box of its own and does not come through the function set above,
        // so its widgets are walked like a window's.
        QMessageBox* box = app->certificateAlert();
        QVERIFY(box);
        collectTree(box, out);
        out.append({QStringLiteral("certificate alert's details"), box->informativeText()});
        for (const QString& text : alerts)
            out.append({QStringLiteral("alert"), text});
        break;
    }
    case Surface::Notices: {
        // The calls follow a session's course: signed on, Bob coming, going and typing, then a
        // failed sign-on and the sign-off.
        app->sessionManagerSignedOn();
        app->sessionManagerBuddyOnline(bob);
        app->sessionManagerBuddyOffline(bob);
        for (const char* state : {"composing", "paused"}) {
            xmpp::Element typing(QStringLiteral("message"), QStringLiteral("jabber:client"));
            typing.appendChild(xmpp::Element(QString::fromLatin1(state)));
            app->sessionManagerTypingReceived(typing, bob);
        }
        app->sessionManagerSignonFailed();
        app->sessionManagerSignedOff();
        for (const QString& text : notices)
            out.append({QStringLiteral("notice"), text});
        // Asked for by number, so a type that none of the calls above raised has its title checked
        // too.
        for (int type = 0; type < NoticeFloodBound::kNoticeTypes; ++type)
            out.append({QStringLiteral("notice title"), GWNotifications::titleForType(type)});
        // A flood's summary, with one and with many.
        for (int count : {1, 5}) {
            NoticeFloodBound::Summary summary;
            // Count 1 gives Bob and 0 others, count 5 gives Bob and 4 others, which brings out
            // both the singular and the plural wording.
            summary.total = count;
            summary.perType[0] = count;
            summary.buddies = {QStringLiteral("Bob")};
            summary.otherBuddies = count - 1;
            out.append({QStringLiteral("summary title"), summary.title()});
            out.append({QStringLiteral("summary"), summary.message()});
        }
        break;
    }
    }
}

void TestTranslations::englishLeftInGerman_data()
{
    QTest::addColumn<Surface>("surface");
    QTest::addColumn<QString>("screenshot");
    QTest::newRow("Preferences") << Surface::Preferences << QStringLiteral("preferences-de.png");
    QTest::newRow("Notification Preferences") << Surface::NotificationPreferences << QString();
    QTest::newRow("Event Log") << Surface::EventLog << QString();
    QTest::newRow("Timeline") << Surface::Timeline << QString();
    QTest::newRow("tray menu") << Surface::TrayMenu << QStringLiteral("traymenu-de.png");
    QTest::newRow("alerts") << Surface::Alerts << QString();
    QTest::newRow("notices") << Surface::Notices << QString();
}

void TestTranslations::englishLeftInGerman()
{
    QFETCH(Surface, surface);
    QFETCH(QString, screenshot);

    // Needed for the first row too, since the process starts with the machine's locale.
    useEnglish();
    QList<Shown> english;
    walk(surface, english);
    useGerman();
    QList<Shown> german;
    walk(surface, german, screenshot);

    // The loop below indexes both lists with one counter, so unequal sizes must stop the test
    // here. A walk that broke off early can show up here as well.
    QCOMPARE(german.size(), english.size());
    QStringList leftOver;
    int texts = 0;
    for (qsizetype i = 0; i < english.size(); ++i) {
        const QString& en = english.at(i).text;
        const QString& de = german.at(i).text;
        if (en.isEmpty() && de.isEmpty())
            continue;
        ++texts;
        // "OK" twice passes as a name. A sentence that is the same twice is reported, and so is an
        // English text whose German is empty. A text only German has is let through.
        if ((en == de && !sameInEveryLanguage(en)) || de.isEmpty())
            leftOver << english.at(i).where + QStringLiteral(": \"") + en + QStringLiteral("\" / \"") + de +
                            u'"';
    }
    // Without this, a walk that found only empty texts would pass.
    QVERIFY2(texts > 0, "nothing was shown");
    QVERIFY2(leftOver.isEmpty(), qPrintable(leftOver.join(u'\n')));
}

void TestTranslations::programFollowsTheSystemLocale()
{
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    test::XDisplay display;
    QVERIFY(display.isValid());
    test::DBusSession bus(false);
    QVERIFY(bus.isValid());
    // Copied once the home, the display and the bus are up, so that what they set in this
    // process's environment reaches the program.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These take precedence over LANG, so one left set by the machine would decide the language
    // instead.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    const auto start = [&](QProcess& process) {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(GW_GLIMWATCH), {});
        return process.waitForStarted(10000);
    };
    QProcess first;
    QVERIFY(start(first));
    // The socket shows that the first copy is listening. A second one started earlier might find
    // nobody to ask.
    QVERIFY(test::waitUntil([] { return QFile::exists(SecondLaunch::socketPathBesideLock()); }, 20000));
    // A second launch opens the running copy's Preferences, under its German title.
    QProcess second;
    QVERIFY(start(second));
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    // Kept in a variable instead of being checked at once, since a failing check would return
    // before the first copy is stopped. The window is looked for under the first process's number,
    // not the second's.
    const bool shown = test::waitUntil(
        [&] {
            return !test::XDisplay::visibleWindowsOf(first.processId(), QStringLiteral("Einstellungen"))
                        .isEmpty();
        },
        15000);
    if (shown)
        display.screenshot(test::artifactDir() + QStringLiteral("/preferences-de-x11.png"));
    first.terminate();
    if (!first.waitForFinished(10000)) {
        first.kill();
        first.waitForFinished(5000);
    }
    // Read after the process has ended, so the message holds its remaining output, errors
    // included, as the channels are merged.
    QVERIFY2(shown, first.readAll().constData());
}

// Makes a full QApplication, which the widgets need.
QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
