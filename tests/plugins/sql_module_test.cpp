// The page's own databases: where their files may be, what a select may run, how values go in
// and come out, the engine's extensions, and the time and size limits of a statement.
#include "plugins/sql_module.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "plugins/module_app.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ModuleApp;

// A clock that a test moves on by hand.
struct DrivenClock {
  // The time the clock reports at its next read; a test may also read it afterwards to see how far
  // the module's reads moved it.
  std::atomic<std::int64_t> seconds{0};
  std::atomic<std::int64_t> step{0};  // added at every read
  // Hands out a callable bound to this object, so the DrivenClock must outlive any SqlApp given
  // the callable; with step 1 and seconds 0 the reads return 0 s, 1 s, 2 s and so on.
  SqlModule::Clock clock() {
    return [this] {
      // fetch_add returns the value before the step is added, so each read reports the current
      // time and leaves the next read one step later; with step 0 the time stands still.
      const auto s = seconds.fetch_add(step.load());
      return std::chrono::steady_clock::time_point(std::chrono::seconds(s));
    };
  }
};

// A test application holding only the SQL module, with helpers that build each call's arguments
// and return the reply text, which is either {"ok":...} or {"error":...}. The flag goes to
// ModuleApp as its second argument; the tests that call execute construct with true.
struct SqlApp : ModuleApp {
  explicit SqlApp(bool grant_execute = false, SqlModule::Clock clock = {})
      : ModuleApp(
            [&](shell::AppBuilder& b) { b.module(std::make_unique<SqlModule>(std::move(clock))); },
            grant_execute, "zephyn-sql") {}

  // Looks the module up under the name "sql" and dereferences the result, so it relies on the
  // constructor having added that module; tests use it to read loaded_count.
  SqlModule& module() { return *app().module_as<SqlModule>("sql"); }
  std::string load(const std::string& db) { return call_text("plugin:sql|load", {{"db", db}}); }
  // values defaults to an empty JSON array, so a query without parameters still sends a values
  // member.
  std::string select(const std::string& db, const std::string& query, json values = json::array()) {
    return call_text("plugin:sql|select", {{"db", db}, {"query", query}, {"values", values}});
  }
  // Takes the same arguments as select; the tests read its success reply as [rows changed, last
  // inserted row id], e.g. [1,1] for the first insert into an empty table.
  std::string execute(const std::string& db, const std::string& query,
                      json values = json::array()) {
    return call_text("plugin:sql|execute", {{"db", db}, {"query", query}, {"values", values}});
  }
};

// The expected error reply, made by dumping JSON so that quotes in the text come out escaped as in
// any JSON reply: error("a") is {"error":"a"}.
std::string error(const std::string& text) { return json{{"error", text}}.dump(); }

