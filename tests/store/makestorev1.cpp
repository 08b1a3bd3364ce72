// Writes the version-1 store fixture through the store's own code. It was run once, at the
// commit where store version 1 was the newest (dcf61eb), to make fixtures/store-v1.data:
//   cmake --build build --target gw_make_store_v1 && build/tests/store/gw_make_store_v1 OUT
// It refuses to write once the store version has moved on, since the fixture must stay a
// file of version 1.
#include "StoreV1Content.h"
#include "store/GWDataManager.h"
#include "store/Records.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <memory>
#include <sqlite3.h>

using namespace gw;
using namespace gw::test;

namespace {

QDateTime at(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

int userVersion(const QString& path)
{
    sqlite3* db = nullptr;
    int version = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const QString path = QFile::decodeName(argv[1]);
    if (QFile::exists(path)) {
        std::fprintf(stderr, "%s exists already\n", argv[1]);
        return 2;
    }
    {
        GWDataManager store(path, nullptr);
        if (!store.isPersistent() || userVersion(path) != 1) {
            std::fprintf(stderr, "this build does not write store version 1\n");
            QFile::remove(path);
            return 1;
        }
        Account* alice = store.accountForUsername(QStringLiteral("alice@chat.example"));
        Account* other = store.accountForUsername(QStringLiteral("alice@other.example"));

        // The roster as a session mirrors it: inserted, then attached in one change.
        QList<Buddy*> roster{
            alice->insertBuddy(QStringLiteral("bob@chat.example"), QStringLiteral("Bob")),
            alice->insertBuddy(QStringLiteral("carol@chat.example"), QStringLiteral("Carol \u2615 \u00e9")),
            alice->insertBuddy(QStringLiteral("dave@chat.example"), QString()),
        };
        alice->addBuddies(roster);
        Buddy* erin = alice->addBuddyWithJID(QStringLiteral("erin@chat.example"), QStringLiteral(""));
        Buddy* frank = alice->addBuddyWithJID(kV1DetachedJid, QStringLiteral("Frank"));
        store.saveContext();
        roster[0]->setNotify(true);
        erin->setNotify(true);
        Buddy* bobby = other->buddyWithJID(QStringLiteral("bob@chat.example"));
        bobby->setNickname(QStringLiteral("Bobby"));
        bobby->setNotify(true);

        const QString message = v1Accounts()[0].log[3].kind;
        roster[0]->addEventOfKind(QStringLiteral("Online"), at(1'600'000'000'000));
        frank->addEventOfKind(QStringLiteral("Online"), at(1'600'000'001'000));
        const Event erased = erin->addEventOfKind(kV1ErasedKind, at(1'600'000'001'500));
        roster[0]->addEventOfKind(message, at(1'600'000'002'500));
        roster[1]->addEventOfKind(QStringLiteral("Paused Typing"), at(1'600'000'003'000));
        roster[2]->addEventOfKind(QStringLiteral("Offline"), at(1'600'000'004'000));
        // Older than the newest, and tied on date with the first: the log orders by date, then id.
        roster[1]->addEventOfKind(QStringLiteral("Began Typing"), at(1'600'000'000'000));
        bobby->addEventOfKind(QStringLiteral("Online"), at(1'600'000'000'500));
        roster[0]->setNickname(QStringLiteral("Robert"));
        roster[0]->addEventOfKind(QStringLiteral("Offline"), at(1'600'000'005'000));

        alice->removeEventLog({erased.id});
        alice->removeBuddiesObject(frank);
        store.saveContext();
    }
    if (QFile::exists(path + QStringLiteral("-wal")) || userVersion(path) != 1) {
        std::fprintf(stderr, "the store was not closed cleanly\n");
        return 1;
    }
    std::printf("wrote %s\n", argv[1]);
    return 0;
}
