/*
 * Runs a private dbus-daemon and a python-dbusmock BlueZ template as child processes and drives
 * them over one GDBus connection. Construction starts the bus, exports its address as
 * DBUS_SYSTEM_BUS_ADDRESS through a scoped environment, then waits until the mock owns the
 * org.bluez name. Adapters, devices, GATT services and characteristics are added as mock objects
 * whose methods are Python snippets, so Connect, Disconnect and discovery behave as each test
 * asks. Recorded method calls are read back through the mock interface to count calls and collect
 * written bytes. The destructor closes the connection, then stops the mock before the bus.
 */
#include "printers/ble_mock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "testing/test_limit.h"

namespace brevol::testing {
namespace {

constexpr const char* mock_interface = "org.freedesktop.DBus.Mock";
// One limit for every blocking wait here: the mock coming up and each D-Bus call.
const auto start_limit = brevol_testing::test_limit(std::chrono::seconds(120));

// Starts argv with its output in `log`; the child ends with this process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env_add,
            int keep_fd = -1) {
  // Taken before fork so the child can tell whether this process already ended before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent died between fork and prctl, no SIGTERM would ever come, so the child ends now.
  if (::getppid() != parent) ::_exit(1);
  // Appended, and both stdout and stderr go to it.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // The copy lands on descriptor 3, where dbus-daemon's --print-address=3 writes; unlike the
  // original, a dup2 copy is not close-on-exec, so it survives execv.
  if (keep_fd >= 0) ::dup2(keep_fd, 3);
  // putenv keeps pointers into env_add's strings, which live until execv replaces the process.
  for (const std::string& entry : env_add) ::putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> args;
  // execv does not search PATH, so argv[0] must be a full path.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// A pid of zero or below is ignored; otherwise the process is signalled and reaped.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The Python body of a device's Connect: Succeed sets Connected and ServicesResolved; Fail raises
// org.bluez.Error.Failed with Page Timeout, the text tests compare; Hang sleeps 2 s; LinkOnly sets
// Connected only; FailThenSucceed counts calls on the object.
std::string on_connect_code(OnConnect behaviour) {
  const std::string up =
      "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True), 'ServicesResolved': dbus.Boolean(True)})";
  const std::string fail = "raise dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')";
  switch (behaviour) {
    case OnConnect::Succeed:
      return up;
    case OnConnect::Fail:
      return fail;
    case OnConnect::Hang:
      return "time.sleep(2)";
    case OnConnect::LinkOnly:
      return "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})";
    case OnConnect::FailThenSucceed:
      // The raise ends the first call, so from the second call on the up line runs.
      return "self.tries = getattr(self, 'tries', 0) + 1\nif self.tries == 1:\n    " + fail + "\n" + up;
  }
  // Reached only for a value outside the enum.
  return up;
}

// Single quotes without escaping; the text must not contain a single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// A bus with no BlueZ, so calls to org.bluez find no owner.
BluezMock::BluezMock(BusOnly) { start_bus(); }

BluezMock::BluezMock() {
  start_bus();
  start_bluez();
}

// The connection is closed before the processes it talks to are stopped.
BluezMock::~BluezMock() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  stop(bluez_pid_);
  stop(bus_pid_);
}

void BluezMock::start_bus() {
  int pipe_fds[2];
  // Close-on-exec keeps the read end out of the child; the write end reaches it only as descriptor
  // 3.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                   (dir_.path() / "bus.log").string(), {}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  // Reads one byte at a time up to the newline; if the daemon exits without writing, read returns
  // 0 once every write end is closed and the address stays empty.
  std::string address;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(pipe_fds[0]);
  if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
  // The code under test and the mock process both find the private bus through this variable.
  env_.set("DBUS_SYSTEM_BUS_ADDRESS", address);
  GError* error = nullptr;
  // As a message bus connection it registers with the daemon, so it can call services by name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) throw std::runtime_error(error->message);
}

void BluezMock::start_bluez() {
  // A private main context, pushed as thread default, so the name watch's callbacks are dispatched
  // only by the loop below.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool owned = false;
  // The watch is set before the mock starts, so the name appearing cannot be missed.
  const guint watch = g_bus_watch_name_on_connection(
      connection_, "org.bluez", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr,
      &owned, nullptr);
  bluez_pid_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5"},
                     (dir_.path() / "bluez.log").string(),
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))});
  bool gave_up = false;
  // Sets gave_up after start_limit milliseconds, ending the wait below.
  GSource* limit = g_timeout_source_new(static_cast<guint>(start_limit.count()));
  g_source_set_callback(
      limit, [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &gave_up,
      nullptr);
  g_source_attach(limit, context);
  while (!owned && !gave_up) g_main_context_iteration(context, TRUE);
  // Destroyed before returning, so the callback can no longer write to the local gave_up.
  g_source_destroy(limit);
  g_source_unref(limit);
  g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!owned) throw std::runtime_error("the BlueZ mock did not come up");
}

