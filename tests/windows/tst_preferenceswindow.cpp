/*
 * Exercises the preferences window, whose controls store their values in two ways. The four
 * switches write to env.prefs as soon as they are clicked, while username and password are stored
 * only by "Done" or Enter and dropped by Escape or the close button. Tests put the starting values
 * into env.prefs before they build the window, because it shows the stored values from the moment
 * it is created. Then they act on the widgets as a user would and read the result back from
 * env.prefs, from a second window or from env.sessions. All of them run signed out.
 */
#include "WindowsTestEnv.h"

#include "windows/PreferencesWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace gw;
using namespace gw::test;

class TestPreferencesWindow final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultsOnFreshAccount();
    void layout();
    // QtTest runs a slot ending in _data first and then calls the test of the same name once for
    // each row it added.
    void enterIsDone_data();
    void enterIsDone();
    void escapeCloses();
    void fieldsShowStoredCredentials();
    void checkBoxesWriteThrough_data();
    void checkBoxesWriteThrough();
    void closeButtonStoresNoEdits();
    void doneWithoutChangesOnlyHides();
    void doneStoresChangedCredentialsWhileSignedOut_data();
    void doneStoresChangedCredentialsWhileSignedOut();
    void eachCallBuildsAFreshWindow();
};

void TestPreferencesWindow::defaultsOnFreshAccount()
{
    WindowsTestEnv env;
    const auto window = PreferencesWindow::preferencesWindow();
    QVERIFY(window);
    QVERIFY(!window->isVisible());
    QCOMPARE(window->usernameField()->text(), QString());
    QCOMPARE(window->passwordField()->text(), QString());
    // With nothing stored, sign-in and message notification are on while launch at login and
    // reconnect are off, so a switch tied to the wrong one of a differing pair would show here.
    QVERIFY(window->autoSignInButton()->isChecked());
    QVERIFY(!window->autoLaunchButton()->isChecked());
    QVERIFY(!window->autoReconnectButton()->isChecked());
    QVERIFY(window->notifyMessageButton()->isChecked());
}

void TestPreferencesWindow::layout()
{
    WindowsTestEnv env;
    const auto window = PreferencesWindow::preferencesWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Preferences"));
    // At least the usual 440 by 212, opened at its smallest size.
    QVERIFY(window->minimumWidth() >= 440 && window->minimumHeight() >= 212);
    // The minimum may exceed 440 by 212 where fonts need more room, so the opening size is
    // compared with the minimum itself and not with fixed numbers.
    QCOMPARE(window->size(), window->minimumSize());
    const Qt::WindowFlags flags = window->windowFlags();
    QVERIFY(flags & Qt::WindowStaysOnTopHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));

    // The captions, right-aligned, in the order they were made, each beside and tied to its field.
    const QList<QLabel*> captions = window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(captions.size(), 2);
    QCOMPARE(captions.at(0)->text(), QStringLiteral("Username:"));
    QCOMPARE(captions.at(1)->text(), QStringLiteral("Password:"));
    QCOMPARE(captions.at(0)->buddy(), window->usernameField());
    QCOMPARE(captions.at(1)->buddy(), window->passwordField());
    for (const QLabel* caption : captions) {
        QVERIFY(caption->alignment() & Qt::AlignRight);
        QVERIFY(caption->buddy()->geometry().left() > caption->geometry().right());
        // The rectangle is a band across the whole window at the height of the field. Overlapping
        // it means sharing at least one pixel row, so the caption need not match the field in
        // height.
        QVERIFY(caption->geometry().intersects(
            QRect(0, caption->buddy()->geometry().top(), window->width(), caption->buddy()->height())));
    }
    // QRect::right() names the last pixel inside, so a margin of 10 ends at width - 11: in a
    // window 440 wide that is 429.
    QCOMPARE(window->usernameField()->geometry().right(), window->width() - 11);
    QVERIFY(window->usernameField()->geometry().bottom() < window->passwordField()->geometry().top());
    QCOMPARE(window->passwordField()->echoMode(), QLineEdit::Password);

    // The order of this list matters twice: it is the expected order from top to bottom and,
    // further down, the expected Tab order.
    const QList<std::pair<QCheckBox*, QString>> boxes{
        {window->autoSignInButton(), QStringLiteral("Sign-In upon application launch")},
        {window->autoLaunchButton(), QStringLiteral("Start automatically at login")},
        {window->autoReconnectButton(), QStringLiteral("Automatically reconnect after 60 seconds")},
        {window->notifyMessageButton(), QStringLiteral("Notify when a new message is received")},
    };
    // Holds the lowest pixel row used so far. Each box must start strictly below it and then moves
    // it down, so overlapping or swapped boxes fail.
    int above = window->passwordField()->geometry().bottom();
    for (const auto& [box, text] : boxes) {
        QCOMPARE(box->text(), text);
        QCOMPARE(box->geometry().left(), 10);
        QVERIFY(box->geometry().top() > above);
        above = box->geometry().bottom();
    }
    QCOMPARE(window->saveButton()->text(), QStringLiteral("Done"));
    QVERIFY(window->saveButton()->geometry().top() > above);
    QVERIFY(window->saveButton()->width() >= 90);
    QCOMPARE(window->saveButton()->geometry().right(), window->width() - 11);
    QVERIFY(window->saveButton()->geometry().bottom() < window->height());

    // The Tab order follows the picture: the fields, the switches, "Done".
    QList<QWidget*> order{window->usernameField(), window->passwordField()};
    for (const auto& box : boxes)
        order << box.first;
    order << window->saveButton();
    // Seven widgets give six neighbouring pairs; the wrap from "Done" back to the username is not
    // checked.
    for (int i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order.at(i)->nextInFocusChain();
        // The focus chain holds every widget of the window, labels included, so those that Tab
        // passes over are skipped. The chain is a ring, which means the search ends at the
        // starting widget at the latest, since that one takes Tab itself.
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        QCOMPARE(next, order.at(i + 1));
    }
}

