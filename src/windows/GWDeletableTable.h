#pragma once

#include <QPointer>
#include <QTableView>
#include <functional>

namespace gw {

// A table whose Delete key removes the selected rows through an action of its owner, and
// which otherwise ignores the keyboard (the arrows do not move the selection).
class GWDeletableTable final : public QTableView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GWDeletableTable)
public:
    using DeleteAction = std::function<void(GWDeletableTable*)>;

    explicit GWDeletableTable(QWidget* parent = nullptr);
    ~GWDeletableTable() override;

    // Not owned: the target normally owns the table. The action runs only while it lives.
    QObject* deleteTarget() const { return m_deleteTarget; }
    void setDeleteTarget(QObject* target) { m_deleteTarget = target; }
    const DeleteAction& deleteAction() const { return m_deleteAction; }
    void setDeleteAction(DeleteAction action) { m_deleteAction = std::move(action); }

    // The Backspace key (the Mac's Delete) and the key labelled Delete.
    static bool isDeleteKey(int key);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<QObject> m_deleteTarget;
    DeleteAction m_deleteAction;
};

} // namespace gw
