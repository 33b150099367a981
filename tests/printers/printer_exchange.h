// Shared test helpers: a runtime, a network PrinterConfig for a fake
// printer, and running one exchange (open, use, close) to the end.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "printers/transport.h"
#include "printing/types.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "testing/test_limit.h"

namespace brevol::testing {

inline const std::chrono::milliseconds watchdog = brevol_testing::test_limit(std::chrono::seconds(120));

inline printing::PrinterConfig printer_config(printing::ConnectionType type, std::string address) {
  printing::PrinterConfig config;
  config.connection_type = type;
  config.address = std::move(address);
  return config;
}

inline printing::PrinterConfig network_printer(std::string address) {
  return printer_config(printing::ConnectionType::Network, std::move(address));
}

inline std::size_t count_requests(const std::vector<std::uint8_t>& bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i)
    if (bytes[i] == 0x10 && bytes[i + 1] == 0x04) ++count;
  return count;
}

// Opens a transport for the config, runs `use` on it and closes it.
template <class T>
T with_transport(runtime::Runtime& runtime, const printing::PrinterConfig& config,
                 std::function<asio::awaitable<T>(printers::Transport&)> use,
                 printers::TransportLimits limits = {}) {
  auto run = [](runtime::Runtime& rt, printing::PrinterConfig config, printers::TransportLimits limits,
                std::function<asio::awaitable<T>(printers::Transport&)> use) -> asio::awaitable<T> {
    auto transport = printers::Transport::from_config(rt, config, limits);
    if (!transport) throw std::runtime_error(transport.error().display());
    T result = co_await use(*transport);
    co_await transport->close();
    co_return result;
  };
  return runtime::run_sync(runtime, run(runtime, config, limits, std::move(use)), watchdog);
}

}  // namespace brevol::testing
