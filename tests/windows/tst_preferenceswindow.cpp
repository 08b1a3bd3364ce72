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
    QCOMPARE(window->size(), QSize(440, 212));
    QCOMPARE(window->minimumSize(), QSize(440, 212));
    QCOMPARE(window->maximumSize(), QSize(440, 212));
    const Qt::WindowFlags flags = window->windowFlags();
    QVERIFY(flags & Qt::WindowStaysOnTopHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));

    // The captions, right-aligned, in the order they were made.
    const QList<QLabel*> captions = window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(captions.size(), 2);
    QCOMPARE(captions.at(0)->text(), QStringLiteral("Username:"));
    QCOMPARE(captions.at(0)->geometry(), QRect(12, 12, 66, 20));
    QCOMPARE(captions.at(1)->text(), QStringLiteral("Password:"));
    QCOMPARE(captions.at(1)->geometry(), QRect(12, 44, 66, 20));
    for (const QLabel* caption : captions)
        QVERIFY(caption->alignment() & Qt::AlignRight);

    // The same picture as measured from the bottom left: the fields' tops are 10 and 42.
    QCOMPARE(window->usernameField()->geometry(), QRect(86, 10, 344, 22));
    QCOMPARE(window->passwordField()->geometry(), QRect(86, 42, 344, 22));
    QCOMPARE(window->passwordField()->echoMode(), QLineEdit::Password);

    const QList<std::pair<QCheckBox*, QString>> boxes{
        {window->autoSignInButton(), QStringLiteral("Sign-In upon application launch")},
        {window->autoLaunchButton(), QStringLiteral("Start automatically at login")},
        {window->autoReconnectButton(), QStringLiteral("Automatically reconnect after 60 seconds")},
        {window->notifyMessageButton(), QStringLiteral("Notify when a new message is received")},
    };
    const int tops[] = {78, 101, 124, 147};
    for (int i = 0; i < boxes.size(); ++i) {
        QCOMPARE(boxes.at(i).first->text(), boxes.at(i).second);
        QCOMPARE(boxes.at(i).first->geometry(), QRect(10, tops[i], 420, 18));
    }
    QCOMPARE(window->saveButton()->text(), QStringLiteral("Done"));
    QCOMPARE(window->saveButton()->geometry(), QRect(345, 175, 90, 32));
}

void TestPreferencesWindow::fieldsShowStoredCredentials()
{
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("s3cret"));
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
    const bool before = setting[box]();
    QCOMPARE(checkBox->isChecked(), before);

    QTest::mouseClick(checkBox, Qt::LeftButton, {}, QPoint(6, checkBox->height() / 2)); // on the box
    QCOMPARE(setting[box](), !before); // at once, before any "Done"

    // Closed with the close button: the change stays.
    QVERIFY(window->close());
    QCOMPARE(setting[box](), !before);
    const auto next = PreferencesWindow::preferencesWindow();
    QCheckBox* const nextBoxes[] = {next->autoSignInButton(), next->autoLaunchButton(),
                                    next->autoReconnectButton(), next->notifyMessageButton()};
    QCOMPARE(nextBoxes[box]->isChecked(), !before);

    next->show();
    QVERIFY(QTest::qWaitForWindowExposed(next.get()));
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
    QVERIFY(!env.sessions->session());
}

void TestPreferencesWindow::doneStoresChangedCredentialsWhileSignedOut_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("password") << QStringLiteral("alice") << QStringLiteral("newpw");
    QTest::newRow("username") << QStringLiteral("bob") << QStringLiteral("pw");
    QTest::newRow("case of username") << QStringLiteral("Alice") << QStringLiteral("pw");
    QTest::newRow("both") << QStringLiteral("carol") << QStringLiteral("cpw");
    QTest::newRow("emptied") << QString() << QString();
    QTest::newRow("spaces kept") << QStringLiteral(" alice ") << QStringLiteral("pw ");
}

void TestPreferencesWindow::doneStoresChangedCredentialsWhileSignedOut()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    WindowsTestEnv env;
    env.prefs->setUsername(QStringLiteral("alice"));
    env.prefs->setPassword(QStringLiteral("pw"));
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
    const auto second = PreferencesWindow::preferencesWindow();
    QVERIFY(first.get() != second.get());
    first->show();
    QVERIFY(first->close());
    QVERIFY(!first->isVisible()); // hidden, still usable
    first->show();
    QVERIFY(first->isVisible());
}

QTEST_MAIN(TestPreferencesWindow)
#include "tst_preferenceswindow.moc"
