/*
 * Exercises the notification preferences window against an in-test store: a pop-up of accounts
 * decides whose buddies a table lists, and a tick in the first column switches notification for
 * that buddy. Each test builds its own WindowsTestEnv, fills env.store, creates the window and
 * compares what the pop-up and the table model show. Changes made in the store afterwards must
 * reach the window without a call to it, as long as it is registered. The environment is declared
 * before the window in each test, so the window is destroyed first.
 */
#include "WindowsTestEnv.h"

#include "store/Records.h"
#include "windows/BuddyTableModel.h"
#include "windows/NotificationsWindow.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>

using namespace gw;
using namespace gw::test;

namespace {

// Reads the texts from the widget and not from the store, in pop-up order, so a comparison checks
// order and duplicates as well as content.
QStringList popUpItems(const AccountWindow& window)
{
    QStringList items;
    for (int i = 0; i < window.accountsPopUp()->count(); ++i)
        items << window.accountsPopUp()->itemText(i);
    return items;
}

// Collects the display text of the username column from top to bottom. This is what the table
// would draw, so it can differ from the order or the names a test holds in its Buddy pointers.
QStringList shownNicknames(const NotificationsWindow& window)
{
    QStringList names;
    const BuddyTableModel* model = window.buddyModel();
    for (int row = 0; row < model->rowCount(); ++row)
        names << model->index(row, BuddyTableModel::UsernameColumn).data().toString();
    return names;
}

// What the user does when picking an item of the pop-up.
void chooseAccount(AccountWindow& window, int index)
{
    window.accountsPopUp()->setCurrentIndex(index);
    // QComboBox emits activated for a choice by the user but not for setCurrentIndex, so it is
    // emitted by hand. The index is set first so that a slot reading the pop-up already finds the
    // new item.
    Q_EMIT window.accountsPopUp()->activated(index);
}

// A click on the tick box of a row, where the table draws it.
void clickTick(QTableView* table, int row)
{
    const QModelIndex index = table->model()->index(row, BuddyTableModel::NotifyColumn);
    QStyleOptionViewItem option;
    option.initFrom(table->viewport());
    option.rect = table->visualRect(index);
    // Without this feature flag the style reserves no room for a check indicator, and the
    // rectangle asked for below would not be the tick box.
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
    // visualRect works in viewport coordinates, so the click has to go to the viewport and not to
    // the table itself. The table must be shown and laid out before this, or the rectangle means
    // nothing.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, box.center());
}

} // namespace

// The class holds no fields and has no init(), so the tests share nothing through it and each one
// can run alone.
class TestNotificationsWindow final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void builtWindow();
    void emptyStoreThenFirstAccount();
    void firstAccountChosenWhenSignedOut();
    void userChoiceSurvivesNewAccount();
    void buddiesSortedAndFollowed();
    void strangersAreLeftOut();
    void otherAccountChangesNothing();
    void nicknameChangeAloneDoesNotResort();
    void tickStoredAtOnce();
    void orderOutEndsObservation();
    void registrationIsIdempotent();
};

