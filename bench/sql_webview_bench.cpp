// select of 10,000 cached products as a page sees it in the real web view,
// from its invoke to the resolved value, paired with the same query in the
// sqlite3 shell built from the same SQLite source. Needs a display: run it
// under xvfb-run when there is none.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "embedded_assets.h"
#include "offline/migrations.h"
#include "shell/app.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "shell/plugins/sql_plugin.h"
#include "sql_bench_support.h"

namespace {

using brevol::json::Json;
using namespace brevol_bench;
namespace shell = brevol::shell;

constexpr const char* identifier = "bench.sql-webview";

// What the page reports, in the order it reports it.
class Reports {
 public:
  void push(Json report) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
    }
    arrived_.notify_one();
  }

  Json take() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !reports_.empty(); }))
      throw std::runtime_error("the page did not report within 30 s");
    Json report = std::move(reports_.front());
    reports_.pop_front();
    if (report.contains("error")) throw std::runtime_error(report["error"].dump());
    return report;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Json> reports_;
};

// The shell's application with the SQL bridge and one window showing the
// benchmark's page, on a GTK thread of its own.
struct Bench {
  std::filesystem::path root;
  Reports reports;
  shell::App* app = nullptr;
  std::thread gtk;

  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevol-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      setenv(name, (root / name).c_str(), 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    seed_products(database());
    std::promise<std::string> started;
    auto started_future = started.get_future();
    gtk = std::thread([this, &started] { serve(started); });
    if (std::string failure = started_future.get(); !failure.empty()) {
      gtk.join();
      throw std::runtime_error(failure);
    }
    reports.take();  // loaded
  }

  ~Bench() {
    app->run_on_main([app = app] { app->exit(0); });
    gtk.join();
    std::filesystem::remove_all(root);
  }

  void serve(std::promise<std::string>& started) {
    auto backend = shell::GtkBackend::create();
    if (!backend) return started.set_value(backend.error());
    const std::vector<std::string> main{"main"};
    shell::ShellConfig config;
    config.identifier = identifier;
    config.app_scheme = "brevol";
    config.windows = {shell::WindowSpec{.label = "main", .url = "brevol://localhost/index.html", .title = "bench"}};
    config.capabilities = shell::Capabilities({{"sql", "load", main}, {"sql", "select", main}}, {});
    config.assets = shell::Assets(brevol::embedded_assets());
    shell::App shell_app(std::move(config), std::move(*backend));
    shell_app.plugin(shell::sql_plugin({database_name, database_file, brevol::offline::migrations()}));
    shell_app.command_handler([this](shell::App&, shell::Call& call) {
      if (call.command != "bench_report") return false;
      reports.push(std::get<Json>(call.payload));
      call.responder.resolve(nullptr);
      return true;
    });
    app = &shell_app;
    started.set_value("");
    if (auto ran = shell_app.run(); !ran) reports.push(Json{{"error", ran.error()}});
  }

  std::filesystem::path database() const { return root / "XDG_DATA_HOME" / identifier / database_file; }

  // One select timed by the page.
  double select_seconds() {
    app->run_on_main([app = app] { app->backend().evaluate_script("main", "selectOnce();"); });
    Json report = reports.take();
    if (report["rows"] != product_count) throw std::runtime_error("wrong row count: " + report.dump());
    return report["ms"].get<double>() / 1000;
  }
};

void BM_PageSelectPairedWithShell(benchmark::State& state) {
  Bench bench;
  run_pairs(state, bench.database(), warm_up_pairs, [&] { return bench.select_seconds(); });
}

BENCHMARK(BM_PageSelectPairedWithShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
