/*
 * Gives screen readers a table interface over the whole model behind a table view, including rows
 * the view does not hold at the moment. The table and its cells count in source rows and convert
 * to or from view rows only for geometry, hit testing and selection. The table creates cell
 * objects on demand, registers them with Qt and finds them again by child index. A cell stores
 * just its place and reads text, position and state from the live view, so cells are dropped when
 * places change, through modelChange(), and when the table interface ends.
 */
#include "windows/TableAccessibility.h"

#include "windows/AccessibleFactory.h"
#include "windows/GWDeletableTable.h"
#include "windows/ShownRowsModel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>
#include <QWindow>
#include <algorithm>
#include <climits>

namespace gw {

namespace {

// The model whose rows the table stands for: the whole log behind a view of a few rows.
QAbstractItemModel* wholeModel(const QTableView* view)
{
    // A null result stands for a view that is gone or has no model; the callers then answer with
    // zero counts, empty text or an invalid state.
    if (!view || !view->model())
        return nullptr;
    if (const auto* shown = qobject_cast<const ShownRowsModel*>(view->model()))
        return shown->source();
    return view->model();
}

// The view's own row showing this row of the whole model (-1 when it is not drawn).
int viewRow(const QTableView* view, int row)
{
    // With the window starting at source row 40, source row 42 is row 2 of the view; a plain model
    // needs no shift. The view must not be null here.
    if (const auto* shown = qobject_cast<const ShownRowsModel*>(view->model()))
        return shown->rowOf(row);
    return row;
}

// Whether this row of the whole model is selected: as its owner keeps the selection, else as
// the view has it.
bool isWholeRowSelected(const QTableView* view, int row)
{
    // The owner's row set comes first because it counts in source rows and also covers rows
    // outside the view; the selection model knows only rows the view holds.
    if (const auto* table = qobject_cast<const GWDeletableTable*>(view); table && table->rowSelection())
        return table->rowSelection()().contains(row);
    if (!view->selectionModel())
        return false;
    const int shownRow = viewRow(view, row);
    return shownRow >= 0 && view->selectionModel()->isRowSelected(shownRow, QModelIndex());
}

QString headerText(const QAbstractItemModel* model, int column)
{
    // Text meant for speech wins over the label drawn on screen, which is the fallback when the
    // model gives none.
    const QString spoken = model->headerData(column, Qt::Horizontal, Qt::AccessibleTextRole).toString();
    return spoken.isEmpty() ? model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString() : spoken;
}

// A cell (row >= 0) or a column's header (row -1) of the table, read from the model whenever
// asked: it says what its place holds now.
class CellAccessible final : public QAccessibleInterface, public QAccessibleTableCellInterface
{
public:
    CellAccessible(QTableView* view, int row, int column)
        : m_view(view)
        , m_row(row)
        , m_column(column)
    {}

    bool isHeader() const { return m_row < 0; }
    QAbstractItemModel* model() const { return wholeModel(m_view); }
    QModelIndex index() const
    {
        QAbstractItemModel* source = model();
        return source && !isHeader() ? source->index(m_row, m_column) : QModelIndex();
    }

