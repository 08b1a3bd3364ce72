#include "windows/PreferencesWindow.h"

#include "focus/FocusManager.h"
#include "prefs/GWPreferences.h"
#include "session/GWSessionManager.h"

#include <QCheckBox>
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

PreferencesWindow::PreferencesWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint)
    , m_usernameCaption(makeCaption(QStringLiteral("Username:"), this))
    , m_passwordCaption(makeCaption(QStringLiteral("Password:"), this))
    , m_usernameField(new QLineEdit(this))
    , m_passwordField(new QLineEdit(this))
    , m_autoSignInButton(new QCheckBox(QStringLiteral("Sign-In upon application launch"), this))
    , m_autoLaunchButton(new QCheckBox(QStringLiteral("Start automatically at login"), this))
    , m_autoReconnectButton(new QCheckBox(QStringLiteral("Automatically reconnect after 60 seconds"), this))
    , m_notifyMessageButton(new QCheckBox(QStringLiteral("Notify when a new message is received"), this))
    , m_saveButton(new QPushButton(QStringLiteral("Done"), this))
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral("Preferences"));
    setFixedSize(kWidth, kHeight);

    // Frames measured from the top left of the content area.
    const int w = kWidth;
    m_usernameCaption->setGeometry(12, 12, 66, 20);
    m_passwordCaption->setGeometry(12, 44, 66, 20);
    m_usernameField->setGeometry(86, 10, w - 96, 22);
    m_passwordField->setGeometry(86, 42, w - 96, 22);
    m_autoSignInButton->setGeometry(10, 78, w - 20, 18);
    m_autoLaunchButton->setGeometry(10, 101, w - 20, 18);
    m_autoReconnectButton->setGeometry(10, 124, w - 20, 18);
    m_notifyMessageButton->setGeometry(10, 147, w - 20, 18);
    m_saveButton->setGeometry(w - 95, 175, 90, 32);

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
            sessions->signOff();
            sessions->signOnWithUsername(username, password);
        }
    }
    orderOut();
    FocusManager::sharedFocusManager()->resignAppFocus();
}

} // namespace gw
