#include "printers/status_monitor.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "printers/ble_status.h"
#include "printers/printer_lock.h"

namespace brevol::printers {

// Closing the channel is the stop signal: a loop waiting on it wakes at once,
// and one that is polling finds it closed at its next wait.
class StopSignal {
 public:
  explicit StopSignal(runtime::Runtime::Executor executor) : channel_(executor) {}
  void send() { channel_.close(); }
  asio::awaitable<void> arrived() { co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;  // never sent: closing is the signal
};

namespace {

enum class WaitOutcome { elapsed, stopped };

asio::awaitable<WaitOutcome> race(std::shared_ptr<StopSignal> stop, PollWait wait, std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (stop->arrived() || wait(delay));
  co_return winner.index() == 0 ? WaitOutcome::stopped : WaitOutcome::elapsed;
}

// The loser of the race is cancelled; cancelling and completing must not run
// on two threads at once, so the race runs on a strand of its own.
asio::awaitable<WaitOutcome> wait_or_stop(std::shared_ptr<StopSignal> stop, PollWait wait,
                                          std::chrono::milliseconds delay) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race(std::move(stop), std::move(wait), delay), asio::use_awaitable);
}

asio::awaitable<void> poll_loop(runtime::Runtime& runtime, EmitEvent emit, printing::PrinterConfig config,
                                MonitorTiming timing, std::shared_ptr<SharedStatus> status,
                                std::shared_ptr<StopSignal> stop, std::uint64_t generation) {
  std::chrono::milliseconds delay = timing.interval;
  while (co_await wait_or_stop(stop, timing.wait, delay) == WaitOutcome::elapsed) {
    PrinterStatus reading = co_await poll_once(runtime, config, timing);
    status->publish(generation, reading, emit);
    delay = next_wait(reading, timing);
  }
}

}  // namespace

PrinterStatus starting_status() {
  PrinterStatus status;
  status.summary_key = "offline";
  return status;
}

std::chrono::milliseconds next_wait(const PrinterStatus& status, const MonitorTiming& timing) {
  // Paper out, an open cover or an offline printer wait for a person; only
  // a printer that may recover by itself is asked again sooner.
  const bool healthy = status.reachable && !status.recoverable_error && !status.unrecoverable_error;
  return healthy ? timing.interval : timing.trouble_interval;
}

asio::awaitable<PrinterStatus> poll_once(runtime::Runtime& runtime, const printing::PrinterConfig& config,
                                         const MonitorTiming& timing) {
  auto guard = co_await printer_lock::acquire(config);
  if (config.connection_type == printing::ConnectionType::BluetoothLe)
    co_return co_await ble::link_status(runtime, config.address, timing.transport.ble);
  auto transport = Transport::from_config(runtime, config, timing.transport);
  if (!transport) co_return PrinterStatus::unreachable(std::chrono::system_clock::now());
  auto reading = co_await query_printer_status(*transport, timing.status_reply);
  co_await transport->close();
  // No error is logged: a printer that is off is an ordinary state, shown as
  // "unreachable".
  co_return reading ? *reading : PrinterStatus::unreachable(std::chrono::system_clock::now());
}

PrinterStatus SharedStatus::copy() const {
  std::lock_guard hold(mutex_);
  return status_;
}

void SharedStatus::publish(std::uint64_t generation, const PrinterStatus& reading, const EmitEvent& emit) {
  std::lock_guard hold(mutex_);
  if (generation < generation_) return;
  if (reading == status_) return;
  auto alerts = detect_alerts(status_, reading);
  status_ = reading;
  generation_ = generation;
  emit(status_changed_event, reading);
  for (const PrinterAlert& alert : alerts) emit(alert_event, alert);
}

StatusMonitor::StatusMonitor() : status_(std::make_shared<SharedStatus>()) {}
StatusMonitor::~StatusMonitor() { stop(); }

void StatusMonitor::start(runtime::Runtime& runtime, EmitEvent emit, printing::PrinterConfig config,
                          MonitorTiming timing) {
  stop();
  stop_ = std::make_shared<StopSignal>(runtime.executor());
  runtime.spawn(poll_loop(runtime, std::move(emit), std::move(config), std::move(timing), status_, stop_,
                          ++generation_));
}

void StatusMonitor::stop() {
  if (auto stop = std::exchange(stop_, nullptr)) stop->send();
}

PrinterStatus StatusMonitor::current_status() const { return status_->copy(); }

}  // namespace brevol::printers
