// BleConnectionManager: the till's one connected Bluetooth LE printer, and
// the keep-alive that watches it. A state object the host registers at
// start-up, idle then.
//
//   co_await manager->connect("AA:BB:CC:DD:EE:FF", generic_profile());  // "ble_connected"
//   bool up = co_await manager->is_connected();
//   co_await manager->disconnect();                                     // "ble_disconnected"
//
// Every connect starts a keep-alive task that checks the link each interval
// (30 s) and, when it is down, makes up to three reconnect attempts after
// 1, 2 and 4 s ("ble_reconnected", or "ble_disconnect_permanent" and the task
// ends). Its outcomes are log lines and alerts on "printer-alert", never a
// caller's error.
//
// All state is under one asynchronous lock. The commands hold it for their
// whole work; the keep-alive only to check the link, to read what to
// reconnect to and to store a result, never across a wait or a connect. A
// generation number, raised by each connect and disconnect, keeps a
// reconnect series that finishes late from reviving or replacing a newer
// choice of the cashier's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "error/print_error.h"
#include "printers/ble_adapter.h"
#include "printers/ble_profiles.h"
#include "printers/ble_transport.h"
#include "printers/jobs.h"
#include "runtime/async_mutex.h"

namespace brevol::printers::ble {

inline constexpr std::string_view ble_log_target = "brevol_pos_lib::printing::ble";
inline constexpr int reconnect_attempts = 3;

struct KeepAliveTiming {
  std::chrono::milliseconds interval{30'000};
  // The first reconnect delay; each later one doubles it.
  std::chrono::milliseconds reconnect_unit{1'000};
};

class BleConnectionManager : public std::enable_shared_from_this<BleConnectionManager> {
 public:
  BleConnectionManager(std::shared_ptr<BleAdapterState> adapter_state, EmitEvent emit, KeepAliveTiming timing = {})
      : adapter_state_(std::move(adapter_state)), emit_(std::move(emit)), timing_(timing) {}

  // Opens the link before taking the lock; a failure changes nothing.
  asio::awaitable<std::expected<void, error::PrintError>> connect(std::string device_id, BleProfile profile);
  // Always sends "ble_disconnected"; the reconnect target stays.
  asio::awaitable<void> disconnect();
  asio::awaitable<bool> is_connected();

 private:
  // Nothing is ever sent: closing is the signal. (Asio 1.22 cannot build a
  // channel whose only argument is the error code.)
  using StopChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  // The sending half of a keep-alive's stop signal: closing the channel,
  // or dropping this, ends the task at its next wait.
  class KeepAliveStop {
   public:
    explicit KeepAliveStop(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
    KeepAliveStop(KeepAliveStop&& other) noexcept = default;
    KeepAliveStop& operator=(KeepAliveStop&&) = delete;
    ~KeepAliveStop() {
      if (channel_) channel_->close();
    }

   private:
    std::shared_ptr<StopChannel> channel_;
  };

  struct ReconnectTarget {
    std::string device_id;
    BleProfile profile;
  };

  enum class Reconnected { Stored, Superseded };

  static asio::awaitable<void> keep_alive_loop(std::shared_ptr<BleConnectionManager> self,
                                               std::shared_ptr<StopChannel> stop, std::uint64_t generation);
  // A series stops once a connect or disconnect came after the link it
  // watched was made.
  asio::awaitable<std::expected<Reconnected, error::PrintError>> attempt_reconnect(std::uint64_t generation);
  asio::awaitable<bool> superseded(std::uint64_t generation);
  // Puts a new link in place of the stored one (under the lock).
  asio::awaitable<void> replace_transport(BleTransport link);
  void alert(std::string_view word);

  std::shared_ptr<BleAdapterState> adapter_state_;
  EmitEvent emit_;
  KeepAliveTiming timing_;

  runtime::AsyncMutex mutex_;
  // Under mutex_:
  std::optional<KeepAliveStop> keep_alive_stop_;
  std::optional<BleTransport> transport_;
  std::optional<ReconnectTarget> reconnect_target_;  // set by every connect, never cleared
  std::uint64_t generation_ = 0;
};

}  // namespace brevol::printers::ble
