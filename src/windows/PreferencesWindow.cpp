/*
 * Shows and edits the stored credentials and four on/off settings in one small window. The
 * constructor lays out the widgets, fills them from the shared GWPreferences and only then
 * connects the check boxes. From there data flows back by two paths: a click on a box goes
 * straight to its setter, while the text of the two fields waits for donePressed(), reached from
 * the button or from Enter in keyPressEvent(). Closing with Escape or the title bar skips
 * donePressed(), so edited text stays in the fields, unsaved.
 */
#include "windows/PreferencesWindow.h"

#include "focus/FocusManager.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace gw {

namespace {
QLabel* makeCaption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}
} // namespace

std::unique_ptr<PreferencesWindow> PreferencesWindow::preferencesWindow()
{
    return std::make_unique<PreferencesWindow>();
}

// CustomizeWindowHint switches off the platform's default decorations, so only the title, the
// close button and staying on top, listed after it, are asked for.
PreferencesWindow::PreferencesWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint)
    , m_usernameCaption(makeCaption(tr("Username:"), this))
    , m_passwordCaption(makeCaption(tr("Password:"), this))
    , m_usernameField(new QLineEdit(this))
    , m_passwordField(new QLineEdit(this))
    , m_autoSignInButton(new QCheckBox(tr("Sign-In upon application launch"), this))
    , m_autoLaunchButton(new QCheckBox(tr("Start automatically at login"), this))
    , m_autoReconnectButton(new QCheckBox(tr("Automatically reconnect after 60 seconds"), this))
    , m_notifyMessageButton(new QCheckBox(tr("Notify when a new message is received"), this))
    , m_saveButton(new QPushButton(tr("Done"), this))
{
    // Closing must only hide the window: preferencesWindow() hands it out in a unique_ptr, which
    // would be left pointing at a deleted object if Qt deleted it on close.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(tr("Preferences"));

    // Captions beside their fields (and tied to them, which names the fields for screen
    // readers), the four switches, and "Done" at the bottom right. The layout gives the text
    // the room the font asks for; the window is never smaller than its usual size.
    m_usernameCaption->setBuddy(m_usernameField);
    m_passwordCaption->setBuddy(m_passwordField);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 6);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(5);
    grid->addWidget(m_usernameCaption, 0, 0);
    grid->addWidget(m_usernameField, 0, 1);
    grid->addWidget(m_passwordCaption, 1, 0);
    grid->addWidget(m_passwordField, 1, 1);
    // Row 2 holds no widget; its 6 pixels set the fields apart from the switches.
    grid->setRowMinimumHeight(2, 6);
    // The four boxes take rows 3 to 6, which leaves row 7 for the stretch and row 8 for the
    // button.
    int row = 3;
    for (QCheckBox* box :
         {m_autoSignInButton, m_autoLaunchButton, m_autoReconnectButton, m_notifyMessageButton})
        grid->addWidget(box, row++, 0, 1, 2);
    // The empty row takes up spare height, which keeps the button at the bottom when the window
    // grows.
    grid->setRowStretch(row++, 1);
    grid->addWidget(m_saveButton, row, 0, 1, 2, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    m_saveButton->setMinimumWidth(90);
    // expandedTo() takes the larger value in each direction: a grid needing 460 by 190 gives a
    // minimum of 460 by 212.
    setMinimumSize(grid->minimumSize().expandedTo(QSize(kWidth, kHeight)));
    resize(minimumSize());
    grid->activate();

    GWPreferences* prefs = GWPreferences::sharedPreferences();
    m_usernameField->setText(prefs->username());
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setText(prefs->password());

    m_autoSignInButton->setChecked(prefs->automaticallySignIn());
    m_autoLaunchButton->setChecked(prefs->startAtLogin());
    m_autoReconnectButton->setChecked(prefs->automaticallyReconnect());
    m_notifyMessageButton->setChecked(prefs->notifyOnMessage());

    // clicked, not toggled: only the user's click writes a setting.
    connect(m_autoSignInButton, &QCheckBox::clicked, this, &PreferencesWindow::autoSigninChange);
    connect(m_autoLaunchButton, &QCheckBox::clicked, this, &PreferencesWindow::autoLaunchChange);
    connect(m_autoReconnectButton, &QCheckBox::clicked, this, &PreferencesWindow::autoReconnectChange);
    connect(m_notifyMessageButton, &QCheckBox::clicked, this, &PreferencesWindow::notifyMessageChange);

    m_saveButton->setAutoDefault(false);
    m_saveButton->setDefault(false);
    connect(m_saveButton, &QPushButton::clicked, this, &PreferencesWindow::donePressed);
}

PreferencesWindow::~PreferencesWindow() = default;

void PreferencesWindow::keyPressEvent(QKeyEvent* event)
{
    // What the fields and switches leave over: Enter is "Done", Escape the close button.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Keypad Enter arrives with KeypadModifier set. Or-ing that flag in lets both plain and
        // keypad Enter through, while Shift, Ctrl or another modifier makes the values differ and
        // passes the key on to QWidget.
        if ((event->modifiers() | Qt::KeypadModifier) != Qt::KeypadModifier)
            break;
        event->accept();
        donePressed();
        return;
    case Qt::Key_Escape:
        if (event->modifiers() != Qt::NoModifier)
            break;
        event->accept();
        close();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void PreferencesWindow::autoSigninChange()
{
    GWPreferences::sharedPreferences()->setAutomaticallySignIn(m_autoSignInButton->isChecked());
}

void PreferencesWindow::autoLaunchChange()
{
    GWPreferences::sharedPreferences()->setStartAtLogin(m_autoLaunchButton->isChecked());
}

void PreferencesWindow::autoReconnectChange()
{
    GWPreferences::sharedPreferences()->setAutomaticallyReconnect(m_autoReconnectButton->isChecked());
}

void PreferencesWindow::notifyMessageChange()
{
    GWPreferences::sharedPreferences()->setNotifyOnMessage(m_notifyMessageButton->isChecked());
}

void PreferencesWindow::donePressed()
{
    GWPreferences* prefs = GWPreferences::sharedPreferences();
    const QString username = m_usernameField->text();
    // The stored password is looked up only when the usernames agree.
    const bool changed = prefs->username() != username || prefs->password() != m_passwordField->text();
    if (changed) {
        const QString password = m_passwordField->text();
        prefs->setUsername(username);
        prefs->setPassword(password); // after the username: filed under the new one
        GWSessionManager* sessions = GWSessionManager::sharedSessionManager();
        if (sessions->isOnline()) {
            // A session that is online was signed on before this change, so it is ended and signed
            // on again; when offline, the new values are just stored.
            sessions->signOff();
            sessions->signOnWithUsername(username, password);
        }
    }
    // Reached also when nothing changed: the window is then just hidden and the focus given back.
    orderOut();
    FocusManager::sharedFocusManager()->resignAppFocus();
}

} // namespace gw
