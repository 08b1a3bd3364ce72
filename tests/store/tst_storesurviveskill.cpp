// A writer killed with SIGKILL in the middle of a storm of appends loses nothing it had been
// told was saved, and leaves a file that SQLite finds sound and the store opens again. Rounds
// go on with the same file, each killed at another moment.
#include "StoreKillContent.h"
#include "core/SystemLog.h"
#include "store/GWDataManager.h"
#include "store/Records.h"
#include "support/DBusSession.h"
#include "support/TempXdgHome.h"

#include <QHash>
#include <QProcess>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sqlite3.h>

using namespace gw;

namespace {

// The context is the QStringList given to setSystemLogSink, so that list must stay alive until the
// sink is taken off.
void captureLog(const QString& message, void* context)
{
    static_cast<QStringList*>(context)->append(message);
}

// Gives "ok" for a sound file. Otherwise it gives the problems found, one per line, or SQLite's
// error text if the open fails. A failed prepare gives an empty string, which is not "ok" either.
QString integrityCheck(const QString& path)
{
    sqlite3* db = nullptr;
    QString result;
    // Opened for writing because SQLite may have to recover a journal the killed writer left
    // behind. Without the create flag a missing file is an error, not a new empty database that
    // would pass the check.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                result +=
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + u'\n';
        }
        sqlite3_finalize(stmt);
    } else {
        result = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return result.trimmed();
}

// One "event" line of the writer. The id finds the stored event; round and n are enough to compute
// again the kind and date it must have.
struct Reported
{
    qint64 id;
    int round;
    int n;
};

} // namespace

class TestStoreSurvivesKill : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void committedEventsSurviveSigkill();
};

void TestStoreSurvivesKill::committedEventsSurviveSigkill()
{
    test::TempXdgHome home;
    QVERIFY(home.isValid());
    const QString path = home.root() + QStringLiteral("/Accounts.data");
    QList<Reported> events; // every event reported as saved, all rounds
    QList<QString> buddies; // every buddy reported as saved, all rounds
    // Kill after this many reported events; the last round kills while the file is fresh.
    const QList<int> killAfter{2000, 4700, 3100, 1};

    for (int round = 0; round < killAfter.size(); ++round) {
        QProcess writer;
        QByteArray out;
        // Offset in out just past the last complete line. After "event 12 0 3\nevent 13" one event
        // is taken and parsed is 13; "event 13" waits until its newline arrives with a later read.
        qsizetype parsed = 0;
        int reportedThisRound = 0;
        const auto parse = [&] {
            out += writer.readAllStandardOutput();
            qsizetype end;
            while ((end = out.indexOf('\n', parsed)) >= 0) {
                const QList<QByteArray> f = out.mid(parsed, end - parsed).split(' ');
                parsed = end + 1;
                if (f.value(0) == "event" && f.size() == 4) {
                    events.append({f[1].toLongLong(), f[2].toInt(), f[3].toInt()});
                    // Buddy lines do not count towards the number of events that triggers the
                    // kill.
                    ++reportedThisRound;
                } else if (f.value(0) == "buddy" && f.size() == 3) {
                    buddies.append(test::crashBuddyJid(f[1].toInt(), f[2].toInt()));
                }
            }
        };
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(GW_STORE_KILL_WRITER), {path, QString::number(round)});
        QVERIFY(writer.waitForStarted(10000));
        // The wait also ends when the writer exits early, so the state is checked afterwards to
        // tell the two cases apart.
        QVERIFY2(test::waitUntil(
                     [&] {
                         parse();
                         return reportedThisRound >= killAfter[round] ||
                                writer.state() == QProcess::NotRunning;
                     },
                     60000),
                 "the writer stalled");
        QCOMPARE(writer.state(), QProcess::Running); // it never stops by itself
        // SIGKILL cannot be caught, so no destructor and no orderly close runs in the writer.
        QCOMPARE(::kill(static_cast<pid_t>(writer.processId()), SIGKILL), 0);
        QVERIFY(writer.waitForFinished(10000));
        // On Unix a crash exit means the process ended by a signal, so this shows that the kill
        // took effect before any normal exit.
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
        parse(); // lines already in the pipe were saved too
        qInfo("round %d: killed after %d reported events", round, reportedThisRound);

        // Checked before the store opens the file, so nothing the store does on opening can change
        // the verdict.
        QCOMPARE(integrityCheck(path), QStringLiteral("ok"));

        QStringList log;
        setSystemLogSink(captureLog, &log);
        {
            // The sink is on just while the store opens. The scope closes the store before the
            // next round starts a writer on the same file.
            GWDataManager store(path, nullptr);
            setSystemLogSink(nullptr, nullptr);
            QVERIFY2(store.isPersistent(), qPrintable(log.join(u'\n')));
            QVERIFY2(log.filter(QStringLiteral("Store Configuration Failure")).isEmpty(),
                     qPrintable(log.join(u'\n')));
            QCOMPARE(store.accounts().size(), 1);
            Account* account = store.accounts().first();
            QCOMPARE(account->username(), test::kCrashAccount);
            const QHash<QString, Buddy*> byJid = account->buddiesByJID();
            Buddy* bob = byJid.value(test::kCrashBuddy);
            QVERIFY(bob);
            for (const QString& jid : std::as_const(buddies))
                QVERIFY2(byJid.contains(jid), qPrintable(jid));

            QHash<qint64, Event> stored;
            for (const Event& e : account->eventsSortedByDate())
                stored.insert(e.id, e);
            // There may be more events than reported: the kill can fall between a commit and the
            // line that tells of it.
            QVERIFY(stored.size() >= events.size());
            // The hash is keyed by id, so two listed events with the same id would make it smaller
            // than the count.
            QCOMPARE(account->eventCount(), qint64(stored.size()));
            // Events of earlier rounds are looked up again: after the second round that is at
            // least 2000 + 4700 = 6700 of them.
            for (const Reported& r : std::as_const(events)) {
                const auto it = stored.constFind(r.id);
                QVERIFY2(it != stored.constEnd(), qPrintable(QStringLiteral("event %1 is lost").arg(r.id)));
                QCOMPARE(it->kind, test::crashEventKind(r.round, r.n));
                QCOMPARE(it->date, test::crashEventDate(r.round, r.n));
                QCOMPARE(it->buddyName, test::kCrashBuddy);
                QCOMPARE(it->buddyId, bob->id());
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestStoreSurvivesKill)
#include "tst_storesurviveskill.moc"
