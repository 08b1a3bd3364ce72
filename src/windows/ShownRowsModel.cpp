/*
 * Keeps sets of row numbers as merged ranges and presents a sliding window of a larger table
 * model. Adding, removing, testing and cutting ranges all start from one search,
 * firstEndingFrom(), which relies on the ranges being disjoint, so each change must keep them so.
 * In the window model, a change of the source, the first row or the page size leads to follow(),
 * which clamps the position and adjusts the row count; a source reset is passed on as a reset
 * instead. Reads go to the source with the row shifted by m_first.
 */
#include "windows/ShownRowsModel.h"

#include <algorithm>
#include <iterator>

namespace gw {

void RowRanges::add(int first, int last)
{
    if (first > last)
        return;
    // Merged with every range it overlaps or touches.
    auto it = firstEndingFrom(first - 1);
    // Searching from first - 1 also finds a range that ends just before the new one. With 2..4 and
    // 8..9 held, add(5, 7) takes in both and stores 2..9.
    while (it != m_ranges.end() && it->first <= last + 1) {
        first = std::min(first, it->first);
        last = std::max(last, it->second);
        it = m_ranges.erase(it);
    }
    m_ranges.emplace(first, last);
}

void RowRanges::remove(int first, int last)
{
    if (first > last)
        return;
    auto it = firstEndingFrom(first);
    while (it != m_ranges.end() && it->first <= last) {
        const auto [from, to] = *it;
        // from and to are copies, as erase() destroys the entry. What sticks out on either side is
        // put back: removing 4..6 from 2..9 leaves 2..3 and 7..9, and the loop ends at 7.
        it = m_ranges.erase(it);
        if (from < first)
            m_ranges.emplace(from, first - 1);
        if (to > last)
            it = m_ranges.emplace(last + 1, to).first;
    }
}

void RowRanges::toggle(int row)
{
    if (contains(row))
        remove(row, row);
    else
        add(row, row);
}

bool RowRanges::contains(int row) const
{
    const auto it = firstEndingFrom(row);
    return it != m_ranges.end() && it->first <= row;
}

RowRanges::Ranges::const_iterator RowRanges::firstEndingFrom(int row) const
{
    // Only the range just before the first one starting after row can reach it, because the ranges
    // do not overlap. With 2..4 and 8..9, row 3 gives 2..4 and row 5 gives 8..9.
    auto it = m_ranges.upper_bound(row);
    if (it != m_ranges.begin() && std::prev(it)->second >= row)
        --it;
    return it;
}

QList<int> RowRanges::rows() const
{
    QList<int> rows;
    for (const auto& [first, last] : m_ranges) {
        for (int row = first; row <= last; ++row)
            rows.append(row);
    }
    return rows;
}

QList<QPair<int, int>> RowRanges::within(int first, int last) const
{
    QList<QPair<int, int>> ranges;
    for (auto it = firstEndingFrom(first); it != m_ranges.end() && it->first <= last; ++it)
        ranges.append({std::max(first, it->first), std::min(last, it->second)});
    return ranges;
}

void RowRanges::insertRows(int at, int count)
{
    if (count <= 0)
        return;
    std::map<int, int> moved;
    for (const auto& [first, last] : m_ranges) {
        if (last < at) {
            moved.emplace(first, last);
        } else if (first >= at) {
            moved.emplace(first + count, last + count);
        } else {
            // The inserted rows are not part of the set: 3 rows put in at 5 split 2..9 into 2..4
            // and 8..12.
            moved.emplace(first, at - 1);
            moved.emplace(at + count, last + count);
        }
    }
    m_ranges = std::move(moved);
}

void RowRanges::removeRows(int first, int last)
{
    if (first > last)
        return;
    remove(first, last);
    const int count = last - first + 1;
    std::map<int, int> moved;
    for (const auto& [from, to] : m_ranges) {
        // With 2..4 and 8..9 held, taking out rows 5 to 7 moves 8..9 to 5..6, which add() then
        // joins to 2..6.
        if (from > last)
            moved.emplace(from - count, to - count);
        else
            moved.emplace(from, to);
    }
    m_ranges.clear();
    // Two ranges that the removed rows kept apart now touch: merged again.
    for (const auto& [from, to] : moved)
        add(from, to);
}

ShownRowsModel::ShownRowsModel(QAbstractItemModel* source, QObject* parent)
    : QAbstractTableModel(parent)
    , m_source(source)
{
    connect(source, &QAbstractItemModel::modelAboutToBeReset, this, &ShownRowsModel::beginResetModel);
    connect(source, &QAbstractItemModel::modelReset, this, [this] {
        // Both values are brought up to date before endResetModel(), so views that read rowCount()
        // on the reset see the new window.
        m_first = std::clamp(m_first, 0, lastFirst());
        m_shown = shownCount();
        endResetModel();
    });
    connect(source, &QAbstractItemModel::rowsInserted, this, &ShownRowsModel::follow);
    connect(source, &QAbstractItemModel::rowsRemoved, this, &ShownRowsModel::follow);
    connect(source, &QAbstractItemModel::rowsMoved, this, &ShownRowsModel::follow);
    connect(source, &QAbstractItemModel::layoutChanged, this, &ShownRowsModel::follow);
    connect(source, &QAbstractItemModel::dataChanged, this, &ShownRowsModel::follow);
    m_shown = shownCount();
}

ShownRowsModel::~ShownRowsModel() = default;

int ShownRowsModel::lastFirst() const
{
    return std::max(0, sourceCount() - m_pageRows);
}

void ShownRowsModel::setFirst(int row)
{
    row = std::clamp(row, 0, lastFirst());
    if (row == m_first)
        return;
    m_first = row;
    follow();
}

void ShownRowsModel::setPageRows(int rows)
{
    rows = std::max(1, rows);
    if (rows == m_pageRows)
        return;
    m_pageRows = rows;
    follow();
}

int ShownRowsModel::rowOf(int sourceRow) const
{
    return sourceRow >= m_first && sourceRow < m_first + m_shown ? sourceRow - m_first : -1;
}

int ShownRowsModel::shownCount() const
{
    // With 100 source rows and a page of 10, first row 40 gives 11 rows, the last one partly
    // visible, while first row 90 gives 10.
    return std::clamp(sourceCount() - m_first, 0, m_pageRows + 1);
}

void ShownRowsModel::follow()
{
    m_first = std::clamp(m_first, 0, lastFirst());
    const int shown = shownCount();
    if (shown > m_shown) {
        // m_shown must change between the begin and end calls because rowCount() returns it.
        // Growing the page from 10 to 12 rows at the top of 100 rows raises 11 shown rows to 13
        // and announces rows 11 and 12.
        beginInsertRows({}, m_shown, shown - 1);
        m_shown = shown;
        endInsertRows();
    } else if (shown < m_shown) {
        beginRemoveRows({}, shown, m_shown - 1);
        m_shown = shown;
        endRemoveRows();
    }
    if (m_shown > 0)
        Q_EMIT dataChanged(index(0, 0), index(m_shown - 1, columnCount() - 1));
}

int ShownRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_shown;
}

int ShownRowsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_source->columnCount();
}

QVariant ShownRowsModel::data(const QModelIndex& index, int role) const
{
    const int row = index.isValid() ? sourceRow(index.row()) : -1;
    return row < 0 ? QVariant() : m_source->index(row, index.column()).data(role);
}

QVariant ShownRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers are shifted like the cells; column headers keep the source's own numbering.
    if (orientation == Qt::Vertical)
        return m_source->headerData(m_first + section, orientation, role);
    return m_source->headerData(section, orientation, role);
}

Qt::ItemFlags ShownRowsModel::flags(const QModelIndex& index) const
{
    const int row = index.isValid() ? sourceRow(index.row()) : -1;
    return row < 0 ? Qt::NoItemFlags : m_source->index(row, index.column()).flags();
}

} // namespace gw
