// Start at login as XDG autostart entries, in a temporary XDG_CONFIG_HOME.
#include "PrefsTestUtil.h"
#include "support/TempXdgHome.h"

#include <QDateTime>
#include <QTest>

using namespace gw;
using namespace gw::test;

class TestAutoLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Qt Test pairs a slot with its rows by name: X_data fills the table for X, so the two must be
    // renamed together.
    void standardizedPath_data();
    void standardizedPath();
    void programOfExecValue_data();
    void programOfExecValue();
    void bundleWithAwkwardPathFoundAddedRemoved_data();
    void bundleWithAwkwardPathFoundAddedRemoved();
    void itemsWrittenByOthers_data();
    void itemsWrittenByOthers();
    void removeTakesFirstMatchOnly();
    void missingTargetIsSkipped();
    void hiddenItemCountsAsAbsentAndIsNotOverwritten();
    void setStartAtLoginTwiceLeavesOneItem();
    void switchedOffItemReadsOffAndIsSwitchedOn_data();
    void switchedOffItemReadsOffAndIsSwitchedOn();
    void symlinkOnEitherSideMatches_data();
    void symlinkOnEitherSideMatches();
    void setStartAtLoginWithCurrentValueTouchesNothing();
    void defaultFolderFollowsXdgConfigHome();
    void handsEveryCallToItsAutoStart();
    void withoutAutoStartNothingIsWritten();

private:
    QString makeProgram(const QString& path);
    QString autostart() const { return m_home->configHome() + QStringLiteral("/autostart"); }
    QStringList items() const;
    void writeItem(const QString& name, const QString& body);

    // Set only between init() and cleanup(); autostart(), items() and writeItem() dereference it
    // and can't be used outside a running test.
    std::unique_ptr<TempXdgHome> m_home;
};

// Runs before each data row too, not just once per test function, so no row sees entries left by
// another. If the check fails, Qt Test does not run the test body.
void TestAutoLaunch::init()
{
    m_home = std::make_unique<TempXdgHome>();
    QVERIFY(m_home->isValid());
}

void TestAutoLaunch::cleanup()
{
    // Assigning in init() alone would construct the next home before destroying this one. The
    // reset keeps two of them from existing at the same time.
    m_home.reset();
}

QString TestAutoLaunch::makeProgram(const QString& path)
{
    writeFile(path, "#!/bin/sh\n");
    // The execute bit makes the file pass as a program; a lookup through PATH, as in one row of
    // itemsWrittenByOthers(), normally wants it.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QStringList TestAutoLaunch::items() const
{
    // A folder that does not exist gives an empty list, so comparing with an empty QStringList
    // holds with or without the folder.
    QStringList names = QDir(autostart()).entryList(QDir::Files | QDir::Hidden);
    // Plain code-unit order, whatever order QDir used: "glimwatch-2.desktop" comes before
    // "glimwatch.desktop" because '-' sorts before '.'.
    names.sort();
    return names;
}

void TestAutoLaunch::writeItem(const QString& name, const QString& body)
{
    // A failing QVERIFY returns from this helper only: the test is marked as failed, but its
    // remaining lines still run.
    QVERIFY(writeFile(autostart() + QLatin1Char('/') + name, body.toUtf8()));
}

// Qt Test builds the rows before it calls init() for the first of them, so m_home is null here.
// That is why expected paths carry a placeholder that the test fills in.
void TestAutoLaunch::standardizedPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // "~" is the temporary home
    QTest::newRow("plain") << "/usr/bin/glimwatch"
                           << "/usr/bin/glimwatch";
    QTest::newRow("trailing separator") << "/opt/Glimwatch/"
                                        << "/opt/Glimwatch";
    // The doubled separator and the "." drop out and "b/.." cancels itself, which leaves
    // /opt/a/glimwatch.
    QTest::newRow("repeated separators and dots") << "/opt//a/./b/../glimwatch"
                                                  << "/opt/a/glimwatch";
    QTest::newRow("tilde") << "~/bin/glimwatch"
                           << "~/bin/glimwatch";
    QTest::newRow("tilde alone") << "~"
                                 << "~";
    // Only a tilde at the very start means the home folder; this one is part of a folder's name.
    QTest::newRow("tilde inside kept") << "/opt/~x/glimwatch"
                                       << "/opt/~x/glimwatch";
}

