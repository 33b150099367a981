// BleTransport: one connected Bluetooth LE printer, with the characteristic
// that takes its ESC/POS bytes and, when its profile has one, the one whose
// notifications carry bytes back. One owner uses it at a time.
//
//   auto link = co_await BleTransport::connect(adapter_state, "AA:BB:CC:DD:EE:FF", generic_profile());
//   co_await link->write(bytes);     // pieces of the MTU less 3 bytes
//   co_await link->disconnect();
//
// Connecting waits at most the link timing's connect limit (10 s) for the
// link and its services limit for the printer's services; a link this
// transport made and then gave up on is disconnected again, so the adapter is
// never left connecting.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/ble_adapter.h"
#include "printers/ble_profiles.h"

namespace brevol::printers::ble {

inline constexpr std::uint32_t min_mtu = 20;
// ATT's own header in every write.
inline constexpr std::uint32_t write_overhead = 3;

// The profile's MTU, lowered to what the link negotiated when BlueZ tells,
// and never below 20.
std::uint32_t link_mtu(std::uint32_t profile_mtu, std::optional<std::uint16_t> negotiated);

// The characteristic that takes the data: the write UUID within the profile's
// service first, then in any service.
const Characteristic* pick_write_characteristic(const std::vector<Characteristic>& found, const BleProfile& profile);

class BleTransport {
 public:
  static asio::awaitable<std::expected<BleTransport, error::PrintError>> connect(
      std::shared_ptr<BleAdapterState> adapter_state, std::string device_id, BleProfile profile);

  BleTransport(BleTransport&&) noexcept = default;
  BleTransport& operator=(BleTransport&&) noexcept = default;

  // A bus error reads as not connected.
  asio::awaitable<bool> is_connected();
  // Ends notifications and the link; never fails.
  asio::awaitable<void> disconnect();
  // Ends notifications, and the link only when this transport made it: a
  // link the connection manager holds stays up.
  asio::awaitable<void> release();

  // Every byte, in pieces of mtu() - 3 written with response; `sent` counts
  // the bytes of the pieces the printer took.
  asio::awaitable<std::expected<void, error::PrintError>> write(std::span<const std::uint8_t> bytes,
                                                                std::size_t& sent);
  // The first byte of the next notification within the limit.
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);

  std::uint32_t mtu() const { return mtu_; }
  bool has_notify() const { return notify_.has_value(); }
  const std::string& device_path() const { return device_path_; }

 private:
  BleTransport() = default;
  asio::awaitable<void> stop_notifications();

  std::shared_ptr<BleAdapterState> adapter_state_;
  std::shared_ptr<Bus> bus_;
  std::string device_path_;
  std::string write_path_;
  std::optional<std::string> notify_;
  std::uint32_t mtu_ = min_mtu;
  bool made_link_ = false;
  std::unique_ptr<Notifications> notifications_;
};

}  // namespace brevol::printers::ble
