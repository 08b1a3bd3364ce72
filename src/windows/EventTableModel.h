#pragma once

#include "store/Records.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <list>
#include <optional>

namespace gw {

// One account's event log, oldest first, read lazily: the model holds the row count and a
// few pages of rows fetched when drawn, never the whole log.
//
// With a filter, the rows are the events that pass it. The store is searched from the newest
// id down, one bounded stretch of ids at a time: the first stretches run at once, until a
// screenful is found or kFirstPassMs have passed, and the rest a few per pass of the event loop,
// their older rows added at the top every kShowEveryMs. The model keeps only the places (date, id) of the
// matches.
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
    // A search runs at once until it has as many rows as the table shows (kFirstRows when the
    // model has not been told), or for about kFirstPassMs (at least one stretch): the newest
    // matches are on screen within a frame or two, and the rest follows in later passes of the
    // event loop, so typing never waits for the whole log.
    static constexpr int kFirstRows = 128;
    static constexpr qint64 kFirstPassMs = 24;
    // After the first pass, each pass of the event loop searches for about kStepMs, and the
    // rows found are shown every kShowEveryMs (at once while the table is not yet full): a
    // table redrawn for every stretch spent more time drawing than searching.
    static constexpr qint64 kStepMs = 8;
    static constexpr qint64 kShowEveryMs = 100;

    explicit EventTableModel(QObject* parent = nullptr);
    ~EventTableModel() override;

    // Shows this account's log (none: no rows); the count is read afresh, the cache dropped.
    void setAccount(Account* account);
    void reload() { setAccount(m_account); }
    // How many rows the table shows at its present size.
    void setRowsShown(int rows) { m_rowsShown = rows; }
    // One event appended to the shown log.
    void appendEvent(const Event& event);
    // Shows only the events that pass this filter (an empty one shows the whole log).
    void setFilter(const EventFilter& filter);
    const EventFilter& filter() const { return m_filter; }
    bool isFiltered() const { return m_filtered; }
    // Whether older stretches of the log are still to be searched.
    bool isSearching() const { return m_filtered && m_searchNext > 0; }
    // These events left the log: their rows go in one change.
    void removeEvents(const QList<qint64>& eventIds);

    std::optional<Event> eventAt(int row) const;
    // The ids of these rows in row order (each row once), read from the store's index in
    // stretches of up to kIdChunk rows, without the rows' texts.
    QList<qint64> eventIdsAt(const QList<int>& rows) const;
    // Their keys (date and id), read the same way: what a removal of the rows needs.
    QList<EventPlace> eventKeysAt(const QList<int>& rows) const;

    // The short date and time of the user's locale, in local time.
    static QString dateText(const QDateTime& date);

    int cachedPageCount() const { return int(m_pages.size()); }
    // Stretches searched so far for the current filter (benchmarks, tests).
    int stretchesSearched() const { return m_stretches; }
    qint64 rowsFetched() const { return m_rowsFetched; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

Q_SIGNALS:
    // The search of the current filter has reached the oldest event.
    void searchFinished();

private:
    struct Page
    {
        int number;
        QList<Event> events;
    };
    const Page* page(int number) const; // fetched when missing, most recently used first
    Page* cachedPage(int number);
    void dropPage(int number);

    void searchStretch();                        // one stretch below the last, into m_found
    void showFound(bool announce);               // m_found into the rows; announce: as row inserts
    bool passesFilter(const Event& event) const; // an event just added

    QPointer<Account> m_account;
    int m_count = 0;
    EventFilter m_filter;
    EventSearch m_search; // m_filter made ready for the shown account
    bool m_filtered = false;
    std::deque<EventPlace> m_matches; // the filtered rows, oldest first
    std::vector<EventPlace> m_found;  // found by the running search, not yet in the rows
    QElapsedTimer m_sinceShown;
    qint64 m_searchNext = 0; // the highest id not searched yet (0: done)
    int m_stretches = 0;
    QTimer m_searchTimer;
    mutable std::list<Page> m_pages; // most recently used first
    int m_rowsShown = 0;
    mutable qint64 m_rowsFetched = 0;
};

} // namespace gw
