#include "windows/NotificationsWindow.h"

#include "store/GWDataManager.h"
#include "windows/BuddyTableModel.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <algorithm>

namespace gw {

std::unique_ptr<NotificationsWindow> NotificationsWindow::notificationsWindow()
{
    return std::make_unique<NotificationsWindow>();
}

NotificationsWindow::NotificationsWindow(QWidget* parent)
    : AccountWindow(parent)
    , m_model(new BuddyTableModel(this))
    , m_buddyTable(new QTableView(this))
    , m_label(new QLabel(
          QStringLiteral("Check boxes next to buddies about whom you would like to be notified"), this))
{
    resize(kWidth, kHeight);

    m_buddyTable->setModel(m_model);
    m_buddyTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_buddyTable->setSelectionMode(QAbstractItemView::SingleSelection);
    m_buddyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_buddyTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_buddyTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_buddyTable->setShowGrid(false);
    m_buddyTable->verticalHeader()->hide();
    m_buddyTable->verticalHeader()->setDefaultSectionSize(m_buddyTable->fontMetrics().height() + 6);
    m_buddyTable->horizontalHeader()->setHighlightSections(false);
    m_buddyTable->horizontalHeader()->setMinimumSectionSize(
        16); // the tick column is narrower than the default
    m_buddyTable->setColumnWidth(BuddyTableModel::NotifyColumn, 20);
    m_buddyTable->setColumnWidth(BuddyTableModel::UsernameColumn, 200);
    connect(m_model, &BuddyTableModel::notifyEdited, this, &NotificationsWindow::setNotifyForRow);

    // A 10-point system font in the same unit as every frame here (one point of the layout is
    // one pixel): at 10 typographic points the sentence is wider than its frame.
    QFont small = m_label->font();
    small.setPixelSize(10);
    m_label->setFont(small);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, QColor(85, 85, 85)); // dark gray, a third of white
    m_label->setPalette(palette);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);

    // Stacking order: scroll view, pop-up, label.
    m_buddyTable->lower();
    m_label->raise();

    setMinimumSize(kWidth, kHeight);
    layoutControls();

    finishBuilding();
    setWindowTitle(QStringLiteral("Notification Preferences"));
}

NotificationsWindow::~NotificationsWindow() = default;

void NotificationsWindow::layoutControls()
{
    const int w = width();
    const int h = height();
    // Pop-up at the top, table filling the middle, label fixed at the bottom left.
    accountsPopUp()->setGeometry(10, 10, w - 20, 22);
    m_buddyTable->setGeometry(10, 42, w - 20, h - 76);
    m_label->setGeometry(10, h - 24, kWidth - 20, 14);
}

void NotificationsWindow::resizeEvent(QResizeEvent* event)
{
    AccountWindow::resizeEvent(event);
    layoutControls();
}

QList<QMetaObject::Connection> NotificationsWindow::observeAccount(Account* account)
{
    return {connect(account, &Account::buddiesChanged, this, [this] { handleBuddiesChanged(); })};
}

void NotificationsWindow::handleBuddiesChanged()
{
    QList<Buddy*> buddies;
    if (Account* account = currentAccount()) {
        // A buddy never in the roster (a stranger's messages) is left out: no presence of it
        // could ever come to notify of.
        for (Buddy* buddy : account->buddies()) {
            if (buddy->inRoster())
                buddies.append(buddy);
        }
    }
    std::stable_sort(buddies.begin(), buddies.end(),
                     [](const Buddy* a, const Buddy* b) { return a->compareWithBuddy(b) < 0; });
    m_model->setBuddies(buddies);
}

void NotificationsWindow::setNotifyForRow(int row, bool notify)
{
    Buddy* buddy = m_model->buddyAt(row);
    if (!buddy)
        return;
    buddy->setNotify(notify);
    GWDataManager::sharedDataManager()->saveContext();
    handleBuddiesChanged();
}

} // namespace gw
