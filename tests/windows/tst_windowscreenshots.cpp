// The three windows on a real X server with a window manager: they stay above other windows,
// and pictures of them with sample data are written as test artifacts.
#include "WindowsTestEnv.h"

#include "prefs/PreferencesWindow.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/XDisplay.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"

#include <QApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QProcess>
#include <QSet>
#include <QTableView>
#include <QTest>

using namespace gw;
using namespace gw::test;

namespace {

// A small account: buddies with ticks, and a day of their comings and goings.
void addSampleData(GWDataManager& store)
{
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    store.accountForUsername(QStringLiteral("work.account"));
    struct Sample
    {
        const char* jid;
        const char* name;
        bool notify;
    };
    const Sample samples[] = {
        {"-100001@chat.facebook.com", "Bob Builder", true},
        {"-100002@chat.facebook.com", "Carla Diaz", false},
        {"-100003@chat.facebook.com", "Ann Lee", true},
        {"-100004@chat.facebook.com", "Dmitri Ivanov", false},
        {"-100005@chat.facebook.com", "Zoë Martin", false},
        {"-100006@chat.facebook.com", "eve", true},
    };
    QList<Buddy*> buddies;
    for (const Sample& s : samples) {
        Buddy* b = alice->addBuddyWithJID(QString::fromUtf8(s.jid), QString::fromUtf8(s.name));
        b->setNotify(s.notify);
        buddies << b;
    }
    store.saveContext();
    const QDateTime start(QDate(2024, 5, 14), QTime(8, 5), Qt::LocalTime);
    const QStringList kinds{QStringLiteral("Online"), QStringLiteral("Began Typing"),
                            QStringLiteral("Paused Typing"), QStringLiteral("Message: see you at eight?"),
                            QStringLiteral("Offline")};
    for (int i = 0; i < 14; ++i)
        buddies.at(i % buddies.size())->addEventOfKind(kinds.at(i % kinds.size()), start.addSecs(i * 427));
}

// The window as it is on the screen, with its frame and a margin around it.
bool writeShot(const XDisplay& display, QWidget* window, const QString& name)
{
    QTest::qWait(400); // let the window manager map and the toolkit paint
    const QString full = artifactDir() + QStringLiteral("/screen-") + name;
    if (!display.screenshot(full))
        return false;
    QImage screen(full);
    QFile::remove(full);
    if (screen.isNull())
        return false;
    const QRect area = window->frameGeometry().adjusted(-12, -12, 12, 12).intersected(screen.rect());
    const QImage shot = screen.copy(area);
    // A real picture, not an empty or single-coloured screen.
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 3)
        for (int x = 0; x < shot.width(); x += 3)
            colours.insert(shot.pixel(x, y));
    return colours.size() > 8 && shot.save(artifactDir() + u'/' + name);
}

QString wmState(const QWidget* window)
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_STATE")});
    xprop.waitForFinished(5000);
    return QString::fromLatin1(xprop.readAllStandardOutput());
}

} // namespace

class TestWindowScreenshots final : public QObject
{
    Q_OBJECT
public:
    explicit TestWindowScreenshots(const XDisplay* display)
        : m_display(display)
    {}

private Q_SLOTS:
    void initTestCase();
    void preferencesWindow();
    void notificationsWindow();
    void logWindow();

private:
    const XDisplay* m_display;
};

void TestWindowScreenshots::initTestCase()
{
    QVERIFY2(m_display->isValid(), "Xvfb did not start");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestWindowScreenshots::preferencesWindow()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("correct horse"));
    env.prefs->setAutomaticallyReconnect(true);
    const auto window = PreferencesWindow::preferencesWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    QVERIFY(writeShot(*m_display, window.get(), QStringLiteral("prefs-window.png")));
}

void TestWindowScreenshots::notificationsWindow()
{
    WindowsTestEnv env;
    addSampleData(*env.store);
    const auto window = NotificationsWindow::notificationsWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    window->buddyTable()->selectRow(1);
    QVERIFY(writeShot(*m_display, window.get(), QStringLiteral("notifications-window.png")));
}

void TestWindowScreenshots::logWindow()
{
    WindowsTestEnv env;
    addSampleData(*env.store);
    const auto window = LogWindow::logWindow();
    env.focus->showAndCenterWindow(window.get());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(wmState(window.get()).contains(QStringLiteral("_NET_WM_STATE_ABOVE")), 5000);
    GWDeletableTable* table = window->eventTable();
    for (int row : {10, 12})
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(writeShot(*m_display, window.get(), QStringLiteral("log-window.png")));
}

int main(int argc, char* argv[])
{
    // The X server and window manager come first: QApplication connects at once.
    XDisplay display(XDisplay::Options{1024, 700, true, false});
    DBusSession bus(false);
    QApplication app(argc, argv);
    TestWindowScreenshots test(&display);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowscreenshots.moc"
