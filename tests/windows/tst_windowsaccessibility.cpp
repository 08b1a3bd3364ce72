// What a screen reader and a larger font find in each window: every control named (through the
// accessibility interfaces Qt gives the desktop's bridge), the tables and their headers named,
// and no caption, switch or button cut from 8 to 16 points.
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/NotificationsWindow.h"
#include "windows/PreferencesWindow.h"
#include "windows/TimelineWindow.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <functional>

using namespace gw;
using namespace gw::test;

namespace {

// Builds each of the four windows over a sample store and examines it in two ways: by walking its
// tree of accessibility nodes, and by comparing the shown widgets with their size hints. The two
// data-driven tests carry a Window as an int in their rows, cast it back and hand it to build,
// which makes a fresh window. Each test first creates a WindowsTestEnv and fills its store, so
// that a window has rows as soon as it exists. Both examinations collect what they find in string
// lists, and one failure then names all the offenders at once.
enum class Window
{
    Preferences,
    Notifications,
    Log,
    Timeline
};

// alice with three buddies and a few events, so the tables have rows.
void addSampleData(GWDataManager& store)
{
    Account* alice = store.accountForUsername(QStringLiteral("alice"));
    store.accountForUsername(QStringLiteral("work.account"));
    Buddy* bob =
        alice->addBuddyWithJID(QStringLiteral("-1@chat.facebook.com"), QStringLiteral("Bob Builder"));
    Buddy* ann = alice->addBuddyWithJID(QStringLiteral("-2@chat.facebook.com"), QStringLiteral("Ann Lee"));
    // Never seen: the Timeline's longest last-seen text beside a longer name.
    alice->addBuddyWithJID(QStringLiteral("-3@chat.facebook.com"), QStringLiteral("Dmitri Ivanov"));
    store.saveContext();
    bob->setNotify(true);
    // The events fall at 08:05, 08:06 and 08:07 UTC, on the day before the fixed noon that build
    // gives the Timeline as its clock.
    const QDateTime start(QDate(2024, 5, 14), QTime(8, 5), Qt::UTC);
    bob->addEventOfKind(QStringLiteral("Online"), start);
    ann->addEventOfKind(QStringLiteral("Message: see you at eight?"), start.addSecs(60));
    bob->addEventOfKind(QStringLiteral("Offline"), start.addSecs(120));
}

// Returns a window that the caller owns and has yet to show. The WindowsTestEnv must already
// exist, as in each test here.
std::unique_ptr<QWidget> build(Window which)
{
    switch (which) {
    case Window::Preferences:
        return PreferencesWindow::preferencesWindow();
    case Window::Notifications:
        return NotificationsWindow::notificationsWindow();
    case Window::Log:
        return LogWindow::logWindow();
    case Window::Timeline:
        // The Timeline takes its clock as a function. A fixed one keeps the last-seen texts, whose
        // widths are measured below, the same on whatever day the test runs.
        return std::make_unique<TimelineWindow>(
            [] { return QDateTime(QDate(2024, 5, 15), QTime(12, 0), Qt::UTC); });
    }
    return {};
}

// The enumerator travels as an int, a type QtTest knows already, so Window itself needs no
// registration. The order of the rows has no meaning.
void addWindowRows()
{
    QTest::addColumn<int>("window");
    QTest::newRow("Preferences") << int(Window::Preferences);
    QTest::newRow("Notification Preferences") << int(Window::Notifications);
    QTest::newRow("Event Log") << int(Window::Log);
    QTest::newRow("Timeline") << int(Window::Timeline);
}

// The roles a user reaches and works: each must say what it is.
bool isControl(const QAccessibleInterface* node)
{
    switch (node->role()) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::Table:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::ScrollBar:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::ToolBar:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
        return true;
    // The meta-objects are compared for identity: a QWidget subclass declared with Q_OBJECT counts
    // as a control, while one without it reports QWidget's own meta-object and is passed over.
    case QAccessible::Client:
        // A widget of its own (not a bare container such as a scroll area's corner).
        return node->object() && node->object()->metaObject() != &QWidget::staticMetaObject;
    // Other roles, such as static text and groupings, need no name here, but findUnnamed still
    // walks down through them to the controls inside.
    default:
        return false;
    }
}

// Makes the text of a failure: class name, object name and the role as its number. An interface
// without a QObject behind it is shown as "?".
QString describe(const QAccessibleInterface* node)
{
    const QObject* object = node->object();
    return QStringLiteral("%1 (role %2)")
        .arg(object ? QString::fromLatin1(object->metaObject()->className()) + u' ' + object->objectName()
                    : QStringLiteral("?"))
        .arg(int(node->role()));
}

