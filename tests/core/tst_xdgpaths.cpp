// The XDG base directories: a set absolute value as given, anything else the default under home.
#include "core/XdgPaths.h"

#include <QTemporaryDir>
#include <QTest>

using namespace gw;

// Points HOME at a temporary folder, then runs a table of 4 folders by 7 kinds of value, 28 rows
// in all, comparing XdgPaths::home() with the expected path. A further test calls the named
// shortcuts while the variables change under them. All tests share the process environment, so
// each one unsets the XDG variables it has set, and the real HOME comes back at the end.
Q_DECLARE_METATYPE(gw::XdgPaths::Home)

class TestXdgPaths : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void home_data();
    void home();
    void readAfreshOnEveryCall();

private:
    QTemporaryDir m_home;
    QByteArray m_savedHome;
};

void TestXdgPaths::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Saved before the next line overwrites it; cleanupTestCase() has no other source for the old
    // value.
    m_savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_home.path()));
}

void TestXdgPaths::cleanupTestCase()
{
    qputenv("HOME", m_savedHome);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        qunsetenv(name);
}

// Every variable against the same values: unset, empty, relative (invalid, ignored), a path
// beginning with "~" (no shell expands it here: relative too), absolute (used as it stands).
void TestXdgPaths::home_data()
{
    QTest::addColumn<XdgPaths::Home>("which");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected"); // "~" stands for the home folder

    const struct
    {
        XdgPaths::Home which;
        const char* variable;
        const char* fallback;
    } homes[] = {
        {XdgPaths::Home::Config, "XDG_CONFIG_HOME", "~/.config"},
        {XdgPaths::Home::Data, "XDG_DATA_HOME", "~/.local/share"},
        {XdgPaths::Home::State, "XDG_STATE_HOME", "~/.local/state"},
        {XdgPaths::Home::Cache, "XDG_CACHE_HOME", "~/.cache"},
    };
    const struct
    {
        const char* name;
        bool set;
        // Goes into the row even when set is false, but home() then unsets the variable and never
        // uses it.
        const char* value;
        const char* expected; // nullptr: the fallback
    } values[] = {
        {"unset", false, "", nullptr},
        {"empty", true, "", nullptr},
        {"relative", true, "relative/dir", nullptr},
        {"dot-relative", true, "./dir", nullptr},
        {"tilde", true, "~/dir", nullptr},
        {"absolute", true, "/somewhere/else", "/somewhere/else"},
        {"absolute as given", true, "/with space//and/", "/with space//and/"},
    };
    for (const auto& home : homes) {
        for (const auto& v : values) {
            // One row per pair: "XDG_DATA_HOME relative" sets "relative/dir" and expects
            // "~/.local/share", because its expected entry is nullptr.
            QTest::addRow("%s %s", home.variable, v.name)
                << home.which << QByteArray(home.variable) << v.set << QByteArray(v.value)
                << QString::fromLatin1(v.expected ? v.expected : home.fallback);
        }
    }
}

void TestXdgPaths::home()
{
    QFETCH(XdgPaths::Home, which);
    QFETCH(QByteArray, variable);
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    // Checked first, since the rest of the test sets the variable by this name.
    QCOMPARE(QByteArray(XdgPaths::variable(which)), variable);
    if (set)
        qputenv(variable.constData(), value);
    else
        qunsetenv(variable.constData());
    // Only the expectation is expanded: with the home at /tmp/x, "~/.config" becomes
    // "/tmp/x/.config". The input "~/dir" reaches XdgPaths as written.
    if (expected.startsWith(QLatin1Char('~')))
        expected.replace(0, 1, m_home.path());
    QCOMPARE(XdgPaths::home(which), expected);
    qunsetenv(variable.constData());
}

void TestXdgPaths::readAfreshOnEveryCall()
{
    qputenv("XDG_CONFIG_HOME", "/first");
    QCOMPARE(XdgPaths::configHome(), QStringLiteral("/first"));
    qputenv("XDG_CONFIG_HOME", "/second");
    QCOMPARE(XdgPaths::configHome(), QStringLiteral("/second"));
    qputenv("XDG_DATA_HOME", "/data");
    QCOMPARE(XdgPaths::dataHome(), QStringLiteral("/data"));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");
    // With the variable gone the default returns, so neither "/first" nor "/second" may have been
    // kept from an earlier call.
    QCOMPARE(XdgPaths::configHome(), m_home.path() + QStringLiteral("/.config"));
}

QTEST_GUILESS_MAIN(TestXdgPaths)
#include "tst_xdgpaths.moc"
