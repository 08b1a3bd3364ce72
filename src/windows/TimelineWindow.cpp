/*
 * Puts the account chooser above one account's presence chart and keeps that chart current.
 * Changes in the log, the sign-on marks, the buddy list or a single buddy end in
 * TimelineView::reload, as does a timer that ticks once a minute; a change of account goes through
 * handleRecordsChanged to setAccount instead. The timer runs only between showEvent and hideEvent.
 */
#include "windows/TimelineWindow.h"

#include "store/EventKind.h"
#include "store/Records.h"

#include <QComboBox>
#include <QVBoxLayout>

namespace gw {

std::unique_ptr<TimelineWindow> TimelineWindow::timelineWindow()
{
    return std::make_unique<TimelineWindow>();
}

TimelineWindow::TimelineWindow(TimelineView::Clock clock, QWidget* parent)
    : AccountWindow(parent)
    , m_view(new TimelineView(std::move(clock), this))
{
    m_view->lower();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    column->addWidget(accountsPopUp());
    column->addWidget(m_view, 1);
    // expandedTo takes the larger value per dimension, so the window shrinks to 410 by 180 at the
    // least, or further out where the column's contents need more room.
    setMinimumSize(column->minimumSize().expandedTo(QSize(kWidth / 2, kHeight / 2)));
    resize(QSize(kWidth, kHeight).expandedTo(minimumSize()));
    column->activate();

    // The right edge is now: it moves on while the window is shown.
    m_minute.setInterval(60'000);
    // Only connected here: showEvent starts the ticking, so a window that is built but not shown
    // reads nothing on the minute.
    connect(&m_minute, &QTimer::timeout, m_view, &TimelineView::reload);

    finishBuilding();
    setWindowTitle(tr("Timeline"));
}

TimelineWindow::~TimelineWindow() = default;

QList<QMetaObject::Connection> TimelineWindow::observeAccount(Account* account)
{
    QList<QMetaObject::Connection> observations{
        connect(account, &Account::eventAdded, this,
                [this](const Event& event) {
                    // Events of other classes, such as messages, leave the spans as they are and
                    // cost no reload.
                    if (eventkind::classOf(event.kind) == KindClass::Presence)
                        m_view->reload();
                }),
        connect(account, &Account::eventsRemoved, m_view, &TimelineView::reload),
        connect(account, &Account::sessionMarkAdded, m_view, &TimelineView::reload),
        // A new buddy list: its buddies are observed afresh.
        connect(account, &Account::buddiesChanged, this,
                [this] {
                    registerKVOs();
                    m_view->reload();
                }),
    };
    // A tick or a nickname moves a row.
    for (Buddy* buddy : account->buddies())
        observations.append(connect(buddy, &Buddy::changed, m_view, &TimelineView::reload));
    return observations;
}

void TimelineWindow::handleRecordsChanged()
{
    m_view->setAccount(currentAccount());
}

void TimelineWindow::showEvent(QShowEvent* event)
{
    AccountWindow::showEvent(event);
    m_minute.start();
}

void TimelineWindow::hideEvent(QHideEvent* event)
{
    AccountWindow::hideEvent(event);
    m_minute.stop();
}

} // namespace gw
