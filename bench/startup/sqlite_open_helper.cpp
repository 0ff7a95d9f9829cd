// The start-up baseline: a bare program that opens one SQLite file as the program does (WAL
// journal), reads its schema, says "ready" and leaves at the end of its input.
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    return 1;
  const char* sql = "PRAGMA journal_mode = WAL; SELECT count(*) FROM sqlite_master;";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  std::puts("ready");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  sqlite3_close(db);
  return 0;
}