// lstat reports a link itself rather than what it points to; the mask keeps the permission bits
// with setuid, setgid and sticky, so 0700 means exactly those bits. On failure the expectation
// records the path and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Relative names resolve under the application's config folder, as the files made by the load test
// show.
TEST(SqlPaths, EveryFormThatLeavesTheFolderOrIsNotPlainIsRefused) {
  SqlApp h;
  const fs::path config = h.app_config();
  // A sibling of the config folder; nothing may ever be created in it through a refused name.
  const fs::path outside = h.root() / "outside";
  fs::create_directories(config / "real");
  fs::create_directories(outside);
  // Links inside the folder, leading inside it or out of it.
  fs::create_directory_symlink(config / "real", config / "inner");
  // "away" leads out of the folder and link.db points to a file that does not exist, so following
  // either would create a file outside.
  fs::create_directory_symlink(outside, config / "away");
  fs::create_symlink(outside / "target.db", config / "real/link.db");
  // Absolute names, any "..", "." or empty segment, an empty or folder name, any scheme other than
  // lower-case "sqlite:", and any name whose path passes through a symbolic link, even "inner",
  // which stays inside the folder.
  const char* refused[] = {
      "sqlite:/abs/x.db",    "sqlite:../up.db",   "sqlite:a/../../up.db",
      "sqlite:a/./b.db",     "sqlite:a//b.db",    "sqlite:",
      "sqlite:dir/",         "mysql:x.db",        "x.db",
      "SQLITE:x.db",         "sqlite:inner/x.db", "sqlite:away/x.db",
      "sqlite:real/link.db", "sqlite:away",
  };
  for (const char* db : refused) {
    // The refusal quotes the name exactly as sent, scheme included.
    EXPECT_EQ(h.load(db), error(std::string("invalid database path \"") + db + "\"")) << db;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // config/real still holds only link.db, so no file was made through the inner link or the
  // dangling one.
  EXPECT_EQ(std::distance(fs::directory_iterator(config / "real"), fs::directory_iterator()), 1);
  // A refused name is never counted as loaded.
  EXPECT_EQ(h.module().loaded_count(), 0u);
}

TEST(SqlLoad, MakesAPrivateFileInItsFoldersInWalModeAndOpensItOnce) {
  SqlApp h;
  // The reply echoes the name; the second load of the same name opens nothing new, so the count
  // stays at one.
  EXPECT_EQ(h.load("sqlite:notes/2024/app.db"), R"({"ok":"sqlite:notes/2024/app.db"})");
  EXPECT_EQ(h.load("sqlite:notes/2024/app.db"), R"({"ok":"sqlite:notes/2024/app.db"})");
  EXPECT_EQ(h.module().loaded_count(), 1u);
  const fs::path config = h.app_config();
  // Each folder made on the way gets 0700, the config folder too, and the file gets 0600.
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(config / "notes"), 0700u);
  EXPECT_EQ(mode_of(config / "notes/2024"), 0700u);
  EXPECT_EQ(mode_of(config / "notes/2024/app.db"), 0600u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((config / "notes/2024/app.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  // A file that is not a database is no database.
  std::ofstream(config / "junk.db") << std::string(4096, 'j');
  // The error carries SQLite's own text; only the error member is compared, after parsing.
  const json junk = json::parse(h.load("sqlite:junk.db"));
  EXPECT_EQ(junk["error"], "database \"sqlite:junk.db\" cannot be opened: file is not a database");
}

TEST(SqlSelect, RunsReadOnlyStatementsOnly) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:t.db");
  // CREATE changes no row, so both numbers are 0; the insert then changes one row and gets row id
  // 1.
  ASSERT_EQ(h.execute("sqlite:t.db", "CREATE TABLE t (x)"), R"({"ok":[0,0]})");
  ASSERT_EQ(h.execute("sqlite:t.db", "INSERT INTO t VALUES (1)"), R"({"ok":[1,1]})");
  // The last begins with WITH, so a check of the first word alone would not see the insert it
  // holds; every one must still be refused by select.
  const char* writes[] = {
      "INSERT INTO t VALUES (2)",
      "UPDATE t SET x = 5",
      "DELETE FROM t",
      "REPLACE INTO t VALUES (3)",
      "CREATE TABLE u (y)",
      "DROP TABLE t",
      "CREATE INDEX ti ON t (x)",
      "WITH c AS (SELECT 1) INSERT INTO t SELECT * FROM c",
  };
  for (const char* sql : writes) {
    EXPECT_EQ(h.select("sqlite:t.db", sql), error("select runs read-only statements only")) << sql;
  }
  // After the refusals the single row still holds 1, so none of them ran.
  EXPECT_EQ(h.select("sqlite:t.db", "SELECT x FROM t"), R"({"ok":[{"x":1}]})");
  // ATTACH changes no file of the database and so passes as read-only; it would open or make
  // any file the page names, so the connection allows no attached database.
  const fs::path elsewhere = h.root() / "elsewhere.db";
  // The file name is bound as a value; the refusal names ATTACH rather than giving the read-only
  // text.
  EXPECT_EQ(h.select("sqlite:t.db", "ATTACH DATABASE ? AS e", {elsewhere.string()}),
            error("statement not allowed: ATTACH"));
  EXPECT_FALSE(fs::exists(elsewhere));
}

// What the process and the program's own databases show, which no page statement may change:
// SQLite's heap limits and temporary folder, shared by every connection of the process, and a
// database of the program's own on a connection of its own.
struct ProcessView {
  // A raw connection the test opens itself on a file of its own, outside the module.
  sqlite3* own = nullptr;
  // Creates kv with two rows and sets WAL mode; the exec result is not checked, and a failure
  // would show in the first show().
  explicit ProcessView(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &own), SQLITE_OK);
    sqlite3_exec(own,
                 "CREATE TABLE kv (k, v); INSERT INTO kv VALUES ('a', 1), ('b', 2);"
                 "PRAGMA journal_mode = WAL",
                 nullptr, nullptr, nullptr);
  }
  ~ProcessView() { sqlite3_close(own); }

  // Passing -1 to each heap limit function reads the limit without changing it, and
  // sqlite3_temp_directory is the process-wide folder or null, printed as "-". Any change a page
  // statement made to these or to the own database makes the string differ from the one taken
  // before.
  std::string show() const {
    std::string out = "hard " + std::to_string(sqlite3_hard_heap_limit64(-1)) + ", soft " +
                      std::to_string(sqlite3_soft_heap_limit64(-1)) + ", temp " +
                      (sqlite3_temp_directory ? sqlite3_temp_directory : "-");
    // Several MiB of memory and a temporary sort: what a heap limit or a temporary folder
    // elsewhere would break.
    const char* query =
        "SELECT (SELECT group_concat(k || v) FROM kv) || ' ' || length(randomblob(8000000)) || "
        "' ' || (SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
        "FROM c WHERE x < 20000) SELECT x FROM c ORDER BY random())) || ' ' || "
        "(SELECT journal_mode FROM pragma_journal_mode) || ' ' || "
        "(SELECT writable_schema FROM pragma_writable_schema)";
    // On a failed prepare the string ends in the error text instead, so the comparison with the
    // earlier string fails.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(own, query, -1, &stmt, nullptr) != SQLITE_OK)
      return out + ", own: " + sqlite3_errmsg(own);
    // A heap limit too low for the 8000000-byte blob or a temporary folder that cannot be written
    // would make this step fail, and its error text takes the result's place.
    const int rc = sqlite3_step(stmt);
    out += ", own: ";
    out += rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                            : sqlite3_errmsg(own);
    sqlite3_finalize(stmt);
    return out;
  }
};