    // QAccessibleInterface
    bool isValid() const override
    {
        const QAbstractItemModel* source = model();
        // A header passes the row test with its row of -1 even when the table has no rows.
        return source && m_column < source->columnCount() && m_row < source->rowCount();
    }
    // There is no QObject behind a cell, so Qt cannot find or delete it through one;
    // TableAccessible registers it by id instead.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override
    {
        // Qt keeps one interface per object, so asking again gives the same table interface, which
        // the comparison in indexOfChild() relies on.
        return QAccessible::queryAccessibleInterface(m_view.data());
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        const QAbstractItemModel* source = model();
        if (!source)
            return {};
        if (isHeader())
            return t == QAccessible::Name ? headerText(source, m_column) : QString();
        switch (t) {
        case QAccessible::Name: {
            const QString spoken = index().data(Qt::AccessibleTextRole).toString();
            return spoken.isEmpty() ? index().data(Qt::DisplayRole).toString() : spoken;
        }
        case QAccessible::Description:
            return index().data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        if (!m_view)
            return {};
        if (isHeader()) {
            const QHeaderView* header = m_view->horizontalHeader();
            if (!header->isVisible())
                return {};
            // Section positions count from the header's viewport, so sideways scrolling is already
            // accounted for before mapping to the screen.
            const QRect r(header->sectionViewportPosition(m_column), 0, header->sectionSize(m_column),
                          header->height());
            return QRect(header->viewport()->mapToGlobal(r.topLeft()), r.size());
        }
        const int shownRow = viewRow(m_view, m_row);
        if (shownRow < 0)
            return {};
        const QRect r = m_view->visualRect(m_view->model()->index(shownRow, m_column));
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }

    QAccessible::Role role() const override
    {
        return isHeader() ? QAccessible::ColumnHeader : QAccessible::Cell;
    }

    QAccessible::State state() const override
    {
        QAccessible::State st;
        if (!m_view)
            return st;
        // A row the view does not hold and a hidden header both yield an empty rectangle.
        if (rect().isEmpty())
            st.offscreen = true;
        if (isHeader())
            return st;
        st.selectable = m_view->selectionMode() != QAbstractItemView::NoSelection;
        st.multiSelectable = m_view->selectionMode() == QAbstractItemView::MultiSelection;
        st.extSelectable = m_view->selectionMode() == QAbstractItemView::ExtendedSelection;
        st.selected = isSelected();
        return st;
    }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // The result travels as void*, so the cast must be made here: the table cell base lies at
        // another address within the object than QAccessibleInterface.
        if (t == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    // QAccessibleTableCellInterface
    bool isSelected() const override
    {
        // Rows are selected whole.
        return m_view && !isHeader() && isWholeRowSelected(m_view, m_row);
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return m_column; }
    int rowIndex() const override { return m_row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    // Turns null when the view is destroyed, so a cell still held somewhere answers with empty
    // values.
    QPointer<QTableView> m_view;
    int m_row;
    int m_column;
};

// The table as a screen reader sees it: its children are the column headers, then every cell
// of the whole model row by row. A cell's interface is made when first asked for and kept
// until the view's rows change.
class TableAccessible final : public QAccessibleWidget, public QAccessibleTableInterface
{
public:
    explicit TableAccessible(QTableView* view)
        : QAccessibleWidget(view, QAccessible::Table)
    {}
    ~TableAccessible() override { dropCells(); }
    TableAccessible(const TableAccessible&) = delete;
    TableAccessible& operator=(const TableAccessible&) = delete;

    QTableView* view() const { return qobject_cast<QTableView*>(widget()); }

    // QAccessibleInterface
    int childCount() const override
    {
        // Computed in 64 bits and capped, since child counts are int: 3 columns and 1,000,000,000
        // rows make 3,000,000,003, above INT_MAX.
        const qint64 columns = columnCount();
        return int(std::min<qint64>(columns + qint64(rowCount()) * columns, INT_MAX));
    }
    QAccessibleInterface* child(int index) const override
    {
        const int columns = columnCount();
        if (index < 0 || columns == 0 || index >= childCount())
            return nullptr;
        // The stored id may outlive its interface, so it is looked up again; when Qt no longer
        // knows it, a new cell replaces the entry.
        const auto it = m_cells.constFind(index);
        if (it != m_cells.cend()) {
            if (QAccessibleInterface* known = QAccessible::accessibleInterface(*it))
                return known;
        }
        // With 3 columns, children 0 to 2 are headers and child 7 is row (7 - 3) / 3 = 1, column 7
        // % 3 = 1. The remainder serves headers too, as they fill exactly one row's worth of
        // indexes.
        const int row = index < columns ? -1 : (index - columns) / columns;
        auto* cell = new CellAccessible(view(), row, index % columns);
        // Registering hands the cell to Qt's interface cache, which owns it from then on; deleting
        // it must go through its id, as in dropCells().
        m_cells.insert(index, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto* cell = dynamic_cast<const CellAccessible*>(child);
        if (!cell || cell->table() != this)
            return -1;
        const int columns = columnCount();
        // The reverse of child(): with 3 columns, row 1 and column 1 give 3 + 3 + 1 = 7. A cell
        // whose place lies past the last row gives -1.
        const int index = cell->isHeader() ? cell->columnIndex()
                                           : columns + cell->rowIndex() * columns + cell->columnIndex();
        return index < childCount() ? index : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QTableView* table = view();
        if (!table)
            return nullptr;
        const QPoint global(x, y);
        const QHeaderView* header = table->horizontalHeader();
        // The header has its own viewport, so the point is mapped separately for it and tried
        // there first.
        const QPoint inHeader = header->viewport()->mapFromGlobal(global);
        if (header->isVisible() && header->viewport()->rect().contains(inHeader)) {
            const int column = header->logicalIndexAt(inHeader);
            return column >= 0 ? child(column) : nullptr;
        }
        const QModelIndex shown = table->indexAt(table->viewport()->mapFromGlobal(global));
        if (!shown.isValid())
            return nullptr;
        const auto* rows = qobject_cast<const ShownRowsModel*>(table->model());
        // indexAt() answers in view rows and cellAt() wants source rows; a row that maps to -1 is
        // refused by its range check.
        return cellAt(rows ? rows->sourceRow(shown.row()) : shown.row(), shown.column());
    }
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override
    {
        const int columns = columnCount();
        if (row < 0 || column < 0 || row >= rowCount() || column >= columns)
            return nullptr;
        return child(columns + row * columns + column);
    }
    int selectedCellCount() const override { return selectedRowCount() * columnCount(); }
    QList<QAccessibleInterface*> selectedCells() const override
    {
        QList<QAccessibleInterface*> cells;
        for (int row : selectedRows()) {
            for (int column = 0; column < columnCount(); ++column)
                cells.append(cellAt(row, column));
        }
        return cells;
    }
    QString columnDescription(int column) const override
    {
        const QAbstractItemModel* model = wholeModel(view());
        return model ? headerText(model, column) : QString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override
    {
        // Counted from the ranges: a selection of a million rows is one range.
        const auto* table = qobject_cast<const GWDeletableTable*>(view());
        if (!table || !table->rowSelection())
            return int(selectedRows().size());
        qint64 count = 0;
        // Ranges 2..4 and 8..9 count as 3 + 2 = 5. The sum runs in 64 bits because a range from 0
        // to INT_MAX alone has one row more than int can hold.
        for (const auto& [first, last] : table->rowSelection()().within(0, INT_MAX))
            count += qint64(last) - first + 1;
        return int(std::min<qint64>(count, INT_MAX));
    }
    int columnCount() const override
    {
        const QAbstractItemModel* model = wholeModel(view());
        return model ? model->columnCount() : 0;
    }
    int rowCount() const override
    {
        const QAbstractItemModel* model = wholeModel(view());
        return model ? model->rowCount() : 0;
    }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        const auto* table = qobject_cast<const GWDeletableTable*>(view());
        if (!table)
            return rows;
        // The owner's set already holds source rows in ascending order and needs neither the
        // conversion nor the sort below.
        if (table->rowSelection())
            return table->rowSelection()().rows();
        if (!table->selectionModel())
            return rows;
        const auto* shown = qobject_cast<const ShownRowsModel*>(table->model());
        for (const QModelIndex& index : table->selectionModel()->selectedRows())
            rows.append(shown ? shown->sourceRow(index.row()) : index.row());
        // The selection model promises no order; sorting matches what the range set gives.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override { return view() && isWholeRowSelected(view(), row); }
    // The window owns the selection and changes it from the mouse and the keyboard only.
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    // Rows came, went or moved in view: places are read afresh.
    void modelChange(QAccessibleTableModelChangeEvent*) override { dropCells(); }

private:
    void dropCells()
    {
        // Cells have no QObject whose end would remove them from Qt's cache, so each id is deleted
        // by hand. Clearing the map afterwards makes child() build new cells.
        for (QAccessible::Id id : std::as_const(m_cells))
            QAccessible::deleteAccessibleInterface(id);
        m_cells.clear();
    }

    mutable QHash<int, QAccessible::Id> m_cells; // child index -> the cell's interface
};

QList<QAccessibleInterface*> CellAccessible::columnHeaderCells() const
{
    // Header children come first, so the column number is also the child index; a header asked for
    // this finds itself.
    QAccessibleInterface* tableInterface = table();
    QAccessibleInterface* header = tableInterface ? tableInterface->child(m_column) : nullptr;
    return header ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
}

} // namespace

void installTableAccessibility()
{
    // TableAccessible accepts any QTableView but is installed for GWDeletableTable, the type whose
    // row set the selection code asks for.
    installAccessibleFactory<GWDeletableTable, TableAccessible>();
}

} // namespace gw
