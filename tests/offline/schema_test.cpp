// A fresh database, migrated by our code, is described through SQLite's own
// catalogue (pragma_table_list, pragma_table_xinfo, pragma_index_list,
// pragma_index_xinfo and the stored CREATE texts) and compared with the
// hand-typed fixture; the pinned sqlite3 shell then checks the file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "offline_test_db.h"

namespace brevol::offline {
namespace {

using testing::migrated_db;
using testing::rows;
using testing::TempDir;

// Lower case, single blanks, no blank just inside parentheses.
std::string normalized(std::string sql) {
  // For example, "CREATE TABLE t ( a  INT )" becomes "create table t (a int)". A blank after "("
  // is dropped, each run of blanks becomes one blank, and a blank before ")" is removed.
  std::string out;
  for (char c : sql) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ' && out.back() != '(') out += ' ';
      continue;
    }
    if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// For example, {"a", "b"} becomes "a, b".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// Describes a table as its columns in order, its primary key, its unique constraints and its CHECK
// texts, in the fixture's layout.
std::string table_block(sqlite3* db, const std::string& name, const std::string& sql) {
  std::string block = "table " + name + "\n";
  std::vector<std::pair<int, std::string>> key;
  for (const auto& column : rows(db, "SELECT name, type, \"notnull\", pk, ifnull(dflt_value, '') FROM "
                                         "pragma_table_xinfo('" + name + "') ORDER BY cid")) {
    // No column has a default: one here would not match the fixture.
    block += "  " + column[0] + " " + column[1] + (column[2] == "1" ? " not null" : "") +
             (column[4].empty() ? "" : " default " + column[4]) + "\n";
    // A pk of 0 means the column is not part of the primary key.
    if (column[3] != "0") key.emplace_back(std::stoi(column[3]), column[0]);
  }
  std::ranges::sort(key);
  const std::string lower = normalized(sql);
  if (!key.empty()) {
    std::vector<std::string> names;
    for (const auto& [position, column] : key) names.push_back(column);
    block += "  primary key (" + joined(names) + ")" +
             (lower.find(" autoincrement") != std::string::npos ? " autoincrement" : "") + "\n";
  }
  // origin 'u' selects the indexes SQLite builds for UNIQUE constraints. These are named
  // sqlite_autoindex_ and are excluded from the object list in describe.
  for (const auto& index : rows(db, "SELECT name FROM pragma_index_list('" + name + "') WHERE origin = 'u'")) {
    std::vector<std::string> names;
    for (const auto& column : rows(db, "SELECT name FROM pragma_index_info('" + index[0] + "') ORDER BY seqno")) {
      names.push_back(column[0]);
    }
    block += "  unique (" + joined(names) + ")\n";
  }
  // Copies each CHECK clause from the normalized CREATE text, from "check" through its matching
  // ")".
  for (auto at = lower.find("check ("); at != std::string::npos; at = lower.find("check (", at + 1)) {
    int depth = 0;
    // at + 6 is the "(" of "check (".
    auto end = at + 6;
    do {
      // For example, "check (a in (1, 2))": depth goes 1, then 2, then back to 1 and finally 0 at
      // the last ")", where the loop stops with `end` on that parenthesis.
      depth += lower[end] == '(' ? 1 : lower[end] == ')' ? -1 : 0;
    } while (depth > 0 && ++end < lower.size());
    block += "  " + lower.substr(at, end + 1 - at) + "\n";
  }
  return block;
}

// Describes an index by its uniqueness, key columns, sort order, collation and any WHERE clause.
// Each index must come from a CREATE INDEX statement.
std::string index_block(sqlite3* db, const std::string& name, const std::string& table, const std::string& sql) {
  const auto listed = rows(db, "SELECT \"unique\", partial, origin FROM pragma_index_list('" + table +
                                   "') WHERE name = '" + name + "'");
  EXPECT_EQ(listed.size(), 1u) << name;
  if (listed.empty()) return {};
  // origin 'c' means the index was made by CREATE INDEX, not by a constraint.
  EXPECT_EQ(listed[0][2], "c") << name;
  std::vector<std::string> columns;
  for (const auto& column : rows(db, "SELECT name, \"desc\", coll FROM pragma_index_xinfo('" + name +
                                         "') WHERE key = 1 ORDER BY seqno")) {
    columns.push_back(column[0] + (column[1] == "1" ? " desc" : "") +
                      (column[2] == "BINARY" ? "" : " collate " + column[2]));
  }
  std::string block = "index " + name + " on " + table + (listed[0][0] == "1" ? " unique" : "") + " (" +
                      joined(columns) + ")";
  const std::string lower = normalized(sql);
  const auto where = lower.rfind(" where ");
  // The partial flag from SQLite and a WHERE in the stored text must agree, so the clause copied
  // below is the one that makes the index partial.
  EXPECT_EQ(listed[0][1] == "1", where != std::string::npos) << name;
  if (where != std::string::npos) block += lower.substr(where);
  return block + "\n";
}

// A virtual table is described only by its USING clause, taken from its normalized CREATE text.
std::string virtual_block(const std::string& name, const std::string& sql) {
  const std::string lower = normalized(sql);
  const auto using_at = lower.find(" using ");
  return "virtual table " + name + (using_at == std::string::npos ? "" : lower.substr(using_at)) + "\n";
}

// "create trigger [if not exists] NAME TIMING EVENT on TABLE [when EXPR] begin
// ..." becomes "trigger NAME TIMING EVENT on TABLE [when EXPR]"; the body is
// checked by behaviour.
std::string trigger_block(const std::string& sql) {
  // For example, a head of "create trigger if not exists t after insert on p for each row" becomes
  // "trigger t after insert on p".
  std::string head = normalized(sql);
  head = head.substr(0, head.find(" begin "));
  for (std::string_view prefix : {"create trigger ", "if not exists "}) {
    if (head.starts_with(prefix)) head.erase(0, prefix.size());
  }
  const auto name_end = head.find(' ');
  const auto on = head.find(" on ", name_end);
  // A head without a name or an ON clause is reported as a failure instead of being described.
  if (name_end == std::string::npos || on == std::string::npos) {
    ADD_FAILURE() << "unexpected trigger: " << sql;
    return {};
  }
  std::string rest = head.substr(on);
  // 13 is the length of " for each row", which SQLite row triggers may or may not spell out.
  if (auto each = rest.find(" for each row"); each != std::string::npos) rest.erase(each, 13);
  return "trigger " + head.substr(0, on) + rest + "\n";
}

// The database's own description, as blocks in the fixture's form.
std::vector<std::string> describe(sqlite3* db) {
  std::vector<std::string> blocks;
  // sqlite_ tables are SQLite's own; applied_migrations is the migrator's.
  for (const auto& object : rows(db,
                                 "SELECT s.type, s.name, s.tbl_name, coalesce(s.sql, ''), coalesce(l.type, '') "
                                 "FROM sqlite_schema AS s LEFT JOIN pragma_table_list AS l ON l.name = s.name "
                                 "WHERE s.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                                 "AND s.name <> 'applied_migrations'")) {
    const std::string& type = object[0];
    const std::string& kind = object[4];
    // The ESCAPE makes the underscore in 'sqlite\_%' literal, so only names that start with
    // "sqlite_" are left out.
    if (type == "table" && kind == "table") blocks.push_back(table_block(db, object[1], object[3]));
    if (type == "table" && kind == "virtual") blocks.push_back(virtual_block(object[1], object[3]));
    if (type == "index") blocks.push_back(index_block(db, object[1], object[2], object[3]));
    if (type == "trigger") blocks.push_back(trigger_block(object[3]));
    // Shadow tables, which back the virtual tables, are passed over without a block. Any other
    // table kind fails the test.
    if (type == "table" && kind != "table" && kind != "virtual" && kind != "shadow") {
      ADD_FAILURE() << "unexpected object " << object[1] << " of kind " << kind;
    }
    if (type == "view") ADD_FAILURE() << "unexpected view " << object[1];
  }
  return blocks;
}

// A line starting without a blank opens a block, and indented lines are appended to the last one.
// Blank lines and lines starting with '#' are skipped.
std::vector<std::string> fixture_blocks() {
  std::ifstream file(BREVOL_SOURCE_DIR "/tests/offline/fixtures/offline_schema.txt");
  EXPECT_TRUE(file) << "fixture missing";
  std::vector<std::string> blocks;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with(' ')) {
      if (blocks.empty()) ADD_FAILURE() << "indented line before any block: " << line;
      else blocks.back() += line + "\n";
    } else {
      blocks.push_back(line + "\n");
    }
  }
  return blocks;
}

// Sorting both sides makes the comparison independent of sqlite_schema's order and the fixture's
// order.
std::string sorted_text(std::vector<std::string> blocks) {
  std::ranges::sort(blocks);
  std::string text;
  for (const auto& block : blocks) text += block;
  return text;
}

// Runs one statement through the pinned sqlite3 shell in read-only mode and returns its output. A
// failed popen returns text that matches no expected value.
std::string shell(const std::string& database, const std::string& sql) {
  // The shell's path and the database path are single-quoted, and the SQL is double-quoted.
  const std::string command = std::string("'") + BREVOL_SQLITE_SHELL + "' -readonly '" + database + "' \"" + sql + "\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[4096];
  while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
  ::pclose(pipe);
  return output;
}

TEST(OfflineSchema, FreshDatabaseMatchesTheFixture) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  Database db = migrated_db(path);
  ASSERT_TRUE(db);

