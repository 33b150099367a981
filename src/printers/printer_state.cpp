/*
 * Each command holds the state's lock for one step: starting reuses any existing monitor, stopping
 * destroys it, and reading the status returns none without one.
 */
#include "printers/printer_state.h"

namespace brevol::printers {

asio::awaitable<void> PrinterState::start_monitor(runtime::Runtime& runtime, printing::PrinterConfig config) {
  // The lock spans the whole start, so a concurrent stop or status read never meets a half-started
  // monitor.
  auto guard = co_await mutex_.lock();
  if (!monitor_) monitor_.emplace();
  monitor_->start(runtime, emit_, std::move(config), timing_);
}

asio::awaitable<void> PrinterState::stop_monitor() {
  auto guard = co_await mutex_.lock();
  monitor_.reset();  // its destructor tells the loop to stop
}

asio::awaitable<std::optional<PrinterStatus>> PrinterState::current_status() {
  auto guard = co_await mutex_.lock();
  if (!monitor_) co_return std::nullopt;
  co_return monitor_->current_status();
}

}  // namespace brevol::printers
