// PrinterState: the state object of the status monitor, an asynchronous lock
// around the monitor that start_status_monitor puts there and
// stop_status_monitor takes away. The commands hold the lock for one short
// step; the poll loop never takes it.
//
//   co_await state.start_monitor(runtime, config);   // polls every 3 s
//   std::optional<PrinterStatus> s = co_await state.current_status();
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "printers/jobs.h"
#include "printers/status_monitor.h"
#include "runtime/async_mutex.h"

namespace brevol::printers {

class PrinterState {
 public:
  explicit PrinterState(EmitEvent emit, MonitorTiming timing = {})
      : emit_(std::move(emit)), timing_(std::move(timing)) {}

  // Starts polling `config`; a monitor that exists keeps its last status, so
  // the new loop's first reading is compared against the old printer's.
  asio::awaitable<void> start_monitor(runtime::Runtime& runtime, printing::PrinterConfig config);
  // Nothing when no monitor exists.
  asio::awaitable<void> stop_monitor();
  // None while no monitor exists.
  asio::awaitable<std::optional<PrinterStatus>> current_status();

 private:
  runtime::AsyncMutex mutex_;
  std::optional<StatusMonitor> monitor_;  // guarded by mutex_
  EmitEvent emit_;
  MonitorTiming timing_;
};

}  // namespace brevol::printers
