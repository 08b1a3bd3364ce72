// Another program reading the store: opens the file read-only, begins a read transaction and
// holds it (and so the write-ahead log) until it is killed. Prints "holding" once it holds.
// Usage: gw_test_storereader <store file>
#include <cstdio>
#include <sqlite3.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return 3;
    if (sqlite3_exec(db, "BEGIN; SELECT count(*) FROM event;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 4;
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
