// Backing up a 200 MB data tree beside `cp -a` followed by `sha256sum` of the
// same files. The writer copies and hashes in one pass, so the goal is a
// ratio of times at most 1.0; unlike cp, it also flushes every file to disk
// before the next, which on a slow disk costs more than the copy itself.
// Run by hand; it needs about 600 MB of room in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t large_files = 6;
constexpr std::size_t large_bytes = 25 * 1024 * 1024;
constexpr std::size_t small_files = 5000;
constexpr std::size_t small_bytes = 10 * 1024;

class BenchTree {
 public:
  BenchTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brevol-backup-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::mt19937_64 random{7};
    std::string bytes(large_bytes, '\0');
    const auto fill = [&](std::size_t size) {
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
      }
      return std::string_view(bytes.data(), size);
    };
    for (std::size_t i = 0; i < large_files; ++i)
      write(data() / "db" / ("large-" + std::to_string(i)), fill(large_bytes));
    for (std::size_t i = 0; i < small_files; ++i)
      write(data() / "logos" / std::to_string(i % 50) / ("logo-" + std::to_string(i)), fill(small_bytes));
  }
  ~BenchTree() { std::filesystem::remove_all(root_); }

  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path copy() const { return root_ / "copy"; }

 private:
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path root_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_BackupBesideCpAndSha256sum(benchmark::State& state) {
  const BenchTree tree;
  const brevol_backup::writer::BackupWriter writer{brevol_backup::layout::Layout{tree.data()}, "bench",
                                                   brevol_backup::manifest::Reason::Manual};
  const std::string cp_and_hash = "cp -a '" + tree.data().string() + "' '" + tree.copy().string() + "' && find '" +
                                  tree.copy().string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  double backup_total = 0;
  double reference_total = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(tree.data() / "backups");
    std::filesystem::remove_all(tree.copy());

    auto start = Clock::now();
    const auto written = writer.write({});
    const double backup_seconds = seconds_since(start);
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      break;
    }

    start = Clock::now();
    if (std::system(cp_and_hash.c_str()) != 0) {
      state.SkipWithError("cp -a or sha256sum failed");
      break;
    }
    const double reference_seconds = seconds_since(start);

    state.SetIterationTime(backup_seconds);
    backup_total += backup_seconds;
    reference_total += reference_seconds;
  }
  state.counters["backup_s"] = benchmark::Counter(backup_total, benchmark::Counter::kAvgIterations);
  state.counters["cp_sha256sum_s"] = benchmark::Counter(reference_total, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = reference_total > 0 ? backup_total / reference_total : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(large_files * large_bytes + small_files * small_bytes));
}

BENCHMARK(BM_BackupBesideCpAndSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