void TestAutoLaunch::standardizedPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    // For "~" alone mid(1) is empty, so the home itself is expected, with no separator after it.
    if (expected.startsWith(QLatin1Char('~')))
        expected = m_home->home() + expected.mid(1);
    QCOMPARE(GWAutoLaunch::standardizedPath(path), expected);
}

void TestAutoLaunch::programOfExecValue_data()
{
    QTest::addColumn<QString>("exec"); // as written in the file
    QTest::addColumn<QString>("program");
    QTest::newRow("bare") << "/usr/bin/glimwatch"
                          << "/usr/bin/glimwatch";
    QTest::newRow("with arguments") << "/usr/bin/glimwatch --hidden %U"
                                    << "/usr/bin/glimwatch";
    QTest::newRow("leading blanks") << "  /usr/bin/glimwatch"
                                    << "/usr/bin/glimwatch";
    QTest::newRow("quoted with space") << "\"/opt/x y/glim\" --min"
                                       << "/opt/x y/glim";
    // The file holds two backslashes before the dollar. The string layer leaves \$, and the
    // quoting layer leaves $.
    QTest::newRow("quoted dollar") << R"("/opt/a\\$b/glim")"
                                   << "/opt/a$b/glim";
    // Four backslashes in the file become two after the string layer and one after the quoting
    // layer.
    QTest::newRow("quoted backslash") << R"("/opt/a\\\\b/glim")"
                                      << R"(/opt/a\b/glim)";
    QTest::newRow("quoted quote and backtick") << R"("/opt/a\\"b\\`c/glim")"
                                               << "/opt/a\"b`c/glim";
    QTest::newRow("percent") << "\"/opt/100%%/glim\""
                             << "/opt/100%/glim";
    // An escaped space still separates arguments: a path with spaces must be quoted.
    QTest::newRow("string escape space") << "/opt/x\\sy/glim"
                                         << "/opt/x";
    // The same \s as in the row above, but the space it yields now lies inside quotes and stays in
    // the path.
    QTest::newRow("string escape in quotes") << "\"/opt/x\\sy/glim\""
                                             << "/opt/x y/glim";
    // An empty program column stands for "no value": a quote that never closes gives no path at
    // all, not the part read so far.
    QTest::newRow("unclosed quote") << "\"/opt/glim"
                                    << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestAutoLaunch::programOfExecValue()
{
    QFETCH(QString, exec);
    QFETCH(QString, program);
    const std::optional<QString> parsed = GWAutoLaunch::programOfExecValue(exec);
    // An optional holding an empty string differs from nullopt, so a parser that returned "" here
    // would fail.
    if (program.isEmpty())
        QCOMPARE(parsed, std::nullopt);
    else
        QCOMPARE(parsed, program);
}

