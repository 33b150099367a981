// A printer's health from its four DLE EOT status bytes, and the alerts that
// rise between two readings. The queries talk to an open Transport whose
// caller holds the printer's lock; everything else is pure.
//
//   auto status = co_await query_printer_status(transport);   // 4 requests
//   for (auto& alert : detect_alerts(previous, *status)) ...
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/print_error.h"

namespace brevol::printers {

class Transport;

enum class StatusSeverity { ok, warning, error };

struct PrinterStatus {
  bool reachable = false;
  bool online = false;
  bool cover_open = false;
  bool paper_near_end = false;
  bool paper_present = true;
  bool drawer_open = false;
  bool cutter_error = false;
  bool recoverable_error = false;
  bool unrecoverable_error = false;
  StatusSeverity severity = StatusSeverity::error;
  std::string summary_key;
  std::optional<std::string> last_updated;  // RFC 3339, "+00:00"

  // Byte 1 printer status, 2 offline cause, 3 error cause, 4 roll paper.
  static PrinterStatus from_responses(const std::array<std::uint8_t, 4>& bytes,
                                      std::chrono::system_clock::time_point now);
  // A printer that cannot be opened or does not answer.
  static PrinterStatus unreachable(std::chrono::system_clock::time_point now);
  // A printer that is there but has no way to report its status.
  static PrinterStatus assumed_ready(std::chrono::system_clock::time_point now);

  bool operator==(const PrinterStatus&) const = default;
};

void to_json(nlohmann::ordered_json& out, const PrinterStatus& status);

struct PrinterAlert {
  // alert_type and message both the word; the page picks its own wording.
  explicit PrinterAlert(std::string word) : alert_type(word), message(std::move(word)) {}
  std::string alert_type;
  std::string message;

  bool operator==(const PrinterAlert&) const = default;
};

void to_json(nlohmann::ordered_json& out, const PrinterAlert& alert);

// The conditions that became true from `previous` to `current`.
std::vector<PrinterAlert> detect_alerts(const PrinterStatus& previous, const PrinterStatus& current);

// Bits 1 and 4 set, 0 and 7 clear, as every DLE EOT answer is.
bool is_status_byte(std::uint8_t byte);

inline constexpr std::chrono::milliseconds status_reply_limit{500};

// DLE EOT n, one answer byte within the limit.
asio::awaitable<std::expected<std::uint8_t, error::PrintError>> query_status_byte(
    Transport& transport, std::uint8_t request, std::chrono::milliseconds limit = status_reply_limit);
// Requests 1 to 4 in turn; the first failure ends the query.
asio::awaitable<std::expected<PrinterStatus, error::PrintError>> query_printer_status(
    Transport& transport, std::chrono::milliseconds limit = status_reply_limit);

// One read that drops a byte the printer sent unasked waits this long.
inline constexpr std::chrono::milliseconds discard_read_limit{20};

// DLE EOT n on a connection that carried a job or a page, where the answer
// has to show that the printer read everything sent before the request.
// What the printer sent before is dropped first (reads of `discard_read`
// while they find a byte, at most 64); a printer that went meanwhile is that
// read's error. A status byte counts only when, as it is read, the transport
// shows every byte sent as taken (Transport::took_everything): a printer
// that read the request has taken it and all before it, while a byte it sent
// earlier can come before that. Such a byte is refused with ConnectionFailed.
asio::awaitable<std::expected<std::uint8_t, error::PrintError>> query_status_byte_after_sending(
    Transport& transport, std::uint8_t request, std::chrono::milliseconds limit,
    std::chrono::milliseconds discard_read);

// The four requests that way, also telling how many were answered before a
// failure ended them: any answer shows that the printer read everything
// sent before its request, even when the connection went straight after.
struct StatusReplies {
  std::expected<PrinterStatus, error::PrintError> status;
  std::size_t answered = 0;
};
asio::awaitable<StatusReplies> query_status_replies(Transport& transport, std::chrono::milliseconds limit,
                                                    std::chrono::milliseconds discard_read);

}  // namespace brevol::printers