void TestNotificationsWindow::builtWindow()
{
    WindowsTestEnv env;
    const auto window = NotificationsWindow::notificationsWindow();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Notification Preferences"));
    QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
    // The returned pointer owns the window. Deleting on close would leave that pointer dangling,
    // and the checks after close() below would read freed memory.
    QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!window->isVisible());
    // At least the usual 410 by 200, opened at its smallest size.
    QVERIFY(window->minimumWidth() >= 410 && window->minimumHeight() >= 200);
    QCOMPARE(window->size(), window->minimumSize());
    // The minimum size is not a fixed size: the window must still be able to grow, which the
    // resize loop below relies on.
    QVERIFY(window->maximumWidth() > 410);

    QCOMPARE(window->label()->text(),
             QStringLiteral("Check boxes next to buddies about whom you would like to be notified"));
    // Smaller than the window's text, drawn in the palette's subdued colour (no fixed grey that
    // a dark theme would swallow), wrapped rather than cut.
    QVERIFY(window->label()->font().pointSizeF() < window->font().pointSizeF() ||
            window->label()->font().pointSizeF() == 8);
    // Eight points is the floor. With a window font of 10 a label at 8 or 9 passes; with a window
    // font of 8 the label cannot be smaller, so exactly 8 is accepted.
    QVERIFY(window->label()->font().pointSizeF() >= 8);
    QCOMPARE(window->label()->foregroundRole(), QPalette::PlaceholderText);
    QVERIFY(window->label()->wordWrap());

    const QAbstractItemModel* model = window->buddyTable()->model();
    QCOMPARE(model->columnCount(), 2);
    // The tick shows as a tick; it is named by a word.
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QString(QChar(0x221A)));
    // The accessible text role gives assistive tools a word where the visible header is a bare
    // symbol.
    QCOMPARE(model->headerData(0, Qt::Horizontal, Qt::AccessibleTextRole).toString(),
             QStringLiteral("Notify"));
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Username"));
    QVERIFY(window->buddyTable()->columnWidth(0) >= 20);
    QVERIFY(window->buddyTable()->columnWidth(0) < 60);
    QCOMPARE(window->buddyTable()->columnWidth(1), 200);
    QCOMPARE(window->buddyTable()->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!window->buddyTable()->tabKeyNavigation()); // Tab leaves the table

    // Growing keeps the pop-up on top, the table filling, the label at the bottom.
    window->show();
    for (const QSize size : {window->size(), QSize(600, 300)}) {
        // The window is visible by now, so the resize event arrives at once and the geometries
        // read below are current. Qt would hold the event back for a hidden window until it is
        // shown.
        window->resize(size);
        const QRect popUp = window->accountsPopUp()->geometry();
        const QRect table = window->buddyTable()->geometry();
        const QRect label = window->label()->geometry();
        QCOMPARE(popUp.topLeft(), QPoint(10, 10));
        // QRect::right() is the last pixel inside, left + width - 1. A margin of 10 therefore ends
        // at width - 11: at 600 wide that is 589, leaving 590 to 599 free. The bottom edge of the
        // label is counted the same way.
        QCOMPARE(popUp.right(), window->width() - 11);
        QVERIFY(popUp.bottom() < table.top());
        QCOMPARE(table.left(), 10);
        QCOMPARE(table.right(), window->width() - 11);
        QVERIFY(table.bottom() < label.top());
        QCOMPARE(label.left(), 10);
        QCOMPARE(label.bottom(), window->height() - 11);
        // The label wraps, so its needed height depends on its width; a smaller height would cut
        // off the last line.
        QVERIFY(label.height() >= window->label()->heightForWidth(label.width()));
    }

    // Closing hides; the window is still there to be shown again.
    window->show();
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    // Closing keeps the registration, so a hidden window goes on following the store. orderOut()
    // is the call that ends it.
    QVERIFY(window->isRegistered());
}

void TestNotificationsWindow::emptyStoreThenFirstAccount()
{
    WindowsTestEnv env;
    const auto window = NotificationsWindow::notificationsWindow();
    QCOMPARE(window->accountsPopUp()->count(), 0);
    QCOMPARE(window->buddyModel()->rowCount(), 0);
    QVERIFY(!window->currentAccount());

    // Asking for an unknown username creates the account, and the window has to pick it up and
    // select it with no choice made by the user.
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    QCOMPARE(popUpItems(*window), QStringList{QStringLiteral("alice")});
    QCOMPARE(window->accountsPopUp()->currentIndex(), 0);
    QCOMPARE(window->currentAccount(), alice);

    // The buddy is added only now, to show that the account selected automatically is also the one
    // being followed.
    alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bob"));
    QCOMPARE(shownNicknames(*window), QStringList{QStringLiteral("Bob")});
}

void TestNotificationsWindow::firstAccountChosenWhenSignedOut()
{
    WindowsTestEnv env;
    // "zed" is created before "amy" so that creation order and alphabetical order differ. The
    // pop-up must keep creation order, and the first item is the one selected.
    Account* first = env.store->accountForUsername(QStringLiteral("zed"));
    env.store->accountForUsername(QStringLiteral("amy"));
    first->addBuddyWithJID(QStringLiteral("c@x"), QStringLiteral("Carl"));

    const auto window = NotificationsWindow::notificationsWindow();
    QCOMPARE(popUpItems(*window), (QStringList{QStringLiteral("zed"), QStringLiteral("amy")}));
    QCOMPARE(window->accountsPopUp()->currentText(), QStringLiteral("zed"));
    QCOMPARE(window->currentAccount(), first);
    QCOMPARE(shownNicknames(*window), QStringList{QStringLiteral("Carl")});
}

