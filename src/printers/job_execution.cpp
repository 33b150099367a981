#include "printers/job_execution.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "printers/printer_lock.h"
#include "printing/raster.h"

namespace brevol::printers {
namespace {

using error::PrintError;
using Kind = PrintError::Kind;

// Bytes up to the end of the preamble are zeros and an initialise: the
// printer prints nothing from them, so an attempt that broke off inside them
// may be made again.
std::size_t preamble_size() {
  static const std::size_t size = printing::resync_preamble().size();
  return size;
}

std::optional<PrintError> stop_reported(const std::optional<PrinterStatus>& status) {
  if (!status) return std::nullopt;
  if (!status->paper_present) return PrintError(Kind::StoppedMidJob, "the printer ran out of paper");
  if (status->cover_open) return PrintError(Kind::StoppedMidJob, "the printer's cover is open");
  return std::nullopt;
}

// The error of an attempt that broke off. While the printer took nothing
// beyond the preamble it may be made again; after that part of the job may
// be on paper, and the error names what the printer took.
PrintError broke_off(const Transport& transport, const PrintError& cause, std::size_t total) {
  const std::size_t taken = std::min(transport.bytes_sent(), total);
  if (taken <= preamble_size()) return cause;
  return stopped_partway(cause, taken, total);
}

asio::awaitable<DeliveryResult> send_and_verify(Transport& transport, const std::vector<std::uint8_t>& payload,
                                                const SetState& set_state, const JobTiming& timing) {
  for (std::size_t at = 0; at < payload.size(); at += piece_size) {
    auto piece = std::span(payload).subspan(at, std::min(piece_size, payload.size() - at));
    if (auto sent = co_await transport.send(piece); !sent)
      co_return std::unexpected(broke_off(transport, sent.error(), payload.size()));
  }
  PrintJobState verifying = job_state::VerifyingStatus{};
  co_await set_state(std::move(verifying));
  co_await timing.sleep(timing.settle);
  StatusReplies replies = co_await query_status_replies(transport, timing.status_reply, timing.discard_read);
  std::optional<PrinterStatus> status;
  if (replies.status) status = std::move(*replies.status);
  // A printer answers a request only once it has read everything before it,
  // and the query counts no byte the printer could have sent earlier: one
  // that answered has the whole job, whatever it does with the connection
  // next, and failing it would have the cashier print it twice.
  if (replies.answered > 0) co_return status;
  // One that said nothing (a printer without a status channel, one still
  // reading, one that went, one whose bytes came before it took the job)
  // has the job only if it took every byte: one that hung up having read it
  // all has it, one that reset or stopped reading does not.
  if (auto taken = co_await transport.wait_until_taken(payload.size()); !taken)
    co_return std::unexpected(broke_off(transport, taken.error(), payload.size()));
  co_return status;
}

}  // namespace

std::chrono::milliseconds RetryRule::delay_before(std::uint8_t retry) const {
  if (!doubling || retry <= 1) return first_delay;
  return first_delay * (1 << (retry - 1));
}

RetryRule retry_rule(Kind kind) {
  using namespace std::chrono_literals;
  switch (kind) {
    case Kind::ConnectionFailed:
    case Kind::Serial:
    case Kind::Network:
    case Kind::Io:
    case Kind::Timeout:
      return {3, 2000ms, true};
    case Kind::PrinterBusy:
      return {2, 5000ms, false};
    case Kind::PrinterNotFound:
    case Kind::Usb:
    case Kind::UsbTransfer:
    case Kind::Encoding:
    case Kind::StoppedMidJob:
    case Kind::Ble:
    case Kind::Config:
    case Kind::Image:
    case Kind::Render:
    case Kind::Serialization:
      return {};
  }
  return {};
}

PrintError stopped_partway(const PrintError& cause, std::size_t sent, std::size_t total) {
  // A printer that acknowledged every byte and still failed the job reset
  // the connection, throwing away what it had not read.
  if (sent >= total)
    return {Kind::StoppedMidJob, fmt::format("{}, before it had read all {} bytes", cause.display(), total)};
  return {Kind::StoppedMidJob, fmt::format("{}, after {} of {} bytes", cause.display(), sent, total)};
}

asio::awaitable<std::expected<void, PrintError>> execute_with_retry_inner(const SetState& set_state,
                                                                         const Deliver& deliver_once,
                                                                         const Sleep& sleep) {
  // Every state is a named value before it is handed over: g++ 12 destroys
  // a temporary argument of a co_await expression twice.
  for (int attempt = 0;; ++attempt) {
    PrintJobState sending = job_state::Sending{};
    co_await set_state(std::move(sending));
    DeliveryResult delivered = co_await deliver_once();
    if (delivered) {
      std::optional<PrintError> stop = stop_reported(*delivered);
      PrintJobState end = stop ? PrintJobState(job_state::Failed{stop->display()}) : PrintJobState(job_state::Success{});
      co_await set_state(std::move(end));
      if (stop) co_return std::unexpected(*stop);
      co_return std::expected<void, PrintError>{};
    }
    const PrintError failure = delivered.error();
    const RetryRule rule = retry_rule(failure.kind());
    if (attempt >= rule.retries || attempt + 1 >= max_attempts) {
      PrintJobState failed = job_state::Failed{failure.display()};
      co_await set_state(std::move(failed));
      co_return std::unexpected(failure);
    }
    const auto retry = static_cast<std::uint8_t>(attempt + 1);
    PrintJobState retrying = job_state::Retrying{retry, failure.display()};
    co_await set_state(std::move(retrying));
    co_await sleep(rule.delay_before(retry));
  }
}

asio::awaitable<DeliveryResult> deliver(runtime::Runtime& runtime, const printing::PrinterConfig& config,
                                        const std::vector<std::uint8_t>& payload, const SetState& set_state,
                                        const JobTiming& timing) {
  runtime::AsyncMutex::Guard printer = co_await printer_lock::acquire(config);
  auto transport = Transport::from_config(runtime, config, timing.transport);
  if (!transport) co_return std::unexpected(transport.error());
  DeliveryResult result = co_await send_and_verify(*transport, payload, set_state, timing);
  if (result)
    co_await transport->close();
  else
    co_await transport->abandon();
  co_return result;
}

asio::awaitable<std::expected<std::string, PrintError>> execute_with_retry(
    runtime::Runtime& runtime, PrintJobManagerState& jobs, printing::PrinterConfig config, std::string description,
    std::vector<std::uint8_t> bytes, JobTiming timing) {
  std::string id;
  {
    auto manager = co_await jobs.get_or_init();
    id = manager->create_job(std::move(description));
  }
  std::vector<std::uint8_t> payload = printing::resync_preamble();
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  const SetState set_state = [&jobs, &id](PrintJobState state) -> asio::awaitable<void> {
    auto manager = co_await jobs.get_or_init();
    manager->update_state(id, std::move(state));
  };
  const Deliver deliver_once = [&]() { return deliver(runtime, config, payload, set_state, timing); };
  auto outcome = co_await execute_with_retry_inner(set_state, deliver_once, timing.sleep);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return id;
}

}  // namespace brevol::printers
