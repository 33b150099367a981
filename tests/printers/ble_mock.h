// A private system bus with python3-dbusmock's BlueZ template on it, for the
// Bluetooth LE tests: adapters, devices with or without name and RSSI, GATT
// services and characteristics, and printers that connect, fail, hang or
// switch off. Points DBUS_SYSTEM_BUS_ADDRESS at the bus while it lives; both
// processes end with it (and with the test process, should that die).
//
//   BluezMock bluez;
//   bluez.add_adapter("hci0");
//   bluez.add_device({.address = "AA:BB:CC:DD:EE:01", .name = "Kitchen"});
//   bluez.add_gatt("AA:BB:CC:DD:EE:01", "0000ff00-...", {{.uuid = "0000ff02-..."}});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace brevol::testing {

// What a device does when asked to connect.
enum class OnConnect {
  Succeed,         // connected, services resolved
  Fail,            // org.bluez.Error.Failed "Page Timeout"
  Hang,            // answers after 2 s
  LinkOnly,        // connected, but services never resolve
  FailThenSucceed  // fails once, then succeeds
};

struct MockDevice {
  std::string address;
  std::optional<std::string> name = {};
  std::optional<std::int16_t> rssi = {};
  std::vector<std::string> uuids = {};
  OnConnect on_connect = OnConnect::Succeed;
};

struct MockCharacteristic {
  std::string uuid;
  std::optional<std::uint16_t> mtu = {};
  // Notified as soon as notifications start.
  std::optional<std::uint8_t> greeting = {};
};

class BluezMock {
 public:
  // Without BlueZ, the bus alone.
  struct BusOnly {};
  explicit BluezMock(BusOnly);
  BluezMock();
  ~BluezMock();
  BluezMock(const BluezMock&) = delete;
  BluezMock& operator=(const BluezMock&) = delete;

  void add_adapter(const std::string& name);
  void add_device(const MockDevice& device);
  void set_on_connect(const std::string& address, OnConnect behaviour);
  // The link drops; later connects do as `then` says (fail by default).
  void switch_off(const std::string& address, OnConnect then = OnConnect::Fail);
  // Object paths of the characteristics, in the order given.
  std::vector<std::string> add_gatt(const std::string& address, const std::string& service_uuid,
                                    const std::vector<MockCharacteristic>& characteristics);
  // A real adapter answers a second discovery of one client as in progress.
  void refuse_second_discovery();

  // The link is up and the services resolved, as a slow printer finishes.
  void come_up(const std::string& address);

  std::string device_path(const std::string& address) const;
  bool connected(const std::string& address);
  // The values written to a characteristic, in order.
  std::vector<std::vector<std::uint8_t>> writes(const std::string& characteristic);
  // How often `method` was called on the object.
  std::size_t calls(const std::string& path, const std::string& method);

 private:
  void start_bus();
  void start_bluez();
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args);
  void mock_call(const std::string& path, const char* method, const std::string& text_args);

  brevol_testing::TempDir dir_;
  brevol_testing::ScopedEnv env_;
  pid_t bus_pid_ = -1;
  pid_t bluez_pid_ = -1;
  GDBusConnection* connection_ = nullptr;
  int next_service_ = 1;
};

}  // namespace brevol::testing
