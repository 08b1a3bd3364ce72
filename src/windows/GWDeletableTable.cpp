#include "windows/GWDeletableTable.h"

#include "windows/TableAccessibility.h"

#include <QKeyEvent>
#include <QPainter>

namespace gw {

GWDeletableTable::GWDeletableTable(QWidget* parent)
    : QTableView(parent)
{
    // Before anything asks for the table's interface: the screen reader's one counts the model's
    // rows, not the view's.
    installTableAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    // Tab belongs to the window's focus chain, not to moving between cells.
    setTabKeyNavigation(false);
}

GWDeletableTable::~GWDeletableTable() = default;

bool GWDeletableTable::isDeleteKey(int key)
{
    return key == Qt::Key_Backspace || key == Qt::Key_Delete;
}

bool GWDeletableTable::isFocusKey(const QKeyEvent* event)
{
    const Qt::KeyboardModifiers other = event->modifiers() & ~(Qt::ShiftModifier | Qt::ControlModifier);
    return (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) && other == Qt::NoModifier;
}

void GWDeletableTable::keyPressEvent(QKeyEvent* event)
{
    // Tab, Shift+Tab and Ctrl+Tab move the focus on to the window's next or previous control:
    // the keyboard never stays caught in the table.
    if (isFocusKey(event)) {
        const bool forward = event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier);
        QWidget::focusNextPrevChild(forward);
        event->accept();
        return;
    }
    // Every other key stops here: the table's own key handling (moving the selection,
    // select-all, keyboard search, editing) stays off.
    event->accept();
    if (!isDeleteKey(event->key()))
        return;
    if (m_deleteTarget && m_deleteAction)
        m_deleteAction(this);
}

void GWDeletableTable::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    if (!hasFocus())
        return;
    // The rows drawn need not hold a current cell to frame: the whole view shows the focus.
    QPainter painter(viewport());
    QPen pen(palette().color(QPalette::Highlight));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
}

void GWDeletableTable::focusInEvent(QFocusEvent* event)
{
    QTableView::focusInEvent(event);
    viewport()->update();
}

void GWDeletableTable::focusOutEvent(QFocusEvent* event)
{
    QTableView::focusOutEvent(event);
    viewport()->update();
}

} // namespace gw
