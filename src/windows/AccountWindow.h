#pragma once

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

class QComboBox;

namespace gw {

class Account;
class GWDataManager;

// What the Notification Preferences and Event Log windows share: the pop-up of all accounts,
// the choice of the shown account, and the observation of the store from construction until
// the window is ordered out.
class AccountWindow : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountWindow)
public:
    ~AccountWindow() override;

    // Hides the window, then ends the observation of the store.
    void orderOut();

    // Safe in any order and any number of times: never doubled, never removed twice.
    void registerKVOs();
    void unregisterKVOs();
    bool isRegistered() const { return m_isRegistered; }

    // Refills the pop-up, keeping the user's choice (by title).
    void handleAccountsChanged();
    // The pop-up's action: shows the account of the selected item.
    void accountSelectionChanged();

    Account* currentAccount() const { return m_currentAccount; }
    QComboBox* accountsPopUp() const { return m_accounts; }

protected:
    explicit AccountWindow(QWidget* parent = nullptr);

    // The end of building, once the subclass's table exists: fill the pop-up, choose an
    // account and start observing.
    void finishBuilding();
    // Once the layout is set: the window's smallest size is the given one, or what the layout
    // needs for its text if that is more, and the window opens at it.
    void fitMinimumSize(const QSize& usual);

    // Connects the subclass's handlers to the shown account's changes.
    virtual QList<QMetaObject::Connection> observeAccount(Account* account) = 0;
    // Shows the current account's records afresh.
    virtual void handleRecordsChanged() = 0;

private:
    QComboBox* m_accounts;
    QPointer<GWDataManager> m_store;
    QPointer<Account> m_currentAccount;
    bool m_isRegistered = false;
    QList<QMetaObject::Connection> m_observations;
};

} // namespace gw
