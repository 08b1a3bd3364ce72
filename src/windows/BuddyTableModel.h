#pragma once

#include <QAbstractTableModel>
#include <QList>

namespace gw {

class Buddy;

// The buddies of one account, in the order given: a tick column ("Notify") and the
// nickname ("Username"). Cells are read from the buddies when drawn.
class BuddyTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BuddyTableModel)
public:
    enum Column
    {
        NotifyColumn = 0,
        UsernameColumn = 1,
        ColumnCount
    };

    explicit BuddyTableModel(QObject* parent = nullptr);
    ~BuddyTableModel() override;

    void setBuddies(const QList<Buddy*>& buddies);
    const QList<Buddy*>& buddies() const { return m_buddies; }
    Buddy* buddyAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // A click on a tick box arrives here; the owner stores it (notifyEdited).
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

Q_SIGNALS:
    void notifyEdited(int row, bool notify);

private:
    QList<Buddy*> m_buddies;
};

} // namespace gw