TEST(SqlGuard, NoPageStatementChangesAnythingOutsideItsConnection) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:g.db");
  ASSERT_EQ(h.execute("sqlite:g.db", "CREATE TABLE t (x INTEGER PRIMARY KEY, y TEXT)"),
            R"({"ok":[0,0]})");
  // Made after the page's database, in the same test root but outside the config folder.
  ProcessView process(h.root() / "own.db");
  const std::string before = process.show();
  // Only the part after "own: " is pinned: kv's rows, the blob length, the sorted count, WAL and
  // writable_schema off; the limits and temporary folder are only compared with later readings.
  ASSERT_EQ(before.substr(before.find("own: ")), "own: a1,b2 8000000 20000 wal 0");

  const std::string root = h.root().string();
  const struct {
    std::string sql;
    const char* what;          // named by the refusal
    const char* select_reply;  // when select refuses it otherwise
  } hostile[] = {
      {"PRAGMA hard_heap_limit = 200000", "PRAGMA hard_heap_limit", nullptr},
      {"PRAGMA soft_heap_limit = 100000", "PRAGMA soft_heap_limit", nullptr},
      {"PRAGMA hard_heap_limit", "PRAGMA hard_heap_limit", nullptr},
      {"SELECT * FROM pragma_hard_heap_limit", "PRAGMA hard_heap_limit", nullptr},
      {"PRAGMA temp_store_directory = '" + root + "'", "PRAGMA temp_store_directory", nullptr},
      {"PRAGMA data_store_directory = '" + root + "'", "PRAGMA data_store_directory", nullptr},
      {"PRAGMA writable_schema = ON", "PRAGMA writable_schema", nullptr},
      {"PRAGMA Writable_Schema(1)", "PRAGMA writable_schema", nullptr},
      {"PRAGMA mmap_size = 1073741824", "PRAGMA mmap_size", nullptr},
      {"PRAGMA cache_size = -2000000", "PRAGMA cache_size", nullptr},
      {"SELECT * FROM pragma_cache_size", "PRAGMA cache_size", nullptr},
      {"PRAGMA threads = 8", "PRAGMA threads", nullptr},
      {"PRAGMA journal_mode = DELETE", "PRAGMA journal_mode", nullptr},
      {"PRAGMA user_version = 3", "PRAGMA user_version", nullptr},
      {"PRAGMA page_size = 65536", "PRAGMA page_size", nullptr},
      {"PRAGMA database_list", "PRAGMA database_list", nullptr},
      {"PRAGMA main.no_such_pragma = 1", "PRAGMA no_such_pragma", nullptr},
      {"ATTACH DATABASE '" + root + "/attached.db' AS e", "ATTACH", nullptr},
      {"ATTACH DATABASE ':memory:' AS m", "ATTACH", nullptr},
      {"DETACH DATABASE temp", "DETACH", nullptr},
      {"VACUUM INTO '" + root + "/copy.db'", "VACUUM", "select runs read-only statements only"},
      {"SELECT load_extension('" + root + "/lib.so')", "load_extension", nullptr},
  };
  // Every statement goes through both execute and select on the same connection; only VACUUM INTO
  // gets the read-only text from select instead of the refusal by name.
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.sql);
    const std::string refused = error(std::string("statement not allowed: ") + c.what);
    EXPECT_EQ(h.execute("sqlite:g.db", c.sql), refused);
    EXPECT_EQ(h.select("sqlite:g.db", c.sql), c.select_reply ? error(c.select_reply) : refused);
    // The process view is read after each pair, so a change is pinned to the statement that made
    // it.
    EXPECT_EQ(process.show(), before);
  }
  // Neither attaching nor vacuuming into the test root left a file there.
  EXPECT_FALSE(fs::exists(h.root() / "attached.db"));
  EXPECT_FALSE(fs::exists(h.root() / "copy.db"));
  // The page's connection goes on as it was.
  EXPECT_EQ(h.select("sqlite:g.db", "SELECT count(*) AS n FROM t"), R"({"ok":[{"n":0}]})");
}