// A synchronous call to org.bluez with start_limit as timeout; any D-Bus error becomes an
// exception naming the method and path.
GVariant* BluezMock::call(const std::string& path, const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, "org.bluez", path.c_str(), interface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(start_limit.count()), nullptr, &error);
  if (!reply) {
    std::string text = fmt::format("{} on {}: {}", method, path, error->message);
    g_error_free(error);
    throw std::runtime_error(text);
  }
  return reply;
}

void BluezMock::mock_call(const std::string& path, const char* method, const std::string& text_args) {
  GError* error = nullptr;
  // Arguments in GVariant text format; a parse error throws.
  GVariant* args = g_variant_parse(nullptr, text_args.c_str(), nullptr, nullptr, &error);
  if (!args) throw std::runtime_error(fmt::format("bad arguments {}: {}", text_args, error->message));
  g_variant_unref(call(path, mock_interface, method, args));
}

void BluezMock::add_adapter(const std::string& name) {
  // Adds the adapter under the given name with a fixed alias string.
  g_variant_unref(call("/org/bluez", "org.bluez.Mock", "AddAdapter", g_variant_new("(ss)", name.c_str(), "till")));
}

// Always under hci0: AA:00:00:00:00:01 becomes /org/bluez/hci0/dev_AA_00_00_00_00_01.
std::string BluezMock::device_path(const std::string& address) const {
  std::string path = "/org/bluez/hci0/dev_" + address;
  std::replace(path.begin(), path.end(), ':', '_');
  return path;
}

void BluezMock::add_device(const MockDevice& device) {
  // The @as type makes an empty list parse as a string array.
  std::string uuids = "@as [";
  for (std::size_t i = 0; i < device.uuids.size(); ++i) uuids += (i ? ", " : "") + quoted(device.uuids[i]);
  uuids += "]";
  // Alias falls back to the address; Name and RSSI are only set when given, so an unnamed device
  // has no Name property.
  std::string props = fmt::format(
      "{{'Address': <{}>, 'Alias': <{}>, 'Adapter': <objectpath '/org/bluez/hci0'>, 'UUIDs': <{}>, "
      "'Connected': <false>, 'ServicesResolved': <false>",
      quoted(device.address), quoted(device.name.value_or(device.address)), uuids);
  if (device.name) props += ", 'Name': <" + quoted(*device.name) + ">";
  if (device.rssi) props += fmt::format(", 'RSSI': <int16 {}>", *device.rssi);
  props += "}";
  const std::string disconnect =
      "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(False), 'ServicesResolved': dbus.Boolean(False)})";
  GVariantBuilder methods;
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  // Connect runs the chosen behaviour and Disconnect clears both flags; neither takes or returns
  // arguments.
  g_variant_builder_add(&methods, "(ssss)", "Connect", "", "", on_connect_code(device.on_connect).c_str());
  g_variant_builder_add(&methods, "(ssss)", "Disconnect", "", "", disconnect.c_str());
  GError* error = nullptr;
  GVariant* properties = g_variant_parse(G_VARIANT_TYPE("a{sv}"), props.c_str(), nullptr, nullptr, &error);
  if (!properties) throw std::runtime_error(error->message);
  g_variant_unref(call("/", mock_interface, "AddObject",
                       g_variant_new("(ss@a{sv}a(ssss))", device_path(device.address).c_str(), "org.bluez.Device1",
                                     properties, &methods)));
}

// Replaces only Connect on an existing device.
void BluezMock::set_on_connect(const std::string& address, OnConnect behaviour) {
  g_variant_unref(call(device_path(address), mock_interface, "AddMethod",
                       g_variant_new("(sssss)", "org.bluez.Device1", "Connect", "", "",
                                     on_connect_code(behaviour).c_str())));
}

// The new Connect behaviour is set first, so a reconnect started by the drop already gets it.
void BluezMock::switch_off(const std::string& address, OnConnect then) {
  set_on_connect(address, then);
  mock_call(device_path(address), "UpdateProperties",
            "('org.bluez.Device1', {'Connected': <false>, 'ServicesResolved': <false>})");
}

// Sets both flags without a Connect call.
void BluezMock::come_up(const std::string& address) {
  mock_call(device_path(address), "UpdateProperties",
            "('org.bluez.Device1', {'Connected': <true>, 'ServicesResolved': <true>})");
}

