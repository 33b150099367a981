/*
 * Drives the SQL bridge of a RunningHost through the plugin:sql commands from the main window and
 * the customer display. The tests check which database names load, how values are bound and rows
 * returned, failure texts, change counts, call order, the row, byte and time limits, and what
 * becomes of a transaction whose page goes. sql() builds the arguments every call shares, and
 * rejection() turns a refused answer into its text. load and open_display bring a window to the
 * point where it can query. Tests that need other limits build their own host with with_limits,
 * and the rest share the SqlBridge fixture's host.
 */
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "offline/database.h"
#include "running_host.h"
#include "runtime/runtime.h"

namespace brevol::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The single database name the bridge loads. Every other spelling is answered with "unknown
// database" followed by the name.
constexpr const char* db = "sqlite:brevol-offline.db";

// Arguments for select and execute: the fixed db, the query text and positional values, an empty
// array by default.
Json sql(std::string query, Json values = Json::array()) {
  return {{"db", db}, {"query", std::move(query)}, {"values", std::move(values)}};
}

// A refused answer's value is its message. An ok answer gives a marker text, so an equality check
// on a rejection fails with a readable value.
std::string rejection(const shell::ScriptedAnswer& answer) {
  return answer.ok ? "(answered ok)" : answer.value.get<std::string>();
}

// A recursive count with no LIMIT never ends on its own, so only a deadline or the host ending
// stops it.
constexpr const char* endless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";

// Options that differ from the defaults only in sql_limits. Fields left out of the designated
// initialisers keep their default values.
host::HostOptions with_limits(shell::SqlLimits limits) {
  host::HostOptions options;
  options.sql_limits = limits;
  return options;
}

