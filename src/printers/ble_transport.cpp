/*
 * Connects to a BLE printer through the adapter's bus and sends it bytes, reading answers back
 * from notifications. `connect` finds the device by address, connects it if needed, waits for
 * service discovery and picks the write and notify characteristics and the MTU. Only a
 * `BleTransport` that `connect` completes reaches the caller. Every bus call runs through the
 * runtime's `run_blocking`. The `made_link_` flag decides whether `release` ends the link or only
 * the notifications.
 */
#include "printers/ble_transport.h"

#include <algorithm>

#include <fmt/format.h>

namespace brevol::printers::ble {

using error::PrintError;
using Kind = PrintError::Kind;

// Example: profile 512 and negotiated 185 give 185. Negotiated 10 gives min 10, then the floor
// raises it to 20. Without a negotiated value the profile's MTU is used, still floored at 20.
std::uint32_t link_mtu(std::uint32_t profile_mtu, std::optional<std::uint16_t> negotiated) {
  const std::uint32_t assumed = negotiated ? std::min<std::uint32_t>(profile_mtu, *negotiated) : profile_mtu;
  return std::max(assumed, min_mtu);
}

// The pointer points into `found`, so it is valid only while that vector is alive and unchanged.
// It is null when no characteristic has the write UUID.
const Characteristic* pick_write_characteristic(const std::vector<Characteristic>& found, const BleProfile& profile) {
  auto in_service = std::ranges::find_if(found, [&](const Characteristic& c) {
    return c.uuid == profile.write_uuid && c.service_uuid == profile.service_uuid;
  });
  if (in_service != found.end()) return &*in_service;
  auto anywhere = std::ranges::find_if(found, [&](const Characteristic& c) { return c.uuid == profile.write_uuid; });
  return anywhere != found.end() ? &*anywhere : nullptr;
}

namespace {

// Waits for BlueZ to finish service discovery, at most the services limit.
asio::awaitable<std::expected<void, PrintError>> services_resolved(BleAdapterState& state, std::shared_ptr<Bus> bus,
                                                                   std::string device) {
  const BleLinkTiming& timing = state.timing();
  const auto deadline = std::chrono::steady_clock::now() + timing.services;
  // The deadline is checked only after a "not resolved" answer, so at least one poll happens even
  // when the limit is zero. A bus error ends the wait at once.
  for (;;) {
    auto resolved = co_await state.runtime().run_blocking([&] { return bus->services_resolved(device); });
    if (!resolved) co_return std::unexpected(ble_failure("Failed to discover services", resolved.error()));
    if (*resolved) co_return std::expected<void, PrintError>{};
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(PrintError(
          Kind::Ble, fmt::format("Failed to discover services: not resolved within {} ms", timing.services.count())));
    co_await timing.sleep(timing.services_poll);
  }
}

}  // namespace

asio::awaitable<std::expected<BleTransport, PrintError>> BleTransport::connect(
    std::shared_ptr<BleAdapterState> adapter_state, std::string device_id, BleProfile profile) {
  auto adapter = co_await adapter_state->get_adapter();
  if (!adapter) co_return std::unexpected(adapter.error());
  runtime::Runtime& runtime = adapter_state->runtime();
  std::shared_ptr<Bus> bus = adapter->bus;
  auto devices = co_await runtime.run_blocking([&] { return bus->devices(adapter->path); });
  if (!devices) co_return std::unexpected(ble_failure("Failed to list peripherals", devices.error()));
  // Exact string match of the address against `device_id`. The first match wins.
  auto device = std::ranges::find_if(*devices, [&](const Device& d) { return d.address == device_id; });
  if (device == devices->end())
    co_return std::unexpected(PrintError(Kind::PrinterNotFound, fmt::format("BLE device not found: {}", device_id)));

  BleTransport link;
  link.adapter_state_ = adapter_state;
  link.bus_ = bus;
  link.device_path_ = device->path;
  // An already-connected device leaves `made_link_` false, so a later `release` keeps its link up.
  if (!device->connected) {
    const auto limit = adapter_state->timing().connect;
    auto connected = co_await runtime.run_blocking([&] { return bus->connect(link.device_path_, limit); });
    // BlueZ goes on connecting after our call gives up; asking it to
    // disconnect ends that, so the adapter is free for the next try.
    if (!connected) co_await runtime.run_blocking([&] { (void)bus->disconnect(link.device_path_); });
    // A timed-out connect becomes the generic timeout error. Every other bus failure keeps its own
    // message under "Failed to connect".
    if (!connected && connected.error().timed_out) co_return std::unexpected(PrintError::timeout());
    if (!connected) co_return std::unexpected(ble_failure("Failed to connect", connected.error()));
    link.made_link_ = true;
  }
  // From here a failure drops `link`, whose destructor does not touch the
  // bus, so the link it made is ended explicitly.
  auto give_up = [&](PrintError failure) -> asio::awaitable<std::expected<BleTransport, PrintError>> {
    co_await link.release();
    co_return std::unexpected(std::move(failure));
  };
  if (auto resolved = co_await services_resolved(*adapter_state, bus, link.device_path_); !resolved)
    co_return co_await give_up(resolved.error());
  auto found = co_await runtime.run_blocking([&] { return bus->characteristics(link.device_path_); });
  if (!found) co_return co_await give_up(ble_failure("Failed to discover services", found.error()));
  const Characteristic* writer = pick_write_characteristic(*found, profile);
  if (!writer)
    co_return co_await give_up(
        PrintError(Kind::Ble, fmt::format("Write characteristic {} not found on device", profile.write_uuid)));
  link.write_path_ = writer->path;
  // The MTU comes from the chosen characteristic's negotiated value, not from any other
  // characteristic.
  link.mtu_ = link_mtu(profile.mtu, writer->mtu);
  if (profile.notify_uuid) {
    // The notify UUID is matched in any service, first hit. If none is found, `notify_` stays
    // empty and `read_byte` fails.
    auto notify = std::ranges::find_if(*found, [&](const Characteristic& c) { return c.uuid == *profile.notify_uuid; });
    if (notify != found->end()) link.notify_ = notify->path;
  }
  co_return std::move(link);
}

asio::awaitable<bool> BleTransport::is_connected() {
  auto connected = co_await adapter_state_->runtime().run_blocking([&] { return bus_->connected(device_path_); });
  // Both a bus error and a false answer read as disconnected.
  co_return connected.value_or(false);
}

asio::awaitable<void> BleTransport::stop_notifications() {
  // Without a subscription there is nothing to stop. Otherwise the stop's result is ignored and
  // the subscription is dropped anyway.
  if (!notifications_) co_return;
  co_await adapter_state_->runtime().run_blocking([&] { (void)bus_->stop_notify(*notify_); });
  notifications_.reset();
}

asio::awaitable<void> BleTransport::disconnect() {
  co_await stop_notifications();
  co_await adapter_state_->runtime().run_blocking([&] { (void)bus_->disconnect(device_path_); });
}

asio::awaitable<void> BleTransport::release() {
  // A link found already connected belongs to someone else, so only our notification subscription
  // is ended.
  if (made_link_) {
    co_await disconnect();
  } else {
    co_await stop_notifications();
  }
}

asio::awaitable<std::expected<void, PrintError>> BleTransport::write(std::span<const std::uint8_t> bytes,
                                                                     std::size_t& sent) {
  // `mtu_` is at least 20, so a piece is at least 17 bytes. Example: MTU 20 and 40 bytes give
  // pieces of 17, 17 and 6, with two gaps between them. Empty input writes nothing and succeeds.
  const std::size_t piece_size = std::max<std::size_t>(mtu_ - write_overhead, 1);
  const BleLinkTiming& timing = adapter_state_->timing();
  for (std::size_t at = 0; at < bytes.size(); at += piece_size) {
    // The gap goes only between pieces, never before the first.
    if (at > 0) co_await timing.sleep(timing.piece_gap);
    const auto piece = bytes.subspan(at, std::min(piece_size, bytes.size() - at));
    std::vector<std::uint8_t> value(piece.begin(), piece.end());
    auto written = co_await adapter_state_->runtime().run_blocking(
        [&] { return bus_->write(write_path_, value, timing.write); });
    if (!written && written.error().timed_out) co_return std::unexpected(PrintError::timeout());
    if (!written) co_return std::unexpected(ble_failure("BLE write failed", written.error()));
    // `sent` is added to, not reset. After a failure it still counts the pieces written before it.
    sent += piece.size();
  }
  co_return std::expected<void, PrintError>{};
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> BleTransport::read_byte(std::chrono::milliseconds limit) {
  if (!notify_) co_return std::unexpected(PrintError(Kind::Ble, "No notify characteristic available for reading"));
  runtime::Runtime& runtime = adapter_state_->runtime();
  // The subscription is made on the first read and kept across reads until `stop_notifications`.
  if (!notifications_) {
    auto subscribed = co_await runtime.run_blocking([&] { return bus_->subscribe(*notify_); });
    if (!subscribed) co_return std::unexpected(ble_failure("Failed to subscribe to notifications", subscribed.error()));
    notifications_ = std::move(*subscribed);
  }
  auto value = co_await runtime.run_blocking([&] { return notifications_->next(limit); });
  // A notification with no bytes counts the same as none arriving in time. Only the first byte is
  // returned, and the rest of that notification is lost.
  if (!value || value->empty()) co_return std::unexpected(PrintError::timeout());
  co_return value->front();
}

}  // namespace brevol::printers::ble