std::vector<std::string> BluezMock::add_gatt(const std::string& address, const std::string& service_uuid,
                                             const std::vector<MockCharacteristic>& characteristics) {
  // Services are numbered across the whole mock and characteristics from 1 within each service, so
  // the first add_printer yields service0001/char0001 (write) and char0002 (notify).
  const std::string service = fmt::format("{}/service{:04x}", device_path(address), next_service_++);
  mock_call("/", "AddObject",
            fmt::format("({}, 'org.bluez.GattService1', {{'UUID': <{}>, 'Device': <objectpath {}>, 'Primary': "
                        "<true>}}, @a(ssss) [])",
                        quoted(service), quoted(service_uuid), quoted(device_path(address))));
  std::vector<std::string> paths;
  for (const MockCharacteristic& c : characteristics) {
    const std::string path = fmt::format("{}/char{:04x}", service, paths.size() + 1);
    std::string props = fmt::format("{{'UUID': <{}>, 'Service': <objectpath {}>, 'Value': <@ay []>", quoted(c.uuid),
                                     quoted(service));
    if (c.mtu) props += fmt::format(", 'MTU': <uint16 {}>", *c.mtu);
    props += "}";
    // With a greeting, StartNotify sets Value to that one byte, which the subscriber sees as a
    // notification.
    const std::string start =
        c.greeting ? fmt::format("self.UpdateProperties('org.bluez.GattCharacteristic1', "
                                 "{{'Value': dbus.Array([dbus.Byte({})], signature='y')}})",
                                 *c.greeting)
                   : "";
    mock_call("/", "AddObject",
              fmt::format("({}, 'org.bluez.GattCharacteristic1', {}, [('WriteValue', 'aya{{sv}}', '', ''), "
                          "('StartNotify', '', '', {}), ('StopNotify', '', '', '')])",
                          quoted(path), props, "\"" + start + "\""));
    paths.push_back(path);
  }
  return paths;
}

void BluezMock::refuse_second_discovery() {
  // StartDiscovery raises InProgress while Discovering is true and otherwise sets it.
  g_variant_unref(call(
      "/org/bluez/hci0", mock_interface, "AddMethod",
      g_variant_new("(sssss)", "org.bluez.Adapter1", "StartDiscovery", "", "",
                    "if self.props['org.bluez.Adapter1']['Discovering']:\n"
                    "    raise dbus.exceptions.DBusException('Operation already in progress', "
                    "name='org.bluez.Error.InProgress')\n"
                    "self.UpdateProperties('org.bluez.Adapter1', {'Discovering': dbus.Boolean(True)})")));
  // StopDiscovery clears Discovering, so a later scan can start.
  g_variant_unref(call("/org/bluez/hci0", mock_interface, "AddMethod",
                       g_variant_new("(sssss)", "org.bluez.Adapter1", "StopDiscovery", "", "",
                                     "self.UpdateProperties('org.bluez.Adapter1', {'Discovering': dbus.Boolean(False)})")));
}

bool BluezMock::connected(const std::string& address) {
  // Reads the device's Connected property through Properties.Get.
  GVariant* reply = call(device_path(address), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.bluez.Device1", "Connected"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool up = g_variant_get_boolean(value) != 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  return up;
}

std::vector<std::vector<std::uint8_t>> BluezMock::writes(const std::string& characteristic) {
  // The WriteValue calls recorded on the characteristic, in order; each value is the call's first
  // argument.
  GVariant* reply = call(characteristic, mock_interface, "GetMethodCalls", g_variant_new("(s)", "WriteValue"));
  std::vector<std::vector<std::uint8_t>> values;
  GVariantIter* calls = nullptr;
  g_variant_get(reply, "(a(tav))", &calls);
  guint64 when = 0;
  GVariantIter* args = nullptr;
  while (g_variant_iter_loop(calls, "(tav)", &when, &args)) {
    GVariant* first = nullptr;
    // A call without arguments is skipped.
    if (!g_variant_iter_next(args, "v", &first)) continue;
    std::vector<std::uint8_t> bytes;
    GVariantIter each;
    g_variant_iter_init(&each, first);
    GVariant* item = nullptr;
    // dbusmock hands the byte array back as an array of bytes or of integers.
    while ((item = g_variant_iter_next_value(&each)) != nullptr) {
      GVariant* inner = g_variant_is_of_type(item, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(item)
                                                                           : g_variant_ref(item);
      // Items of any other type are dropped.
      if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BYTE))
        bytes.push_back(g_variant_get_byte(inner));
      else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32))
        bytes.push_back(static_cast<std::uint8_t>(g_variant_get_int32(inner)));
      g_variant_unref(inner);
      g_variant_unref(item);
    }
    g_variant_unref(first);
    values.push_back(std::move(bytes));
  }
  g_variant_iter_free(calls);
  g_variant_unref(reply);
  return values;
}

std::size_t BluezMock::calls(const std::string& path, const std::string& method) {
  GVariant* reply = call(path, mock_interface, "GetMethodCalls", g_variant_new("(s)", method.c_str()));
  // The reply's first child is the array of recorded calls; its length is the count.
  GVariant* list = g_variant_get_child_value(reply, 0);
  const std::size_t count = g_variant_n_children(list);
  g_variant_unref(list);
  g_variant_unref(reply);
  return count;
}

}  // namespace brevol::testing