// Every shown control under node without a name; the cells of tables are their rows' text and
// are not walked.
void findUnnamed(QAccessibleInterface* node, QStringList& unnamed, QStringList& named)
{
    // Only the children are judged, never the node passed in, which is why everyControlIsNamed
    // checks the window's own name separately.
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        // An invisible node drops its whole subtree, so controls on a hidden page are not
        // reported.
        if (!child || child->state().invisible)
            continue;
        if (isControl(child)) {
            // Trimming makes a name of blanks alone count as no name.
            const QString name = child->text(QAccessible::Name).trimmed();
            if (name.isEmpty())
                unnamed << describe(child);
            else
                named << name;
        }
        // A table has been judged by its own role just above; only the descent into it stops here.
        // Its headers are read by columnHeaderNames instead.
        if (!child->tableInterface())
            findUnnamed(child, unnamed, named);
    }
}

// Qt's table interface lists header cells among its direct children, so one flat loop finds them.
// The names come in child order, which lets callers compare the whole list and so check number and
// order too.
QStringList columnHeaderNames(QTableView* table)
{
    QStringList names;
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(table);
    // With no interface for the table the loop does not run and the empty list fails the caller's
    // comparison.
    for (int i = 0; node && i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (child && child->role() == QAccessible::ColumnHeader)
            names << child->text(QAccessible::Name);
    }
    return names;
}

} // namespace

class TestWindowsAccessibility final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyControlIsNamed_data() { addWindowRows(); }
    void everyControlIsNamed();
    void tablesAndFieldsSayWhatTheyAre();
    void nothingCutInLargerFonts_data();
    void nothingCutInLargerFonts();
};

void TestWindowsAccessibility::everyControlIsNamed()
{
    QFETCH(int, window);
    WindowsTestEnv env;
    addSampleData(*env.store);
    // Declared after env and therefore destroyed before it, so the window never outlives the store
    // it shows.
    const std::unique_ptr<QWidget> shown = build(Window(window));
    // The window must be shown before the walk: in a hidden one the nodes are marked invisible and
    // would be skipped.
    shown->show();
    QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(shown.get());
    QVERIFY(root);
    // The walk starts below the root, so the window's own name is checked here against its title.
    QCOMPARE(root->text(QAccessible::Name), shown->windowTitle());
    QStringList unnamed;
    QStringList named;
    findUnnamed(root, unnamed, named);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    QVERIFY(named.size() >= 2); // the walk found the window's controls
}

void TestWindowsAccessibility::tablesAndFieldsSayWhatTheyAre()
{
    WindowsTestEnv env;
    addSampleData(*env.store);

    // The credentials are named by their captions.
    const auto prefs = PreferencesWindow::preferencesWindow();
    // This window is never shown in the test; the names can be read from the fields while they are
    // hidden.
    QCOMPARE(QAccessible::queryAccessibleInterface(prefs->usernameField())->text(QAccessible::Name),
             QStringLiteral("Username:"));
    QCOMPARE(QAccessible::queryAccessibleInterface(prefs->passwordField())->text(QAccessible::Name),
             QStringLiteral("Password:"));

    // The tick column's header shows a tick and is read as a word.
    const auto notifications = NotificationsWindow::notificationsWindow();
    notifications->show();
    QVERIFY(QTest::qWaitForWindowExposed(notifications.get()));
    // headerData is asked for its default display role and gives the sign, while the accessibility
    // interface below must give the word "Notify" for the same column.
    QCOMPARE(notifications->buddyTable()->model()->headerData(0, Qt::Horizontal).toString(),
             QString(QChar(0x221A)));
    QCOMPARE(columnHeaderNames(notifications->buddyTable()),
             (QStringList{QStringLiteral("Notify"), QStringLiteral("Username")}));

    // The Event Log's table has a name of its own; the search field a name and a description
    // beyond its placeholder.
    const auto log = LogWindow::logWindow();
    log->show();
    QVERIFY(QTest::qWaitForWindowExposed(log.get()));
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(log->eventTable());
    QVERIFY(!table->text(QAccessible::Name).isEmpty());
    QCOMPARE(columnHeaderNames(log->eventTable()),
             (QStringList{QStringLiteral("Buddy Name"), QStringLiteral("Event Details"),
                          QStringLiteral("Date/Time")}));
    QAccessibleInterface* search = QAccessible::queryAccessibleInterface(log->searchField());
    QVERIFY(!search->text(QAccessible::Name).isEmpty());
    QVERIFY(search->text(QAccessible::Name) != log->searchField()->placeholderText());
    QVERIFY(!search->text(QAccessible::Description).isEmpty());
}

