#include <sys/stat.h>

#include <gtest/gtest.h>

#include "running_host.h"

namespace brevol::testing {
namespace {

using json::Json;

constexpr const char* db = "sqlite:brevol-offline.db";

Json sql(std::string query, Json values = Json::array()) {
  return {{"db", db}, {"query", std::move(query)}, {"values", std::move(values)}};
}

std::string rejection(const shell::ScriptedAnswer& answer) {
  return answer.ok ? "(answered ok)" : answer.value.get<std::string>();
}

struct SqlBridge : ::testing::Test {
  RunningHost host;
  void load(const char* window = "main") {
    auto loaded = host.call(window, "plugin:sql|load", {{"db", db}});
    ASSERT_TRUE(loaded.ok) << loaded.value;
    EXPECT_EQ(loaded.value, db);
  }
};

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
  EXPECT_EQ(rows.value, (Json::array({{{"id", 1},
                                       {"at", 1700000000000},
                                       {"kind", hostile},
                                       {"reason", nullptr},
                                       {"ratio", 1.5},
                                       {"raw", {0, 255}}}})));
  // Several statements: each row with its own statement's columns; text that
  // is not UTF-8 is replaced, never breaking the answer.
  auto both = host.call("main", "plugin:sql|select", sql("SELECT 1 AS a, 0.5 AS b; SELECT CAST(x'C328' AS TEXT) AS c"));
  ASSERT_TRUE(both.ok) << both.value;
  EXPECT_EQ(both.value, (Json::parse("[{\"a\":1,\"b\":0.5},{\"c\":\"\xEF\xBF\xBD(\"}]")));
}

TEST_F(SqlBridge, Failures) {
  load();
  struct Case {
    const char* command;
    Json args;
    const char* contains;
  };
  const Case cases[] = {
      {"plugin:sql|select", sql("SELECT * FROM no_such_table"), "no such table: no_such_table (code: 1)"},
      {"plugin:sql|execute", sql("ATTACH DATABASE '/tmp/elsewhere.db' AS other"), "not authorized"},
      {"plugin:sql|select", sql("SELECT load_extension('/tmp/x.so')"), "not authorized"},
      {"plugin:sql|select", sql("SELECT ?", {1, 2}), "the query takes 1 values but 2 were given"},
      {"plugin:sql|execute", sql("INSERT INTO terminal_identity (id, terminal_id) VALUES (2, 't')"),
       "(code: 19)"},
      {"plugin:sql|select", {{"db", db}}, "missing required key query"},
      {"plugin:sql|select", sql(" "), "the query holds no statement"},
  };
  for (const Case& c : cases) {
    std::string text = rejection(host.call("main", c.command, c.args));
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.args << " -> " << text;
  }
}

TEST_F(SqlBridge, CustomerDisplayOnlyReads) {
  ASSERT_TRUE(host.call("main", "plugin:webview|create_webview_window",
                        {{"options", {{"label", "customer-display"}, {"url", "/display"}}}})
                  .ok);
  load("customer-display");
  EXPECT_TRUE(host.call("customer-display", "plugin:sql|select", sql("SELECT count(*) AS n FROM outbox")).ok);
  EXPECT_EQ(rejection(host.call("customer-display", "plugin:sql|execute", sql("DELETE FROM outbox"))),
            "sql.execute not allowed on window \"customer-display\"");
  for (const char* writing : {"DELETE FROM outbox", "INSERT INTO terminal_events (at, kind) VALUES (1, 'k') RETURNING id",
                              "SELECT 1; DELETE FROM outbox"})
    EXPECT_EQ(rejection(host.call("customer-display", "plugin:sql|select", sql(writing))),
              "this window may only read the database")
        << writing;
  // Nor may it hold a transaction or change a setting of a connection.
  for (const char* statement : {"BEGIN", "SAVEPOINT s", "ROLLBACK", "PRAGMA user_version = 7",
                                "PRAGMA foreign_keys = OFF", "PRAGMA query_only = ON", "PRAGMA writable_schema = ON"})
    EXPECT_NE(rejection(host.call("customer-display", "plugin:sql|select", sql(statement))).find("not authorized"),
              std::string::npos)
        << statement;
  // What the display tries cannot undo or block the main window's writes.
  host.call("customer-display", "plugin:sql|select", sql("BEGIN"));
  EXPECT_TRUE(host.call("main", "plugin:sql|execute",
                        sql("INSERT INTO terminal_events (at, kind) VALUES (2, 'sale')")).ok);
  host.call("customer-display", "plugin:sql|select", sql("ROLLBACK"));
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
