// The Timeline window at scale: one account with 500 buddies and a million events over about a
// year, with a session signed on and off every day. Times opening the real TimelineWindow on the
// last 7 days (every buddy's last-seen time, the spans of the rows on screen, painted), scrolling
// a week back, and a new presence while it is shown; against the bare store look-ups it needs
// (one presence seek per buddy) on a copy of the same file in the same run.
#include "../common/FixtureStore.h"
#include "session/GWSessionManager.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "windows/TimelineView.h"
#include "windows/TimelineWindow.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <vector>

using namespace gw;

namespace {

constexpr int kFixtureEvents = 1'000'000;
constexpr int kFixtureVersion = 1; // bump when the fixture's contents change
constexpr int kBuddies = 500;
constexpr qint64 kStartMs = 1'704'067'200'000; // 2024-01-01 UTC
constexpr qint64 kDayMs = 86'400'000;

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// A million events 1 s to 60 s apart (about a year): 40 % comings and goings, each buddy
// alternating between "Online" and "Offline", the rest messages and typing.
bool buildFixture(const QString& path, qint64* lastMs)
{
    QList<bench::FixtureBuddy> buddies;
    for (int i = 0; i < kBuddies; ++i)
        buddies.append({QByteArray("buddy") + QByteArray::number(i) + "@chat.example",
                        QByteArray("Buddy ") + QByteArray::number(i), i % 10 == 0});
    std::vector<bool> online(kBuddies, false);
    quint32 seed = 4242;
    qint64 ms = kStartMs;
    const bool ok =
        bench::writeFixtureStore(path, "bench@chat.example", buddies, kFixtureEvents, [&](qint64) {
            seed = seed * 1664525u + 1013904223u;
            ms += 1000 + qint64(seed >> 8) % 59'000;
            const int who = int((seed >> 4) % kBuddies);
            const char* kind = "Message: see you later";
            switch ((seed >> 12) % 10) {
            case 0:
            case 1:
            case 2:
            case 3:
                kind = online[size_t(who)] ? "Offline" : "Online";
                online[size_t(who)] = !online[size_t(who)];
                break;
            case 4:
            case 5:
                kind = "Began Typing";
                break;
            case 6:
                kind = "Paused Typing";
                break;
            default:
                break;
            }
            return bench::FixtureEvent{who, kind, ms, QByteArray("Buddy ") + QByteArray::number(who)};
        });
    *lastMs = ms;
    return ok;
}

// A session a day: signed on at 07:00 UTC, off at 23:00, written through the store.
bool addSessions(const QString& path, qint64 lastMs)
{
    GWDataManager store(path, nullptr);
    if (!store.isPersistent() || store.accounts().size() != 1)
        return false;
    Account* account = store.accounts().constFirst();
    for (qint64 day = kStartMs; day < lastMs; day += kDayMs) {
        if (!account->addSessionMark(true, QDateTime::fromMSecsSinceEpoch(day + 7 * 3'600'000, Qt::UTC)) ||
            !account->addSessionMark(false, QDateTime::fromMSecsSinceEpoch(day + 23 * 3'600'000, Qt::UTC)))
            return false;
    }
    return true;
}

void settle()
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int pass = 0; pass < 1000; ++pass) {
        QCoreApplication::sendPostedEvents();
        if (!dispatcher->processEvents(QEventLoop::AllEvents))
            return;
    }
}

