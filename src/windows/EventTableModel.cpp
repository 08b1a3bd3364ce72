/*
 * Serves event rows to a view from a small cache of pages, and runs the filter's search in slices
 * on the GUI thread. Unfiltered, a row number is a position in the account's log; filtered, it is
 * an index into m_matches, whose ids are used to fetch the events. setAccount() starts everything
 * afresh, and setFilter() and reload() go through it. Search results collect in m_found and become
 * rows only in showFound(), so m_count, m_matches and the cached pages must change together,
 * between the matching begin and end calls when views are to be told.
 */
#include "windows/EventTableModel.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QSet>
#include <algorithm>
#include <limits>

namespace gw {

namespace {
// Qt counts rows in int, so a larger log is cut off at the int maximum instead of wrapping to a
// negative count.
int clampedCount(qint64 count)
{
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}
} // namespace

EventTableModel::EventTableModel(QObject* parent)
    : QAbstractTableModel(parent)
{
    // An interval of 0 fires once per pass of the event loop, letting input and painting run
    // between slices of the search.
    m_searchTimer.setInterval(0);
    connect(&m_searchTimer, &QTimer::timeout, this, [this] {
        // The account is held by a QPointer and may have been destroyed since the last pass; the
        // block below then ends the search and drops what was not yet shown.
        if (m_account && m_searchNext > 0) {
            QElapsedTimer step;
            step.start();
            do {
                searchStretch();
            } while (m_searchNext > 0 && step.elapsed() < kStepMs);
            if (m_searchNext <= 0 || m_count < std::max(m_rowsShown, 1) ||
                m_sinceShown.elapsed() >= kShowEveryMs)
                showFound(true);
        }
        // Tested separately from the block above, so the pass that reaches the oldest id shows its
        // last rows first and then announces the end.
        if (!m_account || m_searchNext <= 0) {
            m_searchTimer.stop();
            m_searchNext = 0;
            m_found.clear();
            Q_EMIT searchFinished();
        }
    });
}

EventTableModel::~EventTableModel() = default;

void EventTableModel::setAccount(Account* account)
{
    // Stopped first, so that a search for the previous account or filter cannot go on; the timer
    // starts again only if this one is left unfinished.
    m_searchTimer.stop();
    beginResetModel();
    m_account = account;
    m_pages.clear();
    m_matches.clear();
    m_found.clear();
    m_stretches = 0;
    m_searchNext = 0;
    if (!m_filtered) {
        m_count = account ? clampedCount(account->eventCount()) : 0;
    } else {
        // The newest matches at once, in this one change: they are what the table shows.
        m_search = account ? account->searchFor(m_filter) : EventSearch();
        m_searchNext = account ? account->lastEventId() : 0;
        QElapsedTimer spent;
        spent.start();
        const int firstRows = m_rowsShown > 0 ? m_rowsShown : kFirstRows;
        // The m_stretches == 0 test guarantees one stretch whatever the clock says, so each call
        // makes progress.
        while (m_searchNext > 0 && int(m_found.size()) < firstRows &&
               (m_stretches == 0 || spent.elapsed() < kFirstPassMs))
            searchStretch();
        // Not announced, because the surrounding reset already covers the change.
        showFound(false);
    }
    endResetModel();
    // Only after endResetModel(), so that whoever handles searchFinished() finds the model
    // consistent. A filtered search that was completed at once never starts the timer and has to
    // be announced here.
    if (isSearching())
        m_searchTimer.start();
    else if (m_filtered)
        Q_EMIT searchFinished();
}

void EventTableModel::setFilter(const EventFilter& filter)
{
    m_filter = filter;
    m_filtered = !filter.isEmpty();
    setAccount(m_account);
}

void EventTableModel::searchStretch()
{
    const qint64 to = m_searchNext;
    // Both ends are inclusive. If a stretch were 4 ids and the last id 10, the searches would
    // cover 7 to 10, 3 to 6 and 1 to 2, after which m_searchNext is 0 and the search is done.
    const qint64 from = std::max<qint64>(1, to - Account::kSearchStretch + 1);
    const QList<EventPlace> found = m_account->findEvents(m_search, from, to);
    m_searchNext = from - 1;
    ++m_stretches;
    m_found.insert(m_found.end(), found.begin(), found.end());
}

void EventTableModel::showFound(bool announce)
{
    // Restarted even when nothing was found, so the interval runs from the last attempt to show
    // rows.
    m_sinceShown.start();
    if (m_found.empty()) {
        // Needed when a new filter has no matches yet: m_count would otherwise keep the previous
        // account's or filter's value.
        m_count = clampedCount(qint64(m_matches.size()));
        return;
    }
    std::vector<EventPlace> found = std::exchange(m_found, {});
    // Stretches were appended newest first, so their places must be sorted before they can be
    // joined to m_matches.
    std::sort(found.begin(), found.end());
    if (m_matches.empty() || found.back() < m_matches.front()) {
        // The usual case: older ids are older events, so the rows go on top.
        if (announce)
            beginInsertRows({}, 0, int(found.size()) - 1);
        m_matches.insert(m_matches.begin(), found.begin(), found.end());
        // Rows put on top shift the number of every row below, so no cached page is right any
        // more.
        m_pages.clear();
        m_count = clampedCount(qint64(m_matches.size()));
        if (announce)
            endInsertRows();
        return;
    }
    // Some are dated after rows already shown (a clock that was set back): merged in place.
    if (announce)
        beginResetModel();
    // Merged places may land in several separate spots, which a single row insertion cannot
    // describe; hence the reset around this.
    std::deque<EventPlace> merged;
    std::merge(m_matches.begin(), m_matches.end(), found.begin(), found.end(), std::back_inserter(merged));
    m_matches = std::move(merged);
    m_pages.clear();
    m_count = clampedCount(qint64(m_matches.size()));
    if (announce)
        endResetModel();
}

bool EventTableModel::passesFilter(const Event& event) const
{
    if (m_account) {
        // The event carries only its buddy's id, so the address and nickname to match are looked
        // up here; an event whose buddy is not in the list is matched with both empty.
        for (const Buddy* buddy : m_account->buddies()) {
            if (buddy->id() == event.buddyId)
                return m_search.matches(event, buddy->jabberID(), buddy->nickname());
        }
    }
    return m_search.matches(event, {}, {});
}

void EventTableModel::removeEvents(const QList<qint64>& eventIds)
{
    // The count is kept by the store (or by the matches), and the rows are read again when
    // drawn. The view hears of it as one change that costs the same wherever the rows were:
    // the last rows go, and every row before them may show another event now. A reset would
    // have the view forget and rebuild its state for every row of the log.
    int count = 0;
    if (!m_filtered) {
        count = m_account ? clampedCount(m_account->eventCount()) : 0;
    } else {
        const QSet<qint64> gone(eventIds.begin(), eventIds.end());
        std::erase_if(m_matches, [&gone](const EventPlace& place) { return gone.contains(place.id); });
        // Places waiting in m_found must go too, or the next showFound() would bring removed
        // events back as rows.
        std::erase_if(m_found, [&gone](const EventPlace& place) { return gone.contains(place.id); });
        count = clampedCount(qint64(m_matches.size()));
    }
    m_pages.clear();
    if (count >= m_count) {
        m_count = count;
        if (m_count > 0)
            Q_EMIT dataChanged(index(0, 0), index(m_count - 1, ColumnCount - 1));
        return;
    }
    // With 10 rows of which 3 were removed, count is 7: rows 7 to 9 are taken away, and rows 0 to
    // 6 are then reported as changed.
    beginRemoveRows({}, count, m_count - 1);
    m_count = count;
    endRemoveRows();
    if (m_count > 0)
        Q_EMIT dataChanged(index(0, 0), index(m_count - 1, ColumnCount - 1));
}

void EventTableModel::appendEvent(const Event& event)
{
    if (!m_account)
        return;
    if (m_filtered) {
        if (!passesFilter(event))
            return;
        const EventPlace place{event.date.toMSecsSinceEpoch(), event.id};
        // The place goes after all that are not greater, which keeps m_matches sorted, as the
        // binary search itself and showFound() need.
        const auto at = std::upper_bound(m_matches.begin(), m_matches.end(), place);
        const int row = int(at - m_matches.begin());
        beginInsertRows({}, row, row);
        m_matches.insert(at, place);
        ++m_count;
        // As the last row it makes only its own page stale; row 600, for example, is on page 2.
        // Anywhere else it shifts all rows after it, so every page goes.
        if (row == m_count - 1)
            dropPage(row / kPageSize);
        else
            m_pages.clear();
        endInsertRows();
        return;
    }
    const int row = m_count;
    // Events normally arrive in date order and take the last row: the cached last page just
    // grows. One dated before the newest lands earlier in date order, and one whose order is
    // unknown may have: then every row is read again when drawn.
    bool inOrder = row == 0;
    // For row 0 the division truncates to page 0, but the row > 0 test then fails and inOrder
    // stays true. If the previous row's page is not cached, its date is unknown and inOrder stays
    // false.
    if (Page* prev = cachedPage((row - 1) / kPageSize); row > 0 && prev) {
        const int offset = (row - 1) % kPageSize;
        inOrder = offset < prev->events.size() && prev->events.at(offset).date <= event.date;
    }
    if (inOrder) {
        if (Page* last = cachedPage(row / kPageSize)) {
            // Row 600 has offset 88 on page 2, so the event may be appended only if that page
            // holds exactly 88 events. Any other size means the page does not end just before this
            // row, and it is fetched again.
            if (last->events.size() == row % kPageSize)
                last->events.append(event);
            else
                dropPage(last->number);
        }
    } else {
        m_pages.clear();
    }

    beginInsertRows({}, row, row);
    ++m_count;
    endInsertRows();
    // The view was told of a new last row, though the event may belong further up, so all earlier
    // rows are reported as changed.
    if (!inOrder && row > 0)
        Q_EMIT dataChanged(index(0, 0), index(row - 1, ColumnCount - 1));
}

EventTableModel::Page* EventTableModel::cachedPage(int number)
{
    for (Page& p : m_pages) {
        if (p.number == number)
            return &p;
    }
    return nullptr;
}

void EventTableModel::dropPage(int number)
{
    m_pages.remove_if([number](const Page& p) { return p.number == number; });
}

const EventTableModel::Page* EventTableModel::page(int number) const
{
    for (auto it = m_pages.begin(); it != m_pages.end(); ++it) {
        if (it->number == number) {
            // Splicing relinks the page without copying its events, and makes the back of the list
            // the least recently used.
            m_pages.splice(m_pages.begin(), m_pages, it);
            return &m_pages.front();
        }
    }
    if (!m_account)
        return nullptr;
    Page fresh{number, {}};
    if (m_filtered) {
        // The rows' events by id; one removed meanwhile shows as an empty row until the
        // removal reaches the model.
        const int first = number * kPageSize;
        // The last page may be short: with 600 matches, page 2 covers rows 512 to 599.
        const int end = std::min(m_count, first + kPageSize);
        QList<qint64> ids;
        for (int row = first; row < end; ++row)
            ids.append(m_matches[size_t(row)].id);
        const QList<Event> events = m_account->eventsWithIds(ids);
        qsizetype next = 0;
        for (qint64 id : std::as_const(ids)) {
            // Both lists are walked in step, one entry per id, so that offsets still match rows.
            // For ids 5, 7 and 9 with 7 gone, the page becomes event 5, an empty event and event
            // 9.
            if (next < events.size() && events.at(next).id == id)
                fresh.events.append(events.at(next++));
            else
                fresh.events.append(Event{});
        }
    } else {
        fresh.events = m_account->eventsInRange(qint64(number) * kPageSize, kPageSize);
    }
    m_rowsFetched += fresh.events.size();
    m_pages.push_front(std::move(fresh));
    // Eviction is from the back, so the page just put in front survives and the returned pointer
    // is valid until the cache next changes.
    while (int(m_pages.size()) > kMaxCachedPages)
        m_pages.pop_back();
    return &m_pages.front();
}

std::optional<Event> EventTableModel::eventAt(int row) const
{
    if (row < 0 || row >= m_count)
        return std::nullopt;
    const Page* p = page(row / kPageSize);
    const int offset = row % kPageSize;
    if (!p || offset >= p->events.size())
        return std::nullopt;
    return p->events.at(offset);
}

QList<qint64> EventTableModel::eventIdsAt(const QList<int>& rows) const
{
    QList<qint64> ids;
    const QList<EventPlace> keys = eventKeysAt(rows);
    ids.reserve(keys.size());
    for (const EventPlace& key : keys)
        ids.append(key.id);
    return ids;
}

QList<EventPlace> EventTableModel::eventKeysAt(const QList<int>& rows) const
{
    QList<EventPlace> keys;
    if (!m_account || rows.isEmpty())
        return keys;
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    // Duplicates must go, or an event could be listed twice; the sort also lets neighbouring rows
    // share one read below.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    keys.reserve(sorted.size());
    if (m_filtered) {
        for (int row : std::as_const(sorted)) {
            if (row >= 0 && row < m_count)
                keys.append(m_matches[size_t(row)]);
        }
        return keys;
    }
    // Keys only, straight from the index, a stretch of rows at a time; the cached pages (the
    // rows on screen) stay as they are.
    for (qsizetype i = 0; i < sorted.size();) {
        const int first = sorted.at(i);
        if (first < 0 || first >= m_count) {
            ++i;
            continue;
        }
        // For rows 10, 20 and 5000 in a longer log, the first stretch ends before 4106: one read
        // covers rows 10 to 20, and 5000 gets its own.
        const int end = first + std::min(kIdChunk, m_count - first);
        qsizetype j = i;
        while (j < sorted.size() && sorted.at(j) < end)
            ++j;
        const QList<EventPlace> chunk = m_account->eventKeysInRange(first, sorted.at(j - 1) - first + 1);
        for (qsizetype k = i; k < j; ++k) {
            const int offset = sorted.at(k) - first;
            // If the store returns fewer keys than asked, the rows beyond them are left out, so
            // the result can be shorter than the list of rows.
            if (offset < chunk.size())
                keys.append(chunk.at(offset));
        }
        i = j;
    }
    return keys;
}

QString EventTableModel::dateText(const QDateTime& date)
{
    return QLocale::system().toString(date.toLocalTime(), QLocale::ShortFormat);
}

int EventTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_count;
}

int EventTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant EventTableModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    // The cells of one row normally come from the same cached page, so drawing a row costs at most
    // one fetch.
    const std::optional<Event> event = eventAt(index.row());
    if (!event)
        return {};
    switch (index.column()) {
    case BuddyColumn:
        return event->buddyName;
    case DetailsColumn:
        return event->kind;
    default:
        return dateText(event->date);
    }
}

QVariant EventTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case BuddyColumn:
        return tr("Buddy Name");
    case DetailsColumn:
        return tr("Event Details");
    case DateColumn:
        return tr("Date/Time");
    default:
        return {};
    }
}

Qt::ItemFlags EventTableModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace gw
