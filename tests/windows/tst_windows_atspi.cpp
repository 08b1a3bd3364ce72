// The windows as a screen reader finds them: on a private accessibility bus (at-spi2-core's
// launcher and registry), read over D-Bus only, the way Orca reads them. The windows run in this
// process on Xvfb with Qt's AT-SPI bridge on; every answer below went over the bus.
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "support/AtSpiBus.h"
#include "support/DBusSession.h"
#include "support/XDisplay.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/PreferencesWindow.h"
#include "windows/TimelineView.h"
#include "windows/TimelineWindow.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusMessage>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <memory>

using namespace gw;
using namespace gw::test;

namespace {

// Records which objects an application said took the focus.
class FocusListener final : public QObject
{
    Q_OBJECT
public:
    QStringList focused; // object paths, in order

public Q_SLOTS:
    void stateChanged(const QString& state, int on, int, const QDBusVariant&, const QDBusMessage& message)
    {
        if (state == u"focused" && on == 1)
            focused << message.path();
    }
};

} // namespace

class TestWindowsAtSpi final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void credentialFieldsAreNamed();
    void eventLogTellsTheWholeLog();
    void timelineRowsTellNamesAndSpans();

private:
    // The shown window, found over the bus by its title.
    AtSpiObject windowNamed(const QString& title) const;

    std::unique_ptr<AtSpiBus> m_a11y;
    std::unique_ptr<AtSpiReader> m_reader;
    AtSpiObject m_app;
};

void TestWindowsAtSpi::initTestCase()
{
    if (!AtSpiBus::isInstalled())
        QSKIP("at-spi2-core (at-spi-bus-launcher, at-spi2-registryd) is not installed: scripts/setup "
              "installs it");
    m_a11y = std::make_unique<AtSpiBus>();
    QVERIFY2(m_a11y->isValid(), qPrintable(m_a11y->error()));
    m_reader = std::make_unique<AtSpiReader>(m_a11y->connection());
    // Qt's bridge joins the bus it finds on the session bus, then embeds itself in the registry.
    QVERIFY(waitUntil([] { return QAccessible::isActive(); }, 20000));
    QVERIFY(waitUntil(
        [&] {
            m_app = m_reader->application(QCoreApplication::applicationName());
            return !m_app.isNull();
        },
        20000));
}

void TestWindowsAtSpi::cleanupTestCase()
{
    m_reader.reset();
    m_a11y.reset();
}

AtSpiObject TestWindowsAtSpi::windowNamed(const QString& title) const
{
    AtSpiObject window;
    waitUntil(
        [&] {
            for (const AtSpiObject& child : m_reader->children(m_app)) {
                if (m_reader->name(child) == title)
                    window = child;
            }
            return !window.isNull();
        },
        10000);
    return window;
}

void TestWindowsAtSpi::credentialFieldsAreNamed()
{
    WindowsTestEnv env;
    const auto prefs = PreferencesWindow::preferencesWindow();
    prefs->show();
    QVERIFY(QTest::qWaitForWindowExposed(prefs.get()));
    const AtSpiObject window = windowNamed(prefs->windowTitle());
    QVERIFY2(!window.isNull(), qPrintable(m_reader->lastError()));

    // The two text fields, in order, are named by their captions.
    QStringList fieldNames;
    m_reader->find(window, [&](const AtSpiObject& o) {
        if (m_reader->roleName(o) == u"text")
            fieldNames << m_reader->name(o);
        return false;
    });
    QCOMPARE(fieldNames, (QStringList{QStringLiteral("Username:"), QStringLiteral("Password:")}));
    prefs->hide();
}

