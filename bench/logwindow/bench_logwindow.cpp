// The Event Log window at scale: a store of a million events for one account, shown by the
// real LogWindow and its model. Times opening it (each open in a fresh process, against the same
// open over a store whose log is empty, so Qt's one-time set-up of a process's first window
// weighs on both sides), taking new events one at a time as the
// program adds them (Buddy::addEventOfKind), and deleting 10,000 selected rows with the
// Delete key, contiguous and scattered; against the bare store operations on a copy of the
// same file in the same run. A removal's work is spread over passes of the event loop: its
// figure is the longest single pass until the store has finished, with the passes' number and
// the time until then, which pass was the longest and, for the key press's own pass, where its
// time went. The selections are made over the whole log, as a person's shift-click or drag
// over many rows makes them (the table itself holds only the rows in view).
#include "../common/FixtureStore.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "store/StoreFile.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"
#include "windows/ShownRowsModel.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sqlite3.h>
#include <vector>

using namespace gw;

namespace {

constexpr int kFixtureEvents = 1'000'000;
constexpr int kFixtureVersion = 3; // bump when the fixture's contents or layout change
constexpr int kOpenRuns = 5;       // fresh processes per side; their medians are compared
constexpr int kBuddies = 5;
constexpr int kNewEvents = 1'000;
constexpr int kDeleted = 10'000;
constexpr int kContiguousFirst = 500'000;
constexpr int kScatteredFirst = 100'000;
constexpr int kScatteredStep = 3;
constexpr qint64 kStartMs = 1'577'836'800'000; // 2020-01-01 UTC

const char* const kKinds[] = {"Online",
                              "Offline",
                              "Began Typing",
                              "Paused Typing",
                              "Message: are you coming tonight?",
                              "Message: ok, see you at eight"};
constexpr int kKindCount = int(sizeof(kKinds) / sizeof(kKinds[0]));
const char* const kNames[kBuddies] = {"Ann", "Bert", "Carla", "Dieter", "Eve"};

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// One account, a few buddies and a million events whose dates spread over about three years
// (gaps of 1 s to 3 min), written in one transaction through the store's schema.
bool buildFixture(const QString& path)
{
    QList<bench::FixtureBuddy> buddies;
    for (int i = 0; i < kBuddies; ++i)
        buddies.append({QByteArray(kNames[i]).toLower() + "@chat.example", kNames[i]});
    quint32 seed = 12345;
    qint64 ms = kStartMs;
    const bool written =
        bench::writeFixtureStore(path, "bench@chat.example", buddies, kFixtureEvents, [&](qint64) {
            seed = seed * 1664525u + 1013904223u;
            ms += 1000 + qint64(seed >> 8) % 180'000;
            const int who = int((seed >> 4) % kBuddies);
            return bench::FixtureEvent{who, kKinds[(seed >> 12) % kKindCount], ms, kNames[who]};
        });
    // With its search summaries, as the store has written them while idle long before.
    return written && GWDataManager(path, nullptr).writeEventDigests(std::chrono::hours(1));
}

// The same account and buddies with no event at all: the other side of the open ratio.
bool buildEmptyFixture(const QString& path)
{
    QList<bench::FixtureBuddy> buddies;
    for (int i = 0; i < kBuddies; ++i)
        buddies.append({QByteArray(kNames[i]).toLower() + "@chat.example", kNames[i]});
    return bench::writeFixtureStore(path, "bench@chat.example", buddies, 0,
                                    [](qint64) { return bench::FixtureEvent{}; });
}

// Runs the event loop until a pass finds nothing to do: layouts, posted updates and paints.
void settle()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int pass = 0; pass < 1000; ++pass) {
        QCoreApplication::sendPostedEvents();
        if (!dispatcher->processEvents(QEventLoop::AllEvents))
            return;
    }
}

void pressDelete(QWidget* target)
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

struct Spread
{
    double median;
    double p99;
    double max;
    double total;
};

Spread spreadOf(std::vector<double> ms)
{
    Spread s{0, 0, 0, 0};
    for (double v : ms)
        s.total += v;
    std::sort(ms.begin(), ms.end());
    s.median = ms[ms.size() / 2];
    s.p99 = ms[ms.size() * 99 / 100];
    s.max = ms.back();
    return s;
}

