#pragma once

// Benchmarks that need a big store write it here, straight through SQLite with the program's
// own schema, settings and statements: a million events take seconds instead of minutes.

#include "store/StoreFile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>
#include <cstdio>
#include <functional>
#include <sqlite3.h>
#include <vector>

namespace gw::bench {

struct FixtureBuddy
{
    QByteArray jid;
    QByteArray name;
    bool notify = false;
};

struct FixtureEvent
{
    int buddy = 0; // index into the buddies
    const char* kind = "";
    qint64 date = 0; // ms since the epoch
    QByteArray buddyName;
};

// A new store file at path: one account, its buddies, then count events from eventAt(i), in one
// transaction; the write-ahead log is checkpointed into the file, so it can be copied alone.
inline bool writeFixtureStore(const QString& path, const QByteArray& username,
                              const QList<FixtureBuddy>& buddies, qint64 count,
                              const std::function<FixtureEvent(qint64)>& eventAt)
{
    using Insert = StoreFile::Insert;
    QFile::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const auto run = [db](const char* sql) {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    const auto prepare = [db](Insert row, sqlite3_stmt** statement) {
        return sqlite3_prepare_v2(db, StoreFile::insertSql(row), -1, statement, nullptr) == SQLITE_OK;
    };
    bool ok = StoreFile::applyConnectionSettings(db) && StoreFile::createSchema(db) && run("BEGIN");

    sqlite3_stmt* account = nullptr;
    ok = ok && prepare(Insert::Account, &account) &&
         sqlite3_bind_text(account, 1, username.constData(), int(username.size()), SQLITE_TRANSIENT) ==
             SQLITE_OK &&
         sqlite3_step(account) == SQLITE_DONE;
    sqlite3_finalize(account);
    const qint64 accountId = sqlite3_last_insert_rowid(db);

    sqlite3_stmt* buddy = nullptr;
    ok = ok && prepare(Insert::Buddy, &buddy);
    std::vector<qint64> buddyIds;
    for (qsizetype i = 0; ok && i < buddies.size(); ++i) {
        const FixtureBuddy& b = buddies.at(i);
        sqlite3_bind_int64(buddy, 1, accountId);
        sqlite3_bind_int64(buddy, 2, i + 1);
        sqlite3_bind_text(buddy, 3, b.jid.constData(), int(b.jid.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(buddy, 4, b.name.constData(), int(b.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(buddy, 5, b.notify);
        sqlite3_bind_int64(buddy, 6, 1); // a roster buddy
        ok = sqlite3_step(buddy) == SQLITE_DONE;
        buddyIds.push_back(sqlite3_last_insert_rowid(db));
        sqlite3_reset(buddy);
    }
    sqlite3_finalize(buddy);

    sqlite3_stmt* event = nullptr;
    ok = ok && prepare(Insert::Event, &event);
    for (qint64 i = 0; ok && i < count; ++i) {
        const FixtureEvent e = eventAt(i);
        sqlite3_bind_int64(event, 1, accountId);
        sqlite3_bind_int64(event, 2, buddyIds.at(size_t(e.buddy)));
        sqlite3_bind_text(event, 3, e.kind, -1, SQLITE_STATIC);
        sqlite3_bind_int64(event, 4, e.date);
        sqlite3_bind_text(event, 5, e.buddyName.constData(), int(e.buddyName.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(event) == SQLITE_DONE;
        sqlite3_reset(event);
    }
    sqlite3_finalize(event);
    ok = ok && run("COMMIT") && run("PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return ok;
}

// A fixture built once and kept beside the benchmark (build-release/bench) as
// NAME-fixture-VERSION.data: build writes it under a temporary name, which becomes the fixture's
// only once it is whole. Prints how long the build took, then the fixture's size; empty (with a
// message) when it could not be built.
inline QString keptFixture(const char* name, int version, const std::function<bool(const QString&)>& build)
{
    const QString fixture =
        QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("%1-fixture-%2.data").arg(QLatin1String(name)).arg(version));
    if (!QFile::exists(fixture)) {
        QElapsedTimer timer;
        timer.start();
        const QString building = fixture + QStringLiteral(".building");
        if (!build(building) || !QFile::rename(building, fixture)) {
            std::fprintf(stderr, "could not build the fixture\n");
            return {};
        }
        std::printf("fixture: built in %lld ms\n", static_cast<long long>(timer.elapsed()));
    }
    return fixture;
}

} // namespace gw::bench