// The reverse of the table above: each path has characters that must be escaped when the entry is
// written. The suffixes include the closing quote, since the written path is quoted even where it
// has nothing to escape.
void TestAutoLaunch::bundleWithAwkwardPathFoundAddedRemoved_data()
{
    QTest::addColumn<QString>("relative");   // under the temporary root
    QTest::addColumn<QString>("execSuffix"); // how the Exec= line must end; empty: not checked
    QTest::newRow("plain") << "bin/glimwatch"
                           << "bin/glimwatch\"";
    // The dollar gains two backslashes and the percent sign is doubled; spaces and the apostrophe
    // need nothing more than the surrounding quotes.
    QTest::newRow("spaces, quote, dollar, percent") << "x y/it's $HOME %d/glim watch"
                                                    << R"(x y/it's \\$HOME %%d/glim watch")";
    // The single backslash in the folder name comes out as four: doubled for the quoting, then
    // doubled again for the string value.
    QTest::newRow("double quote, backtick, backslash") << R"(a"b`c\d/glimwatch)"
                                                       << R"(a\\"b\\`c\\\\d/glimwatch")";
    // The path must not be taken for a URL: %20 stays three literal characters, with only its
    // percent sign doubled, and # and ? are ordinary.
    QTest::newRow("URL-escaped look-alike") << "a%20b/glim#1?x"
                                            << "a%%20b/glim#1?x\"";
    QTest::newRow("non-ASCII") << "Programme/Glimwätch"
                               << "Programme/Glimwätch\"";
}

void TestAutoLaunch::bundleWithAwkwardPathFoundAddedRemoved()
{
    QFETCH(QString, relative);
    QFETCH(QString, execSuffix);
    const QString bundle = makeProgram(m_home->root() + QLatin1Char('/') + relative);
    auto prefs = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);
    QCOMPARE(prefs->startAtLogin(), false);

    prefs->setStartAtLogin(true);
    QCOMPARE(prefs->startAtLogin(), true);
    QCOMPARE(items(), QStringList{QStringLiteral("glimwatch.desktop")});
    const QString body = QString::fromUtf8(fileBytes(autostart() + QStringLiteral("/glimwatch.desktop")));
    QVERIFY(body.startsWith(QLatin1String("[Desktop Entry]\n")));
    QVERIFY(body.contains(QLatin1String("\nType=Application\n")));
    QVERIFY(body.contains(QLatin1String("\nName=Glimwatch\n")));
    // The newlines on both sides make this match a whole line, so a longer key or value would not
    // pass.
    QVERIFY(body.contains(QLatin1String("\nX-GNOME-Autostart-enabled=true\n")));
    // Takes what follows the first "Exec=" at a line start, then cuts it at the next newline.
    const QString execLine = body.section(QLatin1String("\nExec="), 1).section(QLatin1Char('\n'), 0, 0);
    // Drops the suffix's closing quote and puts it back, so for the plain row the line must be
    // "<root>/bin/glimwatch" in quotes. The root is compared unescaped, which holds as long as the
    // temporary path has no character that needs escaping.
    QCOMPARE(execLine, QLatin1Char('"') + m_home->root() + QLatin1Char('/') +
                           execSuffix.left(execSuffix.size() - 1) + QLatin1Char('"'));
    // The round trip: reading the written value back must undo both layers of escapes and give the
    // original path.
    QCOMPARE(GWAutoLaunch::programOfExecValue(execLine), bundle);

    // A second control over the same path, as after a restart, finds and removes it.
    auto restarted = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);
    QCOMPARE(restarted->startAtLogin(), true);
    restarted->setStartAtLogin(false);
    QCOMPARE(restarted->startAtLogin(), false);
    QCOMPARE(items(), QStringList());
}

void TestAutoLaunch::itemsWrittenByOthers_data()
{
    QTest::addColumn<QString>("execFor"); // %1 = the bundle's folder
    QTest::addColumn<bool>("matches");
    QTest::newRow("bare path") << "%1/glimwatch" << true;
    QTest::newRow("with arguments") << "%1/glimwatch --minimized" << true;
    QTest::newRow("non-standard form") << "%1//./glimwatch" << true;
    QTest::newRow("name found in PATH") << "glimwatch %u" << true;
    QTest::newRow("other program") << "%1/other" << false;
    QTest::newRow("through env") << "env A=1 %1/glimwatch" << false;
    QTest::newRow("prefix of the path") << "%1/glim" << false;
}

