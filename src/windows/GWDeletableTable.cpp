#include "windows/GWDeletableTable.h"

#include <QKeyEvent>

namespace gw {

GWDeletableTable::GWDeletableTable(QWidget* parent)
    : QTableView(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

GWDeletableTable::~GWDeletableTable() = default;

bool GWDeletableTable::isDeleteKey(int key)
{
    return key == Qt::Key_Backspace || key == Qt::Key_Delete;
}

void GWDeletableTable::keyPressEvent(QKeyEvent* event)
{
    // Every key stops here: the table's own key handling (moving the selection, select-all,
    // keyboard search, editing) stays off. Tab arrives here too, through the table's tab-key
    // navigation, so it does not move the current cell either.
    event->accept();
    if (!isDeleteKey(event->key()))
        return;
    if (m_deleteTarget && m_deleteAction)
        m_deleteAction(this);
}

} // namespace gw
