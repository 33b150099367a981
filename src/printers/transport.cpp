/*
 * Builds the connection for a printer from its configured connection type, then hands each call to
 * the one kind it holds: USB, serial, network or Bluetooth LE. send, read_byte and bytes_sent go
 * to whichever kind is held. wait_until_taken, finish and abandon act only on a network
 * connection; for the other kinds they end at once or close. send keeps a total of every byte
 * handed to it, so took_everything can compare that total with what the kind reports as taken.
 */
#include "printers/transport.h"

#include "printers/addresses.h"

namespace brevol::printers {

using error::PrintError;
using printing::ConnectionType;

std::expected<Transport, PrintError> Transport::from_config(runtime::Runtime& runtime,
                                                            const printing::PrinterConfig& config,
                                                            TransportLimits limits) {
  // Turns a kind's own expected into one that holds a Transport, and passes its error through
  // unchanged.
  auto wrap = [](auto opened) -> std::expected<Transport, PrintError> {
    if (!opened) return std::unexpected(opened.error());
    return Transport(Kind(std::move(*opened)));
  };
  switch (config.connection_type) {
    case ConnectionType::Usb: {
      auto address = parse_usb_address(config.address);
      if (!address) return std::unexpected(address.error());
      return wrap(UsbTransport::open(runtime, *address, limits.usb_write));
    }
    case ConnectionType::Serial:
    case ConnectionType::BluetoothSpp:
      return wrap(SerialTransport::open(runtime.executor(), config.address, config.baud_rate, limits.serial_timeout));
    case ConnectionType::Network:
      return wrap(NetworkTransport::open(runtime.executor(), config.address, limits.network));
    case ConnectionType::BluetoothLe:
      // Nothing is opened here: the Bluetooth LE kind gets new adapter state for this exchange
      // plus the address, and connects on first use.
      return Transport(Kind(std::in_place_type<ble::BleJobTransport>,
                            std::make_shared<ble::BleAdapterState>(runtime, limits.ble), config.address));
    case ConnectionType::System:
      // A system printer is always refused, with the fixed explanation as the message.
      return std::unexpected(PrintError(PrintError::Kind::Config, std::string(system_refusal)));
  }
  // Reached only when connection_type holds a value that none of the cases names.
  return std::unexpected(PrintError(PrintError::Kind::Config, "unknown connection type"));
}

asio::awaitable<std::expected<void, PrintError>> Transport::send(std::span<const std::uint8_t> bytes) {
  // Added before the send, so a failed send still counts its whole slice as handed over.
  bytes_handed_ += bytes.size();
  return std::visit([bytes](auto& kind) { return kind.send(bytes); }, kind_);
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> Transport::read_byte(std::chrono::milliseconds limit) {
  return std::visit([limit](auto& kind) { return kind.read_byte(limit); }, kind_);
}

namespace {

asio::awaitable<std::expected<void, PrintError>> nothing_to_wait_for() { co_return std::expected<void, PrintError>{}; }

}  // namespace

asio::awaitable<std::expected<void, PrintError>> Transport::wait_until_taken(std::size_t count) {
  // Returns the network kind's awaitable without starting it; every other kind gets one that
  // succeeds at once.
  if (auto* network = std::get_if<NetworkTransport>(&kind_)) return network->wait_until_taken(count);
  return nothing_to_wait_for();
}

asio::awaitable<std::expected<void, PrintError>> Transport::finish(std::chrono::milliseconds limit) {
  if (auto* network = std::get_if<NetworkTransport>(&kind_)) return network->finish(limit);
  return nothing_to_wait_for();
}

asio::awaitable<void> Transport::close() {
  if (auto* ble = std::get_if<ble::BleJobTransport>(&kind_)) {
    // The Bluetooth LE close must be awaited, so it returns here; every other kind closes
    // synchronously in the visit below.
    co_await ble->close();
    co_return;
  }
  std::visit(
      [](auto& kind) {
        // Skips the Bluetooth LE kind at compile time, because its close returns an awaitable that
        // was already handled above.
        if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, ble::BleJobTransport>) kind.close();
      },
      kind_);
}

asio::awaitable<void> Transport::abandon() {
  if (auto* network = std::get_if<NetworkTransport>(&kind_)) {
    // A network connection is reset and not closed; every other kind falls through to a normal
    // close.
    network->abandon();
    co_return;
  }
  co_await close();
}

std::size_t Transport::bytes_sent() const {
  return std::visit([](const auto& kind) { return kind.bytes_sent(); }, kind_);
}

// Before any send, both totals are 0, so this is true.
bool Transport::took_everything() const { return bytes_sent() >= bytes_handed_; }

}  // namespace brevol::printers
