#include "printers/printer_lock.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "printers/addresses.h"

namespace brevol::printers::printer_lock {
namespace {

using printing::ConnectionType;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A port reached through a symbolic link (/dev/serial/by-id/...) is the same
// port as its device: both must map to one lock.
std::string resolved_port(std::string_view path) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(path), error);
  return error ? std::string(path) : real.string();
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> locks;
};

Registry& registry() {
  // Never destroyed: a guard may still be let go while the process exits.
  static Registry* instance = new Registry;
  return *instance;
}

std::shared_ptr<runtime::AsyncMutex> lock_for(const std::string& key) {
  Registry& r = registry();
  std::lock_guard hold(r.mutex);
  auto& lock = r.locks[key];
  if (!lock) lock = std::make_shared<runtime::AsyncMutex>();
  return lock;
}

}  // namespace

std::string device_key(const printing::PrinterConfig& config) {
  const std::string_view address = trim(config.address);
  switch (config.connection_type) {
    case ConnectionType::Usb: {
      auto usb = parse_usb_address(address);
      if (!usb) return "usb:" + ascii_upper(address);
      return fmt::format("usb:{:04X}:{:04X}", usb->vendor_id, usb->product_id);
    }
    case ConnectionType::Network: {
      auto target = parse_network_address(address);
      return "net:" + ascii_lower(target ? std::string_view(*target) : address);
    }
    case ConnectionType::Serial:
    case ConnectionType::BluetoothSpp:
      return "serial:" + ascii_upper(resolved_port(address));
    case ConnectionType::BluetoothLe:
      return "ble:" + ascii_upper(address);
    case ConnectionType::System:
      return "system:" + std::string(address);
  }
  return "unknown:" + std::string(address);
}

asio::awaitable<runtime::AsyncMutex::Guard> acquire(const printing::PrinterConfig& config) {
  // The lock lives in the registry for good, so the guard may outlive this
  // handle.
  std::shared_ptr<runtime::AsyncMutex> lock = lock_for(device_key(config));
  co_return co_await lock->lock();
}

}  // namespace brevol::printers::printer_lock
