// The library graph: every `#include "folder/..."` in src/ is an edge from the including
// folder to the named one, and must be in the table below. Headers private to a folder
// (`Name_p.h`, or anything in a `private/` folder) are included only by that folder and its
// tests.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <map>

namespace {

using IncludeTable = std::map<QString, QStringList>;

// The architecture: each folder of src/ and the folders it may include, besides itself.
// A folder is one static library, and its CMake link dependencies follow this table.
const IncludeTable kAllowedIncludes = {
    {QStringLiteral("core"), {}},
    {QStringLiteral("platform"), {QStringLiteral("core")}},
    {QStringLiteral("store"), {QStringLiteral("core")}},
    {QStringLiteral("xmpp"), {}},
    {QStringLiteral("logexport"), {QStringLiteral("core"), QStringLiteral("store")}},
    {QStringLiteral("prefs"), {QStringLiteral("core"), QStringLiteral("platform")}},
    {QStringLiteral("session"),
     {QStringLiteral("core"), QStringLiteral("store"), QStringLiteral("xmpp"), QStringLiteral("prefs")}},
    {QStringLiteral("notify"), {QStringLiteral("core"), QStringLiteral("platform")}},
    {QStringLiteral("focus"), {QStringLiteral("core"), QStringLiteral("platform")}},
    {QStringLiteral("windows"),
     {QStringLiteral("core"), QStringLiteral("store"), QStringLiteral("logexport"), QStringLiteral("prefs"),
      QStringLiteral("session"), QStringLiteral("focus")}},
    {QStringLiteral("app"),
     {QStringLiteral("core"), QStringLiteral("platform"), QStringLiteral("store"),
      QStringLiteral("logexport"), QStringLiteral("xmpp"), QStringLiteral("prefs"), QStringLiteral("session"),
      QStringLiteral("notify"), QStringLiteral("focus"), QStringLiteral("windows")}},
};

// The trees whose includes are read for private headers; src/ is also read for edges.
const QStringList kTrees = {QStringLiteral("src"), QStringLiteral("tests"), QStringLiteral("bench"),
                            QStringLiteral("tools"), QStringLiteral("fuzz")};

// The test looks at the spelling of the include alone, never at the disk. A private folder counts
// only with a slash on both sides, as in "xmpp/private/Phase.h".
bool isPrivateHeader(const QString& path)
{
    return path.endsWith(QLatin1String("_p.h")) || path.contains(QLatin1String("/private/"));
}

// Every fault in the tree at root, one line each: "file:line: what".
QStringList includeFaults(const QString& root, const IncludeTable& table)
{
    // Matches quoted includes only, so <QString> or <sqlite3.h> never becomes an edge. Spaces may
    // stand before and after the #, but nothing else may come first, which is why a line starting
    // with // is passed over. The raw string needs its own delimiter "re" because the pattern
    // itself contains )" and would otherwise end there.
    static const QRegularExpression include(QStringLiteral(R"re(^\s*#\s*include\s*"([^"]+)")re"));
    QStringList faults;
    const QDir rootDir(root);

    const QStringList folders =
        QDir(root + QStringLiteral("/src")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Checked apart from the includes: a new folder whose files include only their own headers has
    // no edge that could betray it, as with src/sync including "sync/Sync.h".
    for (const QString& folder : folders) {
        if (table.find(folder) == table.end())
            faults << QStringLiteral("src/%1: a folder that the table of allowed includes does not name")
                          .arg(folder);
    }

    // A tree that does not exist yields no files and no fault, so the small trees built by the
    // tests need only the folders they use.
    for (const QString& tree : kTrees) {
        QDirIterator files(root + QLatin1Char('/') + tree, {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                           QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QString relative = rootDir.relativeFilePath(path);
            const QStringList parts = relative.split(QLatin1Char('/'));
            // src/<folder>/... and tests/<folder>/... belong to <folder>; bench, tools and fuzz
            // to no folder.
            const bool inSrc = tree == QLatin1String("src");
            const bool inTests = tree == QLatin1String("tests");
            // "src/store/Records.cpp" splits into three parts and belongs to store.
            // "tests/main.cpp" has only two, so it belongs to no folder. An empty owner equals no
            // named folder, so such a file may include no private header written with its folder.
            const QString owner = (inSrc || inTests) && parts.size() > 2 ? parts.at(1) : QString();
            QFile file(path);
            // An unreadable file is a fault rather than a skip, since its includes would otherwise
            // go unchecked without a word.
            if (!file.open(QIODevice::ReadOnly)) {
                faults << QStringLiteral("%1: cannot be read").arg(relative);
                continue;
            }
            int lineNumber = 0;
            while (!file.atEnd()) {
                const QString line = QString::fromUtf8(file.readLine());
                // Counted before any of the continues below, so that the number stays the 1-based
                // line of the file whatever the line holds.
                ++lineNumber;
                const QRegularExpressionMatch match = include.match(line);
                if (!match.hasMatch())
                    continue;
                const QString header = match.captured(1);
                // The meta-object code moc writes for a .cpp file, included by its own name.
                if (header.endsWith(QLatin1String(".moc")) && !header.contains(QLatin1Char('/')))
                    continue;
                const QString where = QStringLiteral("%1:%2").arg(relative).arg(lineNumber);
                const qsizetype slash = header.indexOf(QLatin1Char('/'));
                // The target is the text before the first slash: "xmpp/private/Phase.h" gives
                // xmpp. A header without a slash (index -1) or with a leading one (index 0) gives
                // an empty target.
                const QString target = slash > 0 ? header.left(slash) : QString();
                // Runs before the src/ test below, so it holds for all the trees. The continue
                // after it keeps to one fault an include: logexport may include store, but
                // "store/StoreDatabase_p.h" is still reported, and only as private.
                if (isPrivateHeader(header) && target != owner) {
                    faults << QStringLiteral("%1: includes \"%2\", which is private to src/%3")
                                  .arg(where, header,
                                       target.isEmpty() ? QStringLiteral("its folder") : target);
                    continue;
                }
                // From here on the rules are about edges between libraries. Tests, benchmarks,
                // tools and fuzzers may include the public headers of whichever folder they like.
                if (!inSrc)
                    continue;
                if (target.isEmpty()) {
                    faults << QStringLiteral("%1: #include \"%2\" names no folder (write \"%3/%2\")")
                                  .arg(where, header, owner);
                    continue;
                }
                // A folder's own headers are not listed in its row of the table, so they must pass
                // before the lookup. This also keeps an unlisted folder to its single fault from
                // the loop above.
                if (target == owner)
                    continue;
                // An owner without a row may include nothing but itself. That covers a file lying
                // directly in src/, whose owner is empty.
                const auto allowed = table.find(owner);
                if (allowed == table.end() || !allowed->second.contains(target)) {
                    faults << QStringLiteral("%1: the edge %2 -> %3 (#include \"%4\") is not in the table of "
                                             "allowed includes")
                                  .arg(where, owner, target, header);
                }
            }
        }
    }
    // Folder faults come first, then the file faults in the order the directory iterator gives,
    // which is not sorted. A caller that compares several faults must not rely on their order.
    return faults;
}

// A cycle through the table, as "a -> b -> a"; empty when there is none.
QString cycleIn(const IncludeTable& table)
{
    // Reading with state[x] inserts 0 for a folder not met before, so unseen needs no setup.
    std::map<QString, int> state; // 0 unseen, 1 on the path, 2 done
    QStringList path;
    // A depth-first walk. It is a std::function because a lambda cannot name itself, and it
    // captures by reference so that all levels share one state and one path.
    std::function<QString(const QString&)> visit = [&](const QString& folder) -> QString {
        state[folder] = 1;
        path << folder;
        // A folder that is named as a target but has no row of its own is a dead end, not an
        // error.
        const auto edges = table.find(folder);
        if (edges != table.end()) {
            for (const QString& next : edges->second) {
                // Meeting a folder that is still on the path closes a cycle. The folders before it
                // only led there and are cut off: with the path app, core, store and next core,
                // the result is "core -> store -> core".
                if (state[next] == 1)
                    return (path.mid(path.indexOf(next)) << next).join(QStringLiteral(" -> "));
                if (state[next] == 0) {
                    const QString found = visit(next);
                    if (!found.isEmpty())
                        return found;
                }
            }
        }
        // Leaving the folder takes it off the path, and state 2 spares later visits from walking
        // it again. Without the separate done state, two folders that share a target would look
        // like a cycle. An early return with a found cycle skips this, which does no harm as the
        // whole search ends there.
        path.removeLast();
        state[folder] = 2;
        return {};
    };
    // Each folder gets its turn as a start, since a cycle need not be reachable from the first
    // one.
    for (const auto& [folder, edges] : table) {
        if (state[folder] == 0) {
            const QString found = visit(folder);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

// Creates the missing parent folders and replaces an existing file. True means that the whole
// contents were taken. The QFile closes as it goes out of scope, so the data is on disk before the
// checks read it back.
bool writeFile(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// The program is one executable over static libraries: no folder of src/ builds a shared or
// loadable library, and no source loads a library at run time. Each fault as "file:line: word".
QStringList oneExecutableFaults(const QString& root)
{
    // Whole words only: QLibrary matches, QLibraryInfo does not. The text is searched as it
    // stands, so an include line or a comment that has the word counts too.
    static const QRegularExpression loading(QStringLiteral(R"(\b(dlopen|dlsym|QLibrary|QPluginLoader)\b)"));
    // The kind must come right after the target's name. \s also matches line breaks, so a call
    // spread over lines is still found. A library without a kind, such as gw_add_library(gw_store
    // SOURCES ...), does not match.
    static const QRegularExpression libraryKind(
        QStringLiteral(R"(\b(?:add_library|gw_add_library)\s*\(\s*\S+\s+(SHARED|MODULE)\b)"));
    const QDir rootDir(root);
    QStringList faults;
    QDirIterator files(root + QStringLiteral("/src"),
                       {QStringLiteral("*.h"), QStringLiteral("*.cpp"), QStringLiteral("CMakeLists.txt")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            faults << rootDir.relativeFilePath(path) + QStringLiteral(": cannot be read");
            continue;
        }
        // The file is read whole, not by lines, because a CMake call may run over several of them.
        const QString text = QString::fromUtf8(file.readAll());
        // In both patterns group 1 is the offending word, so the code below serves either one.
        const QRegularExpression& pattern =
            path.endsWith(QLatin1String("CMakeLists.txt")) ? libraryKind : loading;
        QRegularExpressionMatchIterator found = pattern.globalMatch(text);
        while (found.hasNext()) {
            const QRegularExpressionMatch match = found.next();
            const qsizetype line = text.left(match.capturedStart(1)).count(QLatin1Char('\n')) + 1;
            faults << QStringLiteral("%1:%2: %3")
                          .arg(rootDir.relativeFilePath(path))
                          .arg(line)
                          .arg(match.captured(1));
        }
    }
    // The iterator's order depends on the file system, so sorting makes the report the same from
    // run to run.
    faults.sort();
    return faults;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table of rows for
// the slot of the same name without the ending. Renaming one of a pair means renaming the other.
class TestIncludeGraph : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sourceTreeFollowsTheTable();
    void tableHasNoCycle();
    void readmeShowsTheTable();
    void faultIsNamedWithFileLineAndEdge_data();
    void faultIsNamedWithFileLineAndEdge();
    void allowedIncludesPass_data();
    void allowedIncludesPass();
    void programIsOneExecutable();
    void splitIsNamed_data();
    void splitIsNamed();
};

void TestIncludeGraph::sourceTreeFollowsTheTable()
{
    const QString root = qEnvironmentVariable("GW_SOURCE_DIR");
    // A wrong or unset GW_SOURCE_DIR would give a tree without files, and so without faults.
    // Asking for a file known to be there keeps the test from passing on nothing.
    QVERIFY2(QFileInfo(root + QStringLiteral("/src/app/main.cpp")).exists(),
             "GW_SOURCE_DIR names no source tree");
    const QStringList faults = includeFaults(root, kAllowedIncludes);
    QVERIFY2(faults.isEmpty(), qPrintable(QLatin1Char('\n') + faults.join(QLatin1Char('\n'))));
}

void TestIncludeGraph::tableHasNoCycle()
{
    const QString cycle = cycleIn(kAllowedIncludes);
    QVERIFY2(cycle.isEmpty(),
             qPrintable(QStringLiteral("the table of allowed includes has a cycle: ") + cycle));
    // The second half shows that cycleIn can find a cycle at all. Store already includes core, so
    // adding store to core's row closes one. The search starts at app, first in the map's order,
    // yet app must not appear in the answer.
    IncludeTable cyclic = kAllowedIncludes;
    cyclic[QStringLiteral("core")] << QStringLiteral("store");
    QCOMPARE(cycleIn(cyclic), QStringLiteral("core -> store -> core"));
}

// The top README draws the same graph as a table: "| folder | may include |", then one row a
// folder, "(nothing)" for none.
void TestIncludeGraph::readmeShowsTheTable()
{
    QFile readme(qEnvironmentVariable("GW_SOURCE_DIR") + QStringLiteral("/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n'));
    const qsizetype header = lines.indexOf(QStringLiteral("| folder | may include |"));
    QVERIFY2(header >= 0, "README.md has no table \"| folder | may include |\"");
    IncludeTable shown;
    // Two lines past the header lies the first row, as the Markdown separator row comes between.
    // The table ends at the first line that does not start with a bar.
    for (qsizetype i = header + 2; i < lines.size() && lines.at(i).startsWith(QLatin1Char('|')); ++i) {
        // The outer bars yield empty first and last cells: "| core | (nothing) |" splits into four
        // parts, with the folder at 1 and its targets at 2.
        const QStringList cells = lines.at(i).split(QLatin1Char('|'));
        QVERIFY2(cells.size() == 4,
                 qPrintable(QStringLiteral("README.md: not a row of two cells: ") + lines.at(i)));
        QStringList targets;
        for (const QString& target : cells.at(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (target.trimmed() != QLatin1String("(nothing)"))
                targets << target.trimmed();
        }
        shown[cells.at(1).trimmed()] = targets;
    }
    // One line a folder, its targets sorted, so that a difference reads as one.
    const auto describe = [](const IncludeTable& table) {
        QStringList rows;
        for (const auto& [folder, targets] : table) {
            QStringList sorted = targets;
            sorted.sort();
            rows << folder + QStringLiteral(": ") + sorted.join(QStringLiteral(", "));
        }
        return rows.join(QStringLiteral("; "));
    };
    // Compared as text so that a failure prints both graphs. The map orders the folders and
    // describe sorts the targets, so the README may list either in another order than the code.
    QCOMPARE(describe(shown), describe(kAllowedIncludes));
}

// A tree with one wrong file beside a right one; the fault is reported as exactly this line.
void TestIncludeGraph::faultIsNamedWithFileLineAndEdge_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("fault");

    const QByteArray head = "#include \"store/Records.h\"\n\n#include <QString>\n";
    QTest::newRow("edge not in the table")
        << "src/store/Records.cpp" << head + "#include \"platform/SecretStore.h\"\n"
        << "src/store/Records.cpp:4: the edge store -> platform (#include \"platform/SecretStore.h\") is not "
           "in "
           "the table of allowed includes";
    // The odd spacing is deliberate: it checks that spaces around the # do not hide an include.
    QTest::newRow("edge against the direction")
        << "src/xmpp/Roster.cpp" << QByteArray("  #  include \"session/FacebookSession.h\"\n")
        << "src/xmpp/Roster.cpp:1: the edge xmpp -> session (#include \"session/FacebookSession.h\") is not "
           "in "
           "the table of allowed includes";
    QTest::newRow("folder that is no library")
        << "src/store/Records.cpp" << head + "#include \"support/TempXdgHome.h\"\n"
        << "src/store/Records.cpp:4: the edge store -> support (#include \"support/TempXdgHome.h\") is not "
           "in "
           "the table of allowed includes";
    QTest::newRow("no folder named") << "src/store/Records.cpp" << head + "#include \"StoreSteps.h\"\n"
                                     << "src/store/Records.cpp:4: #include \"StoreSteps.h\" names no folder "
                                        "(write \"store/StoreSteps.h\")";
    // The table allows logexport to include store, so privacy alone causes this fault.
    QTest::newRow("private header of another folder")
        << "src/logexport/ReadOnlyLog.cpp" << QByteArray("#include \"store/StoreDatabase_p.h\"\n")
        << "src/logexport/ReadOnlyLog.cpp:1: includes \"store/StoreDatabase_p.h\", which is private to "
           "src/store";
    QTest::newRow("private folder of another folder")
        << "src/app/main.cpp" << QByteArray("\n#include \"xmpp/private/Phase.h\"\n")
        << "src/app/main.cpp:2: includes \"xmpp/private/Phase.h\", which is private to src/xmpp";
    // The path has a store part too, but a folder under bench/ gives no ownership, unlike one
    // under tests/.
    QTest::newRow("private header in a benchmark")
        << "bench/store/bench_store.cpp" << QByteArray("#include \"store/StoreDatabase_p.h\"\n")
        << "bench/store/bench_store.cpp:1: includes \"store/StoreDatabase_p.h\", which is private to "
           "src/store";
    QTest::newRow("private header in another folder's test")
        << "tests/windows/tst_logwindow.cpp" << QByteArray("#include \"store/StoreDatabase_p.h\"\n")
        << "tests/windows/tst_logwindow.cpp:1: includes \"store/StoreDatabase_p.h\", which is private to "
           "src/store";
    QTest::newRow("folder missing from the table")
        << "src/sync/Sync.cpp" << QByteArray("#include \"sync/Sync.h\"\n")
        << "src/sync: a folder that the table of allowed includes does not name";
}

void TestIncludeGraph::faultIsNamedWithFileLineAndEdge()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QFETCH(QString, fault);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(writeFile(root.filePath(QStringLiteral("src/store/GWDataManager.cpp")),
                      "#include \"store/GWDataManager.h\"\n#include \"core/SystemLog.h\"\n"));
    QVERIFY(writeFile(root.filePath(file), contents));
    // Comparing the whole list proves two things: the wrong file gives exactly one fault, and the
    // right one beside it, with an own and an allowed include, gives none.
    QCOMPARE(includeFaults(root.path(), kAllowedIncludes), QStringList{fault});
}

void TestIncludeGraph::allowedIncludesPass_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("contents");

    QTest::newRow("own folder and an allowed edge")
        << "src/session/GWSessionManager.cpp"
        << QByteArray("#include \"session/GWSessionManager.h\"\n#include \"store/Records.h\"\n");
    QTest::newRow("system and library headers")
        << "src/store/Records.cpp" << QByteArray("#include <sqlite3.h>\n#include <QString>\n");
    QTest::newRow("a commented-out include")
        << "src/store/Records.cpp" << QByteArray("// #include \"app/GWAppDelegate.h\"\n");
    QTest::newRow("own private header")
        << "src/xmpp/Sasl.cpp"
        << QByteArray("#include \"xmpp/Sasl_p.h\"\n#include \"xmpp/private/Phase.h\"\n");
    QTest::newRow("private header in the folder's own test")
        << "tests/xmpp/tst_sasl.cpp" << QByteArray("#include \"xmpp/Sasl_p.h\"\n");
    // In src/ this would be an edge from store to app, which the table lacks. A test may have it
    // because the header is public.
    QTest::newRow("a test including any public header")
        << "tests/store/tst_records.cpp" << QByteArray("#include \"app/GWAppDelegate.h\"\n");
}

void TestIncludeGraph::allowedIncludesPass()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(writeFile(root.filePath(file), contents));
    QCOMPARE(includeFaults(root.path(), kAllowedIncludes), QStringList{});
}

void TestIncludeGraph::programIsOneExecutable()
{
    const QStringList faults = oneExecutableFaults(qEnvironmentVariable("GW_SOURCE_DIR"));
    QVERIFY2(faults.isEmpty(), qPrintable(QLatin1Char('\n') + faults.join(QLatin1Char('\n'))));
}

void TestIncludeGraph::splitIsNamed_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("fault");
    // Starts with a comment line so that the expected line number is 2, not the 1 that a broken
    // count would also give.
    QTest::newRow("a shared library")
        << "src/core/CMakeLists.txt"
        << QByteArray("# core\ngw_add_library(gw_core SHARED\n  SOURCES a.cpp)\n")
        << "src/core/CMakeLists.txt:2: SHARED";
    QTest::newRow("a loadable part") << "src/app/CMakeLists.txt"
                                     << QByteArray("add_library(part MODULE Part.cpp)\n")
                                     << "src/app/CMakeLists.txt:1: MODULE";
    QTest::newRow("dlopen") << "src/app/Launch.cpp"
                            << QByteArray("#include <dlfcn.h>\n\nvoid* h = dlopen(p, 0);\n")
                            << "src/app/Launch.cpp:3: dlopen";
    QTest::newRow("QLibrary") << "src/app/Part.h" << QByteArray("#include <QLibrary>\n")
                              << "src/app/Part.h:1: QLibrary";
}

void TestIncludeGraph::splitIsNamed()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, contents);
    QFETCH(QString, fault);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The neighbour uses the library command without a kind, and an executable, neither of which
    // may be reported.
    QVERIFY(writeFile(root.filePath(QStringLiteral("src/store/CMakeLists.txt")),
                      "gw_add_library(gw_store\n  SOURCES Records.cpp)\nadd_executable(tool main.cpp)\n"));
    QVERIFY(writeFile(root.filePath(file), contents));
    QCOMPARE(oneExecutableFaults(root.path()), QStringList{fault});
}

// Runs on a QCoreApplication, so the test needs no display. The .moc include must follow the
// class, since Q_OBJECT stands in a .cpp file here.
QTEST_GUILESS_MAIN(TestIncludeGraph)
#include "tst_includegraph.moc"
