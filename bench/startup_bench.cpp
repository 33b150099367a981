// Start-up to the first finished load of window "main", beside a bare
// WebKitGTK window loading the same page; each run is a fresh process.
// Needs a display (run under xvfb-run). Reports the ratio host / bare.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

double seconds_to_first_load(const char* mode) {
  char* argv[] = {const_cast<char*>(BREVOL_STARTUP_PROBE), const_cast<char*>(mode), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, BREVOL_STARTUP_PROBE, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the probe in `mode` once per iteration; answers the mean seconds.
double time_first_loads(benchmark::State& state, const char* mode) {
  double total = 0;
  for (auto _ : state) {
    double seconds = seconds_to_first_load(mode);
    if (seconds < 0) state.SkipWithError("the page did not load");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return total / static_cast<double>(state.iterations());
}

double bare_mean = 0;

void BM_BareWebKit(benchmark::State& state) { bare_mean = time_first_loads(state, "bare"); }

void BM_Host(benchmark::State& state) {
  const double host_mean = time_first_loads(state, "host");
  if (bare_mean > 0) state.counters["ratio_to_bare"] = host_mean / bare_mean;
}

BENCHMARK(BM_BareWebKit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Host)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // The probes keep their data away from the user's own.
  std::string pattern = (std::filesystem::temp_directory_path() / "brevol-startup-XXXXXX").string();
  std::filesystem::path root = mkdtemp(pattern.data());
  for (const char* variable : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
    setenv(variable, (root / variable).c_str(), 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
}