void TestPreferencesWindow::enterIsDone_data()
{
    QTest::addColumn<int>("focus"); // 0 username, 1 password, 2 a switch, 3 "Done"
    // The key travels as an int and is cast back to Qt::Key for the click.
    QTest::addColumn<int>("key");
    QTest::newRow("return in the username") << 0 << int(Qt::Key_Return);
    QTest::newRow("keypad enter in the password") << 1 << int(Qt::Key_Enter);
    QTest::newRow("return on a switch") << 2 << int(Qt::Key_Return);
    QTest::newRow("return on Done") << 3 << int(Qt::Key_Return);
}

void TestPreferencesWindow::enterIsDone()
{
    QFETCH(int, focus);
    QFETCH(int, key);
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("pw"));
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Both fields are changed so that a key press that merely hid the window would be noticed in
    // the stored values.
    window->usernameField()->setText(QStringLiteral("bob"));
    window->passwordField()->setText(QStringLiteral("bpw"));
    // The positions match the numbers of the "focus" column; change both together.
    QWidget* const targets[] = {window->usernameField(), window->passwordField(), window->autoLaunchButton(),
                                window->saveButton()};
    // Read before the key press because one row sends Return to this very switch, which must act
    // as "Done" and not toggle.
    const bool launchBefore = env.prefs->startAtLogin();
    // A real keypad Enter carries the keypad modifier, so it is added for that key alone.
    QTest::keyClick(targets[focus], Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QVERIFY(!window->isVisible());
    QCOMPARE(env.prefs->username(), QStringLiteral("bob"));
    QCOMPARE(env.prefs->password(), QStringLiteral("bpw"));
    QCOMPARE(env.prefs->startAtLogin(), launchBefore); // Enter flips no switch
}

void TestPreferencesWindow::escapeCloses()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("pw"));
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->usernameField()->setText(QStringLiteral("mallory"));
    // Sent to the field being edited and not to the window, so the key has to get past the line
    // edit to take effect.
    QTest::keyClick(window->usernameField(), Qt::Key_Escape);
    // As the close button: hidden, nothing of the edits stored.
    QVERIFY(!window->isVisible());
    QCOMPARE(env.prefs->username(), QStringLiteral("alice"));
    QCOMPARE(env.prefs->password(), QStringLiteral("pw"));
    window->show();
    QVERIFY(window->isVisible()); // still there to be shown again
}

void TestPreferencesWindow::fieldsShowStoredCredentials()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("s3cret"));
    // Each switch is set to the opposite of its default, so one that ignored the stored value
    // would show the wrong state.
    env.prefs->setAutomaticallySignIn(false);
    env.prefs->setAutomaticallyReconnect(true);
    env.prefs->setNotifyOnMessage(false);
    env.prefs->setStartAtLogin(true);
    const auto window = PreferencesWindow::preferencesWindow();
    QCOMPARE(window->usernameField()->text(), QStringLiteral("alice"));
    QCOMPARE(window->passwordField()->text(), QStringLiteral("s3cret"));
    QVERIFY(!window->autoSignInButton()->isChecked());
    QVERIFY(window->autoLaunchButton()->isChecked());
    QVERIFY(window->autoReconnectButton()->isChecked());
    QVERIFY(!window->notifyMessageButton()->isChecked());
}

void TestPreferencesWindow::checkBoxesWriteThrough_data()
{
    // The number indexes three arrays in the test: the setting getters, the boxes of the first
    // window and those of the second. All must keep the order of these rows.
    QTest::addColumn<int>("box");
    QTest::newRow("sign in at launch") << 0;
    QTest::newRow("start at login") << 1;
    QTest::newRow("reconnect") << 2;
    QTest::newRow("notify on message") << 3;
}