void TestWindowsAtSpi::eventLogTellsTheWholeLog()
{
    constexpr int kEvents = 5000;
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("bob@example.org"), QStringLiteral("Bob"));
    env.store->saveContext();
    const QDateTime start(QDate(2024, 5, 14), QTime(8, 0), Qt::UTC);
    for (int i = 0; i < kEvents; ++i)
        bob->addEventOfKind(QStringLiteral("Message: number %1").arg(i), start.addSecs(i));
    env.store->saveContext();

    const auto log = LogWindow::logWindow();
    log->show();
    QVERIFY(QTest::qWaitForWindowExposed(log.get()));
    QCOMPARE(log->eventModel()->rowCount(), kEvents);
    // The view itself draws a screenful: what it holds is not what the log holds.
    QVERIFY(log->eventTable()->model()->rowCount() < 100);

    const AtSpiObject window = windowNamed(log->windowTitle());
    QVERIFY2(!window.isNull(), qPrintable(m_reader->lastError()));
    const AtSpiObject table =
        m_reader->find(window, [&](const AtSpiObject& o) { return m_reader->roleName(o) == u"table"; });
    QVERIFY2(!table.isNull(), "no table over AT-SPI");
    QCOMPARE(m_reader->name(table), log->eventTable()->accessibleName());
    QCOMPARE(m_reader->tableRows(table), kEvents);
    QCOMPARE(m_reader->tableColumns(table), int(EventTableModel::ColumnCount));

    // Rows far from the view (which shows the end) read as the log has them, each read alone.
    const qint64 fetchedBefore = log->eventModel()->rowsFetched();
    struct Probe
    {
        int row;
        int column;
        QString text;
    };
    const Probe probes[] = {
        {0, EventTableModel::DetailsColumn, QStringLiteral("Message: number 0")},
        {1234, EventTableModel::BuddyColumn, QStringLiteral("Bob")},
        {1234, EventTableModel::DetailsColumn, QStringLiteral("Message: number 1234")},
        {kEvents - 1, EventTableModel::DetailsColumn, QStringLiteral("Message: number %1").arg(kEvents - 1)}};
    for (const Probe& probe : probes) {
        const AtSpiObject cell = m_reader->tableCell(table, probe.row, probe.column);
        QVERIFY2(!cell.isNull(), qPrintable(m_reader->lastError()));
        QCOMPARE(m_reader->name(cell), probe.text);
        QCOMPARE(m_reader->roleName(cell), QStringLiteral("cell"));
        // Its place, as the table and the cell tell it, is the row asked for.
        const int index = m_reader->tableIndexAt(table, probe.row, probe.column);
        QCOMPARE(m_reader->tableRowAtIndex(table, index), probe.row);
        QCOMPARE(m_reader->indexInParent(cell), index);
    }
    // A row in view is where it is drawn; one far above it is not shown.
    const QTableView* view = log->eventTable();
    const int shownRow = view->model()->rowCount() / 2;
    const int logRow = log->shownRows()->sourceRow(shownRow);
    const QRect drawn = view->visualRect(view->model()->index(shownRow, EventTableModel::DetailsColumn));
    const AtSpiObject pointed = m_reader->childAtPoint(table, view->viewport()->mapToGlobal(drawn.center()));
    QCOMPARE(pointed, m_reader->tableCell(table, logRow, EventTableModel::DetailsColumn));
    QCOMPARE(m_reader->name(pointed), QStringLiteral("Message: number %1").arg(logRow));
    QVERIFY(m_reader->hasState(pointed, AtSpiReader::kStateShowing));
    QVERIFY(!m_reader->hasState(m_reader->tableCell(table, 1234, EventTableModel::DetailsColumn),
                                AtSpiReader::kStateShowing));
    // The window's selection, far from the view, is the table's.
    RowRanges selected;
    selected.add(1000, 1999);
    selected.add(4000, 4000);
    log->setSelectedRows(selected);
    QCOMPARE(
        m_reader->property(table, QStringLiteral("org.a11y.atspi.Table"), QStringLiteral("NSelectedRows"))
            .toInt(),
        1001);
    QVERIFY(m_reader->hasState(m_reader->tableCell(table, 1234, EventTableModel::DetailsColumn),
                               AtSpiReader::kStateSelected));
    QVERIFY(m_reader->hasState(m_reader->tableCell(table, 4000, EventTableModel::BuddyColumn),
                               AtSpiReader::kStateSelected));
    QVERIFY(!m_reader->hasState(m_reader->tableCell(table, 2000, EventTableModel::DetailsColumn),
                                AtSpiReader::kStateSelected));
    for (const auto& [row, expected] :
         {std::pair{999, false}, {1000, true}, {1999, true}, {2000, false}, {4000, true}})
        QCOMPARE(
            m_reader
                ->call(table, QStringLiteral("org.a11y.atspi.Table"), QStringLiteral("IsRowSelected"), {row})
                .toBool(),
            expected);
    log->setSelectedRows({});

    // A page or so per cell read, never the log.
    QVERIFY(log->eventModel()->rowsFetched() - fetchedBefore <= 3 * EventTableModel::kPageSize);
    QCOMPARE(m_reader->name(m_reader->tableCell(table, 0, EventTableModel::DateColumn)),
             EventTableModel::dateText(start));

    // A new event is counted at once.
    bob->addEventOfKind(QStringLiteral("Message: one more"), start.addSecs(kEvents));
    QTRY_COMPARE(m_reader->tableRows(table), kEvents + 1);
    QCOMPARE(m_reader->name(m_reader->tableCell(table, kEvents, EventTableModel::DetailsColumn)),
             QStringLiteral("Message: one more"));
    log->hide();
}

