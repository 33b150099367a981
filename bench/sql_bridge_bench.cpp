// select of 10,000 cached products through the SQL bridge and the headless
// backend (JSON in, blocking pool, rows to JSON, answer script, parsed back),
// paired with the same query in the sqlite3 shell built from the same SQLite
// source. What the page sees in the real web view is sql_webview_bench's.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "config.h"
#include "host.h"
#include "shell/backends/headless/headless_backend.h"
#include "sql_bench_support.h"

namespace {

using brevol::json::Json;
using namespace brevol_bench;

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
    seed_products(database());
    auto headless = std::make_unique<brevol::shell::HeadlessBackend>();
    backend = headless.get();
    brevol::host::HostOptions options;
    options.log.to_stdout = false;
    options.launcher = [](const std::string&) { return false; };
    app = brevol::host::build_app(std::move(*brevol::config::build_context()), std::move(headless), std::move(options));
    main = std::thread([this] { (void)app->run(); });
    backend->on_main([] {});
    call("plugin:sql|load", {{"db", database_name}});
  }

  ~Bench() {
    backend->quit(0);
    main.join();
    std::filesystem::remove_all(root);
  }

  Json call(const std::string& command, Json args) {
    auto answer = backend->invoke("main", command, std::move(args)).get();
    if (!answer.ok) throw std::runtime_error(answer.value.dump());
    return std::move(answer.value);
  }

  std::filesystem::path database() const { return root / "data" / brevol::config::identifier / database_file; }
};

void BM_BridgeSelectPairedWithShell(benchmark::State& state) {
  Bench bench;
  run_pairs(state, bench.database(), warm_up_pairs, [&] {
    const auto start = std::chrono::steady_clock::now();
    Json rows = bench.call("plugin:sql|select", {{"db", database_name}, {"query", select_products}});
    const auto end = std::chrono::steady_clock::now();
    if (rows.size() != product_count) state.SkipWithError("wrong row count");
    return std::chrono::duration<double>(end - start).count();
  });
}

BENCHMARK(BM_BridgeSelectPairedWithShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