void TestWindowsAccessibility::nothingCutInLargerFonts_data()
{
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("points");
    const std::pair<Window, const char*> windows[] = {{Window::Preferences, "Preferences"},
                                                      {Window::Notifications, "Notification Preferences"},
                                                      {Window::Log, "Event Log"},
                                                      {Window::Timeline, "Timeline"}};
    for (const auto& [window, name] : windows) {
        // Four windows at five sizes give twenty rows, with tags such as "Event Log at 14 pt".
        for (int points : {8, 9, 10, 14, 16})
            QTest::addRow("%s at %d pt", name, points) << int(window) << points;
    }
}

void TestWindowsAccessibility::nothingCutInLargerFonts()
{
    QFETCH(int, window);
    QFETCH(int, points);
    WindowsTestEnv env;
    addSampleData(*env.store);
    // The application font is shared by the whole process, so it is kept here and put back before
    // any check that can leave the function.
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSize(points);
    // Set before build, so that the window is laid out in this font from the start.
    QApplication::setFont(font);
    const std::unique_ptr<QWidget> shown = build(Window(window));
    shown->show();
    // Kept in a variable rather than verified at once: a failing QVERIFY returns immediately and
    // would leave the changed font to the following rows.
    const bool exposed = QTest::qWaitForWindowExposed(shown.get());
    QStringList cut;
    // Notes a widget that does not fit, with its class, text and actual size, and lets the test go
    // on. A widget without a "text" property, such as a combo box, gets empty quotes.
    const auto check = [&cut](const QWidget* widget, bool fits) {
        if (!fits)
            cut << QStringLiteral("%1 \"%2\" %3x%4")
                       .arg(QString::fromLatin1(widget->metaObject()->className()),
                            widget->property("text").toString())
                       .arg(widget->width())
                       .arg(widget->height());
    };
    for (const QLabel* label : shown->findChildren<QLabel*>()) {
        if (!label->isVisible())
            continue;
        // A wrapped label has no single proper width, so the question is whether the height its
        // text needs at the present width is there. An unwrapped one must have both dimensions of
        // its hint.
        if (label->wordWrap())
            check(label, label->heightForWidth(label->width()) <= label->height());
        else
            check(label, label->sizeHint().width() <= label->width() &&
                             label->sizeHint().height() <= label->height());
    }
    for (const QAbstractButton* button : shown->findChildren<QAbstractButton*>()) {
        // A button without text has no caption to cut and is left out.
        if (button->isVisible() && !button->text().isEmpty())
            check(button, button->sizeHint().width() <= button->width() &&
                              button->sizeHint().height() <= button->height());
    }
    for (const QComboBox* combo : shown->findChildren<QComboBox*>()) {
        if (combo->isVisible())
            check(combo, combo->sizeHint().width() <= combo->width() &&
                             combo->sizeHint().height() <= combo->height());
    }
    // Only the height is checked: a line edit scrolls text that is wider than itself.
    for (const QLineEdit* field : shown->findChildren<QLineEdit*>()) {
        if (field->isVisible())
            check(field, field->sizeHint().height() <= field->height());
    }
    // The Timeline's rows: the name (bold when ticked) and the last-seen text before the chart.
    if (const auto* timeline = qobject_cast<const TimelineWindow*>(shown.get())) {
        const TimelineView* view = timeline->timeline();
        // Every row is measured with the bold font, ticked or not, so the check holds for the
        // wider form of each name.
        QFont bold = view->font();
        bold.setBold(true);
        for (int row = 0; row < view->rows().size(); ++row) {
            const TimelineView::Row& shownRow = view->rows().at(row);
            // The 20 is a pixel allowance beside the two texts. A name of 90 and a last-seen text
            // of 120 need 230, and the row counts as cut if the chart's first shown moment lies
            // left of x = 230.
            const int needed = QFontMetrics(bold).horizontalAdvance(shownRow.name) +
                               view->fontMetrics().horizontalAdvance(view->lastSeenText(shownRow)) + 20;
            if (needed > view->pointAt(row, view->shownFrom()).x())
                cut << shownRow.name + QStringLiteral(", ") + view->lastSeenText(shownRow);
        }
        // With no rows the loop above would pass without having measured anything, so an empty
        // Timeline is itself a failure.
        if (view->rows().isEmpty())
            cut << QStringLiteral("no Timeline rows");
    }
    // The font goes back before the two verifications, either of which may return early.
    QApplication::setFont(before);
    QVERIFY(exposed);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(", "))));
}

QTEST_MAIN(TestWindowsAccessibility)
#include "tst_windowsaccessibility.moc"
