/*
 * Presents an account's buddies as a two-column table that holds only the pointers it was given
 * and reads names, ticks and presence from them on request. An edit goes the other way as a
 * signal: setData() changes nothing itself, and the new tick shows once the owner has changed the
 * buddy and the view reads the cell again.
 */
#include "windows/BuddyTableModel.h"

#include "store/Records.h"
#include "windows/PresenceText.h"

namespace gw {

BuddyTableModel::BuddyTableModel(QObject* parent)
    : QAbstractTableModel(parent)
{}

BuddyTableModel::~BuddyTableModel() = default;

void BuddyTableModel::setBuddies(const QList<Buddy*>& buddies)
{
    // The list is swapped inside a reset because the row count and every row's buddy may change
    // together.
    beginResetModel();
    m_buddies = buddies;
    endResetModel();
}

Buddy* BuddyTableModel::buddyAt(int row) const
{
    // Out-of-range rows give nullptr, including the -1 of an invalid index; data() and setData()
    // rely on this instead of checking the index themselves.
    return row >= 0 && row < m_buddies.size() ? m_buddies.at(row) : nullptr;
}

int BuddyTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_buddies.size());
}

int BuddyTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant BuddyTableModel::data(const QModelIndex& index, int role) const
{
    const Buddy* buddy = buddyAt(index.row());
    if (!buddy)
        return {};
    // The tick column answers the check state alone, so no text is drawn beside the box.
    if (index.column() == NotifyColumn) {
        if (role == Qt::CheckStateRole)
            return buddy->notify() ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::DisplayRole)
        return buddy->nickname();
    if (role == Qt::ToolTipRole) {
        // What the buddy says now, while it is online.
        const QString now = presenceText(buddy);
        return now.isEmpty() ? QVariant() : QVariant(now);
    }
    return {};
}

QVariant BuddyTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The tick column's header shows a tick; it is named by a word for screen readers and
    // on hover.
    if (orientation == Qt::Horizontal && section == NotifyColumn &&
        (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole))
        return tr("Notify");
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case NotifyColumn:
        return QStringLiteral("\u221A");
    case UsernameColumn:
        return tr("Username");
    default:
        return {};
    }
}

Qt::ItemFlags BuddyTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == NotifyColumn)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool BuddyTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::CheckStateRole || index.column() != NotifyColumn || !buddyAt(index.row()))
        return false;
    // Only Qt::Checked counts as on; true here means the edit was passed on, not that it was
    // stored.
    Q_EMIT notifyEdited(index.row(), value.toInt() == Qt::Checked);
    return true;
}

} // namespace gw
