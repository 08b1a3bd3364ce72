// Appends events to a store file as fast as it can until it is killed. After each append has
// returned (and so was committed) it prints one line and flushes it:
//   "event <id> <round> <n>"  the n-th event of this round, stored under row id <id>
//   "buddy <round> <n>"       a buddy "r<round>-<n>@crash.example" was added
// Usage: gw_test_storekillwriter <store file> <round>
#include "StoreKillContent.h"
#include "store/GWDataManager.h"
#include "store/Records.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int round = QByteArray(argv[2]).toInt();
    gw::GWDataManager store(path, nullptr);
    if (!store.isPersistent())
        return 3;
    gw::Account* account = store.accountForUsername(gw::test::kCrashAccount);
    gw::Buddy* buddy = account->buddyWithJID(gw::test::kCrashBuddy);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int n = 0;; ++n) {
        const gw::Event event =
            buddy->addEventOfKind(gw::test::crashEventKind(round, n), gw::test::crashEventDate(round, n));
        if (event.id == 0)
            return 4;
        std::printf("event %lld %d %d\n", static_cast<long long>(event.id), round, n);
        std::fflush(stdout);
        // Now and then a buddy too: a commit of another table in the same storm.
        if (n % 97 == 0) {
            account->buddyWithJID(gw::test::crashBuddyJid(round, n));
            std::printf("buddy %d %d\n", round, n);
            std::fflush(stdout);
        }
    }
}
