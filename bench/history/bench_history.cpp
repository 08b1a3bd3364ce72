// Searching the Event Log: a store of a million events from 500 buddies, shown by the real
// LogWindow. Types searches into its search field one key at a time, as a person does, and
// times each keystroke until the table has drawn the new result: the newest matches, as many as
// the table shows, found and final (a search that has not found a screenful yet runs on until it
// has, or until it has read the whole log); between keys the event loop runs for a typing pause,
// so the search goes on over older events as it would. Also times a few searches to their end, over the whole
// log. Also times the kind filter and the single steps of a running search, which share the frame with
// everything else.
#include "../common/FixtureStore.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "windows/EventTableModel.h"
#include "windows/GWDeletableTable.h"
#include "windows/LogWindow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace gw;

namespace {

constexpr int kFixtureEvents = 1'000'000;
constexpr int kFixtureVersion = 3; // bump when the fixture's contents change
constexpr int kBuddies = 500;
constexpr qint64 kStartMs = 1'577'836'800'000; // 2020-01-01 UTC
constexpr int kPauseMs = 150;                  // between two keys

const char* const kKinds[] = {"Online",
                              "Offline",
                              "Began Typing",
                              "Paused Typing",
                              "Message: are you coming tonight?",
                              "Message: ok, see you at eight",
                              "Message: did you see the flat on Elm Street?",
                              "Message: Grüße aus München"};
constexpr int kKindCount = int(sizeof(kKinds) / sizeof(kKinds[0]));
const char* const kFirstNames[] = {"Ann",   "Bert",  "Carol", "Dieter", "Eve",
                                   "Frank", "Greta", "Hugo",  "Ines",   "Jonas"};

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

QByteArray nameOf(int buddy)
{
    return QByteArray(kFirstNames[buddy % 10]) + ' ' + QByteArray::number(buddy);
}

bool buildFixture(const QString& path)
{
    QList<bench::FixtureBuddy> buddies;
    for (int i = 0; i < kBuddies; ++i)
        buddies.append({"user" + QByteArray::number(i) + "@chat.example", nameOf(i)});
    quint32 seed = 4242;
    qint64 ms = kStartMs;
    const bool written =
        bench::writeFixtureStore(path, "bench@chat.example", buddies, kFixtureEvents, [&](qint64) {
            seed = seed * 1664525u + 1013904223u;
            ms += 1000 + qint64(seed >> 8) % 90'000;
            const int who = int((seed >> 3) % kBuddies);
            return bench::FixtureEvent{who, kKinds[(seed >> 13) % kKindCount], ms, nameOf(who)};
        });
    if (!written)
        return false;
    // The search summaries, as the store writes them while idle after the events came in.
    GWDataManager store(path, nullptr);
    QElapsedTimer timer;
    timer.start();
    const bool done = store.writeEventDigests(std::chrono::hours(1));
    std::printf("search summaries of the fixture written in %.0f ms\n", double(timer.nsecsElapsed()) / 1e6);
    return done;
}

void runFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
}