// The passes of the event loop after a change, each timed alone, until none has work left and
// the store has finished what the change began (a removal's slices, the log's erasure on its
// thread). A wait for the store's thread is no pass and is not counted.
struct Passes
{
    double longest = 0; // ms
    double total = 0;   // ms, from the change until the store had finished
    int count = 0;
    int longestAt = 0; // 0: the change's own pass
    double first = 0;  // ms, the change's own pass
};

Passes runPasses(GWDataManager& store, const std::function<void()>& change)
{
    Passes passes;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer all;
    all.start();
    QElapsedTimer pass;
    pass.start();
    change(); // the first pass: the key press and what it runs at once
    for (int i = 0; i < 100'000; ++i) {
        QCoreApplication::sendPostedEvents();
        const bool worked = dispatcher->processEvents(QEventLoop::AllEvents);
        const double ms = msSince(pass);
        if (passes.count == 0)
            passes.first = ms;
        if (ms > passes.longest) {
            passes.longest = ms;
            passes.longestAt = passes.count;
        }
        ++passes.count;
        if (!worked && !store.isRemoving() && !store.isErasing())
            break;
        if (!worked)
            QThread::usleep(200); // the store's thread is still at work
        pass.restart();
    }
    passes.total = msSince(all);
    return passes;
}

// Where the Delete key's own pass spent its time, from signals seen as it ran: until the model
// begins to drop rows (the selection's keys read, the removal written down), until the account
// has told everyone (the model and the table updated), and the rest (layout, paint).
struct KeyPressSplit
{
    double keysAndStore = -1; // ms
    double modelAndView = -1; // ms
    double rest = -1;         // ms
    double readKeys = 0;      // ms, reading the same keys once more before the key press
};

// The selection the user makes, then the Delete key; every pass of the event loop until the
// window is idle and the store has finished.
Passes deleteThroughWindow(LogWindow& window, GWDataManager& store, const RowRanges& selection,
                           QList<qint64>* ids, KeyPressSplit* split)
{
    GWDeletableTable* table = window.eventTable();
    EventTableModel* model = window.eventModel();
    const QList<int> rows = selection.rows();
    window.setSelectedRows(selection);
    window.logScrollBar()->setValue(rows.constFirst());
    settle();
    QElapsedTimer read;
    read.start();
    *ids = model->eventIdsAt(rows);
    split->readKeys = msSince(read);
    settle();

    // Connected after the window's own connections: each runs once the window's has.
    QElapsedTimer press;
    double modelBegins = -1;
    double accountTold = -1;
    Account* account = window.currentAccount();
    const QMetaObject::Connection begins =
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, model, [&] {
            if (modelBegins < 0)
                modelBegins = msSince(press);
        });
    const QMetaObject::Connection told = QObject::connect(account, &Account::eventsRemoved, account, [&] {
        if (accountTold < 0)
            accountTold = msSince(press);
    });
    double pressed = 0;
    const Passes passes = runPasses(store, [&] {
        press.start();
        pressDelete(table);
        pressed = msSince(press);
    });
    QObject::disconnect(begins);
    QObject::disconnect(told);
    if (modelBegins >= 0 && accountTold >= modelBegins) {
        split->keysAndStore = modelBegins;
        split->modelAndView = accountTold - modelBegins;
        split->rest = pressed - accountTold;
    }
    return passes;
}

void printSplit(const Passes& passes, const KeyPressSplit& split)
{
    std::printf("  longest pass: #%d (0: the key press's own)", passes.longestAt);
    if (split.keysAndStore >= 0)
        std::printf("; the key press: selection's keys read and removal written %.1f ms, model and "
                    "table told %.1f ms, the rest of the key press %.1f ms, layout and paint %.1f ms",
                    split.keysAndStore, split.modelAndView, split.rest,
                    passes.first - split.keysAndStore - split.modelAndView - split.rest);
    std::printf("; the same keys read alone before it: %.1f ms\n", split.readKeys);
}

constexpr const char* kOpenOnly = "--open-only";