TEST(SqlGuard, TheSchemaOfThePagesOwnDatabaseCanBeRead) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:s.db");
  // The referenced table p comes first; the index ty on y is what index_list and index_info report
  // below.
  for (const char* sql : {"CREATE TABLE p (id INTEGER PRIMARY KEY)",
                          "CREATE TABLE t (x INTEGER PRIMARY KEY, y TEXT NOT NULL DEFAULT 'n', "
                          "p INTEGER REFERENCES p (id))",
                          "CREATE INDEX ty ON t (y)"})
    ASSERT_EQ(h.execute("sqlite:s.db", sql), R"({"ok":[0,0]})") << sql;
  const struct {
    const char* sql;
    const char* reply;
  } cases[] = {
      {"PRAGMA table_info(t)",
       R"({"ok":[{"cid":0,"name":"x","type":"INTEGER","notnull":0,"dflt_value":null,"pk":1},)"
       R"({"cid":1,"name":"y","type":"TEXT","notnull":1,"dflt_value":"'n'","pk":0},)"
       R"({"cid":2,"name":"p","type":"INTEGER","notnull":0,"dflt_value":null,"pk":0}]})"},
      {"SELECT name, hidden FROM pragma_table_xinfo('t') WHERE cid = 1",
       R"({"ok":[{"name":"y","hidden":0}]})"},
      {"PRAGMA main.index_list('t')",
       R"({"ok":[{"seq":0,"name":"ty","unique":0,"origin":"c","partial":0}]})"},
      {"PRAGMA INDEX_INFO = ty", R"({"ok":[{"seqno":0,"cid":1,"name":"y"}]})"},
      {"SELECT name, key FROM pragma_index_xinfo('ty')",
       R"({"ok":[{"name":"y","key":1},{"name":null,"key":0}]})"},
      {R"(SELECT "table", "from", "to" FROM pragma_foreign_key_list('t'))",
       R"({"ok":[{"table":"p","from":"p","to":"id"}]})"},
      {"PRAGMA temp.table_info(t)", R"({"ok":[]})"},
      // Asked by full-text search and R*Tree of the database themselves.
      {"PRAGMA page_size", R"({"ok":[{"page_size":4096}]})"},
      {"SELECT data_version > 0 AS v FROM pragma_data_version", R"({"ok":[{"v":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.select("sqlite:s.db", c.sql), c.reply) << c.sql;
}

TEST(SqlSelect, RunsExactlyOneStatement) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:t.db");
  h.execute("sqlite:t.db", "CREATE TABLE t (x)");
  h.execute("sqlite:t.db", "INSERT INTO t VALUES (1)");
  // After the first statement's semicolon only comments, spaces and empty statements may follow;
  // anything else, even a second select or text that would not parse, refuses the whole query, and
  // a query of comments alone holds no statement.
  const struct {
    const char* sql;
    const char* reply;
  } cases[] = {
      {"SELECT x FROM t; DELETE FROM t", R"({"error":"only one statement may be run at a time"})"},
      {"SELECT 1; SELECT 2", R"({"error":"only one statement may be run at a time"})"},
      {"SELECT 1; garbage", R"({"error":"only one statement may be run at a time"})"},
      {"SELECT 1 AS a;  -- the end\n", R"({"ok":[{"a":1}]})"},
      {"SELECT 1 AS a; /* a note */ ;", R"({"ok":[{"a":1}]})"},
      {"  -- nothing\n", R"({"error":"the query holds no statement"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.select("sqlite:t.db", c.sql), c.reply) << c.sql;
  // execute keeps the same rule.
  EXPECT_EQ(h.execute("sqlite:t.db", "INSERT INTO t VALUES (2); DELETE FROM t"),
            R"({"error":"only one statement may be run at a time"})");
  // Still one row holding 1: neither the DELETE after the select nor the refused INSERT and DELETE
  // ran.
  EXPECT_EQ(h.select("sqlite:t.db", "SELECT x FROM t"), R"({"ok":[{"x":1}]})");
}

TEST(SqlValues, EveryTypeGoesInAndComesBackOut) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:v.db");
  ASSERT_EQ(h.execute("sqlite:v.db", "CREATE TABLE v (id INTEGER PRIMARY KEY, x)"),
            R"({"ok":[0,0]})");
  // How each JSON value is bound: integers and reals as such, strings as text, true and false as 1
  // and 0, null as NULL, an array of integers 0 to 255 as a blob that comes back as that array,
  // and any other array or object as its JSON text, e.g. [256] is text since 256 is past a byte.
  const struct {
    json value;
    const char* out;   // the value as written in the reply
    const char* type;  // SQLite's type of what was stored
  } cases[] = {
      {42, "42", "integer"},
      {-7, "-7", "integer"},
      {9223372036854775807LL, "9223372036854775807", "integer"},
      {1.5, "1.5", "real"},
      {0.1, "0.1", "real"},
      {"text", R"("text")", "text"},
      {"é \"q\"\n", R"("é \"q\"\n")", "text"},
      {true, "1", "integer"},
      {false, "0", "integer"},
      {nullptr, "null", "null"},
      {json::array({0, 7, 255}), "[0,7,255]", "blob"},
      {json::array(), "[]", "blob"},
      {json{{"a", 1}}, R"("{\"a\":1}")", "text"},
      {json::array({1, "x"}), R"("[1,\"x\"]")", "text"},
      {json::array({256}), R"("[256]")", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Bound directly, and stored then read back.
    EXPECT_EQ(h.select("sqlite:v.db", "SELECT ?1 AS v, typeof(?1) AS t", {c.value}),
              std::string(R"({"ok":[{"v":)") + c.out + R"(,"t":")" + c.type + R"("}]})");
    const json inserted =
        json::parse(h.execute("sqlite:v.db", "INSERT INTO v (x) VALUES (?)", {c.value}));
    // The first number is the one row changed; the second is the new row's id, used to read that
    // row back.
    ASSERT_EQ(inserted["ok"][0], 1) << inserted;
    EXPECT_EQ(h.select("sqlite:v.db", "SELECT x, typeof(x) AS t FROM v WHERE id = ?",
                       {inserted["ok"][1]}),
              std::string(R"({"ok":[{"x":)") + c.out + R"(,"t":")" + c.type + R"("}]})");
  }
  // Member order follows the columns; a repeated name keeps its first place and its last column's
  // value, so 1, 2, 3 named a, b, a give {"a":3,"b":2}. $N and ?N take the Nth value, named
  // parameters take values in order of appearance, a real keeps full precision, an overflow to
  // infinity becomes null, and a query needing more values than were sent is refused with both
  // counts.
  const struct {
    const char* sql;
    json values;
    const char* reply;
  } forms[] = {
      // Members in column order; a repeated name once, where it first appears, with the
      // value of its last column.
      {"SELECT 3 AS z, 1 AS a, 2 AS m", json::array(), R"({"ok":[{"z":3,"a":1,"m":2}]})"},
      {"SELECT 1 AS a, 2 AS b, 3 AS a", json::array(), R"({"ok":[{"a":3,"b":2}]})"},
      {"SELECT $2 AS b, $1 AS a", {1, 2}, R"({"ok":[{"b":2,"a":1}]})"},
      {"SELECT ?2 AS b, ?1 AS a", {1, 2}, R"({"ok":[{"b":2,"a":1}]})"},
      {"SELECT :x AS x, :y AS y", {"first", "second"}, R"({"ok":[{"x":"first","y":"second"}]})"},
      {"SELECT 0.1 + 0.2 AS r, 1e300 * 1e300 AS inf", json::array(),
       R"({"ok":[{"r":0.30000000000000004,"inf":null}]})"},
      {"SELECT CAST(x'61ff62' AS TEXT) AS t", json::array(),
       "{\"ok\":[{\"t\":\"a\xEF\xBF\xBD"
       "b\"}]}"},
      {"SELECT 1 AS a WHERE 0", json::array(), R"({"ok":[]})"},
      {"SELECT ? AS a, ? AS b", {1}, R"({"error":"the query needs 2 values but 1 were given"})"},
      {"SELECT $3 AS a", {1, 2}, R"({"error":"the query needs 3 values but 2 were given"})"},
      {"SELECT nope FROM v", json::array(), R"({"error":"no such column: nope"})"},
  };
  for (const auto& f : forms) EXPECT_EQ(h.select("sqlite:v.db", f.sql, f.values), f.reply) << f.sql;
}

TEST(SqlExtensions, FullTextSearchRTreeAndJsonWork) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:x.db");
  const char* setup[] = {
      "CREATE VIRTUAL TABLE docs USING fts5(body)",
      "INSERT INTO docs (rowid, body) VALUES (1, 'the quick brown fox'), (2, 'lazy dogs sleep'), "
      "(3, 'a quick reply')",
      "CREATE VIRTUAL TABLE boxes USING rtree(id, minx, maxx, miny, maxy)",
      "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30), (3, 5, 25, 5, 25)",
  };
  // Setup only needs an ok reply; the numbers in it are not checked.
  for (const char* sql : setup)
    ASSERT_TRUE(json::parse(h.execute("sqlite:x.db", sql)).contains("ok")) << sql;
  // The search word is bound as a value; rows 1 and 3 hold "quick".
  EXPECT_EQ(h.select("sqlite:x.db",
                     "SELECT rowid AS id FROM docs WHERE docs MATCH ? ORDER BY rowid", {"quick"}),
            R"({"ok":[{"id":1},{"id":3}]})");
  // The prefix query dog* matches "dogs", which highlight wraps in the given marks.
  EXPECT_EQ(h.select("sqlite:x.db",
                     "SELECT highlight(docs, 0, '[', ']') AS h FROM docs WHERE docs MATCH 'dog*'"),
            R"({"ok":[{"h":"lazy [dogs] sleep"}]})");
  // The bounds select boxes that overlap the square from 8 to 9 on both axes: box 1 (0 to 10) and
  // box 3 (5 to 25) do, box 2 (20 to 30) does not.
  EXPECT_EQ(
      h.select("sqlite:x.db",
               "SELECT id FROM boxes WHERE maxx >= ? AND minx <= ? AND maxy >= ? AND miny <= ? "
               "ORDER BY id",
               {8, 9, 8, 9}),
      R"({"ok":[{"id":1},{"id":3}]})");
  // The object is bound as its JSON text, so json_extract finds 20 at $.a.b[1]; json_array returns
  // text, which the reply writes as a string.
  EXPECT_EQ(
      h.select("sqlite:x.db", "SELECT json_extract(?, '$.a.b[1]') AS v, json_array(1, 'x') AS a",
               {json{{"a", {{"b", {10, 20}}}}}}),
      R"({"ok":[{"v":20,"a":"[1,\"x\"]"}]})");
  EXPECT_EQ(h.select("sqlite:x.db", "SELECT json_group_array(id) AS ids FROM boxes"),
            R"({"ok":[{"ids":"[1,2,3]"}]})");
}

TEST(SqlLimits, AStatementPastTenSecondsIsInterruptedAndTheConnectionGoesOn) {
  DrivenClock clock;
  // No execute grant is needed: only load and select are called.
  SqlApp h(false, clock.clock());
  h.load("sqlite:slow.db");
  // The unbounded recursive count never ends on its own; with the clock one second later at each
  // read, the module's reads pass ten seconds and it interrupts the statement.
  clock.step = 1;  // each look at the clock is a second later
  EXPECT_EQ(h.select("sqlite:slow.db",
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                     "SELECT count(*) AS n FROM c"),
            error("query interrupted after 10 s"));
  // A short statement never reaches a look at the clock; the interrupted one left nothing.
  EXPECT_EQ(h.select("sqlite:slow.db", "SELECT 1 AS one"), R"({"ok":[{"one":1}]})");
  // At least ten reads were taken before the interruption.
  EXPECT_GE(clock.seconds.load(), 10);
}

TEST(SqlLimits, AReplyAbove64MiBIsRefused) {
  SqlApp h;
  h.load("sqlite:big.db");
  // The reply [{"v":"xxx..."}] is ten bytes around the text.
  constexpr std::size_t kCap = SqlModule::kMaxReplyBytes;
  // printf with '%.*c' repeats 'x' as many times as the bound count.
  const std::string query = "SELECT printf('%.*c', ?, 'x') AS v";
  // kCap - 10 characters plus the ten bytes around them fill the reply's value exactly to the cap.
  const std::string at_cap = h.select("sqlite:big.db", query, {kCap - 10});
  EXPECT_EQ(at_cap.size(), kCap + 7);  // inside {"ok":...}
  EXPECT_EQ(at_cap.substr(0, 18), R"({"ok":[{"v":"xxxxx)");
  // One more character puts the value one byte over the cap; the error quotes the cap, 67108864
  // bytes.
  EXPECT_EQ(h.select("sqlite:big.db", query, {kCap - 9}),
            error("result larger than 67108864 bytes"));
  // Many rows that only together pass the cap.
  EXPECT_EQ(h.select("sqlite:big.db",
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 80) "
                     "SELECT zeroblob(1 << 20) AS b FROM c"),
            error("result larger than 67108864 bytes"));
}

