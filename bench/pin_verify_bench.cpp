// One offline PIN verification at 600,000 iterations beside `openssl kdf`
// deriving the same key from the same PIN, salt and count. Runs are paired
// (one of each per iteration) and the ratio is of the medians; the goal is
// at most 1.1. The verification judges against a store in memory, so the
// figure is the derivation and the rules, not the keyring.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "offline_unlock/base64.h"
#include "offline_unlock/record.h"
#include "offline_unlock/verifier.h"
#include "offline_unlock/memory_store.h"
#include "offline_unlock/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view pin = "482910";
constexpr std::uint32_t iterations = 600'000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_VerifyBesideOpensslKdf(benchmark::State& state) {
  brevol::testing::MemoryStore store;
  if (!brevol::pin::store_verifiers({&store}, "bench", pin, 0, iterations)) {
    state.SkipWithError("storing the verifier failed");
    return;
  }
  const auto record = brevol::pin::parse_record(*store.text);
  const auto salt = brevol::pin::base64_decode(record->salt);
  std::string salt_hex;
  for (std::uint8_t b : *salt) salt_hex += fmt::format("{:02x}", b);
  const std::vector<std::string> openssl = {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                                            "-kdfopt", fmt::format("pass:{}", pin), "-kdfopt", "hexsalt:" + salt_hex,
                                            "-kdfopt", fmt::format("iter:{}", iterations), "PBKDF2"};
  std::vector<double> ours;
  std::vector<double> theirs;
  bool openssl_first = false;
  for (auto _ : state) {
    // Alternating which side runs first keeps a warm or cold cache from
    // favouring one of them.
    openssl_first = !openssl_first;
    double openssl_seconds = 0;
    auto run_openssl = [&] {
      const auto start = Clock::now();
      const bool ok = brevol::testing::run_program(openssl).status == 0;
      openssl_seconds = seconds_since(start);
      return ok;
    };
    if (openssl_first && !run_openssl()) {
      state.SkipWithError("openssl kdf failed");
      break;
    }
    const auto start = Clock::now();
    auto outcome = brevol::pin::verify(store, "bench", pin, 1000);
    const double verify_seconds = seconds_since(start);
    if (!outcome || !std::holds_alternative<brevol::pin::Unlocked>(*outcome)) {
      state.SkipWithError("the right PIN did not unlock");
      break;
    }
    if (!openssl_first && !run_openssl()) {
      state.SkipWithError("openssl kdf failed");
      break;
    }
    state.SetIterationTime(verify_seconds);
    ours.push_back(verify_seconds);
    theirs.push_back(openssl_seconds);
  }
  if (ours.empty()) return;
  state.counters["verify_median_s"] = median(ours);
  state.counters["openssl_kdf_median_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}

BENCHMARK(BM_VerifyBesideOpensslKdf)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
