// A long run of mixed calls, good and bad, through the host on the headless
// backend: every call is answered and the host keeps no more memory,
// descriptors or threads at the end than after a warm-up.
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/running_host.h"
#include "runtime/runtime.h"
#include "testing/test_limit.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brevol::testing {
namespace {

using json::Json;

std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

std::size_t threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

struct Usage {
  std::size_t bytes, descriptors, threads;
};

// The runtime's pools grow on demand up to their limits and keep what they
// started, so its threads are counted apart from the rest.
Usage usage(runtime::Runtime& runtime) {
  const std::size_t pooled = runtime.started_workers() + runtime.started_blocking_threads();
  return {allocated_bytes(), open_descriptors(), threads() - pooled};
}

class Soak {
 public:
  explicit Soak(RunningHost& host) : host_(host) {}

  // Sends calls in rounds of a few hundred, waits for every answer, then
  // starts the page afresh so the round's listeners go with it.
  void run(std::size_t calls) {
    constexpr std::size_t round = 250;
    for (std::size_t sent = 0; sent < calls;) {
      std::vector<std::future<shell::ScriptedAnswer>> answers;
      for (std::size_t i = 0; i < round && sent < calls; ++i, ++sent) answers.push_back(send(sent));
      for (auto& answer : answers) {
        if (answer.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))) != std::future_status::ready) {
          ADD_FAILURE() << "a call was not answered";
          return;
        }
        answer.get();
      }
      host_.backend->load("main", "brevol://localhost/index.html");
    }
  }

 private:
  std::future<shell::ScriptedAnswer> send(std::size_t n) {
    shell::HeadlessBackend& page = *host_.backend;
    switch (n % 10) {
      case 0: return page.invoke("main", "log_client_event", {{"level", "info"}, {"message", "soak " + std::to_string(n)}});
      case 1: return page.invoke("main", "no_such_command", Json::object());
      case 2: return page.invoke("main", "plugin:event|listen", {{"event", "print-job-update"}});
      case 3: return page.invoke("main", "plugin:window|is_maximized", Json::object());
      case 4: return page.invoke("main", "plugin:sql|close", Json::object());
      case 5: return page.invoke("main", "display_size_get", Json::object());
      case 6: return page.invoke_bytes("main", "log_client_event", {1, 2, 3});
      case 7: return page.invoke("main", "plugin:sql|select", {{"db", "sqlite:brevol-offline.db"}, {"query", "SELECT 1 AS n"}});
      case 8: {
        const std::uint64_t id = 1'000'000'000 + n;
        return page.send("main", R"({"id":)" + std::to_string(id) + R"(,"cmd":"x","args":)" +
                                     std::string(100, '[') + std::string(100, ']') + "}", id);
      }
      default: {
        const std::uint64_t id = 1'000'000'000 + n;
        return page.send("main", R"({"id":)" + std::to_string(id) + R"(,"cmd":"log_client_event","args":{"level":"info","message":"\ud83d"}})", id);
      }
    }
  }

  RunningHost& host_;
};

TEST(Soak, MixedCallsLeaveNoGrowthBehind) {
  RunningHost host;
  ASSERT_TRUE(host.call("main", "plugin:sql|load", {{"db", "sqlite:brevol-offline.db"}}).ok);
  Soak soak(host);
  soak.run(5'000);  // warm-up: pools, caches and the log file reach their size
  const Usage before = usage(host.app->runtime());
  soak.run(100'000);
  const Usage after = usage(host.app->runtime());

  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(host.app->runtime().started_workers(), runtime::default_thread_count());
  EXPECT_LE(host.app->runtime().started_blocking_threads(), runtime::default_thread_count());
  // Allocators keep some slack; a leak of one small block per call would
  // show as several megabytes.
  EXPECT_LT(static_cast<long long>(after.bytes) - static_cast<long long>(before.bytes), 1 << 20)
      << before.bytes << " -> " << after.bytes;
}

}  // namespace
}  // namespace brevol::testing
