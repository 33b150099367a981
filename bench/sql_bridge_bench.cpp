// select of 10,000 cached products through the SQL bridge (JSON in, blocking
// pool, rows to JSON, answer to the page) beside the same query in the
// sqlite3 shell built from the same SQLite source. Reports the ratio of the
// bridge's time to the shell's.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config.h"
#include "host.h"
#include "shell/backends/headless/headless_backend.h"

extern char** environ;

namespace {

using brevol::json::Json;
constexpr int product_count = 10'000;
const char* query = "SELECT * FROM cached_products";

struct Bench {
  std::filesystem::path root;
  brevol::shell::HeadlessBackend* backend = nullptr;
  std::unique_ptr<brevol::shell::App> app;
  std::thread main;

  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevol-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    auto headless = std::make_unique<brevol::shell::HeadlessBackend>();
    backend = headless.get();
    brevol::host::HostOptions options;
    options.log.to_stdout = false;
    options.launcher = [](const std::string&) { return false; };
    app = brevol::host::build_app(std::move(*brevol::config::build_context()), std::move(headless), std::move(options));
    main = std::thread([this] { (void)app->run(); });
    backend->on_main([] {});
    call("plugin:sql|load", {{"db", "sqlite:brevol-offline.db"}});
    call("plugin:sql|execute", {{"db", "sqlite:brevol-offline.db"}, {"query", "BEGIN"}});
    for (int i = 0; i < product_count; ++i) {
      std::string payload = fmt::format(
          R"({{"id":"p{0}","name":"Product {0}","price":"{1}.500","barcode":"62{0:011}","variants":[],"tax":"vat15"}})",
          i, i % 97);
      call("plugin:sql|execute",
           {{"db", "sqlite:brevol-offline.db"},
            {"query",
             "INSERT INTO cached_products (id, business_id, name, category, search_blob, payload, sort_key, in_stock) "
             "VALUES ($1, 'b1', $2, 'Drinks', $3, $4, $2, 1)"},
            {"values", {fmt::format("p{}", i), fmt::format("Product {}", i), fmt::format("product {}", i), payload}}});
    }
    call("plugin:sql|execute", {{"db", "sqlite:brevol-offline.db"}, {"query", "COMMIT"}});
  }

  ~Bench() {
    backend->quit(0);
    main.join();
    std::filesystem::remove_all(root);
  }

  Json call(const std::string& command, Json args) {
    auto answer = backend->invoke("main", command, std::move(args)).get();
    if (!answer.ok) throw std::runtime_error(answer.value.dump());
    return answer.value;
  }

  std::filesystem::path database() const { return root / "data" / brevol::config::identifier / "brevol-offline.db"; }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

double shell_seconds() {
  std::string db = bench().database().string();
  char* argv[] = {const_cast<char*>(BREVOL_SQLITE_SHELL), const_cast<char*>("-json"), db.data(),
                  const_cast<char*>(query), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  posix_spawn(&pid, BREVOL_SQLITE_SHELL, &actions, nullptr, argv, environ);
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShellSelect(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(shell_seconds());
}

void BM_BridgeSelect(benchmark::State& state) {
  auto& b = bench();
  double shell = 0;
  for (int i = 0; i < 5; ++i) shell += shell_seconds();
  shell /= 5;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Json rows = b.call("plugin:sql|select", {{"db", "sqlite:brevol-offline.db"}, {"query", query}});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rows.size() != product_count) state.SkipWithError("wrong row count");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["ratio_to_shell"] = total / static_cast<double>(state.iterations()) / shell;
}

BENCHMARK(BM_ShellSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BridgeSelect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