// Loads the database in the given window and expects its name back. An ASSERT inside a void helper
// only returns from the helper, so the caller goes on after a failure.
void load(RunningHost& host, const char* window = "main") {
  auto loaded = host.call(window, "plugin:sql|load", {{"db", db}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, db);
}

// Opens the customer display from main with a relative url, then loads the database in that window
// as well.
void open_display(RunningHost& host) {
  ASSERT_TRUE(host.call("main", "plugin:webview|create_webview_window",
                        {{"options", {{"label", "customer-display"}, {"url", "/display"}}}})
                  .ok);
  load(host, "customer-display");
}

// Each test gets its own RunningHost and temporary home. The member load forwards to the free
// function, which it would hide without the testing:: qualifier.
struct SqlBridge : ::testing::Test {
  RunningHost host;
  void load(const char* window = "main") { testing::load(host, window); }
};

// Names for another file, a relative or absolute path, an option given as a URI, and a name with
// no scheme are all refused. A select before any load is refused too, and none of this creates the
// database file.
TEST_F(SqlBridge, OnlyTheRegisteredDatabaseIsOpened) {
  for (const char* name : {"sqlite:other.db", "sqlite:../brevol-offline.db", "sqlite:/tmp/x.db",
                           "sqlite:file:brevol-offline.db?mode=memory", "brevol-offline.db"}) {
    auto answer = host.call("main", "plugin:sql|load", {{"db", name}});
    EXPECT_EQ(rejection(answer), std::string("unknown database ") + name);
  }
  EXPECT_EQ(rejection(host.call("main", "plugin:sql|select", sql("SELECT 1"))),
            "sqlite:brevol-offline.db is not loaded");
  EXPECT_FALSE(std::filesystem::exists(host.home.root / "data" / config::identifier / "brevol-offline.db"));
}

// Loading twice must succeed both times. The database file must be mode 0600 and its folder 0700,
// and applied_migrations must already be filled when the first load answers.
TEST_F(SqlBridge, LoadCreatesAPrivateMigratedDatabase) {
  load();
  load();  // a second load keeps the open connection
  const auto dir = host.home.root / "data" / config::identifier;
  struct stat info {};
  ASSERT_EQ(stat((dir / "brevol-offline.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto versions = host.call("main", "plugin:sql|select",
                            sql("SELECT count(*) AS n, max(version) AS top FROM applied_migrations"));
  ASSERT_TRUE(versions.ok) << versions.value;
  EXPECT_EQ(versions.value, (Json::parse(R"([{"n":25,"top":26}])")));
}

// The hostile text is passed as a bound value, so it is stored as plain text and the table
// survives. Both $N and ? placeholders are accepted.
TEST_F(SqlBridge, ValuesAreBoundNeverSpliced) {
  load();
  const std::string hostile = "x'); DROP TABLE terminal_events; --";
  auto inserted = host.call("main", "plugin:sql|execute",
                            sql("INSERT INTO terminal_events (at, kind, reason) VALUES ($1, $2, $3)",
                                {1700000000000, hostile, nullptr}));
  ASSERT_TRUE(inserted.ok) << inserted.value;
  EXPECT_EQ(inserted.value, (Json{{"rowsAffected", 1}, {"lastInsertId", 1}}));
  auto rows = host.call("main", "plugin:sql|select",
                        sql("SELECT id, at, kind, reason, 1.5 AS ratio, x'00ff' AS raw FROM terminal_events "
                            "WHERE kind = ?",
                            {hostile}));
  ASSERT_TRUE(rows.ok) << rows.value;
  // Column types map to JSON: integer and real to numbers, text to a string, NULL to null, and a
  // blob to an array of byte values, so x'00ff' becomes [0,255].
  EXPECT_EQ(rows.value, (Json::array({{{"id", 1},
                                       {"at", 1700000000000},
                                       {"kind", hostile},
                                       {"reason", nullptr},
                                       {"ratio", 1.5},
                                       {"raw", {0, 255}}}})));
  // Several statements: each row with its own statement's columns; text that
  // is not UTF-8 is replaced, never breaking the answer.
  auto both = host.call("main", "plugin:sql|select", sql("SELECT 1 AS a, 0.5 AS b; SELECT CAST(x'C328' AS TEXT) AS c"));
  // Two statements in one select give one flat array of rows, each row with the columns of the
  // statement that produced it.
  ASSERT_TRUE(both.ok) << both.value;
  EXPECT_EQ(both.value, (Json::parse("[{\"a\":1,\"b\":0.5},{\"c\":\"\xEF\xBF\xBD(\"}]")));
}

// Each refused call must mention the expected text. SQLite errors carry their code, ATTACH and
// load_extension are refused as not authorized, and the value count must match the placeholders. A
// query that is blank, or holds only separators and comments, holds no statement.
TEST_F(SqlBridge, Failures) {
  load();
  struct Case {
    const char* command;
    Json args;
    const char* contains;
  };
  // The NUL case passes length 27, which is 8 bytes of select, the NUL and 18 bytes of delete.
  // Without it the std::string would stop at the NUL and the rest would never reach the bridge.
  const Case cases[] = {
      {"plugin:sql|select", sql("SELECT * FROM no_such_table"), "no such table: no_such_table (code: 1)"},
      {"plugin:sql|execute", sql("ATTACH DATABASE '/tmp/elsewhere.db' AS other"), "not authorized"},
      {"plugin:sql|select", sql("SELECT load_extension('/tmp/x.so')"), "not authorized"},
      {"plugin:sql|select", sql("SELECT ?", {1, 2}), "the query takes 1 values but 2 were given"},
      {"plugin:sql|execute", sql("INSERT INTO terminal_identity (id, terminal_id) VALUES (2, 't')"),
       "(code: 19)"},
      {"plugin:sql|select", {{"db", db}}, "missing required key query"},
      {"plugin:sql|select", sql(" "), "the query holds no statement"},
      {"plugin:sql|select", sql("; -- nothing\n;"), "the query holds no statement"},
      // SQLite would stop reading at the NUL and run the select alone.
      {"plugin:sql|execute", sql(std::string("SELECT 1\0DELETE FROM outbox", 27)), "the query holds a NUL character"},
  };
  for (const Case& c : cases) {
    std::string text = rejection(host.call("main", c.command, c.args));
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.args << " -> " << text;
  }
}

// Only statements that change rows report counts. BEGIN, COMMIT, CREATE and an update that matches
// nothing give 0 and 0. An UPDATE or DELETE reports lastInsertId 0 even when rows change: the
// lowercase update after a comment changes rows a and b, giving 2. In a query of several
// statements, the INSERT's row 3 is reported, and a WITH or a comment before INSERT still counts.
TEST_F(SqlBridge, ChangesAreCountedOnlyForStatementsThatChangeRows) {
  load();
  struct Case {
    const char* query;
    int rows_affected;
    int last_insert_id;
  };
  const Case cases[] = {
      {"INSERT INTO terminal_events (at, kind) VALUES (1, 'a')", 1, 1},
      {"BEGIN", 0, 0},
      {"INSERT INTO terminal_events (at, kind) VALUES (2, 'b')", 1, 2},
      {"COMMIT", 0, 0},
      {"UPDATE terminal_events SET reason = 'none' WHERE kind = 'z'", 0, 0},
      {"/* all */ update terminal_events SET reason = 'r'", 2, 0},
      {"INSERT INTO terminal_events (at, kind) VALUES (3, 'c'); SELECT 1; CREATE TABLE IF NOT EXISTS t (x)", 1, 3},
      {"-- a note\nWITH k(v) AS (SELECT 'd') INSERT INTO terminal_events (at, kind) SELECT 4, v FROM k", 1, 4},
      {"DELETE FROM terminal_events WHERE kind = 'a'", 1, 0},
      {"CREATE TABLE IF NOT EXISTS t (x)", 0, 0},
  };
  // Each answer is compared as a whole object, so an extra or missing key fails as well.
  for (const Case& c : cases) {
    auto answer = host.call("main", "plugin:sql|execute", sql(c.query));
    EXPECT_EQ(answer.value, (Json{{"rowsAffected", c.rows_affected}, {"lastInsertId", c.last_insert_id}}))
        << c.query;
  }
  // What SQL itself reports stays the connection's last inserted row.
  EXPECT_EQ(host.call("main", "plugin:sql|select", sql("SELECT last_insert_rowid() AS id")).value,
            Json::parse(R"([{"id":4}])"));
}

// All 66 calls are sent before any answer is awaited. Every answer must be ok, and reading by id
// must give at 1 to 64 in order, which holds only if BEGIN, each insert and COMMIT ran in the
// order sent.
TEST_F(SqlBridge, CallsRunInTheOrderTheyWereMade) {
  load();
  // A page that does not wait for each answer still gets its statements run
  // in its own order: the transaction holds every insert, in sequence.
  std::vector<std::future<shell::ScriptedAnswer>> answers;
  auto send = [&](std::string query, Json values = Json::array()) {
    answers.push_back(host.backend->invoke("main", "plugin:sql|execute", sql(std::move(query), std::move(values))));
  };
  send("BEGIN");
  for (int i = 1; i <= 64; ++i) send("INSERT INTO terminal_events (at, kind) VALUES (?, 'ordered')", {i});
  send("COMMIT");
  // Each future is waited on with the test limit, so an answer that never comes fails the test
  // instead of hanging it.
  for (auto& answer : answers) {
    auto answered = RunningHost::wait(std::move(answer));
    EXPECT_TRUE(answered.ok) << answered.value;
  }
  auto rows = host.call("main", "plugin:sql|select", sql("SELECT at FROM terminal_events ORDER BY id"));
  Json expected = Json::array();
  for (int i = 1; i <= 64; ++i) expected.push_back({{"at", i}});
  EXPECT_EQ(rows.value, expected);
}

// With caps of 3 rows and 200 bytes, a count to 3 passes and a count to 4 is refused with the rows
// text.
TEST(SqlBridgeLimits, AnswersAreCappedInRowsAndBytes) {
  RunningHost host(with_limits({.max_rows = 3, .max_answer_bytes = 200}));
  load(host);
  const std::string rows_error = "the answer would hold more than 3 rows; read it in pages with LIMIT and OFFSET";
  const std::string bytes_error = "the answer would be larger than 200 bytes; read it in pages with LIMIT and OFFSET";
  // The recursive query yields exactly n rows because of its LIMIT.
  auto counting = [](int n) {
    return fmt::format("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT {}) SELECT n FROM r", n);
  };
  EXPECT_EQ(host.call("main", "plugin:sql|select", sql(counting(3))).value, Json::parse(R"([{"n":1},{"n":2},{"n":3}])"));
  EXPECT_EQ(rejection(host.call("main", "plugin:sql|select", sql(counting(4)))), rows_error);
  // [{"t":"..."}] is the text's length plus 10 bytes; quotes and control
  // characters count as they are written.
  auto answered = host.call("main", "plugin:sql|select", sql("SELECT ? AS t", {std::string(186, 'x') + "\"\n"}));
  ASSERT_TRUE(answered.ok) << answered.value;
  // The dumped answer is the text's length plus 10 bytes, with escapes counted as written. 186
  // x's, then a quote written as two bytes and a newline written as two, make 190, and adding 10
  // gives exactly 200, which passes.
  EXPECT_EQ(json::dump(answered.value).size(), 200u);
  // 191 x's make 191 plus 10, which is 201 bytes, one over the cap, so the answer is refused.
  EXPECT_EQ(rejection(host.call("main", "plugin:sql|select", sql("SELECT ? AS t", {std::string(191, 'x')}))),
            bytes_error);
  // A blob is dumped as an array of bytes: 100 zeros with 99 commas are 199 bytes before the
  // surrounding key and brackets, over 200.
  EXPECT_EQ(rejection(host.call("main", "plugin:sql|select", sql("SELECT zeroblob(100) AS b"))), bytes_error);
  // Nor can a value be stored or made that is larger than an answer may be.
  EXPECT_EQ(rejection(host.call("main", "plugin:sql|execute",
                                sql("INSERT INTO terminal_events (at, kind) VALUES (1, ?)", {std::string(201, 'x')}))),
            "string or blob too big (code: 18)");
  // A value made only inside the query is limited too, and it fails with SQLite's own error rather
  // than the answer cap.
  EXPECT_EQ(rejection(host.call("main", "plugin:sql|select", sql("SELECT length(zeroblob(201))"))),
            "string or blob too big (code: 18)");
}

// A 50 ms deadline stops the endless statement in each window. The next select in that same window
// must still succeed, so the stop leaves the connection usable.
TEST(SqlBridgeLimits, AStatementPastItsDeadlineIsStopped) {
  RunningHost host(with_limits({.statement_deadline = 50ms}));
  open_display(host);
  for (const char* window : {"main", "customer-display"}) {
    EXPECT_EQ(rejection(host.call(window, "plugin:sql|select", sql(endless))),
              "the statement ran longer than 50 ms and was stopped")
        << window;
    EXPECT_TRUE(host.call(window, "plugin:sql|select", sql("SELECT 1")).ok) << window;
  }
}

// The deadline is an hour, so nothing but ending the host can stop the stuck statement.
TEST(SqlBridgeLimits, AnEndlessStatementHoldsNeitherThreadsNorTheEnd) {
  auto host = std::make_unique<RunningHost>(with_limits({.statement_deadline = 1h}));
  open_display(*host);
  auto stuck = host->backend->invoke("customer-display", "plugin:sql|select", sql(endless));
  // Calls queued behind it, more than the blocking pool has threads.
  std::vector<std::future<shell::ScriptedAnswer>> queued;
  // Twice the runtime's default thread count of calls are queued behind the stuck one in the same
  // window. Main's insert and a log call must still be answered, so neither that queue nor the
  // pool holds them back.
  for (std::size_t i = 0; i < 2 * runtime::default_thread_count(); ++i)
    queued.push_back(host->backend->invoke("customer-display", "plugin:sql|select", sql("SELECT 1")));
  auto inserted = host->call("main", "plugin:sql|execute",
                             sql("INSERT INTO terminal_events (at, kind) VALUES (1, 'sale')"));
  EXPECT_TRUE(inserted.ok) << inserted.value;
  EXPECT_TRUE(host->call("main", "log_client_event", {{"level", "info"}, {"message", "still here"}}).ok);
  // A zero wait confirms that the endless statement is still running when the host is closed.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  // Closing the till stops the statement instead of waiting for it.
  std::promise<void> ended;
  // The host is reset on another thread, so this thread can wait with a limit instead of hanging
  // in the destructor.
  std::thread closing([&] {
    host.reset();
    ended.set_value();
  });
  const bool closed = ended.get_future().wait_for(brevol_testing::test_limit(120s)) == std::future_status::ready;
  EXPECT_TRUE(closed) << "the host did not end while a statement ran";
  // _Exit ends the process without unwinding, since the closing thread could never be joined.
  if (!closed) std::_Exit(1);  // its threads are stuck for good
  closing.join();
}

// BEGIN and an insert are left open, and then main reloads its page. The host must roll that
// transaction back and log it, so the next insert is saved outside it and the display sees only
// kept.
TEST(SqlBridgeLimits, ATransactionLeftOpenGoesWithItsPage) {
  RunningHost host;
  open_display(host);
  auto execute = [&](const char* query) { return host.call("main", "plugin:sql|execute", sql(query)); };
  ASSERT_TRUE(execute("BEGIN").ok);
  ASSERT_TRUE(execute("INSERT INTO terminal_events (at, kind) VALUES (1, 'abandoned')").ok);
  host.backend->load("main", host.app->app_url("index.html"));
  auto kept = execute("INSERT INTO terminal_events (at, kind) VALUES (2, 'kept')");
  EXPECT_TRUE(kept.ok) << kept.value;
  // Saved for every window, not held in the first page's transaction.
  EXPECT_EQ(host.call("customer-display", "plugin:sql|select",
                      sql("SELECT kind FROM terminal_events ORDER BY at")).value,
            Json::parse(R"([{"kind":"kept"}])"));
  EXPECT_NE(read_file(host.home.log_file())
                .find("rolled back a transaction left open by a page of window main that has gone"),
            std::string::npos);

  // A transaction the page commits is its own business; one left open when
  // the window closes goes too, freeing the database for other writers.
  ASSERT_TRUE(execute("BEGIN").ok);
  ASSERT_TRUE(execute("COMMIT").ok);
  ASSERT_TRUE(execute("BEGIN").ok);
  ASSERT_TRUE(execute("INSERT INTO terminal_events (at, kind) VALUES (3, 'abandoned')").ok);
  // Main is closed with a transaction open. A second connection's insert must then succeed within
  // its busy timeout, which happens only if closing released the write lock.
  host.backend->on_main([&] { host.backend->window_op("main", shell::WindowOp::close); });
  auto other = offline::open_offline_database(host.home.root / "data" / config::identifier / "brevol-offline.db");
  ASSERT_TRUE(other) << other.error().display();
  // The busy timeout is in milliseconds, taken from the test limit's count, so the second
  // connection waits for the lock instead of failing at once.
  sqlite3_busy_timeout(other->get(), static_cast<int>(brevol_testing::test_limit(120s).count()));
  auto written = offline::exec(other->get(), "INSERT INTO terminal_events (at, kind) VALUES (4, 'other')");
  EXPECT_TRUE(written) << written.error().display();
  // The abandoned insert from before the close must not exist, so it was rolled back rather than
  // committed.
  EXPECT_EQ(host.call("customer-display", "plugin:sql|select",
                      sql("SELECT count(*) AS n FROM terminal_events WHERE kind = 'abandoned'")).value,
            Json::parse(R"([{"n":0}])"));
}

TEST_F(SqlBridge, CustomerDisplayOnlyReads) {
  open_display(host);
  EXPECT_TRUE(host.call("customer-display", "plugin:sql|select", sql("SELECT count(*) AS n FROM outbox")).ok);
  EXPECT_EQ(rejection(host.call("customer-display", "plugin:sql|execute", sql("DELETE FROM outbox"))),
            "sql.execute not allowed on window \"customer-display\"");
  for (const char* writing : {"DELETE FROM outbox", "INSERT INTO terminal_events (at, kind) VALUES (1, 'k') RETURNING id",
                              "SELECT 1; DELETE FROM outbox"})
    EXPECT_EQ(rejection(host.call("customer-display", "plugin:sql|select", sql(writing))),
              "this window may only read the database")
        << writing;
  // Nor may it hold a transaction or change a setting of a connection.
  for (const char* statement : {"BEGIN", "SAVEPOINT s", "ROLLBACK", "PRAGMA user_version = 7", "PRAGMA user_version(7)",
                                "PRAGMA foreign_keys = OFF", "PRAGMA query_only = ON", "PRAGMA writable_schema = ON"})
  {
    const std::string text = rejection(host.call("customer-display", "plugin:sql|select", sql(statement)));
    EXPECT_NE(text.find("not authorized"), std::string::npos) << statement << " -> " << text;
  }
  // Pragmas that only read may name what they read about.
  for (const char* reading : {"PRAGMA table_info(outbox)", "PRAGMA main.table_xinfo('outbox')",
                              "PRAGMA index_list(outbox)", "PRAGMA foreign_key_list(outbox)",
                              "SELECT name FROM pragma_table_info('outbox')", "PRAGMA user_version"}) {
    auto answer = host.call("customer-display", "plugin:sql|select", sql(reading));
    EXPECT_TRUE(answer.ok) << reading << " -> " << answer.value;
  }
  // What the display tries cannot undo or block the main window's writes.
  host.call("customer-display", "plugin:sql|select", sql("BEGIN"));
  // The display's BEGIN was refused, so it holds no lock and main's insert goes through.
  EXPECT_TRUE(host.call("main", "plugin:sql|execute",
                        sql("INSERT INTO terminal_events (at, kind) VALUES (2, 'sale')")).ok);
  host.call("customer-display", "plugin:sql|select", sql("ROLLBACK"));
  // The display's refused ROLLBACK undoes nothing, so the sale from main is still counted once.
  EXPECT_EQ(host.call("customer-display", "plugin:sql|select",
                      sql("SELECT count(*) AS n FROM terminal_events WHERE kind = 'sale'")).value,
            Json::parse(R"([{"n":1}])"));
  EXPECT_TRUE(host.call("main", "plugin:sql|execute",
                        sql("INSERT INTO terminal_events (at, kind) VALUES (3, 'sale')")).ok);
  // The main window may write through select (INSERT ... RETURNING).
  auto returned = host.call("main", "plugin:sql|select",
                            sql("INSERT INTO terminal_events (at, kind) VALUES (1, 'k') RETURNING id"));
  EXPECT_TRUE(returned.ok) << returned.value;
}

}  // namespace
}  // namespace brevol::testing
