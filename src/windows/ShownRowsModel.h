#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QPair>
#include <map>

namespace gw {

// Rows of a long log as a set of ranges (first, last), kept merged: a selection of a million
// rows is one entry, one of ten thousand scattered rows ten thousand.
class RowRanges
{
public:
    bool isEmpty() const { return m_ranges.empty(); }
    void clear() { m_ranges.clear(); }
    void add(int first, int last);
    void remove(int first, int last);
    void toggle(int row);
    bool contains(int row) const;
    // Every row, in order.
    QList<int> rows() const;
    // The ranges, cut to first..last.
    QList<QPair<int, int>> within(int first, int last) const;
    // Rows inserted at `at` push the rows from there on down; rows removed close up.
    void insertRows(int at, int count);
    void removeRows(int first, int last);
    bool operator==(const RowRanges& other) const = default;

private:
    using Ranges = std::map<int, int>;
    // The first range that ends at or after `row`.
    Ranges::const_iterator firstEndingFrom(int row) const;

    Ranges m_ranges; // first -> last, disjoint and not adjacent
};

// The rows of a long table that are in view, as a model of their own: the table view given
// it keeps a header section and selection state for these few rows only, never for every row
// of the source. The source holds the whole log; the window's owner moves the first row shown
// (with a scroll bar over the whole count) and says how many rows fit.
//
// The window holds the rows wholly in view and the one partly in view below them. It follows
// the source: rows added or removed at its end, and every row of it told changed whenever the
// source changes, since any source change may move what its positions show.
class ShownRowsModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ShownRowsModel)
public:
    explicit ShownRowsModel(QAbstractItemModel* source, QObject* parent = nullptr);
    ~ShownRowsModel() override;

    QAbstractItemModel* source() const { return m_source; }
    // The source row at the top of the view.
    int first() const { return m_first; }
    void setFirst(int row); // kept within 0..lastFirst()
    // The highest first row: the source's last row then is the last one wholly in view.
    int lastFirst() const;
    // How many rows are wholly in view (at least one).
    int pageRows() const { return m_pageRows; }
    void setPageRows(int rows);
    // The source row of a row of this model (-1 for none), and back.
    int sourceRow(int row) const { return row >= 0 && row < m_shown ? m_first + row : -1; }
    int rowOf(int sourceRow) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    int sourceCount() const { return m_source->rowCount(); }
    int shownCount() const;
    void follow(); // after the source, the first row or the page changed

    QAbstractItemModel* m_source;
    int m_first = 0;
    int m_pageRows = 1;
    int m_shown = 0;
};

} // namespace gw