void TestAutoLaunch::itemsWrittenByOthers()
{
    QFETCH(QString, execFor);
    QFETCH(bool, matches);
    const QString folder = m_home->root() + QStringLiteral("/bin");
    const QString bundle = makeProgram(folder + QStringLiteral("/glimwatch"));
    // These three exist on disk so that their rows fail to match because they are other programs,
    // not because the target is missing.
    makeProgram(folder + QStringLiteral("/other"));
    makeProgram(folder + QStringLiteral("/glim"));
    makeProgram(folder + QStringLiteral("/env"));
    const QByteArray oldPath = qgetenv("PATH");
    // Put in front, so that the bare names "glimwatch" and "env" resolve to the files made here
    // before any installed ones.
    qputenv("PATH", (folder + QLatin1Char(':')).toUtf8() + oldPath);
    // Deliberately untidy: a comment first, blanks around the equals signs, and an Exec= in a
    // second group that must not be taken for the entry's own.
    writeItem(
        QStringLiteral("someone.desktop"),
        QStringLiteral("# written by hand\n[Desktop Entry]\nName = Mine\nType=Application\nExec = %1\n\n"
                       "[Desktop Action x]\nExec=/nothing\n")
            .arg(execFor.arg(folder)));
    GWAutoLaunch launch(bundle);
    const bool found = launch.bundleExistsInLaunchItems();
    launch.removeBundleFromLaunchItems();
    const QStringList left = items();
    // Restored before the comparisons, because a failing QCOMPARE returns at once and would leave
    // the changed PATH to the tests that follow. The results are kept in locals for the same
    // reason.
    qputenv("PATH", oldPath);
    QCOMPARE(found, matches);
    // The folder held one entry, so it must be empty exactly when the entry matched; a foreign
    // entry has to survive the removal.
    QCOMPARE(left.isEmpty(), matches);
}

// Two entries start the same program. The one named a-first goes although it was written last, so
// name order decides.
void TestAutoLaunch::removeTakesFirstMatchOnly()
{
    const QString bundle = makeProgram(m_home->root() + QStringLiteral("/bin/glimwatch"));
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nExec=%1\n").arg(bundle);
    writeItem(QStringLiteral("b-second.desktop"), entry);
    writeItem(QStringLiteral("a-first.desktop"), entry);
    auto prefs = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);
    QCOMPARE(prefs->startAtLogin(), true);
    prefs->setStartAtLogin(false);
    QCOMPARE(items(), QStringList{QStringLiteral("b-second.desktop")});
    // Still on after switching off: the second entry remains and would start the program.
    QCOMPARE(prefs->startAtLogin(), true);
}

// An entry whose program no longer exists is neither counted nor removed, and it does not end the
// search: b-current is found although a-gone sorts before it.
void TestAutoLaunch::missingTargetIsSkipped()
{
    const QString bundle = makeProgram(m_home->root() + QStringLiteral("/bin/glimwatch"));
    const QString gone = m_home->root() + QStringLiteral("/old/glimwatch");
    writeItem(QStringLiteral("a-gone.desktop"), QStringLiteral("[Desktop Entry]\nExec=%1\n").arg(gone));
    GWAutoLaunch launch(bundle);
    QCOMPARE(launch.bundleExistsInLaunchItems(), false);
    launch.removeBundleFromLaunchItems();
    QCOMPARE(items(), QStringList{QStringLiteral("a-gone.desktop")});

    writeItem(QStringLiteral("b-current.desktop"), QStringLiteral("[Desktop Entry]\nExec=%1\n").arg(bundle));
    QCOMPARE(launch.bundleExistsInLaunchItems(), true);
    launch.removeBundleFromLaunchItems();
    QCOMPARE(items(), QStringList{QStringLiteral("a-gone.desktop")});

    // A bundle that is itself gone finds none of its old entries: they no longer resolve.
    GWAutoLaunch goneLaunch(gone);
    // The Exec= text equals this path letter for letter, so comparing the strings alone would
    // wrongly report a match.
    QCOMPARE(goneLaunch.bundleExistsInLaunchItems(), false);
}

