#include "windows/EventTableModel.h"

#include <QLocale>
#include <algorithm>
#include <limits>

namespace gw {

namespace {
int clampedCount(qint64 count)
{
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}
} // namespace

EventTableModel::EventTableModel(QObject* parent)
    : QAbstractTableModel(parent)
{}

EventTableModel::~EventTableModel() = default;

void EventTableModel::setAccount(Account* account)
{
    beginResetModel();
    m_account = account;
    m_pages.clear();
    m_count = account ? clampedCount(account->eventCount()) : 0;
    endResetModel();
}

void EventTableModel::appendEvent(const Event& event)
{
    if (!m_account)
        return;
    const int row = m_count;
    // Events normally arrive in date order and take the last row: the cached last page just
    // grows. One dated before the newest lands earlier in date order, and one whose order is
    // unknown may have: then every row is read again when drawn.
    bool inOrder = row == 0;
    if (Page* prev = cachedPage((row - 1) / kPageSize); row > 0 && prev) {
        const int offset = (row - 1) % kPageSize;
        inOrder = offset < prev->events.size() && prev->events.at(offset).date <= event.date;
    }
    if (inOrder) {
        if (Page* last = cachedPage(row / kPageSize)) {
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
            m_pages.splice(m_pages.begin(), m_pages, it);
            return &m_pages.front();
        }
    }
    if (!m_account)
        return nullptr;
    Page fresh{number, m_account->eventsInRange(qint64(number) * kPageSize, kPageSize)};
    m_rowsFetched += fresh.events.size();
    m_pages.push_front(std::move(fresh));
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
    if (!m_account || rows.isEmpty())
        return ids;
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    ids.reserve(sorted.size());
    // Ids only, straight from the index, a stretch of rows at a time; the cached pages (the
    // rows on screen) stay as they are.
    for (qsizetype i = 0; i < sorted.size();) {
        const int first = sorted.at(i);
        if (first < 0 || first >= m_count) {
            ++i;
            continue;
        }
        const int end = first + std::min(kIdChunk, m_count - first);
        qsizetype j = i;
        while (j < sorted.size() && sorted.at(j) < end)
            ++j;
        const QList<qint64> chunk = m_account->eventIdsInRange(first, sorted.at(j - 1) - first + 1);
        for (qsizetype k = i; k < j; ++k) {
            const int offset = sorted.at(k) - first;
            if (offset < chunk.size())
                ids.append(chunk.at(offset));
        }
        i = j;
    }
    return ids;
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
        return QStringLiteral("Buddy Name");
    case DetailsColumn:
        return QStringLiteral("Event Details");
    case DateColumn:
        return QStringLiteral("Date/Time");
    default:
        return {};
    }
}

Qt::ItemFlags EventTableModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace gw
