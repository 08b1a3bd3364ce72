/*
 * Keeps a window's account box in step with the store and observes the account chosen in it. The
 * constructor neither fills the box nor observes anything, so finishBuilding() must follow it.
 * From then on a change of the store's accounts refills the box, while a choice by the user moves
 * the observations to the new account and then refreshes the records.
 */
#include "windows/AccountWindow.h"

#include "session/FacebookSession.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"

#include <QComboBox>
#include <QLayout>
#include <QSignalBlocker>

namespace gw {

AccountWindow::AccountWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint)
    , m_accounts(new QComboBox(this))
    , m_store(GWDataManager::sharedDataManager())
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    m_accounts->setEditable(false);
    m_accounts->setAccessibleName(tr("Account"));
    // activated, not currentIndexChanged: only the user's choice selects an account; the
    // refill sets the index itself.
    connect(m_accounts, &QComboBox::activated, this, [this] { accountSelectionChanged(); });
}

AccountWindow::~AccountWindow()
{
    unregisterKVOs();
}

void AccountWindow::finishBuilding()
{
    handleAccountsChanged();
    // Filling the box may already have registered through accountSelectionChanged(); registering
    // again replaces those connections. With no accounts, this call is what starts listening for
    // the first one.
    registerKVOs();
}

void AccountWindow::fitMinimumSize(const QSize& usual)
{
    QLayout* box = layout();
    // The larger value wins in each direction: a 300x120 layout with a usual size of 280x200 gives
    // 300x200.
    setMinimumSize(box ? box->minimumSize().expandedTo(usual) : usual);
    resize(minimumSize());
    if (box)
        box->activate(); // the controls in place before the window is first shown
}

void AccountWindow::orderOut()
{
    hide();
    unregisterKVOs();
}

void AccountWindow::registerKVOs()
{
    if (m_isRegistered)
        unregisterKVOs();
    m_isRegistered = true;
    // This assignment overwrites the list, so older connections must be dropped first or they
    // could no longer be disconnected.
    if (m_currentAccount)
        m_observations = observeAccount(m_currentAccount);
    if (m_store)
        m_observations.append(
            connect(m_store, &GWDataManager::accountsChanged, this, [this] { handleAccountsChanged(); }));
}

void AccountWindow::unregisterKVOs()
{
    if (!m_isRegistered)
        return;
    m_isRegistered = false;
    for (const QMetaObject::Connection& c : std::as_const(m_observations))
        disconnect(c);
    m_observations.clear();
}

void AccountWindow::handleAccountsChanged()
{
    const bool hadSelection = m_accounts->currentIndex() >= 0;
    const QString remembered = m_accounts->currentText();

    const QSignalBlocker blocker(m_accounts);
    m_accounts->clear();
    if (m_store)
        m_accounts->addItems(m_store->accountUsernames());

    if (hadSelection) {
        // Matched by name because positions may shift. A name that is gone gives -1, which clears
        // the selection, and the next refill then picks a default.
        m_accounts->setCurrentIndex(m_accounts->findText(remembered));
        return;
    }
    if (m_accounts->count() == 0)
        return;

    // The first entry is the default unless the session's account is listed: for "ada, ben" with
    // ben's session, index 1.
    int index = 0;
    GWSessionManager* sessions = GWSessionManager::sharedSessionManager();
    if (FacebookSession* session = sessions ? sessions->session() : nullptr) {
        if (Account* account = session->account()) {
            const int found = m_accounts->findText(account->username());
            if (found >= 0)
                index = found;
        }
    }
    m_accounts->setCurrentIndex(index);
    accountSelectionChanged();
}

void AccountWindow::accountSelectionChanged()
{
    const int index = m_accounts->currentIndex();
    unregisterKVOs();
    const QList<Account*> accounts = m_store ? m_store->accounts() : QList<Account*>{};
    // The box's index is used directly in accounts(), so both lists must share one order. No
    // selection (-1) gives null.
    m_currentAccount = (index >= 0 && index < accounts.size()) ? accounts.at(index) : nullptr;
    registerKVOs();
    handleRecordsChanged();
}

} // namespace gw