// Hidden=true marks an entry as removed, so it reads as off. Its file still occupies the name
// glimwatch.desktop, so switching on has to write glimwatch-2.desktop beside it.
void TestAutoLaunch::hiddenItemCountsAsAbsentAndIsNotOverwritten()
{
    const QString bundle = makeProgram(m_home->root() + QStringLiteral("/bin/glimwatch"));
    const QString hidden = QStringLiteral("[Desktop Entry]\nExec=%1\nHidden=true\n").arg(bundle);
    writeItem(QStringLiteral("glimwatch.desktop"), hidden);
    auto prefs = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);
    QCOMPARE(prefs->startAtLogin(), false);
    prefs->setStartAtLogin(false);
    // Switching off what already reads as off must not delete the hidden entry.
    QCOMPARE(items(), QStringList{QStringLiteral("glimwatch.desktop")});
    prefs->setStartAtLogin(true);
    QCOMPARE(prefs->startAtLogin(), true);
    QCOMPARE(items(),
             (QStringList{QStringLiteral("glimwatch-2.desktop"), QStringLiteral("glimwatch.desktop")}));
    QCOMPARE(fileBytes(autostart() + QStringLiteral("/glimwatch.desktop")), hidden.toUtf8());
}

void TestAutoLaunch::setStartAtLoginTwiceLeavesOneItem()
{
    const QString bundle = makeProgram(m_home->root() + QStringLiteral("/bin/glimwatch"));
    auto prefs = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);
    prefs->setStartAtLogin(true);
    // This call must recognise the entry written by the first; adding without looking could leave
    // a second one under a numbered name.
    prefs->setStartAtLogin(true);
    QCOMPARE(items().size(), 1);
}

// Each row gives the complete file before and after, so any stray change shows. In the second row
// the blanks around the switch's equals sign go with the rewritten line, while everything else
// keeps its form.
void TestAutoLaunch::switchedOffItemReadsOffAndIsSwitchedOn_data()
{
    QTest::addColumn<QString>("body"); // %1: the program
    QTest::addColumn<QString>("switchedOn");
    QTest::newRow("GNOME's switch last")
        << "[Desktop Entry]\nType=Application\nExec=%1\nX-GNOME-Autostart-enabled=false\n"
        << "[Desktop Entry]\nType=Application\nExec=%1\nX-GNOME-Autostart-enabled=true\n";
    // Other keys, other groups and comments stay as written; a key of that name in another
    // group is not the switch.
    QTest::newRow("among other lines")
        << "# made by the session\n[Desktop Entry]\nName=Mine\nX-GNOME-Autostart-enabled = false\nExec=%1 "
           "--min\n[Extra]\nX-GNOME-Autostart-enabled=false\n"
        << "# made by the session\n[Desktop Entry]\nName=Mine\nX-GNOME-Autostart-enabled=true\nExec=%1 "
           "--min\n[Extra]\nX-GNOME-Autostart-enabled=false\n";
}

void TestAutoLaunch::switchedOffItemReadsOffAndIsSwitchedOn()
{
    QFETCH(QString, body);
    QFETCH(QString, switchedOn);
    const QString bundle = makeProgram(m_home->root() + QStringLiteral("/bin/glimwatch"));
    writeItem(QStringLiteral("mine.desktop"), body.arg(bundle));
    auto prefs = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);
    QCOMPARE(prefs->startAtLogin(), false);
    // Switching off what is off touches nothing.
    prefs->setStartAtLogin(false);
    QCOMPARE(fileBytes(autostart() + QStringLiteral("/mine.desktop")), body.arg(bundle).toUtf8());

    prefs->setStartAtLogin(true);
    QCOMPARE(prefs->startAtLogin(), true);
    // The same entry, switched on: no second one to start the program twice.
    QCOMPARE(items(), QStringList{QStringLiteral("mine.desktop")});
    QCOMPARE(fileBytes(autostart() + QStringLiteral("/mine.desktop")), switchedOn.arg(bundle).toUtf8());

    // Switching off deletes the entry, even one written by someone else; it does not set the
    // switch back to false.
    prefs->setStartAtLogin(false);
    QCOMPARE(items(), QStringList());
}

