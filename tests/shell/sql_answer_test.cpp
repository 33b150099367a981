// The rows of a select as the page receives them, through the headless
// backend's answer scripts: every kind of SQLite value, text that is not
// UTF-8, names given twice, and the caps measured on the written text.
#include "shell/plugins/sql_plugin.h"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/backends/headless/headless_backend.h"
#include "support/json_write.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::shell {
namespace {

using json::Json;

// Given both to the plugin and as the "db" argument of every call, so load and select all address
// the one database the plugin was registered with.
constexpr char database[] = "sqlite:answers.db";

// Runs an App on the headless backend in its own thread, granting the main window only the sql
// plugin's load and select. Construction loads the database and destruction quits and joins, so
// each test uses the app only between the two.
class SqlApp {
 public:
  explicit SqlApp(SqlLimits limits = {}) {
    // Keeps whatever the app writes under these folders inside this SqlApp's temporary folder,
    // apart from other tests.
    env.set("HOME", (folder / "home").string());
    env.set("XDG_DATA_HOME", (folder / "data").string());
    ShellConfig config;
    config.identifier = "com.example.sql-answer-test";
    config.app_scheme = "brevol";
    config.windows = {WindowSpec{.label = "main", .url = "brevol://localhost/index.html"}};
    config.capabilities = Capabilities({{"sql", "load", {"main"}}, {"sql", "select", {"main"}}}, {});
    auto headless = std::make_unique<HeadlessBackend>();
    // The raw pointer is taken before the unique_ptr moves into App. App owns the backend, so the
    // pointer stays usable until app is destroyed.
    backend = headless.get();
    app = std::make_unique<App>(std::move(config), std::move(headless),
                                runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    app->plugin(sql_plugin({database, "answers.db", {}, limits}));
    main = std::thread([this] { (void)app->run(); });
    backend->on_main([] {});
    // Every select below depends on this load having succeeded on the same database.
    EXPECT_TRUE(call("plugin:sql|load", {{"db", database}}).ok);
  }
  // The thread is joined in the body, before any member is destroyed, so app outlives run. env and
  // folder are declared first, so they are destroyed last.
  ~SqlApp() {
    backend->quit(0);
    main.join();
  }

  // Waits at most the test limit for the answer. On a timeout it records a failure and returns a
  // default ScriptedAnswer instead of blocking the test forever.
  ScriptedAnswer call(const std::string& command, Json args) {
    auto answer = backend->invoke("main", command, std::move(args));
    const auto limit = brevol_testing::test_limit(std::chrono::seconds(120));
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " ms";
      return {};
    }
    return answer.get();
  }
  ScriptedAnswer select(const std::string& query) {
    return call("plugin:sql|select", {{"db", database}, {"query", query}});
  }

  brevol_testing::TempDir folder;
  brevol_testing::ScopedEnv env;
  HeadlessBackend* backend = nullptr;
  std::unique_ptr<App> app;
  std::thread main;
};

// One row holding each kind of value. 1e308 * 10 overflows to infinity, which is written as null,
// and the largest int64 arrives exact.
TEST(SqlAnswer, EveryKindOfValueArrivesAsItsJsonValue) {
  SqlApp sql;
  const ScriptedAnswer answer = sql.select(
      "SELECT NULL AS n, x'00ff10' AS b, x'' AS e, 1.0 AS f1, 0.1 AS f2, -2.5e-7 AS f3, 1e308 * 10 AS inf, "
      "9223372036854775807 AS i, '\xF0\x9F\x98\x80' AS emoji, CAST(x'41ff42' AS TEXT) AS bad, "
      "char(8232, 8233) AS seps, '</script>' AS tag, 'a\"b\\c' || char(10, 31, 0) AS esc");
  ASSERT_TRUE(answer.ok) << answer.value;
  const Json expected = Json::parse(
      R"([{"n":null,"b":[0,255,16],"e":[],"f1":1.0,"f2":0.1,"f3":-2.5e-7,"inf":null,"i":9223372036854775807,)"
      R"("emoji":"😀","bad":"A\ufffdB","seps":"\u2028\u2029","tag":"</script>","esc":"a\"b\\c\n\u001f\u0000"}])");
  EXPECT_EQ(answer.value, expected);
  // The equality above compares 1 and 1.0 as the same number, so this check is needed to prove the
  // real stays a float.
  EXPECT_TRUE(answer.value[0]["f1"].is_number_float());
}

// Two statements in one query: their rows follow each other in order, and each row carries only
// its own statement's columns.
TEST(SqlAnswer, RowsOfEveryStatementFollowEachOtherWithTheirOwnColumns) {
  SqlApp sql;
  const ScriptedAnswer answer = sql.select("SELECT 1 AS a, 2 AS b, 3 AS a; SELECT 'x' AS c UNION ALL SELECT 'y'");
  ASSERT_TRUE(answer.ok) << answer.value;
  // A name given twice keeps its first place and its last value.
  EXPECT_EQ(json::dump(json::OrderedJson::parse(answer.value.dump())), R"([{"a":3,"b":2},{"c":"x"},{"c":"y"}])");
  // A select with no rows answers with an empty array.
  EXPECT_EQ(sql.select("SELECT 1 WHERE 0").value, Json::array());
}

// The cap is on the answer's text as written: escapes count in full.
TEST(SqlAnswer, TheByteCapCountsTheTextAsWritten) {
  // With a 30-byte cap, the cases below sit exactly at the boundary.
  SqlApp sql({.max_answer_bytes = 30});
  const std::string error = "the answer would be larger than 30 bytes; read it in pages with LIMIT and OFFSET";
  struct Case {
    std::string query;
    bool ok;
  };
  const Case cases[] = {
      {"SELECT 'xxxxxxxxxxxxxxxxxxxx' AS t", true},   // [{"t":"<20>"}] is 30 bytes
      {"SELECT 'xxxxxxxxxxxxxxxxxxxxx' AS t", false},
      {"SELECT char(10, 10, 10, 10, 10, 10, 10, 10, 10, 10) AS t", true},  // 10 escapes of 2 bytes
      {"SELECT char(1, 10, 10, 10, 10, 10, 10, 10, 10, 10) AS t", false},  // \u0001 is 6
      {"SELECT 1 AS a UNION ALL SELECT 2 UNION ALL SELECT 3", true},     // [{"a":1},{"a":2},{"a":3}]
      {"SELECT 1 AS a UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4", false},
  };
  for (const Case& c : cases) {
    const ScriptedAnswer answer = sql.select(c.query);
    EXPECT_EQ(answer.ok, c.ok) << c.query << " " << answer.value;
    // A refused select carries only the error text as its value, with no partial rows.
    if (!c.ok) EXPECT_EQ(answer.value, error) << c.query;
  }
}

}  // namespace
}  // namespace brevol::shell
