/*
 * Gives a PrintError two texts: display for a person and debug for diagnostics, both read from one
 * table indexed by the kind's numeric value. The constructor clears the detail for kinds without
 * one, so a detail passed with Timeout or PrinterBusy affects neither text nor equality.
 */
#include "error/print_error.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace brevol::error {
namespace {

struct KindText {
  std::string_view name;
  std::string_view before;  // text ahead of the detail
  std::string_view after;   // text behind it
  bool has_detail;
};

// Rows must follow Kind's declaration order exactly, since text_of indexes this array by the
// enumerator's value; a new kind needs a row at the same position.
constexpr std::array<KindText, 16> kind_texts{{
    {"PrinterNotFound", "Printer not found: ", "", true},
    {"ConnectionFailed", "Connection failed: ", "", true},
    {"Usb", "USB error: ", "", true},
    {"UsbTransfer", "USB transfer error: ", "", true},
    {"Serial", "Serial port error: ", "", true},
    {"Network", "Network error: ", "", true},
    {"Io", "IO error: ", "", true},
    {"Encoding", "Encoding error: ", "", true},
    {"Timeout", "Timeout waiting for printer response", "", false},
    {"PrinterBusy", "Printer busy", "", false},
    {"StoppedMidJob", "The printer stopped partway through this job (",
     "). Part of it may already be on paper: check it, and reprint only if it did not finish.", true},
    {"Ble", "BLE error: ", "", true},
    {"Config", "Configuration error: ", "", true},
    {"Image", "Image processing error: ", "", true},
    {"Render", "Render error: ", "", true},
    {"Serialization", "Serialization error: ", "", true},
}};

const KindText& text_of(PrintError::Kind kind) { return kind_texts[static_cast<std::size_t>(kind)]; }

// A quoted, escaped form of a payload for the debug text.
std::string quoted_for_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

}  // namespace

PrintError::PrintError(Kind kind, std::string detail)
    : kind_(kind), detail_(text_of(kind).has_detail ? std::move(detail) : std::string{}) {}

std::string PrintError::display() const {
  const KindText& text = text_of(kind_);
  // Kinds without detail show only their fixed text, e.g. "Printer busy".
  if (!text.has_detail) return std::string(text.before);
  std::string out;
  // Most kinds have an empty after, so the result is before plus detail; StoppedMidJob wraps the
  // detail in parentheses and follows it with its advice sentence.
  out.reserve(text.before.size() + detail_.size() + text.after.size());
  out.append(text.before).append(detail_).append(text.after);
  return out;
}

std::string PrintError::debug() const {
  const KindText& text = text_of(kind_);
  // Timeout and PrinterBusy give the bare name; for the rest the escaping keeps a detail with a
  // line break on one line, e.g. Io("a\nb").
  if (!text.has_detail) return std::string(text.name);
  return fmt::format("{}({})", text.name, quoted_for_debug(detail_));
}

}  // namespace brevol::error
