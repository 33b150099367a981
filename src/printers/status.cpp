#include "printers/status.h"

#include <fmt/format.h>

#include "printers/transport.h"
#include "support/rfc3339.h"

namespace brevol::printers {
namespace {

using error::PrintError;

std::string stamp(std::chrono::system_clock::time_point now) {
  return time::format_rfc3339(now, time::Offset::numeric);
}

StatusSeverity severity_of(const PrinterStatus& s) {
  if (!s.paper_present || !s.online || s.cover_open || s.cutter_error || s.unrecoverable_error)
    return StatusSeverity::error;
  if (s.paper_near_end || s.recoverable_error) return StatusSeverity::warning;
  return StatusSeverity::ok;
}

// The most important condition first.
std::string summary_of(const PrinterStatus& s) {
  if (!s.online) return "offline";
  if (!s.paper_present) return "paperOut";
  if (s.cover_open) return "coverOpen";
  if (s.cutter_error) return "cutterError";
  if (s.unrecoverable_error) return "error";
  if (s.paper_near_end) return "paperLow";
  if (s.recoverable_error) return "warning";
  return "ready";
}

constexpr int stale_reads = 64;

// A read that failed because the printer went (reset, closed): unlike a
// read that found nothing in time, there is nobody left to ask.
bool connection_lost(const PrintError& error) { return error.kind() == PrintError::Kind::Io; }

// Reads and drops what the printer sent before a request; the read's error
// when the printer went meanwhile.
asio::awaitable<std::expected<void, PrintError>> discard_stale_input(Transport& transport,
                                                                     std::chrono::milliseconds discard_read) {
  for (int i = 0; i < stale_reads; ++i) {
    auto stale = co_await transport.read_byte(discard_read);
    if (stale) continue;
    if (connection_lost(stale.error())) co_return std::unexpected(stale.error());
    break;
  }
  co_return std::expected<void, PrintError>{};
}

// Requests 1 to 4 in turn through `ask`; the first failure ends them.
template <class Ask>
asio::awaitable<StatusReplies> ask_in_turn(Ask ask) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::uint8_t n = 1; n <= 4; ++n) {
    auto byte = co_await ask(n);
    if (!byte) co_return StatusReplies{std::unexpected(byte.error()), n - 1u};
    bytes[n - 1] = *byte;
  }
  co_return StatusReplies{PrinterStatus::from_responses(bytes, std::chrono::system_clock::now()), bytes.size()};
}

std::string_view severity_text(StatusSeverity severity) {
  switch (severity) {
    case StatusSeverity::ok: return "ok";
    case StatusSeverity::warning: return "warning";
    case StatusSeverity::error: return "error";
  }
  return "error";
}

}  // namespace

PrinterStatus PrinterStatus::from_responses(const std::array<std::uint8_t, 4>& bytes,
                                            std::chrono::system_clock::time_point now) {
  const auto [printer, offline, errors, paper] = bytes;
  PrinterStatus s;
  s.reachable = true;
  s.online = (printer & 0x08) == 0;
  s.drawer_open = (printer & 0x04) != 0;
  s.cover_open = (offline & 0x04) != 0;
  // The offline cause's error flag; bit 6 of the error byte means nothing here.
  s.recoverable_error = (offline & 0x40) != 0;
  s.cutter_error = (errors & 0x08) != 0;
  s.unrecoverable_error = (errors & 0x20) != 0;
  s.paper_near_end = (paper & 0x0C) != 0;
  s.paper_present = (offline & 0x20) == 0 && (paper & 0x60) == 0;
  s.severity = severity_of(s);
  s.summary_key = summary_of(s);
  s.last_updated = stamp(now);
  return s;
}

PrinterStatus PrinterStatus::unreachable(std::chrono::system_clock::time_point now) {
  PrinterStatus s;
  s.severity = StatusSeverity::error;
  s.summary_key = "unreachable";
  s.last_updated = stamp(now);
  return s;
}

PrinterStatus PrinterStatus::assumed_ready(std::chrono::system_clock::time_point now) {
  constexpr std::uint8_t all_well = 0x12;
  return from_responses({all_well, all_well, all_well, all_well}, now);
}

