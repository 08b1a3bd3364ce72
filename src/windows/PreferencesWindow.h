#pragma once

#include <QWidget>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace gw {

// The credentials and the four switches of the preferences store. The switches take effect
// when clicked; the credentials when "Done" is pressed, which then restarts a signed-in
// session with them, hides the window and hands the focus back. Enter anywhere in it is
// "Done"; Escape closes it as its close button does.
class PreferencesWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PreferencesWindow)
public:
    // The smallest size: text in a larger font makes it larger.
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 212;

    // A new, fully built window, not yet shown; closing it only hides it.
    static std::unique_ptr<PreferencesWindow> preferencesWindow();

    explicit PreferencesWindow(QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    void orderOut() { hide(); }

    void autoSigninChange();
    void autoLaunchChange();
    void autoReconnectChange();
    void notifyMessageChange();
    void donePressed();

    QLineEdit* usernameField() const { return m_usernameField; }
    QLineEdit* passwordField() const { return m_passwordField; }
    QCheckBox* autoSignInButton() const { return m_autoSignInButton; }
    QCheckBox* autoLaunchButton() const { return m_autoLaunchButton; }
    QCheckBox* autoReconnectButton() const { return m_autoReconnectButton; }
    QCheckBox* notifyMessageButton() const { return m_notifyMessageButton; }
    QPushButton* saveButton() const { return m_saveButton; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QLabel* m_usernameCaption;
    QLabel* m_passwordCaption;
    QLineEdit* m_usernameField;
    QLineEdit* m_passwordField;
    QCheckBox* m_autoSignInButton;
    QCheckBox* m_autoLaunchButton;
    QCheckBox* m_autoReconnectButton;
    QCheckBox* m_notifyMessageButton;
    QPushButton* m_saveButton;
};

} // namespace gw
