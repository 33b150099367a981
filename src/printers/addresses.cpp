/*
 * Parses the printer addresses written in configuration into the forms the transports open. USB
 * text is split on colons into two 16-bit hexadecimal ids and an optional serial. Network text is
 * trimmed and normalised to "host:port", with IPv6 hosts put in brackets and port 9100 filled in
 * when none is written. split_target takes such a target apart again, and every parse failure
 * comes back as a Config PrintError that quotes the offending text.
 */
#include "printers/addresses.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace brevol::printers {
namespace {

using error::PrintError;

PrintError config_error(std::string text) { return {PrintError::Kind::Config, std::move(text)}; }

// Hexadecimal digits of either case after an optional "+"; leading zeros may
// make the text long, the value must still fit 16 bits.
std::optional<std::uint16_t> parse_hex_id(std::string_view piece) {
  // Only one sign is allowed; a lone "+" leaves nothing and is refused the same way as empty text.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : piece) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // The check runs after every digit, so the 32-bit accumulator cannot overflow however many
    // digits come: "0000FFFF" passes, while "10000" fails at its fifth digit.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = text.find(':', start);
    // Every colon ends a piece, so "a::b" gives "a", "" and "b", a trailing colon gives a final
    // empty piece, and text without a colon gives one piece.
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return pieces;
    start = colon + 1;
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::expected<UsbAddress, PrintError> parse_usb_address(std::string_view address) {
  std::vector<std::string_view> pieces = split_colons(address);
  if (pieces.size() < 2)
    return std::unexpected(config_error(fmt::format("Invalid USB address format '{}', expected 'VID:PID'", address)));
  auto vendor = parse_hex_id(pieces[0]);
  if (!vendor) return std::unexpected(config_error(fmt::format("Invalid vendor ID: {}", pieces[0])));
  auto product = parse_hex_id(pieces[1]);
  if (!product) return std::unexpected(config_error(fmt::format("Invalid product ID: {}", pieces[1])));
  UsbAddress parsed{*vendor, *product, std::nullopt};
  if (pieces.size() > 2) {
    // The serial starts right after the second colon, found from the lengths of the first two
    // pieces rather than by joining the later pieces, so its colons survive: for "04b8:0e28:A:B"
    // that is 4+1+4 = 9, and the serial is "A:B".
    std::size_t second_colon = pieces[0].size() + 1 + pieces[1].size();
    parsed.serial = std::string(address.substr(second_colon + 1));
  }
  return parsed;
}

std::expected<std::string, PrintError> parse_network_address(std::string_view address) {
  std::string_view text = trim(address);
  if (text.empty()) return std::unexpected(config_error("Network address is empty"));
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(
          config_error(fmt::format("Malformed IPv6 address '{}': missing the closing bracket", address)));
    std::string_view host = text.substr(1, close - 1);
    if (host.empty())
      return std::unexpected(
          config_error(fmt::format("Malformed IPv6 address '{}': nothing between the brackets", address)));
    std::string_view rest = text.substr(close + 1);
    // A port needs at least one character after the colon, so "[::1]" and "[::1]:" both get 9100,
    // and text after the bracket that does not start with ':' is dropped.
    std::string_view port = rest.size() > 1 && rest.front() == ':' ? rest.substr(1) : default_network_port;
    return fmt::format("[{}]:{}", host, port);
  }
  std::size_t colons = std::count(text.begin(), text.end(), ':');
  // Two or more colons without brackets are read as a bare IPv6 host, so no port can be given this
  // way: "fe80::1" becomes "[fe80::1]:9100".
  if (colons >= 2) return fmt::format("[{}]:{}", text, default_network_port);
  if (colons == 1) {
    std::size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.empty() || port.empty())
      return std::unexpected(
          config_error(fmt::format("Malformed network address '{}': expected HOST or HOST:PORT", address)));
    return fmt::format("{}:{}", host, port);
  }
  return fmt::format("{}:{}", text, default_network_port);
}

HostPort split_target(std::string_view target) {
  // The last colon divides host from port, so "[fe80::1]:9100" splits into "fe80::1" and "9100".
  std::size_t colon = target.rfind(':');
  std::string_view host = target.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(target.substr(colon + 1))};
}

}  // namespace brevol::printers
