// Start-up to the first finished load of window "main", beside a bare
// WebKitGTK window loading the same page; each run is a fresh process.
// Needs a display (run under xvfb-run).
//
// The two sides run in interleaved pairs, the side that goes first taking
// turns, so a machine shared with other work slows both alike; the goal
// figure is the median of the pairs' ratios host / bare.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

double seconds_to_first_load(const char* mode) {
  char* argv[] = {const_cast<char*>(BREVOL_STARTUP_PROBE), const_cast<char*>(mode), nullptr};
  // The host's log lines would otherwise mix into the report.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, BREVOL_STARTUP_PROBE, &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_HostBesideBareWebKit(benchmark::State& state) {
  std::vector<double> host, bare, ratios;
  bool host_first = true;
  for (auto _ : state) {
    double host_seconds = 0, bare_seconds = 0;
    if (host_first) {
      host_seconds = seconds_to_first_load("host");
      bare_seconds = seconds_to_first_load("bare");
    } else {
      bare_seconds = seconds_to_first_load("bare");
      host_seconds = seconds_to_first_load("host");
    }
    host_first = !host_first;
    if (host_seconds <= 0 || bare_seconds <= 0) {
      state.SkipWithError("the page did not load");
      break;
    }
    state.SetIterationTime(host_seconds);
    host.push_back(host_seconds);
    bare.push_back(bare_seconds);
    ratios.push_back(host_seconds / bare_seconds);
  }
  state.counters["host_ms"] = median(host) * 1000;
  state.counters["bare_ms"] = median(bare) * 1000;
  state.counters["ratio_to_bare"] = median(ratios);
}

BENCHMARK(BM_HostBesideBareWebKit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(101);

}  // namespace

int main(int argc, char** argv) {
  // The probes keep their data away from the user's own.
  std::string pattern = (std::filesystem::temp_directory_path() / "brevol-startup-XXXXXX").string();
  std::filesystem::path root = mkdtemp(pattern.data());
  for (const char* variable : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    std::filesystem::create_directories(root / variable);
    setenv(variable, (root / variable).c_str(), 1);
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
}