void TestWindowsAtSpi::timelineRowsTellNamesAndSpans()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* bob = alice->addBuddyWithJID(QStringLiteral("bob@example.org"), QStringLiteral("Bob Builder"));
    Buddy* ann = alice->addBuddyWithJID(QStringLiteral("ann@example.org"), QStringLiteral("Ann Lee"));
    alice->addBuddyWithJID(QStringLiteral("dmitri@example.org"), QStringLiteral("Dmitri Ivanov"));
    env.store->saveContext();
    // In local time: the chart and the texts are the user's day.
    const QDate today(2024, 5, 15);
    const auto at = [&](int hour, int minute) { return QDateTime(today, QTime(hour, minute)).toUTC(); };
    bob->addEventOfKind(QStringLiteral("Online"), at(9, 12));
    bob->addEventOfKind(QStringLiteral("Offline"), at(11, 40));
    bob->addEventOfKind(QStringLiteral("Online"), at(14, 3));
    // Weeks before: the chart scrolls back that far.
    ann->addEventOfKind(QStringLiteral("Online"), at(7, 0).addDays(-20));
    ann->addEventOfKind(QStringLiteral("Offline"), at(8, 0).addDays(-20));
    ann->addEventOfKind(QStringLiteral("Online"), at(7, 0));
    ann->addEventOfKind(QStringLiteral("Offline"), at(8, 30));
    env.store->saveContext();

    TimelineWindow timeline([&] { return at(16, 0); });
    timeline.show();
    QVERIFY(QTest::qWaitForWindowExposed(&timeline));
    const TimelineView* view = timeline.timeline();
    QCOMPARE(view->rows().size(), 3);

    const AtSpiObject window = windowNamed(timeline.windowTitle());
    QVERIFY2(!window.isNull(), qPrintable(m_reader->lastError()));
    const AtSpiObject chart = m_reader->findByName(window, view->accessibleName());
    QVERIFY2(!chart.isNull(), "no Timeline over AT-SPI");
    QCOMPARE(m_reader->roleName(chart), QStringLiteral("list"));
    const QList<AtSpiObject> rows = m_reader->children(chart);
    QCOMPARE(rows.size(), 3);

    // Ticked first, then the most recently seen: Bob (online now), Ann, Dmitri (never seen).
    const QString dayName = QLocale().toString(today, QStringLiteral("ddd d MMM"));
    const QString hhmm = QLocale().timeFormat(QLocale::ShortFormat).remove(QStringLiteral(":ss"));
    const auto time = [&](int hour, int minute) { return QLocale().toString(QTime(hour, minute), hhmm); };
    struct Expected
    {
        QString name;
        QString lastSeen;
        QString spans;
    };
    const Expected expected[] = {
        {QStringLiteral("Bob Builder"), QStringLiteral("online now"),
         dayName + QStringLiteral(": online ") + time(9, 12) + u'-' + time(11, 40) + QStringLiteral(", ") +
             time(14, 3) + QStringLiteral("-now")},
        {QStringLiteral("Ann Lee"), QStringLiteral("last seen ") + time(8, 30),
         dayName + QStringLiteral(": online ") + time(7, 0) + u'-' + time(8, 30)},
        {QStringLiteral("Dmitri Ivanov"), QStringLiteral("never seen"),
         dayName + QStringLiteral(": not online")},
    };
    for (int i = 0; i < rows.size(); ++i) {
        QCOMPARE(m_reader->roleName(rows.at(i)), QStringLiteral("list item"));
        QCOMPARE(m_reader->name(rows.at(i)), expected[i].name);
        QCOMPARE(m_reader->description(rows.at(i)), expected[i].lastSeen);
        QCOMPARE(m_reader->text(rows.at(i)), expected[i].spans);
        QCOMPARE(m_reader->indexInParent(rows.at(i)), i);
    }

    // The focus follows the keyboard from row to row, as the application announces it.
    FocusListener listener;
    QVERIFY(m_reader->registerEvent(QStringLiteral("object:state-changed:")));
    QVERIFY(m_a11y->connection().connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                                         QStringLiteral("StateChanged"), &listener,
                                         SLOT(stateChanged(QString, int, int, QDBusVariant, QDBusMessage))));
    timeline.activateWindow();
    timeline.timeline()->setFocus();
    QTRY_VERIFY(timeline.timeline()->hasFocus());
    QTRY_VERIFY(m_reader->hasState(rows.at(0), AtSpiReader::kStateFocused));
    // With the bridge on, a key reaches the widget once the registry has seen it: later.
    QTest::keyClick(timeline.timeline(), Qt::Key_Down);
    QTRY_COMPARE(view->currentRow(), 1);
    QTRY_VERIFY(listener.focused.contains(rows.at(1).path.path()));
    QVERIFY(m_reader->hasState(rows.at(1), AtSpiReader::kStateFocused));
    // Entering the chart, the focus was told to be on its current row, after the chart itself.
    const qsizetype down = listener.focused.indexOf(rows.at(1).path.path());
    QVERIFY2(down > 0 && listener.focused.at(down - 1) == rows.at(0).path.path(),
             qPrintable(listener.focused.join(u' ')));
    QVERIFY(m_reader->hasState(rows.at(1), AtSpiReader::kStateSelected));
    QVERIFY(!m_reader->hasState(rows.at(0), AtSpiReader::kStateFocused));

    // A day back: the row's text is the day now last shown.
    const QDateTime shownTo = view->shownTo();
    QTest::keyClick(timeline.timeline(), Qt::Key_PageUp);
    QTRY_COMPARE(view->shownTo(), shownTo.addDays(-1));
    const QString yesterday = QLocale().toString(today.addDays(-1), QStringLiteral("ddd d MMM"));
    QCOMPARE(m_reader->text(rows.at(1)), yesterday + QStringLiteral(": not online"));
}

int main(int argc, char** argv)
{
    // The session bus first, then the display; Qt's bridge reads this once, before it starts.
    DBusSession bus(false);
    XDisplay display;
    if (!display.isValid()) {
        qWarning("no X server could be started");
        return 1;
    }
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QApplication app(argc, argv);
    TestWindowsAtSpi test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windows_atspi.moc"