// No value of a statement, no statement and no reply may pass the cap, and a reply is measured
// as written (a control character takes six bytes) before it takes any room.
TEST(SqlLimits, ValuesStatementsAndRepliesPastTheCapAreRefused) {
  SqlApp h;
  h.load("sqlite:cap.db");
  constexpr std::size_t kCap = SqlModule::kMaxReplyBytes;
  // SQLite's own text for a value past the connection's length limit; the cases below place that
  // limit at exactly kCap bytes.
  const std::string too_big = error("string or blob too big");
  const std::string too_large = error("result larger than 67108864 bytes");
  // [{"v":"..."}] holds ten bytes around the text: so many control characters, each written as
  // \u0001, fill the reply exactly.
  const std::size_t controls = (kCap - 10) / 6;
  // A value may reach kCap bytes but not one more, whether made by randomblob, zeroblob or
  // concatenation or bound as a string; a value within that limit can still make a reply past the
  // cap, as a kCap-byte blob written as an array does. The statement text may be kCap bytes:
  // "SELECT 1 AS a" is 13 bytes, so after kCap - 13 spaces it passes and after kCap spaces it is
  // too long.
  const struct {
    std::string sql;
    json values;
    std::string reply;  // empty: the reply is exactly kCap bytes of {"ok":...}
  } cases[] = {
      {"SELECT length(randomblob(600000000)) AS n", json::array(), too_big},
      {"SELECT length(randomblob(?)) AS n", {kCap}, R"({"ok":[{"n":67108864}]})"},
      {"SELECT length(randomblob(?)) AS n", {kCap + 1}, too_big},
      {"SELECT length(zeroblob(?)) AS n", {kCap + 1}, too_big},
      {"SELECT length(zeroblob(?) || 'y') AS n", {kCap}, too_big},
      {"SELECT length(?) AS n", {std::string(kCap + 1, 'a')}, too_big},
      {"SELECT printf('%.*c', ?, char(1)) AS v", {controls}, ""},
      {"SELECT printf('%.*c', ?, char(1)) AS v", {controls + 1}, too_large},
      {"SELECT randomblob(?) AS b", {kCap}, too_large},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 80) "
       "SELECT printf('%.*c', 1048576, 'x') AS t FROM c",
       json::array(), too_large},
      {std::string(kCap, ' ') + "SELECT 1 AS a", json::array(), error("the query is too long")},
      {std::string(kCap - 13, ' ') + "SELECT 1 AS a", json::array(), R"({"ok":[{"a":1}]})"},
  };
  for (const auto& c : cases) {
    // The trace drops the leading spaces and cuts the values to 40 characters so the long cases do
    // not flood the output.
    SCOPED_TRACE(c.sql.substr(c.sql.find_first_not_of(' ')) + " " + c.values.dump().substr(0, 40));
    const std::string reply = h.select("sqlite:cap.db", c.sql, c.values);
    // A named reply is compared whole; an empty one means the reply exactly at the cap, checked by
    // its size and start.
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply);
      continue;
    }
    EXPECT_EQ(reply.size(), kCap + 7);  // inside {"ok":...}
    EXPECT_EQ(reply.substr(0, 19), R"({"ok":[{"v":"\u0001)");
  }
}

