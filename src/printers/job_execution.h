// The one road from a finished byte job to paper. execute_with_retry records
// the job, makes up to four delivery attempts, each under the printer's lock
// on a freshly opened transport, checks the printer's paper and cover after a
// complete delivery, and retries by the kind of error:
//
//   ConnectionFailed, Serial, Network, Io, Timeout   3 retries after 2, 4, 8 s
//   PrinterBusy                                      2 retries after 5, 5 s
//   anything else                                    none
//
// Once bytes of the job itself reached the printer a failure is never
// retried: part of it may be on paper, and a second copy (or a second drawer
// kick) is worse than a reported failure. The lock is free while a job waits
// to retry.
//
//   auto id = co_await execute_with_retry(runtime, jobs, config, "Receipt #42", bytes);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/jobs.h"
#include "printers/status.h"
#include "printers/transport.h"
#include "printing/types.h"
#include "runtime/runtime.h"
#include "runtime/timers.h"

namespace brevol::printers {

inline constexpr int max_attempts = 4;
inline constexpr std::size_t piece_size = 4096;

struct RetryRule {
  std::uint8_t retries = 0;
  std::chrono::milliseconds first_delay{0};
  bool doubling = false;  // each later retry waits twice as long

  // The wait before retry `retry` (counting from 1).
  std::chrono::milliseconds delay_before(std::uint8_t retry) const;
};

RetryRule retry_rule(error::PrintError::Kind kind);

// The error of a delivery that broke off after `sent` of `total` bytes were
// out: "{error}, after {sent} of {total} bytes", as StoppedMidJob; with all
// of them out, "{error}, before it had read all {total} bytes".
error::PrintError stopped_partway(const error::PrintError& cause, std::size_t sent, std::size_t total);

using Sleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;

struct JobTiming {
  Sleep sleep = runtime::sleep_for;                  // retry waits and the settling pause
  std::chrono::milliseconds settle{500};             // before the status check
  std::chrono::milliseconds discard_read{discard_read_limit};  // one stale-input read
  std::chrono::milliseconds status_reply{status_reply_limit};
  TransportLimits transport{};
};

// Records the job and runs it; the job id on success, else the error that
// ended it.
asio::awaitable<std::expected<std::string, error::PrintError>> execute_with_retry(
    runtime::Runtime& runtime, PrintJobManagerState& jobs, printing::PrinterConfig config, std::string description,
    std::vector<std::uint8_t> bytes, JobTiming timing = {});

// One delivery: success with the printer's status when it could be read.
using DeliveryResult = std::expected<std::optional<PrinterStatus>, error::PrintError>;
using Deliver = std::function<asio::awaitable<DeliveryResult>()>;
using SetState = std::function<asio::awaitable<void>(PrintJobState)>;

// The attempt loop alone: returns the final error, or nothing on success.
asio::awaitable<std::expected<void, error::PrintError>> execute_with_retry_inner(const SetState& set_state,
                                                                                const Deliver& deliver,
                                                                                const Sleep& sleep);

// One attempt: lock, open, preamble and job in pieces, verify, close (reset
// after a failure).
asio::awaitable<DeliveryResult> deliver(runtime::Runtime& runtime, const printing::PrinterConfig& config,
                                        const std::vector<std::uint8_t>& payload, const SetState& set_state,
                                        const JobTiming& timing);

}  // namespace brevol::printers
