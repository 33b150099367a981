// A long raster job (10 copies of a 2,000-row, 80 mm receipt) sent through
// execute_with_retry to a loopback printer, beside a plain blocking socket
// write of the same bytes to the same kind of printer.
// Like is compared with like: the goal figure (throughput_ratio, at least
// 0.9) takes the streaming phase of both, from before the connect to the
// return of the last write, with the same 4096-byte writes: for the job, the
// time between its "sending" and "verifyingStatus" events. The whole job
// (with its status exchange and close, until the printer has every byte)
// beside the plain connect, write, close is reported as well
// (whole_job_ratio), as is the plain side as a single write.
// The job's fixed waits (the pause before the status check, the stale-input
// reads) are set to zero: they are protocol waits, not sending speed; the
// job still asks for the printer's four status bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "fake_printer.h"
#include "printers/job_execution.h"
#include "printing/raster.h"
#include "runtime/run_sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int copies = 10;
constexpr std::uint16_t rows = 2000;
constexpr std::uint16_t row_bytes = 72;  // 576 dots

Bytes receipt_job() {
  Bytes image(std::size_t{rows} * row_bytes);
  // A busy pattern with no DLE (0x10), which the printer would read as the
  // start of a status request.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x20 + (i * 7) % 0x5F);
  Bytes one = brevol::printing::gs_v_0(image, row_bytes, rows);
  Bytes job;
  for (int i = 0; i < copies; ++i) job.insert(job.end(), one.begin(), one.end());
  return job;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Connects and sends; `streamed` is the time until the last send returned.
bool plain_write(std::uint16_t port, const Bytes& bytes, std::size_t piece, double& streamed) {
  const auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, std::min(piece, bytes.size() - at), MSG_NOSIGNAL);
    ok = n > 0;
    at += ok ? static_cast<std::size_t>(n) : 0;
  }
  streamed = seconds_since(start);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return ok;
}

// Where the printers' threads run. A sender and a receiver that share a
// CPU take turns on it, and the scheduler decides that differently for a
// thread of the runtime and for this one; so the printers get a CPU of their
// own and every sender the others, alike for both sides.
class PrinterCpu {
 public:
  PrinterCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    senders_ = allowed;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_CLR(cpu, &senders_);
      CPU_ZERO(&printers_);
      CPU_SET(cpu, &printers_);
      split_ = true;
      break;
    }
    senders();
  }
  // Threads started after either call run where the call says.
  void printers() const {
    if (split_) ::sched_setaffinity(0, sizeof printers_, &printers_);
  }
  void senders() const {
    if (split_) ::sched_setaffinity(0, sizeof senders_, &senders_);
  }

 private:
  bool split_ = false;
  cpu_set_t printers_{}, senders_{};
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The time between a job's "sending" and "verifyingStatus" events. Written
// on the runtime's threads; read after run_sync, which orders the two.
class StreamingClock {
 public:
  void heard(const nlohmann::ordered_json& job) {
    const auto status = job["state"].value("status", std::string());
    if (status == "sending") sending_ = Clock::now();
    if (status == "verifyingStatus") verifying_ = Clock::now();
  }
  double seconds() const { return std::chrono::duration<double>(verifying_ - sending_).count(); }

 private:
  Clock::time_point sending_, verifying_;
};

void BM_RasterJobBesidePlainSocketWrite(benchmark::State& state) {
  namespace printers = brevol::printers;
  const PrinterCpu cpus;  // before the runtime starts its threads
  brevol::runtime::Runtime runtime;
  StreamingClock streaming;
  printers::PrintJobManagerState jobs(
      [&streaming](std::string_view, const nlohmann::ordered_json& job) { streaming.heard(job); });
  const Bytes job = receipt_job();
  Bytes plain = brevol::printing::resync_preamble();
  plain.insert(plain.end(), job.begin(), job.end());
  printers::JobTiming timing;
  timing.settle = 0ms;
  timing.discard_read = 0ms;

  std::vector<double> streaming_ratios, whole_ratios, single_write_ratios;
  std::vector<double> job_streaming_s, plain_streaming_s, job_whole_s, plain_whole_s;
  int round = 0;
  for (auto _ : state) {
    cpus.printers();
    brevol::testing::FakePrinter job_printer, plain_printer, single_printer;
    cpus.senders();
    brevol::printing::PrinterConfig config;
    config.connection_type = brevol::printing::ConnectionType::Network;
    config.address = job_printer.address();

    // The two sides take turns at going first, so neither always meets a
    // machine the other has just warmed.
    std::expected<std::string, brevol::error::PrintError> printed;
    bool job_arrived = false;
    double job_whole = 0;
    const auto run_job = [&] {
      const auto start = Clock::now();
      printed = brevol::runtime::run_sync(
          runtime, printers::execute_with_retry(runtime, jobs, config, "bench", job, timing), 60s);
      job_arrived = job_printer.wait_for_sessions(1, 60s);
      job_whole = seconds_since(start);
    };
    bool plain_sent = false, plain_arrived = false;
    double plain_streaming = 0, plain_whole = 0;
    const auto run_plain = [&] {
      const auto start = Clock::now();
      plain_sent = plain_write(plain_printer.port(), plain, printers::piece_size, plain_streaming);
      plain_arrived = plain_printer.wait_for_sessions(1, 60s);
      plain_whole = seconds_since(start);
    };
    if (++round % 2 == 0) {
      run_job();
      run_plain();
    } else {
      run_plain();
      run_job();
    }

    double single_streaming = 0;
    const bool single_sent = plain_write(single_printer.port(), plain, plain.size(), single_streaming);
    const bool single_arrived = single_printer.wait_for_sessions(1, 60s);

    if (!printed || !job_arrived || !plain_sent || !plain_arrived || !single_sent || !single_arrived ||
        job_printer.sessions()[0].size() < plain.size() || plain_printer.sessions()[0] != plain ||
        single_printer.sessions()[0] != plain) {
      state.SkipWithError(printed ? "a printer did not receive every byte" : printed.error().display().c_str());
      break;
    }
    const double job_streaming = streaming.seconds();
    state.SetIterationTime(job_streaming);
    job_streaming_s.push_back(job_streaming);
    plain_streaming_s.push_back(plain_streaming);
    job_whole_s.push_back(job_whole);
    plain_whole_s.push_back(plain_whole);
    streaming_ratios.push_back(plain_streaming / job_streaming);
    whole_ratios.push_back(plain_whole / job_whole);
    single_write_ratios.push_back(single_streaming / job_streaming);
  }
  state.counters["job_streaming_ms"] = median(job_streaming_s) * 1000;
  state.counters["plain_streaming_ms"] = median(plain_streaming_s) * 1000;
  state.counters["throughput_ratio"] = median(streaming_ratios);
  state.counters["job_whole_ms"] = median(job_whole_s) * 1000;
  state.counters["plain_whole_ms"] = median(plain_whole_s) * 1000;
  state.counters["whole_job_ratio"] = median(whole_ratios);
  state.counters["ratio_to_single_write"] = median(single_write_ratios);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plain.size()));
}

BENCHMARK(BM_RasterJobBesidePlainSocketWrite)->UseManualTime()->Iterations(101)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