void to_json(nlohmann::ordered_json& out, const PrinterStatus& s) {
  out = nlohmann::ordered_json::object();
  out["reachable"] = s.reachable;
  out["online"] = s.online;
  out["coverOpen"] = s.cover_open;
  out["paperNearEnd"] = s.paper_near_end;
  out["paperPresent"] = s.paper_present;
  out["drawerOpen"] = s.drawer_open;
  out["cutterError"] = s.cutter_error;
  out["recoverableError"] = s.recoverable_error;
  out["unrecoverableError"] = s.unrecoverable_error;
  out["severity"] = severity_text(s.severity);
  out["summaryKey"] = s.summary_key;
  out["lastUpdated"] = s.last_updated ? nlohmann::ordered_json(*s.last_updated) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& out, const PrinterAlert& alert) {
  out = nlohmann::ordered_json::object();
  out["alertType"] = alert.alert_type;
  out["message"] = alert.message;
}

std::vector<PrinterAlert> detect_alerts(const PrinterStatus& previous, const PrinterStatus& current) {
  struct Rise {
    const char* word;
    bool risen;
  };
  const Rise rises[] = {
      {"paper_out", previous.paper_present && !current.paper_present},
      {"paper_near_end", !previous.paper_near_end && current.paper_near_end},
      {"cover_open", !previous.cover_open && current.cover_open},
      {"unreachable", previous.reachable && !current.reachable},
      {"reconnected", !previous.reachable && current.reachable},
      {"cutter_error", !previous.cutter_error && current.cutter_error},
      {"unrecoverable_error", !previous.unrecoverable_error && current.unrecoverable_error},
  };
  std::vector<PrinterAlert> alerts;
  for (const Rise& rise : rises)
    if (rise.risen) alerts.emplace_back(rise.word);
  return alerts;
}

bool is_status_byte(std::uint8_t byte) { return (byte & 0x93) == 0x12; }

asio::awaitable<std::expected<std::uint8_t, PrintError>> query_status_byte(Transport& transport, std::uint8_t request,
                                                                           std::chrono::milliseconds limit) {
  const std::uint8_t dle_eot[] = {0x10, 0x04, request};
  if (auto sent = co_await transport.send(dle_eot); !sent) co_return std::unexpected(sent.error());
  auto byte = co_await transport.read_byte(limit);
  if (!byte) co_return byte;
  if (!is_status_byte(*byte))
    co_return std::unexpected(PrintError(PrintError::Kind::ConnectionFailed,
                                         fmt::format("Invalid DLE EOT response: 0x{:02X} for request n={}", *byte,
                                                     request)));
  co_return byte;
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> query_status_byte_after_sending(
    Transport& transport, std::uint8_t request, std::chrono::milliseconds limit,
    std::chrono::milliseconds discard_read) {
  // Without this a byte that waited since before the request would be read
  // as its answer, and every later answer as the one before it.
  if (auto dropped = co_await discard_stale_input(transport, discard_read); !dropped)
    co_return std::unexpected(dropped.error());
  auto byte = co_await query_status_byte(transport, request, limit);
  // A network printer that read the request has acknowledged it, and its
  // answer carries that acknowledgement, so the count shows it by the time
  // the answer is read; the other kinds took every byte once the request
  // went out. A byte that came while the count was short was sent before
  // the printer read everything: taken as an answer, it would pass a
  // printer that stopped reading halfway.
  if (byte && !transport.took_everything())
    co_return std::unexpected(PrintError(
        PrintError::Kind::ConnectionFailed,
        fmt::format("DLE EOT response 0x{:02X} for request n={} came before the printer took every byte sent", *byte,
                    request)));
  co_return byte;
}

asio::awaitable<StatusReplies> query_status_replies(Transport& transport, std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds discard_read) {
  auto ask = [&transport, limit, discard_read](std::uint8_t n) {
    return query_status_byte_after_sending(transport, n, limit, discard_read);
  };
  co_return co_await ask_in_turn(ask);
}

asio::awaitable<std::expected<PrinterStatus, PrintError>> query_printer_status(Transport& transport,
                                                                               std::chrono::milliseconds limit) {
  auto ask = [&transport, limit](std::uint8_t n) { return query_status_byte(transport, n, limit); };
  StatusReplies replies = co_await ask_in_turn(ask);
  co_return std::move(replies.status);
}

}  // namespace brevol::printers
