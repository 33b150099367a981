// The background watch over the till's receipt printer: a poll loop asks the
// printer for its status, keeps the last reading where get_printer_status
// finds it, and tells every window "printer-status-changed" followed by one
// "printer-alert" per condition that rose.
//
// One StatusMonitor owns the shared last status and the stop signal of the
// loop it started. Starting again tells the old loop to stop: it ends at its
// next wait, but a poll already under way finishes, stores and emits first.
// Each loop carries a generation; a reading of an older loop never replaces
// one a newer loop has stored, so a slow last poll of a replaced printer
// cannot show the old printer's health as the new one's.
//
//   StatusMonitor monitor;
//   monitor.start(runtime, emit, config, timing);   // polls every interval
//   PrinterStatus now = monitor.current_status();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <asio/awaitable.hpp>

#include "printers/jobs.h"
#include "printers/status.h"
#include "printers/transport.h"
#include "printing/types.h"
#include "runtime/runtime.h"
#include "runtime/timers.h"

namespace brevol::printers {

inline constexpr std::string_view status_changed_event = "printer-status-changed";
inline constexpr std::string_view alert_event = "printer-alert";

// A wait between polls; the loop cancels it when told to stop.
using PollWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

struct MonitorTiming {
  std::chrono::milliseconds interval{3000};
  // After an unreachable printer or one with an error flag: it may come
  // back any moment and the page should know soon.
  std::chrono::milliseconds trouble_interval{1000};
  PollWait wait = [](std::chrono::milliseconds d) { return runtime::sleep_for(d); };
  std::chrono::milliseconds status_reply{status_reply_limit};
  TransportLimits transport{};
};

// The status a monitor shows before its first poll: not reachable, "offline",
// no time.
PrinterStatus starting_status();

// The wait after a poll that read `status`.
std::chrono::milliseconds next_wait(const PrinterStatus& status, const MonitorTiming& timing);

// One exchange under the printer's lock; a printer that cannot be opened or
// does not answer reads as unreachable.
asio::awaitable<PrinterStatus> poll_once(runtime::Runtime& runtime, const printing::PrinterConfig& config,
                                         const MonitorTiming& timing);

// The last reading and the generation of the loop that stored it.
class SharedStatus {
 public:
  PrinterStatus copy() const;
  // Stores `reading` and emits its events when it differs from the stored
  // status and no newer loop has stored yet. The events go out under the
  // lock, so the page sees them in the order the readings were stored.
  void publish(std::uint64_t generation, const PrinterStatus& reading, const EmitEvent& emit);

 private:
  mutable std::mutex mutex_;
  PrinterStatus status_ = starting_status();
  std::uint64_t generation_ = 0;
};

class StopSignal;

class StatusMonitor {
 public:
  StatusMonitor();
  // Ends the running loop at its next wait, as stop() does.
  ~StatusMonitor();
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  // Stops the running loop, if any, and starts a new one on `config`.
  void start(runtime::Runtime& runtime, EmitEvent emit, printing::PrinterConfig config, MonitorTiming timing);
  // Ends the running loop at its next wait; nothing when none runs.
  void stop();
  PrinterStatus current_status() const;

 private:
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<SharedStatus> status_;
  std::uint64_t generation_ = 0;
};

}  // namespace brevol::printers
