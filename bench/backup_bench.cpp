// An install backup of a 200 MB data tree beside what a user would run
// instead, on the same tree with the output outside it:
//   - `cp -a` of the tree, then `sync -f` (the goal: at most 1.1 times it);
//   - the same copy hashed with `openssl dgst -sha256` before the flush (the
//     copy-then-hash peer the writer's single pass replaces).
// Every step starts from cleared outputs and a flushed file system, and ends
// with its output on disk. The steps run in interleaved rounds, the order
// turning each round, so a machine shared with other work slows all alike;
// the figures are medians of each round's ratios.
// Run by hand; it needs about 600 MB of room in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t large_files = 6;
constexpr std::size_t large_bytes = 25 * 1024 * 1024;
constexpr std::size_t small_files = 5000;
constexpr std::size_t small_bytes = 10 * 1024;

// root/tree holds the data; the writer's layout is rooted there and puts
// its backups in tree/backups, which it never copies; the peers write to
// root/peer.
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
      write(tree() / "db" / ("large-" + std::to_string(i)), fill(large_bytes));
    for (std::size_t i = 0; i < small_files; ++i)
      write(tree() / "logos" / std::to_string(i % 50) / ("logo-" + std::to_string(i)), fill(small_bytes));
  }
  ~BenchTree() { std::filesystem::remove_all(root_); }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tree() const { return root_ / "tree"; }
  std::filesystem::path backups() const { return tree() / "backups"; }
  std::filesystem::path peer() const { return root_ / "peer"; }

 private:
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path root_;
};

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_BackupBesideCpAndSync(benchmark::State& state) {
  const BenchTree tree;
  const brevol_backup::writer::BackupWriter writer{brevol_backup::layout::Layout{tree.tree()}, "bench",
                                                   brevol_backup::manifest::Reason::Manual};
  const std::string copy = "mkdir -p " + quoted(tree.peer()) + " && cp -a " + quoted(tree.tree() / "db") + " " +
                           quoted(tree.tree() / "logos") + " " + quoted(tree.peer());
  const std::string flush = "sync -f " + quoted(tree.peer());
  const std::string hash = "find " + quoted(tree.peer()) + " -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null";
  const std::string cp_sync = copy + " && " + flush;
  const std::string cp_hash_sync = copy + " && " + hash + " && " + flush;
  // The deletion of the last step's output is flushed too, so that its
  // write-back does not land in the next step's flush.
  const std::string clear = "rm -rf " + quoted(tree.backups()) + " " + quoted(tree.peer()) + " && sync -f " +
                            quoted(tree.root());

  std::string failure;
  const auto command = [&failure](std::string line, std::string failed) {
    return [&failure, line = std::move(line), failed = std::move(failed)] {
      if (shell(line)) return true;
      failure = failed;
      return false;
    };
  };
  const std::array<std::function<bool()>, 3> steps{
      [&] {
        const auto written = writer.write({});
        if (!written) failure = written.error().display();
        return written.has_value();
      },
      command(cp_sync, "cp -a or sync -f failed"),
      command(cp_hash_sync, "cp -a, openssl dgst or sync -f failed"),
  };
  std::vector<double> backup_s, cp_sync_s, cp_hash_sync_s, to_cp_sync, to_cp_hash_sync;
  std::size_t round = 0;
  for (auto _ : state) {
    std::array<double, 3> seconds{};
    for (std::size_t k = 0; k < steps.size() && failure.empty(); ++k) {
      const std::size_t step = (round + k) % steps.size();
      if (!shell(clear)) failure = "clearing the outputs failed";
      const auto start = Clock::now();
      if (failure.empty() && steps[step]()) seconds[step] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    ++round;
    state.SetIterationTime(seconds[0]);
    backup_s.push_back(seconds[0]);
    cp_sync_s.push_back(seconds[1]);
    cp_hash_sync_s.push_back(seconds[2]);
    to_cp_sync.push_back(seconds[0] / seconds[1]);
    to_cp_hash_sync.push_back(seconds[0] / seconds[2]);
  }
  shell(clear);
  state.counters["backup_ms"] = median(backup_s) * 1000;
  state.counters["cp_sync_ms"] = median(cp_sync_s) * 1000;
  state.counters["cp_hash_sync_ms"] = median(cp_hash_sync_s) * 1000;
  state.counters["ratio_to_cp_sync"] = median(to_cp_sync);
  state.counters["ratio_to_cp_hash_sync"] = median(to_cp_hash_sync);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(large_files * large_bytes + small_files * small_bytes));
}

BENCHMARK(BM_BackupBesideCpAndSync)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
