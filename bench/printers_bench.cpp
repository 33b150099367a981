// A long raster job (10 copies of a 2,000-row, 80 mm receipt) sent through
// execute_with_retry to a loopback printer, beside a plain blocking socket
// write of the same bytes to the same kind of printer: once as one write,
// once in the job's 4096-byte pieces. Each run of a triple ends when its
// printer has received every byte. The goal is a throughput ratio (plain
// time / job time, medians) of at least 0.9.
// The job's fixed waits (the pause before the status check, the stale-input
// reads) are set to zero: they are protocol waits, not sending speed; the
// job still asks for the printer's four status bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

bool plain_write(std::uint16_t port, const Bytes& bytes, std::size_t piece) {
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
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return ok;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_RasterJobBesidePlainSocketWrite(benchmark::State& state) {
  namespace printers = brevol::printers;
  brevol::runtime::Runtime runtime;
  printers::PrintJobManagerState jobs([](std::string_view, const nlohmann::ordered_json&) {});
  const Bytes job = receipt_job();
  Bytes plain = brevol::printing::resync_preamble();
  plain.insert(plain.end(), job.begin(), job.end());
  printers::JobTiming timing;
  timing.settle = 0ms;
  timing.discard_read = 0ms;

  std::vector<double> job_seconds, plain_seconds, pieces_seconds;
  for (auto _ : state) {
    brevol::testing::FakePrinter job_printer, plain_printer, pieces_printer;
    brevol::printing::PrinterConfig config;
    config.connection_type = brevol::printing::ConnectionType::Network;
    config.address = job_printer.address();

    auto start = Clock::now();
    auto printed = brevol::runtime::run_sync(
        runtime, printers::execute_with_retry(runtime, jobs, config, "bench", job, timing), 60s);
    const bool job_arrived = job_printer.wait_for_sessions(1, 60s);
    job_seconds.push_back(seconds_since(start));

    start = Clock::now();
    const bool plain_sent = plain_write(plain_printer.port(), plain, plain.size());
    const bool plain_arrived = plain_printer.wait_for_sessions(1, 60s);
    plain_seconds.push_back(seconds_since(start));

    start = Clock::now();
    const bool pieces_sent = plain_write(pieces_printer.port(), plain, printers::piece_size);
    const bool pieces_arrived = pieces_printer.wait_for_sessions(1, 60s);
    pieces_seconds.push_back(seconds_since(start));

    if (!printed || !job_arrived || !plain_sent || !plain_arrived || !pieces_sent || !pieces_arrived ||
        job_printer.sessions()[0].size() < plain.size() || plain_printer.sessions()[0] != plain ||
        pieces_printer.sessions()[0] != plain) {
      state.SkipWithError(printed ? "a printer did not receive every byte" : printed.error().display().c_str());
      break;
    }
    state.SetIterationTime(job_seconds.back());
  }
  const double job_median = median(job_seconds);
  const double plain_median = median(plain_seconds);
  const double pieces_median = median(pieces_seconds);
  state.counters["job_ms"] = job_median * 1000;
  state.counters["plain_ms"] = plain_median * 1000;
  state.counters["plain_4096_ms"] = pieces_median * 1000;
  state.counters["throughput_ratio"] = job_median > 0 ? plain_median / job_median : 0;
  state.counters["ratio_to_4096_writes"] = job_median > 0 ? pieces_median / job_median : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plain.size()));
}

BENCHMARK(BM_RasterJobBesidePlainSocketWrite)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
