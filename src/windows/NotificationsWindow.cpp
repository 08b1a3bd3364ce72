#include "windows/NotificationsWindow.h"

#include "store/GWDataManager.h"
#include "windows/BuddyTableModel.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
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
    , m_label(new QLabel(tr("Check boxes next to buddies about whom you would like to be notified"), this))
{
    m_buddyTable->setModel(m_model);
    m_buddyTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_buddyTable->setSelectionMode(QAbstractItemView::SingleSelection);
    m_buddyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table; the arrows move in it and Space flips the tick of the current row.
    m_buddyTable->setTabKeyNavigation(false);
    m_buddyTable->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_buddyTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_buddyTable->setShowGrid(false);
    m_buddyTable->verticalHeader()->hide();
    m_buddyTable->verticalHeader()->setDefaultSectionSize(m_buddyTable->fontMetrics().height() + 6);
    m_buddyTable->horizontalHeader()->setHighlightSections(false);
    m_buddyTable->horizontalHeader()->setMinimumSectionSize(
        16); // the tick column is narrower than the default
    // 20 wide, or as wide as a larger font needs for the tick and its header.
    const QStyle* style = m_buddyTable->style();
    const int cellMargin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_buddyTable) + 1;
    const int tickWidth =
        std::max({20, m_buddyTable->horizontalHeader()->sectionSizeHint(BuddyTableModel::NotifyColumn),
                  style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, m_buddyTable) + 2 * cellMargin});
    m_buddyTable->setColumnWidth(BuddyTableModel::NotifyColumn, tickWidth);
    m_buddyTable->setColumnWidth(BuddyTableModel::UsernameColumn, 200);
    // Room for the header and a few rows whatever the font.
    m_buddyTable->setMinimumHeight(2 * m_buddyTable->frameWidth() +
                                   m_buddyTable->horizontalHeader()->sizeHint().height() +
                                   3 * m_buddyTable->verticalHeader()->defaultSectionSize() +
                                   m_buddyTable->horizontalScrollBar()->sizeHint().height());
    m_buddyTable->setAccessibleName(tr("Buddies"));
    m_buddyTable->horizontalScrollBar()->setAccessibleName(tr("Columns"));
    m_buddyTable->verticalScrollBar()->setAccessibleName(tr("Buddies"));
    connect(m_model, &BuddyTableModel::notifyEdited, this, &NotificationsWindow::setNotifyForRow);

    // The hint is smaller than the window's other text (10 to the usual 13), never below 8
    // points, and drawn in the palette's subdued text colour, which reads in light and dark
    // themes alike. It wraps rather than being cut in a larger font.
    QFont small = m_label->font();
    if (small.pointSizeF() > 0) {
        small.setPointSizeF(std::max(8.0, small.pointSizeF() * 10.0 / 13.0));
        m_label->setFont(small);
    }
    m_label->setForegroundRole(QPalette::PlaceholderText);
    m_label->setWordWrap(true);
    // The lines it wraps to at the smallest width: a window's smallest size does not follow a
    // height that depends on its width.
    m_label->setMinimumHeight(m_label->heightForWidth(kWidth - 20));
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);

    // From the top: pop-up, table (taking the room), label.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    column->addWidget(accountsPopUp());
    column->addWidget(m_buddyTable, 1);
    column->addWidget(m_label);
    fitMinimumSize(QSize(kWidth, kHeight));

    finishBuilding();
    setWindowTitle(tr("Notification Preferences"));
}

NotificationsWindow::~NotificationsWindow() = default;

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
