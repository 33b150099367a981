// BleAdapterState: the process's Bluetooth adapter, found on first use and
// kept from then on, with the limits every Bluetooth LE link keeps. A state
// object: the host registers one, empty, at start-up.
//
//   auto adapter = co_await state->get_adapter();   // Adapter or PrintError
//
// get_adapter may be awaited from any task; two first calls at once wait for
// each other and only one asks the bus. The bus work runs on the blocking
// pool.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/ble_bus.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"
#include "runtime/timers.h"

namespace brevol::printers::ble {

struct Adapter {
  std::shared_ptr<Bus> bus;
  std::string path;
};

struct BleLinkTiming {
  std::chrono::milliseconds connect{10'000};
  // A printer whose services do not appear within this is given up on.
  std::chrono::milliseconds services{10'000};
  std::chrono::milliseconds services_poll{50};
  std::chrono::milliseconds write{5'000};     // one piece, with response
  std::chrono::milliseconds piece_gap{10};    // between pieces, not after the last
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep = runtime::sleep_for;
};

// A Ble error: "{what}: {the bus's text}".
error::PrintError ble_failure(std::string_view what, const BusError& error);

class BleAdapterState {
 public:
  explicit BleAdapterState(runtime::Runtime& runtime, BleLinkTiming timing = {})
      : runtime_(runtime), timing_(std::move(timing)) {}

  asio::awaitable<std::expected<Adapter, error::PrintError>> get_adapter();

  runtime::Runtime& runtime() { return runtime_; }
  const BleLinkTiming& timing() const { return timing_; }
  // Held by a scan from start to stop: the adapter has one discovery session
  // per client, and a second scan's stop would end the first one's.
  runtime::AsyncMutex& scan_lock() { return scan_lock_; }

 private:
  runtime::Runtime& runtime_;
  BleLinkTiming timing_;
  runtime::AsyncMutex lock_;
  std::optional<Adapter> adapter_;  // under lock_
  runtime::AsyncMutex scan_lock_;
};

}  // namespace brevol::printers::ble