// The child's part: open the Event Log over the store at path, as the first window of a fresh
// process, and print how long building, showing and drawing it took.
int openOnly(const QString& path)
{
    GWDataManager store(path, nullptr);
    GWSessionManager sessions;
    GWDataManager::setSharedDataManager(&store);
    GWSessionManager::setSharedSessionManager(&sessions);
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<LogWindow> window = LogWindow::logWindow();
    window->show();
    settle();
    const double openMs = msSince(timer);
    const bool shown = window->currentAccount() != nullptr;
    window.reset();
    GWSessionManager::setSharedSessionManager(nullptr);
    GWDataManager::setSharedDataManager(nullptr);
    if (!shown)
        return 1;
    std::printf("%.3f\n", openMs);
    return 0;
}

// One open in a fresh process of this benchmark; a negative figure when it failed.
double openInFreshProcess(const QString& path)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kOpenOnly), path});
    if (!child.waitForFinished(120'000) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
        return -1;
    bool ok = false;
    const double ms = child.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? ms : -1;
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Offscreen unless told otherwise (QT_QPA_PLATFORM=xcb with a display, for instance).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], kOpenOnly) == 0)
        return openOnly(QString::fromLocal8Bit(argv[2]));

    const QString fixture = bench::keptFixture("logwindow", kFixtureVersion, buildFixture);
    if (fixture.isEmpty())
        return 1;
    QElapsedTimer timer;
    std::printf("fixture: %d events, %d buddies, %.1f MB (%s)\n", kFixtureEvents, kBuddies,
                double(QFile(fixture).size()) / 1e6, qPrintable(fixture));

    const QString emptyFixture = bench::keptFixture("logwindow-empty", kFixtureVersion, buildEmptyFixture);
    if (emptyFixture.isEmpty())
        return 1;

    QTemporaryDir dir;
    const QString windowPath = dir.filePath(QStringLiteral("window.data"));
    const QString barePath = dir.filePath(QStringLiteral("bare.data"));
    const QString openFullPath = dir.filePath(QStringLiteral("open-full.data"));
    const QString openEmptyPath = dir.filePath(QStringLiteral("open-empty.data"));
    if (!dir.isValid() || !QFile::copy(fixture, windowPath) || !QFile::copy(fixture, barePath) ||
        !QFile::copy(fixture, openFullPath) || !QFile::copy(emptyFixture, openEmptyPath)) {
        std::fprintf(stderr, "could not copy the fixture\n");
        return 1;
    }

    // ---- opening, each in a fresh process: the million events against an empty log, in turns
    std::vector<double> fullOpens;
    std::vector<double> emptyOpens;
    for (int run = 0; run < kOpenRuns; ++run) {
        emptyOpens.push_back(openInFreshProcess(openEmptyPath));
        fullOpens.push_back(openInFreshProcess(openFullPath));
        if (emptyOpens.back() < 0 || fullOpens.back() < 0) {
            std::fprintf(stderr, "a fresh process could not open the Event Log\n");
            return 1;
        }
    }
    const double fullOpenMs = medianOf(fullOpens);
    const double emptyOpenMs = medianOf(emptyOpens);
    std::printf("open the Event Log as a fresh process's first window (median of %d): %d events %.1f ms, "
                "an empty log %.1f ms\n",
                kOpenRuns, kFixtureEvents, fullOpenMs, emptyOpenMs);

    // ---- the bare store: a second copy of the file, no window
    auto bareStore = std::make_unique<GWDataManager>(barePath, nullptr);
    if (!bareStore->isPersistent() || bareStore->accounts().size() != 1) {
        std::fprintf(stderr, "the store did not open the fixture\n");
        return 1;
    }
    Account* bareAccount = bareStore->accounts().constFirst();
    timer.restart();
    const qint64 bareCount = bareAccount->eventCount();
    const double countMs = msSince(timer);
    timer.restart();
    const QList<Event> middle = bareAccount->eventsInRange(bareCount / 2, 100);
    const double rangeMs = msSince(timer);
    timer.restart();
    const QList<Event> last = bareAccount->eventsInRange(bareCount - 100, 100);
    const double rangeEndMs = msSince(timer);
    if (bareCount != kFixtureEvents || middle.size() != 100 || last.size() != 100) {
        std::fprintf(stderr, "wrong count or range read\n");
        return 1;
    }

    // ---- the window over the other copy
    auto store = std::make_unique<GWDataManager>(windowPath, nullptr);
    GWSessionManager sessions;
    GWDataManager::setSharedDataManager(store.get());
    GWSessionManager::setSharedSessionManager(&sessions);
    Account* account = store->accounts().constFirst();

    timer.restart();
    std::unique_ptr<LogWindow> window = LogWindow::logWindow();
    const double builtMs = msSince(timer);
    window->show();
    settle();
    const double openMs = msSince(timer);
    EventTableModel* model = window->eventModel();
    if (window->currentAccount() != account || model->rowCount() != kFixtureEvents ||
        model->rowsFetched() == 0) {
        std::fprintf(stderr, "the window does not show the account's log\n");
        return 1;
    }
    std::printf("open the Event Log and show it (%d rows, %lld read): %.1f ms\n", model->rowCount(),
                model->rowsFetched(), openMs);
    // Built: the widgets (the process's first, so Qt's one-time set-up of style and fonts, as on
    // a desktop that draws the tray menu itself) and the model set to the log's count.
    std::printf("  built %.1f ms, then shown and drawn %.1f ms\n", builtMs, openMs - builtMs);
    // The table's own state: the rows in view, each with a header section.
    std::printf("  the table holds %d rows, %d header sections\n", window->eventTable()->model()->rowCount(),
                window->eventTable()->verticalHeader()->count());

    // New events, as the program adds them: now-dated, one at a time, the loop run between.
    const QList<Buddy*> buddies = account->buddies();
    std::vector<double> perEvent;
    std::vector<double> inCall; // the part inside addEventOfKind: store, model, view layout
    perEvent.reserve(kNewEvents);
    inCall.reserve(kNewEvents);
    for (int i = 0; i < kNewEvents; ++i) {
        QElapsedTimer t;
        t.start();
        buddies[i % buddies.size()]->addEventOfKind(QString::fromUtf8(kKinds[i % kKindCount]),
                                                    QDateTime::currentDateTimeUtc());
        inCall.push_back(msSince(t));
        settle();
        perEvent.push_back(msSince(t));
    }
    const Spread added = spreadOf(perEvent);
    const Spread addedInCall = spreadOf(inCall);
    if (model->rowCount() != kFixtureEvents + kNewEvents ||
        model->index(model->rowCount() - 1, EventTableModel::DetailsColumn).data().toString() !=
            QString::fromUtf8(kKinds[(kNewEvents - 1) % kKindCount])) {
        std::fprintf(stderr, "the window did not take the new events\n");
        return 1;
    }
    // The same appends on the bare store, for comparison.
    const QList<Buddy*> bareBuddies = bareAccount->buddies();
    std::vector<double> bareEach;
    for (int i = 0; i < kNewEvents; ++i) {
        QElapsedTimer t;
        t.start();
        bareBuddies[i % bareBuddies.size()]->addEventOfKind(QString::fromUtf8(kKinds[i % kKindCount]),
                                                            QDateTime::currentDateTimeUtc());
        bareEach.push_back(msSince(t));
    }
    const Spread bareAdded = spreadOf(bareEach);
    std::printf("%d new events while shown: median %.3f ms, 99th %.2f ms, max %.2f ms, total %.0f ms\n",
                kNewEvents, added.median, added.p99, added.max, added.total);
    std::printf(
        "  of which inside addEventOfKind (store, model, table layout): median %.3f ms, total %.0f ms\n",
        addedInCall.median, addedInCall.total);
    std::printf("  (store alone, addEventOfKind: median %.3f ms, 99th %.2f ms, max %.2f ms, total %.0f ms)\n",
                bareAdded.median, bareAdded.p99, bareAdded.max, bareAdded.total);

    // Delete 10,000 rows: one contiguous block, then every third row over 30,000.
    QList<qint64> contiguousIds;
    RowRanges contiguous;
    contiguous.add(kContiguousFirst, kContiguousFirst + kDeleted - 1);
    const int rowsBefore = model->rowCount();
    KeyPressSplit contiguousSplit;
    const Passes contiguousPasses =
        deleteThroughWindow(*window, *store, contiguous, &contiguousIds, &contiguousSplit);
    const double contiguousMs = contiguousPasses.longest;
    if (contiguousIds.size() != kDeleted || model->rowCount() != rowsBefore - kDeleted ||
        account->eventCount() != rowsBefore - kDeleted) {
        std::fprintf(stderr, "the contiguous delete went wrong\n");
        return 1;
    }
    std::printf(
        "delete %d contiguous rows with the Delete key: longest pass %.1f ms (%d passes, %.0f ms until "
        "the store finished)\n",
        kDeleted, contiguousMs, contiguousPasses.count, contiguousPasses.total);
    printSplit(contiguousPasses, contiguousSplit);

    RowRanges scattered;
    for (int i = 0; i < kDeleted; ++i) {
        const int row = kScatteredFirst + i * kScatteredStep;
        scattered.add(row, row);
    }
    QList<qint64> scatteredIds;
    const Event keptBefore = *model->eventAt(kScatteredFirst + 1);
    KeyPressSplit scatteredSplit;
    const Passes scatteredPasses =
        deleteThroughWindow(*window, *store, scattered, &scatteredIds, &scatteredSplit);
    const double scatteredMs = scatteredPasses.longest;
    if (scatteredIds.size() != kDeleted || model->rowCount() != rowsBefore - 2 * kDeleted ||
        model->eventAt(kScatteredFirst)->id != keptBefore.id) {
        std::fprintf(stderr, "the scattered delete went wrong\n");
        return 1;
    }
    std::printf(
        "delete %d rows, every %drd over %d, with the Delete key: longest pass %.1f ms (%d passes, %.0f "
        "ms until the store finished)\n",
        kDeleted, kScatteredStep, kDeleted * kScatteredStep, scatteredMs, scatteredPasses.count,
        scatteredPasses.total);
    printSplit(scatteredPasses, scatteredSplit);

    // The same removals straight through the store, then the first read at the log's end.
    const Passes bareContiguous = runPasses(*bareStore, [&] { bareAccount->removeEventLog(contiguousIds); });
    const Passes bareScattered = runPasses(*bareStore, [&] { bareAccount->removeEventLog(scatteredIds); });
    const double bareContiguousMs = bareContiguous.longest;
    const double bareScatteredMs = bareScattered.longest;
    timer.restart();
    const QList<Event> tail = bareAccount->eventsInRange(bareAccount->eventCount() - 100, 100);
    const double tailMs = msSince(timer);
    if (bareAccount->eventCount() != rowsBefore - 2 * kDeleted || tail.size() != 100) {
        std::fprintf(stderr, "the store's removal went wrong\n");
        return 1;
    }

    std::printf("bare store, same run:\n");
    std::printf("  eventCount (first call): %.2f ms\n", countMs);
    std::printf("  read 100 events from the middle (first read): %.2f ms; from the end: %.2f ms\n", rangeMs,
                rangeEndMs);
    std::printf("  removeEventLog, the %d contiguous: longest pass %.1f ms (%.0f ms until finished); the %d "
                "scattered: %.1f ms (%.0f ms)\n",
                kDeleted, bareContiguousMs, bareContiguous.total, kDeleted, bareScatteredMs,
                bareScattered.total);
    std::printf("  then read 100 events from the end: %.2f ms\n", tailMs);
    std::printf("window/store delete ratio: contiguous %.2f, scattered %.2f\n",
                contiguousMs / bareContiguousMs, scatteredMs / bareScatteredMs);

    window.reset();
    GWSessionManager::setSharedSessionManager(nullptr);
    GWDataManager::setSharedDataManager(nullptr);
    // The work after the window is open: each new event and each removal's longest pass.
    const double worst = std::max({added.max, contiguousMs, scatteredMs});
    std::printf("log window worst ms: %.1f\n", worst);
    std::printf("log window open ratio: %.2f\n", fullOpenMs / emptyOpenMs);
    return 0;
}