void TestAutoLaunch::symlinkOnEitherSideMatches_data()
{
    QTest::addColumn<bool>("execThroughLink"); // else the program runs through the link
    QTest::newRow("Exec= names a link to the program") << true;
    QTest::newRow("the program started through a link") << false;
}

// The entry names one end of the link and the program runs under the other, so the texts differ in
// both rows. They match only once both paths are resolved to the same file.
void TestAutoLaunch::symlinkOnEitherSideMatches()
{
    QFETCH(bool, execThroughLink);
    const QString program = makeProgram(m_home->root() + QStringLiteral("/opt/glimwatch/glimwatch"));
    const QString link = m_home->root() + QStringLiteral("/bin/glimwatch");
    // makeProgram() made only the program's own folder, and creating a link makes none.
    QVERIFY(QDir().mkpath(QFileInfo(link).absolutePath()));
    QVERIFY(QFile::link(program, link));
    writeItem(QStringLiteral("glimwatch.desktop"),
              QStringLiteral("[Desktop Entry]\nExec=%1\n").arg(execThroughLink ? link : program));
    auto prefs =
        makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), execThroughLink ? program : link);
    QCOMPARE(prefs->startAtLogin(), true);
    // Already on by way of the link, so no second entry may appear.
    prefs->setStartAtLogin(true);
    QCOMPARE(items(), QStringList{QStringLiteral("glimwatch.desktop")});
    prefs->setStartAtLogin(false);
    QCOMPARE(items(), QStringList());
}

void TestAutoLaunch::setStartAtLoginWithCurrentValueTouchesNothing()
{
    const QString bundle = makeProgram(m_home->root() + QStringLiteral("/bin/glimwatch"));
    auto prefs = makePreferences(m_home->root() + QStringLiteral("/Glimwatch.conf"), bundle);

    // Off with no folder at all: not even the folder is made.
    prefs->setStartAtLogin(false);
    QVERIFY(!QFileInfo::exists(autostart()));

    prefs->setStartAtLogin(true);
    const QString item = autostart() + QStringLiteral("/glimwatch.desktop");
    // Back-date the entry so that any rewrite would show in its time stamp.
    const QDateTime past = QDateTime::currentDateTimeUtc().addDays(-3);
    {
        QFile f(item);
        // ReadWrite keeps the contents; WriteOnly alone would truncate the entry. The inner block
        // closes the file before its time is read below.
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(past, QFileDevice::FileModificationTime));
    }
    const QStringList before = items();
    const QByteArray bytes = fileBytes(item);
    // Read back from the disk rather than taken from past, since a file system may store times
    // more coarsely than QDateTime does.
    const QDateTime stamp = QFileInfo(item).lastModified();
    prefs->setStartAtLogin(true);
    QCOMPARE(items(), before);
    QCOMPARE(fileBytes(item), bytes);
    QCOMPARE(QFileInfo(item).lastModified(), stamp);
}

// Also covers which program is meant: the running executable, or the file named by APPIMAGE when
// that is set. The first half therefore expects a test environment without APPIMAGE.
void TestAutoLaunch::defaultFolderFollowsXdgConfigHome()
{
    const auto launch = GWAutoLaunch::autoLauncheForCurrentBundle();
    QCOMPARE(launch->autostartDir(), autostart());
    QCOMPARE(launch->bundlePath(), QCoreApplication::applicationFilePath());
    qputenv("APPIMAGE", "/opt/apps/Glimwatch.AppImage");
    const auto image = GWAutoLaunch::autoLauncheForCurrentBundle();
    // Unset before the check, so a failure can't leak it into later tests. It also shows that the
    // path was settled when the launcher was made, as bundlePath() is asked only afterwards.
    qunsetenv("APPIMAGE");
    QCOMPARE(image->bundlePath(), QStringLiteral("/opt/apps/Glimwatch.AppImage"));
}

