// What both SQL bridge benchmarks share: the catalogue they read, the shell
// they are measured against, and medians of paired runs.
//
// Each pair runs the shell and the bridge back to back on the same query and
// the same database, so a busy moment of the shared machine lands on both
// sides of one ratio rather than on one side of the whole comparison.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "offline/database.h"
#include "offline/migrations.h"
#include "offline/migrator.h"
#include "offline/sqlite_db.h"

extern char** environ;

namespace brevol_bench {

inline constexpr int product_count = 10'000;
inline constexpr const char* select_products = "SELECT * FROM cached_products";
inline constexpr const char* database_name = "sqlite:brevol-offline.db";
inline constexpr const char* database_file = "brevol-offline.db";
// Pairs run before the measured ones: the first selects fill the page cache,
// the statement cache and the web view's compiled code.
inline constexpr int warm_up_pairs = 5;

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The migrated offline database holding the products, written the way the
// page's cache would write them.
inline void seed_products(const std::filesystem::path& file) {
  using namespace brevol::offline;
  auto db = open_offline_database(file);
  check(db.has_value(), "the benchmark's database cannot be opened");
  check(apply_migrations(db->get(), migrations()).has_value(), "the benchmark's database cannot be migrated");
  check(exec(db->get(), "BEGIN").has_value(), "BEGIN failed");
  auto insert = prepare(db->get(),
                        "INSERT INTO cached_products (id, business_id, name, category, search_blob, payload, "
                        "sort_key, in_stock) VALUES ($1, 'b1', $2, 'Drinks', $3, $4, $2, 1)");
  check(insert.has_value(), "the insert cannot be prepared");
  sqlite3_stmt* statement = insert->get();
  for (int i = 0; i < product_count; ++i) {
    const std::string id = fmt::format("p{}", i);
    const std::string name = fmt::format("Product {}", i);
    const std::string search = fmt::format("product {}", i);
    const std::string payload = fmt::format(
        R"({{"id":"p{0}","name":"Product {0}","price":"{1}.500","barcode":"62{0:011}","variants":[],"tax":"vat15"}})",
        i, i % 97);
    int index = 1;
    for (const std::string* text : {&id, &name, &search, &payload})
      sqlite3_bind_text(statement, index++, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    check(sqlite3_step(statement) == SQLITE_DONE, "a product cannot be inserted");
    sqlite3_reset(statement);
  }
  check(exec(db->get(), "COMMIT").has_value(), "COMMIT failed");
}

// One run of `sqlite3 -json` on the query, its output to /dev/null.
inline double shell_seconds(const std::filesystem::path& database, const char* query) {
  std::string db = database.string();
  char* argv[] = {const_cast<char*>(BREVOL_SQLITE_SHELL), const_cast<char*>("-json"), db.data(),
                  const_cast<char*>(query), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, BREVOL_SQLITE_SHELL, &actions, nullptr, argv, environ);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  check(spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the sqlite3 shell failed");
  return std::chrono::duration<double>(end - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// Runs warm_up unrecorded pairs, then one pair per benchmark iteration; the
// shell goes first in every other pair so neither side always finds the
// caches the other warmed. The iteration's time is the bridge's.
template <class State, class Bridge>
void run_pairs(State& state, const std::filesystem::path& database, int warm_up, Bridge bridge_seconds) {
  for (int i = 0; i < warm_up; ++i) {
    shell_seconds(database, select_products);
    bridge_seconds();
  }
  std::vector<double> bridge_times, shell_times, ratios;
  bool shell_first = true;
  for (auto _ : state) {
    double shell = 0, bridge = 0;
    if (shell_first) shell = shell_seconds(database, select_products);
    bridge = bridge_seconds();
    if (!shell_first) shell = shell_seconds(database, select_products);
    shell_first = !shell_first;
    state.SetIterationTime(bridge);
    bridge_times.push_back(bridge);
    shell_times.push_back(shell);
    ratios.push_back(bridge / shell);
  }
  state.counters["bridge_ms"] = median(bridge_times) * 1000;
  state.counters["shell_ms"] = median(shell_times) * 1000;
  state.counters["ratio_to_shell"] = median(ratios);
}

}  // namespace brevol_bench