QString queryPlan(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QString plan;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const QByteArray explain = QByteArray("EXPLAIN QUERY PLAN ") + sql;
        if (sqlite3_prepare_v2(db, explain.constData(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                plan += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3))) +
                        QStringLiteral("; ");
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return plan;
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // The fixture and, beside it, the date of its last event (the benchmark's "now").
    const QString fixtureFile =
        QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("timeline-fixture-%1.data").arg(kFixtureVersion));
    const QString lastFile = fixtureFile + QStringLiteral(".last");
    if (!QFile::exists(lastFile))
        QFile::remove(fixtureFile); // made again, with its date
    const QString fixture = bench::keptFixture("timeline", kFixtureVersion, [&](const QString& building) {
        qint64 last = 0;
        QFile lastOut(lastFile);
        return buildFixture(building, &last) && addSessions(building, last) &&
               lastOut.open(QIODevice::WriteOnly) && lastOut.write(QByteArray::number(last)) > 0;
    });
    if (fixture.isEmpty())
        return 1;
    QElapsedTimer timer;
    QFile lastIn(lastFile);
    if (!lastIn.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no fixture end time\n");
        return 1;
    }
    const qint64 lastMs = lastIn.readAll().toLongLong();
    // Now: an hour after the last event, in the day's session.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(lastMs + 3'600'000, Qt::UTC);
    std::printf("fixture: %d events, %d buddies, %.1f MB (%s)\n", kFixtureEvents, kBuddies,
                double(QFile(fixture).size()) / 1e6, qPrintable(fixture));

    QTemporaryDir dir;
    const QString windowPath = dir.filePath(QStringLiteral("window.data"));
    const QString barePath = dir.filePath(QStringLiteral("bare.data"));
    if (!dir.isValid() || !QFile::copy(fixture, windowPath) || !QFile::copy(fixture, barePath)) {
        std::fprintf(stderr, "could not copy the fixture\n");
        return 1;
    }
    std::printf("plan of a buddy's last presence: %s\n",
                qPrintable(queryPlan(barePath, "SELECT kind, date FROM event WHERE buddy_id = 1 AND kind IN "
                                               "('Online', 'Offline') AND date < 0 AND account_id = 1 "
                                               "ORDER BY date DESC, id DESC LIMIT 1")));

    // ---- baseline: the bare look-ups, each buddy's last presence, on the other copy
    auto bareStore = std::make_unique<GWDataManager>(barePath, nullptr);
    Account* bareAccount = bareStore->accounts().constFirst();
    timer.restart();
    int seen = 0;
    for (const Buddy* buddy : bareAccount->buddies())
        seen += bareAccount->lastSeen(buddy, now).isValid();
    const double baselineMs = msSince(timer);
    std::printf("baseline: last seen of %lld buddies from the bare store (%d seen): %.1f ms\n",
                qlonglong(bareAccount->buddies().size()), seen, baselineMs);

    // ---- the window
    auto store = std::make_unique<GWDataManager>(windowPath, nullptr);
    GWSessionManager sessions;
    GWDataManager::setSharedDataManager(store.get());
    GWSessionManager::setSharedSessionManager(&sessions);
    Account* account = store->accounts().constFirst();
    QDateTime clock = now;

    timer.restart();
    auto window = std::make_unique<TimelineWindow>([&clock] { return clock; });
    window->show();
    settle();
    const double openMs = msSince(timer);
    TimelineView* view = window->timeline();
    int bars = 0;
    for (int row = 0; row < 20 && row < view->rows().size(); ++row)
        bars += int(view->spansShown(row).size());
    if (window->currentAccount() != account || view->rows().size() != kBuddies || bars == 0) {
        std::fprintf(stderr, "the window does not show the account's buddies and their spans\n");
        return 1;
    }
    std::printf("open the Timeline and show it (%d rows, %d spans in the first 20): %.1f ms\n",
                int(view->rows().size()), bars, openMs);

    timer.restart();
    QScrollBar* bar = view->horizontalScrollBar();
    bar->setValue(bar->value() - 24 * 7);
    settle();
    const double weekBackMs = msSince(timer);
    std::printf("scroll a week back: %.1f ms\n", weekBackMs);
    timer.restart();
    bar->setValue(0);
    settle();
    std::printf("scroll to the first event: %.1f ms\n", msSince(timer));
    bar->setValue(bar->maximum());
    settle();

    std::vector<double> each;
    const QList<Buddy*> buddies = account->buddies();
    for (int i = 0; i < 50; ++i) {
        clock = clock.addSecs(30);
        QElapsedTimer t;
        t.start();
        buddies[i]->addEventOfKind(QStringLiteral("Online"), clock);
        settle();
        each.push_back(msSince(t));
    }
    std::sort(each.begin(), each.end());
    std::printf("a new presence while shown: median %.1f ms, max %.1f ms\n", each[each.size() / 2],
                each.back());

    window.reset();
    GWSessionManager::setSharedSessionManager(nullptr);
    GWDataManager::setSharedDataManager(nullptr);
    std::printf("timeline/baseline open ratio: %.2f\n", openMs / baselineMs);
    std::printf("timeline open ms: %.1f\n", openMs);
    return 0;
}
