#pragma once

#include "store/Records.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>
#include <list>
#include <optional>

namespace gw {

// One account's event log, oldest first, read lazily: the model holds the row count and a
// few pages of rows fetched when drawn, never the whole log.
class EventTableModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventTableModel)
public:
    enum Column
    {
        BuddyColumn = 0,
        DetailsColumn = 1,
        DateColumn = 2,
        ColumnCount
    };
    static constexpr int kPageSize = 256;
    static constexpr int kMaxCachedPages = 4;
    static constexpr int kIdChunk = 4096;

    explicit EventTableModel(QObject* parent = nullptr);
    ~EventTableModel() override;

    // Shows this account's log (none: no rows); the count is read afresh, the cache dropped.
    void setAccount(Account* account);
    void reload() { setAccount(m_account); }
    // One event appended to the shown log.
    void appendEvent(const Event& event);

    std::optional<Event> eventAt(int row) const;
    // The ids of these rows in row order (each row once), read from the store's index in
    // stretches of up to kIdChunk rows, without the rows' texts.
    QList<qint64> eventIdsAt(const QList<int>& rows) const;

    // The short date and time of the user's locale, in local time.
    static QString dateText(const QDateTime& date);

    int cachedPageCount() const { return int(m_pages.size()); }
    qint64 rowsFetched() const { return m_rowsFetched; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Page
    {
        int number;
        QList<Event> events;
    };
    const Page* page(int number) const; // fetched when missing, most recently used first
    Page* cachedPage(int number);
    void dropPage(int number);

    QPointer<Account> m_account;
    int m_count = 0;
    mutable std::list<Page> m_pages; // most recently used first
    mutable qint64 m_rowsFetched = 0;
};

} // namespace gw