void TestPreferencesWindow::checkBoxesWriteThrough()
{
    QFETCH(int, box);
    WindowsTestEnv env;
    GWPreferences* prefs = env.prefs.get();
    // Getters and not values, so each call reads the preference afresh. They capture a raw pointer
    // that env owns, which is why env is declared before them.
    const std::function<bool()> setting[] = {
        [prefs] { return prefs->automaticallySignIn(); },
        [prefs] { return prefs->startAtLogin(); },
        [prefs] { return prefs->automaticallyReconnect(); },
        [prefs] { return prefs->notifyOnMessage(); },
    };
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCheckBox* const boxes[] = {window->autoSignInButton(), window->autoLaunchButton(),
                                window->autoReconnectButton(), window->notifyMessageButton()};
    QCheckBox* checkBox = boxes[box];
    // Works from whatever the default is: row 0 runs true, false, true and row 1 runs false, true,
    // false.
    const bool before = setting[box]();
    QCOMPARE(checkBox->isChecked(), before);

    // The default click position is the centre of the widget, which may lie beyond the text of a
    // wide check box and miss it.
    QTest::mouseClick(checkBox, Qt::LeftButton, {}, QPoint(6, checkBox->height() / 2)); // on the box
    QCOMPARE(setting[box](), !before); // at once, before any "Done"

    // Closed with the close button: the change stays.
    QVERIFY(window->close());
    QCOMPARE(setting[box](), !before);
    // The first window still exists, hidden, so this one must take its state from the stored
    // preferences.
    const auto next = PreferencesWindow::preferencesWindow();
    QCheckBox* const nextBoxes[] = {next->autoSignInButton(), next->autoLaunchButton(),
                                    next->autoReconnectButton(), next->notifyMessageButton()};
    QCOMPARE(nextBoxes[box]->isChecked(), !before);

    next->show();
    QVERIFY(QTest::qWaitForWindowExposed(next.get()));
    // Clicking again in the second window checks the other direction and puts the setting back.
    QTest::mouseClick(nextBoxes[box], Qt::LeftButton, {}, QPoint(6, nextBoxes[box]->height() / 2));
    QCOMPARE(setting[box](), before);
}

void TestPreferencesWindow::closeButtonStoresNoEdits()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("pw"));
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->usernameField()->setText(QStringLiteral("mallory"));
    window->passwordField()->setText(QStringLiteral("other"));
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(env.prefs->username(), QStringLiteral("alice"));
    QCOMPARE(env.prefs->password(), QStringLiteral("pw"));
    // The rejected text is still a possible leftover in the closed window; a new one must show the
    // stored name.
    const auto next = PreferencesWindow::preferencesWindow();
    QCOMPARE(next->usernameField()->text(), QStringLiteral("alice"));
}

void TestPreferencesWindow::doneWithoutChangesOnlyHides()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("pw"));
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(window->saveButton(), Qt::LeftButton);
    QVERIFY(!window->isVisible());
    QCOMPARE(env.prefs->username(), QStringLiteral("alice"));
    QCOMPARE(env.prefs->password(), QStringLiteral("pw"));
    // Complete credentials are stored, so this checks that "Done" alone does not start a sign-on
    // when nothing was edited.
    QVERIFY(!env.sessions->session());
}

void TestPreferencesWindow::doneStoresChangedCredentialsWhileSignedOut_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("password") << QStringLiteral("alice") << QStringLiteral("newpw");
    QTest::newRow("username") << QStringLiteral("bob") << QStringLiteral("pw");
    // Differs from the stored "alice" only in case, so a comparison that ignored case would see no
    // change and store nothing.
    QTest::newRow("case of username") << QStringLiteral("Alice") << QStringLiteral("pw");
    QTest::newRow("both") << QStringLiteral("carol") << QStringLiteral("cpw");
    // Empty fields count as a change too and must replace the stored values.
    QTest::newRow("emptied") << QString() << QString();
    // The blanks at either end must come back unchanged, so neither field may be trimmed.
    QTest::newRow("spaces kept") << QStringLiteral(" alice ") << QStringLiteral("pw ");
}

void TestPreferencesWindow::doneStoresChangedCredentialsWhileSignedOut()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("pw"));
    // Created before the window, so a sign-off sent at any point from building it to pressing
    // "Done" is counted.
    QSignalSpy signedOff(env.sessions.get(), &GWSessionManager::signedOff);
    const auto window = PreferencesWindow::preferencesWindow();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    window->usernameField()->setText(username);
    window->passwordField()->setText(password);
    QTest::mouseClick(window->saveButton(), Qt::LeftButton);

    QVERIFY(!window->isVisible());
    QCOMPARE(env.prefs->username(), username);
    QCOMPARE(env.prefs->password(), password); // filed under the new username
    QVERIFY(!env.sessions->session());         // signed out: no sign-on begins
    QCOMPARE(signedOff.count(), 0);
}

void TestPreferencesWindow::eachCallBuildsAFreshWindow()
{
    WindowsTestEnv env;
    const auto first = PreferencesWindow::preferencesWindow();
    // Both windows are kept alive together, so equal addresses could not come from memory being
    // reused.
    const auto second = PreferencesWindow::preferencesWindow();
    QVERIFY(first.get() != second.get());
    first->show();
    QVERIFY(first->close());
    QVERIFY(!first->isVisible()); // hidden, still usable
    first->show();
    QVERIFY(first->isVisible());
}

// The generated main() returns a non-zero exit code if any test fails, which is how a test runner
// learns of it.
QTEST_MAIN(TestPreferencesWindow)
#include "tst_preferenceswindow.moc"