void TestNotificationsWindow::userChoiceSurvivesNewAccount()
{
    WindowsTestEnv env;
    env.store->accountForUsername(QStringLiteral("alice"));
    Account* bob = env.store->accountForUsername(QStringLiteral("bob"));
    bob->addBuddyWithJID(QStringLiteral("d@x"), QStringLiteral("Dora"));

    const auto window = NotificationsWindow::notificationsWindow();
    chooseAccount(*window, 1);
    QCOMPARE(window->currentAccount(), bob);
    QCOMPARE(shownNicknames(*window), QStringList{QStringLiteral("Dora")});

    // The spy starts after the choice of "bob", so the reload which that choice causes is not
    // counted.
    QSignalSpy resets(window->buddyModel(), &QAbstractItemModel::modelReset);
    env.store->accountForUsername(QStringLiteral("carol"));
    QCOMPARE(popUpItems(*window),
             (QStringList{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")}));
    // A refill that fell back to the first item would show "alice" here.
    QCOMPARE(window->accountsPopUp()->currentText(), QStringLiteral("bob"));
    QCOMPARE(window->currentAccount(), bob);
    QCOMPARE(resets.count(), 0); // the table is not reloaded by a refill
}

void TestNotificationsWindow::buddiesSortedAndFollowed()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    alice->addBuddyWithJID(QStringLiteral("m@x"), QStringLiteral("Mia"));
    Buddy* ben = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("ben"));
    alice->addBuddyWithJID(QStringLiteral("z@x"), QStringLiteral("Zoe"));

    const auto window = NotificationsWindow::notificationsWindow();
    // By nickname, case-sensitive: capitals first.
    QCOMPARE(shownNicknames(*window), (QStringList{"Mia", "Zoe", "ben"}));

    // "Pat" has the lowest ID, a@x, yet belongs between Mia and Zoe, so the new row is sorted in
    // by nickname and neither appended nor placed by ID.
    alice->addBuddyWithJID(QStringLiteral("a@x"), QStringLiteral("Pat"));
    QCOMPARE(shownNicknames(*window), (QStringList{"Mia", "Pat", "Zoe", "ben"}));

    alice->removeBuddiesObject(ben);
    QCOMPARE(shownNicknames(*window), (QStringList{"Mia", "Pat", "Zoe"}));
}

void TestNotificationsWindow::strangersAreLeftOut()
{
    // A sender known from messages only could never be announced online: no tick for it, until
    // the roster names it.
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    alice->addBuddyWithJID(QStringLiteral("m@x"), QStringLiteral("Mia"));
    // buddyWithJID makes a buddy that is not in the roster, unlike addBuddyWithJID above, and the
    // table must skip it.
    Buddy* stranger = alice->buddyWithJID(QStringLiteral("spam@x"));
    const auto window = NotificationsWindow::notificationsWindow();
    QCOMPARE(shownNicknames(*window), QStringList{"Mia"});

    // The flag alone has to bring the row in, as no buddy is added here. Having no nickname, it
    // shows its ID, which sorts after "Mia" because lower case follows capitals.
    stranger->setInRoster(true);
    QCOMPARE(shownNicknames(*window), (QStringList{"Mia", "spam@x"}));
}

void TestNotificationsWindow::otherAccountChangesNothing()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Account* other = env.store->accountForUsername(QStringLiteral("other"));
    alice->addBuddyWithJID(QStringLiteral("m@x"), QStringLiteral("Mia"));
    const auto window = NotificationsWindow::notificationsWindow();
    QCOMPARE(window->currentAccount(), alice);

    QSignalSpy resets(window->buddyModel(), &QAbstractItemModel::modelReset);
    other->addBuddyWithJID(QStringLiteral("o@x"), QStringLiteral("Otto"));
    other->buddyWithJID(QStringLiteral("p@x"));
    // Zero resets is a stricter check than equal rows: a needless reload of alice's buddies would
    // show the same single name.
    QCOMPARE(resets.count(), 0);
    QCOMPARE(shownNicknames(*window), QStringList{"Mia"});
}

void TestNotificationsWindow::nicknameChangeAloneDoesNotResort()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* ann = alice->addBuddyWithJID(QStringLiteral("a@x"), QStringLiteral("Ann"));
    Buddy* bea = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bea"));
    const auto window = NotificationsWindow::notificationsWindow();
    // Compares Buddy pointers, so the order can be checked apart from the names, which change
    // below.
    QCOMPARE(window->buddyModel()->buddies(), (QList<Buddy*>{ann, bea}));

    ann->setNickname(QStringLiteral("Zara"));
    QCOMPARE(window->buddyModel()->buddies(), (QList<Buddy*>{ann, bea}));
    QCOMPARE(shownNicknames(*window), (QStringList{"Zara", "Bea"})); // the text itself is current

    // A tick re-sorts.
    window->buddyModel()->setData(window->buddyModel()->index(1, 0), Qt::Checked, Qt::CheckStateRole);
    QCOMPARE(window->buddyModel()->buddies(), (QList<Buddy*>{bea, ann}));
}