TEST(SqlClose, ClosesOneOrAllAndForgetsThem) {
  SqlApp h;
  h.load("sqlite:a.db");
  h.load("sqlite:b.db");
  h.load("sqlite:c.db");
  // A close names one database and replies true.
  EXPECT_EQ(h.call_text("plugin:sql|close", {{"db", "sqlite:a.db"}}), R"({"ok":true})");
  // A closed name is forgotten: select and a second close fail as for a name never loaded.
  EXPECT_EQ(h.select("sqlite:a.db", "SELECT 1"), error("database sqlite:a.db is not loaded"));
  EXPECT_EQ(h.call_text("plugin:sql|close", {{"db", "sqlite:a.db"}}),
            error("database sqlite:a.db is not loaded"));
  EXPECT_EQ(h.call_text("plugin:sql|close", {{"db", "sqlite:never.db"}}),
            error("database sqlite:never.db is not loaded"));
  EXPECT_EQ(h.module().loaded_count(), 2u);
  // A close with no db closes every loaded database, and replies true even when none is left.
  EXPECT_EQ(h.call_text("plugin:sql|close"), R"({"ok":true})");
  EXPECT_EQ(h.module().loaded_count(), 0u);
  EXPECT_EQ(h.select("sqlite:b.db", "SELECT 1"), error("database sqlite:b.db is not loaded"));
  EXPECT_EQ(h.call_text("plugin:sql|close"), R"({"ok":true})");
  // Loaded again, the file still holds what it held.
  EXPECT_EQ(h.load("sqlite:a.db"), R"({"ok":"sqlite:a.db"})");
  // No table was ever made in a.db, so its schema stays empty after reloading.
  EXPECT_EQ(h.select("sqlite:a.db", "SELECT count(*) AS n FROM sqlite_master"),
            R"({"ok":[{"n":0}]})");
}

