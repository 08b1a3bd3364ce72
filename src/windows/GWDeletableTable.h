#pragma once

#include "windows/ShownRowsModel.h"

#include <QPointer>
#include <QTableView>
#include <functional>

class QKeyEvent;

namespace gw {

// A table whose Delete key removes the selected rows through an action of its owner, and
// which otherwise ignores the keyboard (the arrows do not move the selection); Tab, Shift+Tab
// and Ctrl+Tab still move the focus out of it. While it has the focus, a frame in the
// palette's highlight colour is drawn around its rows.
class GWDeletableTable final : public QTableView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWDeletableTable)
public:
    using DeleteAction = std::function<void(GWDeletableTable*)>;
    using RowSelection = std::function<const RowRanges&()>;

    explicit GWDeletableTable(QWidget* parent = nullptr);
    ~GWDeletableTable() override;

    // Not owned: the target normally owns the table. The action runs only while it lives.
    QObject* deleteTarget() const { return m_deleteTarget; }
    void setDeleteTarget(QObject* target) { m_deleteTarget = target; }
    const DeleteAction& deleteAction() const { return m_deleteAction; }
    void setDeleteAction(DeleteAction action) { m_deleteAction = std::move(action); }
    // The selected rows of the whole model, when the view shows only some of them and its owner
    // keeps the selection: what a screen reader is told is selected. Unset: the view's own.
    // The owner unsets it before it goes.
    const RowSelection& rowSelection() const { return m_rowSelection; }
    void setRowSelection(RowSelection selection) { m_rowSelection = std::move(selection); }

    // The Backspace key (the Mac's Delete) and the key labelled Delete.
    static bool isDeleteKey(int key);
    // Tab or Backtab, alone or with Shift or Ctrl: focus navigation, which the table never keeps.
    static bool isFocusKey(const QKeyEvent* event);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QPointer<QObject> m_deleteTarget;
    DeleteAction m_deleteAction;
    RowSelection m_rowSelection;
};

} // namespace gw