void TestNotificationsWindow::tickStoredAtOnce()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    Buddy* ann = alice->addBuddyWithJID(QStringLiteral("a@x"), QStringLiteral("Ann"));
    Buddy* bea = alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bea"));
    // Saves the setup first, so that the single save counted below belongs to the tick.
    env.store->saveContext();

    const auto window = NotificationsWindow::notificationsWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    QSignalSpy saved(env.store.get(), &GWDataManager::contextSaved);
    clickTick(window->buddyTable(), 1);
    QCOMPARE(saved.count(), 1);
    QVERIFY(bea->notify());
    QVERIFY(!ann->notify());
    QCOMPARE(window->buddyModel()->index(1, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(window->buddyModel()->buddies(), (QList<Buddy*>{ann, bea})); // the row keeps its place
    {
        // A second store shows what was really written, not what the first one holds in memory.
        // The inner block ends it before the next click changes the data.
        const auto reopened = env.reopenedStore();
        const QList<Buddy*> stored = reopened->accountForUsername(QStringLiteral("alice"))->buddies();
        QCOMPARE(stored.size(), 2);
        // The right-hand side is the expected flag: true for b@x, false for a@x.
        for (const Buddy* b : stored)
            QCOMPARE(b->notify(), b->jabberID() == QStringLiteral("b@x"));
    }

    clickTick(window->buddyTable(), 1);
    QVERIFY(!bea->notify());
    // Held in a named variable so that it outlives the loop. Before C++23, a temporary store in
    // the range expression would be destroyed before the first pass.
    const auto reopened = env.reopenedStore();
    for (const Buddy* b : reopened->accountForUsername(QStringLiteral("alice"))->buddies())
        QVERIFY(!b->notify());
}

void TestNotificationsWindow::orderOutEndsObservation()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    const auto window = NotificationsWindow::notificationsWindow();
    window->show();
    QVERIFY(window->isRegistered());

    window->orderOut();
    QVERIFY(!window->isVisible());
    QVERIFY(!window->isRegistered());

    QSignalSpy resets(window->buddyModel(), &QAbstractItemModel::modelReset);
    alice->addBuddyWithJID(QStringLiteral("a@x"), QStringLiteral("Ann"));
    env.store->accountForUsername(QStringLiteral("bob"));
    QCOMPARE(resets.count(), 0);
    // Alice had no buddies when the window was built, so zero rows means Ann was not picked up.
    // Likewise "bob" is missing from the pop-up below, which keeps its last content.
    QCOMPARE(window->buddyModel()->rowCount(), 0);
    QCOMPARE(popUpItems(*window), QStringList{"alice"});
}

void TestNotificationsWindow::registrationIsIdempotent()
{
    WindowsTestEnv env;
    Account* alice = env.store->accountForUsername(QStringLiteral("alice"));
    const auto window = NotificationsWindow::notificationsWindow();
    QSignalSpy resets(window->buddyModel(), &QAbstractItemModel::modelReset);

    // The window is registered from the start, so these are repeated registrations. If they added
    // up, one new buddy would cause several resets.
    window->registerKVOs();
    window->registerKVOs();
    alice->addBuddyWithJID(QStringLiteral("a@x"), QStringLiteral("Ann"));
    QCOMPARE(resets.count(), 1); // never doubled

    // Registrations are not counted: the first call ends them all, and the second must do no harm.
    window->unregisterKVOs();
    window->unregisterKVOs();
    QVERIFY(!window->isRegistered());
    alice->addBuddyWithJID(QStringLiteral("b@x"), QStringLiteral("Bea"));
    QCOMPARE(resets.count(), 1);

    // Bea was added while nobody was listening. The count goes from 1 to 2 for re-registering and
    // adding Cid together, and that one reload reads the whole list, so Bea appears too.
    window->registerKVOs();
    alice->addBuddyWithJID(QStringLiteral("c@x"), QStringLiteral("Cid"));
    QCOMPARE(resets.count(), 2);
    QCOMPARE(shownNicknames(*window), (QStringList{"Ann", "Bea", "Cid"}));
}

// Supplies main() with an application object. The moc include has to follow because a class with
// Q_OBJECT is defined in this source file.
QTEST_MAIN(TestNotificationsWindow)
#include "tst_notificationswindow.moc"