void sendKey(QWidget* target, int key, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

struct Keystroke
{
    QString label;
    double ms;
    int rows;
};

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QString fixture = bench::keptFixture("history", kFixtureVersion, buildFixture);
    if (fixture.isEmpty())
        return 1;
    std::printf("fixture: %d events, %d buddies, %.1f MB (%s)\n", kFixtureEvents, kBuddies,
                double(QFile(fixture).size()) / 1e6, qPrintable(fixture));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.data"));
    if (!dir.isValid() || !QFile::copy(fixture, path)) {
        std::fprintf(stderr, "could not copy the fixture\n");
        return 1;
    }

    auto store = std::make_unique<GWDataManager>(path, nullptr);
    GWSessionManager sessions;
    GWDataManager::setSharedDataManager(store.get());
    GWSessionManager::setSharedSessionManager(&sessions);
    if (!store->isPersistent() || store->accounts().size() != 1) {
        std::fprintf(stderr, "the store did not open the fixture\n");
        return 1;
    }
    std::unique_ptr<LogWindow> window = LogWindow::logWindow();
    // A tall window, as someone reading a long log has it: more rows to find per keystroke than
    // at its smallest size.
    window->resize(800, 900);
    window->show();
    runFor(200);
    EventTableModel* model = window->eventModel();
    QLineEdit* field = window->searchField();
    QWidget* viewport = window->eventTable()->viewport();
    if (model->rowCount() != kFixtureEvents) {
        std::fprintf(stderr, "the window does not show the log\n");
        return 1;
    }

    // The time of one change: handled, the search run on until the rows the table shows are
    // found (or the whole log is read), then the table drawn with its new rows.
    const int shown = viewport->height() / window->eventTable()->verticalHeader()->defaultSectionSize() + 1;
    std::printf("the table shows %d rows\n", shown);
    std::vector<Keystroke> strokes;
    auto timed = [&](const QString& label, const std::function<void()>& change) {
        QElapsedTimer t;
        t.start();
        change();
        while (model->isSearching() && model->rowCount() < shown)
            QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
        viewport->repaint();
        strokes.push_back({label, msSince(t), model->rowCount()});
        runFor(kPauseMs);
    };
    auto type = [&](const QString& text) {
        for (QChar c : text)
            timed(field->text() + c, [&] { sendKey(field, c.toUpper().unicode(), QString(c)); });
    };
    auto erase = [&] {
        while (!field->text().isEmpty())
            timed(field->text().chopped(1) + QStringLiteral(" (backspace)"),
                  [&] { sendKey(field, Qt::Key_Backspace, {}); });
    };

    field->setFocus();
    type(QStringLiteral("carol 2"));
    erase();
    type(QStringLiteral("flat"));
    erase();
    type(QStringLiteral("user137@"));
    erase();
    type(QStringLiteral("grüsse"));
    erase();
    type(QStringLiteral("GRÜSSE"));
    erase();
    type(QStringLiteral("xq"));
    erase();
    for (int kind : {2, 1, 3, 0})
        timed(QStringLiteral("kind filter %1").arg(kind),
              [&] { window->kindFilter()->setCurrentIndex(kind); });
    field->setText(QStringLiteral("eve"));
    timed(QStringLiteral("eve + messages"), [&] { window->kindFilter()->setCurrentIndex(2); });
    timed(QStringLiteral("esc"), [&] { sendKey(field, Qt::Key_Escape, {}); });

    // The same searches to their end: from the change to the last stretch, the event loop running
    // between stretches as it does while the person reads the first rows.
    window->kindFilter()->setCurrentIndex(0);
    std::vector<Keystroke> completes;
    for (const char* words : {"carol 2", "flat", "user137@", "grüsse", "xq"}) {
        field->clear();
        runFor(kPauseMs);
        QElapsedTimer t;
        t.start();
        field->setText(QString::fromUtf8(words));
        while (model->isSearching())
            QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
        completes.push_back({QString::fromUtf8(words), msSince(t), model->rowCount()});
    }
    field->clear();
    runFor(kPauseMs);

    // A whole search run in steps: each step is one pass of the event loop.
    std::vector<double> steps;
    field->setText(QStringLiteral("a"));
    QElapsedTimer wall;
    wall.start();
    while (model->isSearching()) {
        QElapsedTimer t;
        t.start();
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
        steps.push_back(msSince(t));
    }
    const double wholeMs = msSince(wall);
    const int wholeRows = model->rowCount();

    double worst = 0;
    for (const Keystroke& k : strokes) {
        std::printf("  %-32s %8.1f ms  %7d rows\n", qPrintable(k.label), k.ms, k.rows);
        worst = std::max(worst, k.ms);
    }
    double completeWorst = 0;
    for (const Keystroke& k : completes) {
        std::printf("  complete: %-22s %8.1f ms  %7d rows\n", qPrintable(k.label), k.ms, k.rows);
        completeWorst = std::max(completeWorst, k.ms);
    }
    std::printf("history search complete worst ms: %.1f (every stretch of the log searched)\n",
                completeWorst);
    std::sort(steps.begin(), steps.end());
    if (!steps.empty()) {
        std::printf("search \"a\" over the whole log: %d rows in %.0f ms, %zu steps, step median %.1f ms, "
                    "max %.1f ms\n",
                    wholeRows, wholeMs, steps.size(), steps[steps.size() / 2], steps.back());
    }
    window.reset();
    GWSessionManager::setSharedSessionManager(nullptr);
    GWDataManager::setSharedDataManager(nullptr);
    std::printf("history search worst ms: %.1f\n", worst);
    return 0;
}
