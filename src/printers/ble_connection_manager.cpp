/*
 * Implements the connection manager's connect, disconnect and status calls and the keep-alive task
 * each connect starts. connect opens a link, stores it, records the reconnect target, raises the
 * generation and spawns a keep-alive bound to that generation with a fresh stop channel.
 * disconnect closes the stop channel and the link and raises the generation too. The keep-alive
 * wakes each interval, and when the link is down runs attempt_reconnect, which compares its
 * generation with the current one before and after every wait, so a newer connect or disconnect
 * wins.
 */
#include "printers/ble_connection_manager.h"

#include <fmt/format.h>

#include "printers/status.h"
#include "runtime/timers.h"
#include "support/log.h"

namespace brevol::printers::ble {

using error::PrintError;

namespace {

// The event every alert goes out under; the word passed to alert becomes a PrinterAlert payload.
constexpr std::string_view alert_event = "printer-alert";

// Whether the stop signal came (or its sender went) within `interval`.
asio::awaitable<bool> stopped_within(std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> stop,
                                     std::chrono::milliseconds interval) {
  auto receive = [](auto channel) -> asio::awaitable<void> {
    try {
      co_await channel->async_receive(asio::use_awaitable);
    } catch (const asio::system_error&) {
      // A closed channel is the signal too.
    }
  };
  // True when the receive ended before the interval ran out. A timeout leaves the outcome empty,
  // and the loop then checks the link.
  auto outcome = co_await runtime::with_timeout(receive(std::move(stop)), interval);
  co_return outcome.has_value();
}

}  // namespace

void BleConnectionManager::alert(std::string_view word) {
  emit_(alert_event, nlohmann::ordered_json(PrinterAlert(std::string(word))));
}

asio::awaitable<void> BleConnectionManager::replace_transport(BleTransport link) {
  if (transport_) {
    // BlueZ keeps one link per device: disconnecting an old transport of the
    // same printer would take the new link down with it.
    if (transport_->device_path() != link.device_path()) co_await transport_->disconnect();
    // The stored transport is dropped either way, even when it was left connected because the new
    // link is to the same device.
    transport_.reset();
  }
  transport_.emplace(std::move(link));
}

asio::awaitable<std::expected<void, PrintError>> BleConnectionManager::connect(std::string device_id,
                                                                               BleProfile profile) {
  auto link = co_await BleTransport::connect(adapter_state_, device_id, profile);
  if (!link) co_return std::unexpected(link.error());
  // The lock is taken only once the link is open, so a slow connect does not hold up is_connected
  // or the keep-alive, and a failed connect leaves the old state untouched.
  auto held = co_await mutex_.lock();
  // Dropping the old stop handle closes its channel, so the previous keep-alive ends at its next
  // wait.
  keep_alive_stop_.reset();
  co_await replace_transport(std::move(*link));
  reconnect_target_ = ReconnectTarget{std::move(device_id), std::move(profile)};
  // The new keep-alive carries this generation. Any later connect or disconnect raises the
  // counter, and so marks this keep-alive's reconnects as superseded.
  const std::uint64_t generation = ++generation_;
  auto stop = std::make_shared<StopChannel>(adapter_state_->runtime().executor(), 1);
  keep_alive_stop_.emplace(stop);
  // The task owns a shared pointer to the manager, keeping it alive until the loop returns.
  adapter_state_->runtime().spawn(keep_alive_loop(shared_from_this(), std::move(stop), generation));
  alert("ble_connected");
  co_return std::expected<void, PrintError>{};
}

asio::awaitable<void> BleConnectionManager::disconnect() {
  auto held = co_await mutex_.lock();
  keep_alive_stop_.reset();
  if (transport_) {
    co_await transport_->disconnect();
    transport_.reset();
  }
  // Raised even when no link was held, so a reconnect series still under way finds itself
  // superseded at its next check.
  ++generation_;
  alert("ble_disconnected");
}

asio::awaitable<bool> BleConnectionManager::is_connected() {
  auto held = co_await mutex_.lock();
  if (!transport_) co_return false;
  // The transport's check is awaited with the lock held, so connect and disconnect wait for it to
  // finish.
  co_return co_await transport_->is_connected();
}

asio::awaitable<void> BleConnectionManager::keep_alive_loop(std::shared_ptr<BleConnectionManager> self,
                                                            std::shared_ptr<StopChannel> stop,
                                                            std::uint64_t generation) {
  for (;;) {
    if (co_await stopped_within(stop, self->timing_.interval)) co_return;
    if (co_await self->is_connected()) continue;
    log::warn(ble_log_target, "BLE keep-alive detected disconnect, attempting reconnect");
    auto outcome = co_await self->attempt_reconnect(generation);
    if (!outcome) {
      log::error(ble_log_target, "BLE keep-alive reconnect failed: {}", outcome.error().display());
      co_return;
    }
    // A newer connect or disconnect took over, so the task ends without touching state.
    if (*outcome == Reconnected::Superseded) co_return;
    // The loop goes on watching the new link under the same generation, since a reconnect does not
    // raise it.
    log::info(ble_log_target, "BLE keep-alive reconnect succeeded");
  }
}

asio::awaitable<bool> BleConnectionManager::superseded(std::uint64_t generation) {
  auto held = co_await mutex_.lock();
  co_return generation != generation_;
}

asio::awaitable<std::expected<BleConnectionManager::Reconnected, PrintError>> BleConnectionManager::attempt_reconnect(
    std::uint64_t generation) {
  std::optional<ReconnectTarget> target;
  {
    auto held = co_await mutex_.lock();
    // Copied out so that the lock is not held across the sleeps and connects below.
    target = reconnect_target_;
  }
  if (!target)
    co_return std::unexpected(PrintError(PrintError::Kind::Ble, "No connection parameters available for reconnect"));
  if (co_await superseded(generation)) co_return Reconnected::Superseded;
  for (int attempt = 1; attempt <= reconnect_attempts; ++attempt) {
    // The delays are reconnect_unit times 1, 2 and 4 for attempts 1 to 3. With the default unit of
    // 1000 ms that is 1 s, 2 s and 4 s, and the factor is logged as those seconds.
    const int factor = 1 << (attempt - 1);
    log::info(ble_log_target, "BLE reconnect attempt {}/{} (delay: {}s)", attempt, reconnect_attempts, factor);
    co_await adapter_state_->timing().sleep(timing_.reconnect_unit * factor);
    // Checked again after each delay, so a choice the cashier makes during the sleep stops the
    // series before another connect.
    if (co_await superseded(generation)) co_return Reconnected::Superseded;
    auto link = co_await BleTransport::connect(adapter_state_, target->device_id, target->profile);
    if (!link) {
      log::warn(ble_log_target, "BLE reconnect attempt {} failed: {}", attempt, link.error().display());
      continue;
    }
    auto held = co_await mutex_.lock();
    // The generation is compared again under the lock because a connect or disconnect may have run
    // while this link was being opened.
    if (generation != generation_) {
      // The cashier connected or disconnected meanwhile: that choice stands.
      // A link to the printer now held is shared, so it is left up.
      const bool shared = transport_ && transport_->device_path() == link->device_path();
      if (!shared) co_await link->disconnect();
      co_return Reconnected::Superseded;
    }
    co_await replace_transport(std::move(*link));
    alert("ble_reconnected");
    log::info(ble_log_target, "BLE reconnect succeeded on attempt {}", attempt);
    co_return Reconnected::Stored;
  }
  // Every attempt failed. Unless the series was superseded meanwhile, the dead link is dropped
  // without a disconnect call and the permanent alert is sent; the error ends the keep-alive.
  auto held = co_await mutex_.lock();
  if (generation != generation_) co_return Reconnected::Superseded;
  transport_.reset();
  alert("ble_disconnect_permanent");
  co_return std::unexpected(
      PrintError(PrintError::Kind::Ble, fmt::format("BLE reconnection failed after {} attempts", reconnect_attempts)));
}

}  // namespace brevol::printers::ble
