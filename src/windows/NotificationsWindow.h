#pragma once

#include "windows/AccountWindow.h"

#include <memory>

class QLabel;
class QTableView;

namespace gw {

class BuddyTableModel;

// Notification Preferences: per account, a tick for every buddy whose going online and
// offline is announced. A tick is stored at once.
class NotificationsWindow final : public AccountWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationsWindow)
public:
    // The smallest size: text in a larger font makes it larger.
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 200;

    // A new, fully built window, not yet shown; closing it only hides it.
    static std::unique_ptr<NotificationsWindow> notificationsWindow();

    explicit NotificationsWindow(QWidget* parent = nullptr);
    ~NotificationsWindow() override;

    // The shown account's buddies sorted by nickname, table reloaded.
    void handleBuddiesChanged();

    QTableView* buddyTable() const { return m_buddyTable; }
    BuddyTableModel* buddyModel() const { return m_model; }
    QLabel* label() const { return m_label; }

protected:
    QList<QMetaObject::Connection> observeAccount(Account* account) override;
    void handleRecordsChanged() override { handleBuddiesChanged(); }

private:
    void setNotifyForRow(int row, bool notify);

    BuddyTableModel* m_model;
    QTableView* m_buddyTable;
    QLabel* m_label;
};

} // namespace gw
