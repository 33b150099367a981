// Our thin Bluetooth LE central over BlueZ's D-Bus API (GDBus): adapters,
// discovery, devices with their advertised data, connecting, GATT
// characteristics, writes and notifications. Every call here blocks its
// thread for at most the limit it is given (or the bus default of a few
// seconds), so callers run them on the blocking pool, never on the main
// thread or a runtime worker.
//
//   auto bus = Bus::open_system();                  // a private connection
//   auto adapters = (*bus)->adapters();
//   auto devices = (*bus)->devices(adapters->front());
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace brevol::printers::ble {

// A failed bus call: the peer's or the library's own text.
struct BusError {
  std::string text;
  bool timed_out = false;
};

template <class T>
using BusResult = std::expected<T, BusError>;

struct Device {
  std::string path;
  std::string address;  // the identifier the page sees
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<std::string> service_uuids;  // lower case, as advertised
  bool connected = false;
};

struct Characteristic {
  std::string path;
  std::string uuid;
  std::string service_uuid;
  std::optional<std::uint16_t> mtu;  // what the link negotiated, when told
};

class Notifications;

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // A connection of its own to the system bus, so that nothing else in the
  // process shares (or closes) it.
  static BusResult<std::shared_ptr<Bus>> open_system();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adapter object paths in path order.
  BusResult<std::vector<std::string>> adapters();
  // Discovery limited to LE devices.
  BusResult<void> start_discovery(const std::string& adapter);
  BusResult<void> stop_discovery(const std::string& adapter);
  // The devices the adapter knows, in path order.
  BusResult<std::vector<Device>> devices(const std::string& adapter);
  BusResult<void> connect(const std::string& device, std::chrono::milliseconds limit);
  BusResult<void> disconnect(const std::string& device);
  BusResult<bool> connected(const std::string& device);
  BusResult<bool> services_resolved(const std::string& device);
  // The device's characteristics in path order, each with its service's UUID.
  BusResult<std::vector<Characteristic>> characteristics(const std::string& device);
  // A write with response.
  BusResult<void> write(const std::string& characteristic, const std::vector<std::uint8_t>& bytes,
                        std::chrono::milliseconds limit);
  // Values are queued from before notifications start.
  BusResult<std::unique_ptr<Notifications>> subscribe(const std::string& characteristic);
  BusResult<void> stop_notify(const std::string& characteristic);

 private:
  friend class Notifications;
  explicit Bus(GDBusConnection* connection) : connection_(connection) {}
  BusResult<GVariant*> call(const std::string& path, const char* interface, const char* method, GVariant* args,
                            const GVariantType* reply, std::chrono::milliseconds limit);
  BusResult<GVariant*> property(const std::string& path, const char* interface, const char* name);
  BusResult<GVariant*> managed_objects();

  GDBusConnection* connection_;
};

// The values a characteristic notifies, queued from the moment of
// subscribing; stops listening when dropped (stop_notify tells the
// printer). One thread at a time.
class Notifications {
 public:
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The next value, or nothing once the limit passes.
  std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds limit);

 private:
  friend class Bus;
  Notifications(std::shared_ptr<Bus> bus, std::string path);
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer self);

  std::shared_ptr<Bus> bus_;
  std::string path_;
  GMainContext* context_;
  guint subscription_ = 0;
  std::deque<std::vector<std::uint8_t>> values_;
};

}  // namespace brevol::printers::ble