// Calls on one database sent without waiting run in the order sent, on one connection; a
// close sent behind them waits for them.
TEST(SqlOrder, StatementsOfOneDatabaseRunInCallOrder) {
  SqlApp h(/*grant_execute=*/true);
  h.load("sqlite:o.db");
  h.load("sqlite:p.db");
  h.execute("sqlite:o.db", "CREATE TABLE t (i)");
  h.execute("sqlite:p.db", "CREATE TABLE t (i)");
  // send returns a future at once, so every call below is queued before any reply is read.
  std::vector<std::future<std::string>> replies;
  std::string expected;
  // 200 rounds, each sending one insert to o.db and one to p.db, so the two databases' calls
  // interleave; expected becomes "0,1,...,199".
  for (int i = 0; i < 200; ++i) {
    for (const char* db : {"sqlite:o.db", "sqlite:p.db"}) {
      replies.push_back(
          h.send("plugin:sql|execute",
                 {{"db", db}, {"query", "INSERT INTO t VALUES (?)"}, {"values", {i}}}));
    }
    expected += (i ? "," : "") + std::to_string(i);
  }
  // Queued behind o.db's 200 inserts, the select sees them all in the order sent.
  auto order = h.send("plugin:sql|select",
                      {{"db", "sqlite:o.db"}, {"query", "SELECT group_concat(i) AS s FROM t"}});
  // The close is sent last and still answers true after the select has run.
  auto closed = h.send("plugin:sql|close", {{"db", "sqlite:o.db"}});
  for (auto& r : replies) EXPECT_EQ(json::parse(r.get())["ok"][0], 1);
  EXPECT_EQ(order.get(), R"({"ok":[{"s":")" + expected + R"("}]})");
  EXPECT_EQ(closed.get(), R"({"ok":true})");
  // Closing o.db leaves p.db loaded, with all 200 rows.
  EXPECT_EQ(h.select("sqlite:p.db", "SELECT count(*) AS n FROM t"), R"({"ok":[{"n":200}]})");
}

}  // namespace
}  // namespace zephyn