  // A single failing comparison shows the full text difference between the database's description
  // and the fixture.
  const auto blocks = describe(db.get());
  EXPECT_EQ(sorted_text(blocks), sorted_text(fixture_blocks()));

  auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(blocks, [&](const std::string& b) { return b.starts_with(prefix); });
  };
  // Counts from the database itself, so the fixture cannot gain or lose an object and still pass.
  EXPECT_EQ(count("table "), 20);
  EXPECT_EQ(count("virtual table "), 2);
  EXPECT_EQ(count("index "), 17);
  // Exactly one index made by CREATE INDEX is unique.
  EXPECT_EQ(std::ranges::count_if(blocks, [](const std::string& b) {
              return b.starts_with("index ") && b.find(" unique (") != std::string::npos;
            }),
            1);
  EXPECT_EQ(count("trigger "), 9);
}

TEST(OfflineSchema, PinnedShellFindsTheFileSound) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  ASSERT_TRUE(migrated_db(path));
  // Confirms the tests use the pinned shell, not whichever sqlite3 is on the path.
  EXPECT_EQ(shell(path.string(), "SELECT sqlite_version()"), "3.46.1\n");
  EXPECT_EQ(shell(path.string(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(shell(path.string(), "PRAGMA journal_mode"), "wal\n");
  // Reads the search virtual table through the shell, so the shell must provide that table's
  // module.
  EXPECT_EQ(shell(path.string(), "SELECT count(*) FROM cached_products_search"), "0\n");
}

}  // namespace
}  // namespace brevol::offline