namespace {
// An autostart that records what it was asked, for the calls the preferences make.
class RecordingAutoStart final : public AutoStart
{
public:
    explicit RecordingAutoStart(QStringList* calls)
        : m_calls(calls)
    {}
    QString program() const override { return QStringLiteral("/usr/bin/glimwatch"); }
    QString location() const override { return QStringLiteral("/nowhere"); }
    // Reads are not recorded, so the list holds state changes only and does not depend on how
    // often the caller asks.
    bool isEnabled() const override { return m_enabled; }
    void enable() override
    {
        *m_calls << QStringLiteral("enable");
        m_enabled = true;
    }
    void disable() override
    {
        *m_calls << QStringLiteral("disable");
        m_enabled = false;
    }

private:
    // Not owned. The list lives in the test because this object is handed over to a GWAutoLaunch;
    // it must outlive that launcher.
    QStringList* m_calls;
    bool m_enabled = false;
};
} // namespace

void TestAutoLaunch::handsEveryCallToItsAutoStart()
{
    QStringList calls;
    // Built by hand because makePreferences() makes its launcher from a path and has no way to
    // pass in an AutoStart. Being declared after calls, prefs is destroyed before it.
    GWPreferences prefs(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                        std::make_unique<DBusSecretStore>(),
                        std::make_unique<GWAutoLaunch>(std::make_unique<RecordingAutoStart>(&calls)),
                        nullptr);
    QVERIFY(!prefs.startAtLogin());
    prefs.setStartAtLogin(true);
    QVERIFY(prefs.startAtLogin());
    // Already on, so nothing may reach the AutoStart: four lines further down, three set calls
    // have left only one "enable" and one "disable".
    prefs.setStartAtLogin(true);
    prefs.setStartAtLogin(false);
    QVERIFY(!prefs.startAtLogin());
    QCOMPARE(calls, (QStringList{QStringLiteral("enable"), QStringLiteral("disable")}));
    const GWAutoLaunch launch(std::make_unique<RecordingAutoStart>(&calls));
    // Path and folder come from the AutoStart's program() and location(), not from the running
    // executable or the XDG folder.
    QCOMPARE(launch.bundlePath(), QStringLiteral("/usr/bin/glimwatch"));
    QCOMPARE(launch.autostartDir(), QStringLiteral("/nowhere"));
}

void TestAutoLaunch::withoutAutoStartNothingIsWritten()
{
    // The do-nothing autostart, and none at all (which stands for it).
    for (const bool null : {true, false}) {
        std::unique_ptr<AutoStart> none;
        // The flag picks the NullAutoStart object; when it is false, none stays a null pointer and
        // GWAutoLaunch is given that.
        if (null)
            none = std::make_unique<NullAutoStart>();
        GWPreferences prefs(m_home->configHome() + QStringLiteral("/Glimwatch/Glimwatch.conf"),
                            std::make_unique<DBusSecretStore>(),
                            std::make_unique<GWAutoLaunch>(std::move(none)), nullptr);
        prefs.setStartAtLogin(true);
        // The setting reports what actually holds, not what was asked for: after switching on
        // without effect it still reads off.
        QVERIFY(!prefs.startAtLogin());
        QVERIFY(!QFileInfo::exists(autostart()));
    }
}

// Sets up a QCoreApplication without a GUI, so no display is needed; applicationFilePath() above
// relies on the application object.
QTEST_GUILESS_MAIN(TestAutoLaunch)
#include "tst_autolaunch.moc"
