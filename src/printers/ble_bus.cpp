/*
 * Bus wraps a system-bus connection to BlueZ. Each of its blocking methods makes one synchronous
 * call to org.bluez under a time limit, and any GError becomes a BusError. Adapter, device and
 * characteristic lists are all read from one GetManagedObjects reply, decoded into maps ordered by
 * object path. Values are written as "request" writes. A Notifications object subscribes to
 * PropertiesChanged signals on a main context of its own and buffers byte values until next()
 * iterates that context. The Variant unique_ptr owns each GVariant reference taken from a reply
 * and releases it.
 */
#include "printers/ble_bus.h"

#include <algorithm>
#include <map>

namespace brevol::printers::ble {
namespace {

constexpr const char* bluez = "org.bluez";
constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* service_interface = "org.bluez.GattService1";
constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";
// Calls that wait on nothing but bluetoothd itself.
constexpr std::chrono::milliseconds call_limit{5000};

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

BusError bus_error(GError* error) {
  // The timeout flag is read before the text is taken; stripping the remote error name leaves only
  // the message. bus_error takes the GError and frees it, so a caller must not use it afterwards.
  BusError failure{"", g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) != 0};
  g_dbus_error_strip_remote_error(error);
  failure.text = error->message;
  g_error_free(error);
  return failure;
}

// interface name -> its properties, for one object.
using Interfaces = std::map<std::string, Variant>;
using Objects = std::map<std::string, Interfaces>;  // ordered by path

// The reply has the shape "(a{oa{sa{sv}}})": child 0 is the object array, and each path maps
// interface names to property dictionaries whose references the returned maps now own.
Objects objects_of(GVariant* reply) {
  Objects objects;
  Variant paths(g_variant_get_child_value(reply, 0));
  GVariantIter by_path;
  g_variant_iter_init(&by_path, paths.get());
  const gchar* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_next(&by_path, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    // The "@" format hands out a new reference to the interface dictionary, which is released when
    // this loop pass ends.
    Variant owned_interfaces(interfaces);
    Interfaces& entry = objects[path];
    GVariantIter by_name;
    g_variant_iter_init(&by_name, interfaces);
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&by_name, "{&s@a{sv}}", &name, &properties)) entry[name] = Variant(properties);
  }
  return objects;
}

std::optional<std::string> text_of(GVariant* properties, const char* key) {
  const gchar* value = nullptr;
  if (!g_variant_lookup(properties, key, "&s", &value)) return std::nullopt;
  return std::string(value);
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::vector<std::uint8_t> bytes_of(GVariant* value) {
  gsize size = 0;
  // An element size of 1 reads the value as raw bytes; an empty array gives size 0 and an empty
  // vector.
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
  return {data, data + size};
}

}  // namespace

BusResult<std::shared_ptr<Bus>> Bus::open_system() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return std::unexpected(bus_error(error));
  // The synchronous form has no time limit, and a bus that accepts the
  // socket but never completes the handshake would hold this thread for
  // good; the asynchronous one runs on a context of our own, cancelled at
  // the limit.
  struct Opening {
    // Lives on this stack frame; the completion callback fills it in while the loop below iterates
    // the context.
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
  } opening;
  GMainContext* context = g_main_context_new();
  // With this context as the thread default, the open's completion and the timeout source are
  // dispatched only by the loop below.
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<Opening*>(data);
        state->connection = g_dbus_connection_new_for_address_finish(result, &state->error);
        state->done = true;
      },
      &opening);
  g_free(address);
  // After call_limit the source cancels the open, which makes the completion run with an error,
  // sets done and ends the wait.
  GSource* limit = g_timeout_source_new(static_cast<guint>(call_limit.count()));
  g_source_set_callback(
      limit, [](gpointer cancel) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(cancel));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(limit, context);
  while (!opening.done) g_main_context_iteration(context, TRUE);
  // The source is destroyed whether or not it fired, so it cannot cancel anything once this
  // returns.
  g_source_destroy(limit);
  g_source_unref(limit);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!opening.connection) return std::unexpected(bus_error(opening.error));
  // A shared_ptr is needed because subscribe uses shared_from_this so that Notifications keeps the
  // Bus alive.
  return std::shared_ptr<Bus>(new Bus(opening.connection));
}

Bus::~Bus() {
  // Closing without waiting: the last owner may be a runtime worker.
  g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
  g_object_unref(connection_);
}

BusResult<GVariant*> Bus::call(const std::string& path, const char* interface, const char* method, GVariant* args,
                               const GVariantType* reply, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  // GDBus checks the reply against the expected type, and the limit is in milliseconds. On success
  // the caller owns the returned reference, so every caller here either unrefs it or hands it on.
  GVariant* answer = g_dbus_connection_call_sync(connection_, bluez, path.c_str(), interface, method, args, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr,
                                                 &error);
  if (!answer) return std::unexpected(bus_error(error));
  return answer;
}

BusResult<GVariant*> Bus::property(const std::string& path, const char* interface, const char* name) {
  // Get answers with the value boxed in "(v)"; the box is released, and the inner value's
  // reference passes to the caller, which flag() then owns.
  auto answer = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                     G_VARIANT_TYPE("(v)"), call_limit);
  if (!answer) return std::unexpected(answer.error());
  GVariant* value = nullptr;
  g_variant_get(*answer, "(v)", &value);
  g_variant_unref(*answer);
  return value;
}

BusResult<GVariant*> Bus::managed_objects() {
  return call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
              G_VARIANT_TYPE("(a{oa{sa{sv}}})"), call_limit);
}

BusResult<std::vector<std::string>> Bus::adapters() {
  auto reply = managed_objects();
  if (!reply) return std::unexpected(reply.error());
  Variant owned(*reply);
  std::vector<std::string> paths;
  for (const auto& [path, interfaces] : objects_of(owned.get()))
    if (interfaces.contains(adapter_interface)) paths.push_back(path);
  return paths;
}

BusResult<void> Bus::start_discovery(const std::string& adapter) {
  GVariantBuilder filter;
  g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
  // A Transport of "le" keeps classic Bluetooth devices out of the scan. The filter is set before
  // every start, and discovery is not started when setting it fails.
  g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
  auto filtered = call(adapter, adapter_interface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), nullptr,
                       call_limit);
  if (!filtered) return std::unexpected(filtered.error());
  g_variant_unref(*filtered);
  auto started = call(adapter, adapter_interface, "StartDiscovery", nullptr, nullptr, call_limit);
  if (!started) return std::unexpected(started.error());
  g_variant_unref(*started);
  return {};
}

BusResult<void> Bus::stop_discovery(const std::string& adapter) {
  auto stopped = call(adapter, adapter_interface, "StopDiscovery", nullptr, nullptr, call_limit);
  if (!stopped) return std::unexpected(stopped.error());
  g_variant_unref(*stopped);
  return {};
}

BusResult<std::vector<Device>> Bus::devices(const std::string& adapter) {
  auto reply = managed_objects();
  if (!reply) return std::unexpected(reply.error());
  Variant owned(*reply);
  std::vector<Device> devices;
  for (const auto& [path, interfaces] : objects_of(owned.get())) {
    auto device = interfaces.find(device_interface);
    if (device == interfaces.end()) continue;
    GVariant* properties = device->second.get();
    const gchar* owner = nullptr;
    // Devices of other adapters are skipped, and so is an entry that has no Adapter property.
    if (!g_variant_lookup(properties, "Adapter", "&o", &owner) || adapter != owner) continue;
    // A missing Address becomes empty text, while a missing Name stays absent; RSSI and the
    // connected flag are filled in only when reported.
    Device found{path, text_of(properties, "Address").value_or(""), text_of(properties, "Name"), {}, {}, false};
    gint16 rssi = 0;
    if (g_variant_lookup(properties, "RSSI", "n", &rssi)) found.rssi = rssi;
    GVariantIter* uuids = nullptr;
    if (g_variant_lookup(properties, "UUIDs", "as", &uuids)) {
      const gchar* uuid = nullptr;
      while (g_variant_iter_loop(uuids, "&s", &uuid)) found.service_uuids.push_back(lower_ascii(uuid));
      g_variant_iter_free(uuids);
    }
    gboolean connected = FALSE;
    if (g_variant_lookup(properties, "Connected", "b", &connected)) found.connected = connected != 0;
    devices.push_back(std::move(found));
  }
  return devices;
}

BusResult<void> Bus::connect(const std::string& device, std::chrono::milliseconds limit) {
  auto connected = call(device, device_interface, "Connect", nullptr, nullptr, limit);
  if (!connected) return std::unexpected(connected.error());
  g_variant_unref(*connected);
  return {};
}

BusResult<void> Bus::disconnect(const std::string& device) {
  auto done = call(device, device_interface, "Disconnect", nullptr, nullptr, call_limit);
  if (!done) return std::unexpected(done.error());
  g_variant_unref(*done);
  return {};
}

namespace {
BusResult<bool> flag(BusResult<GVariant*> value) {
  if (!value) return std::unexpected(value.error());
  Variant owned(*value);
  // A Connected or ServicesResolved value of any other type becomes an error rather than reading
  // as false.
  if (!g_variant_is_of_type(owned.get(), G_VARIANT_TYPE_BOOLEAN)) return std::unexpected(BusError{"not a boolean"});
  return g_variant_get_boolean(owned.get()) != 0;
}
}  // namespace

BusResult<bool> Bus::connected(const std::string& device) {
  return flag(property(device, device_interface, "Connected"));
}

BusResult<bool> Bus::services_resolved(const std::string& device) {
  return flag(property(device, device_interface, "ServicesResolved"));
}

BusResult<std::vector<Characteristic>> Bus::characteristics(const std::string& device) {
  auto reply = managed_objects();
  if (!reply) return std::unexpected(reply.error());
  Variant owned(*reply);
  const Objects objects = objects_of(owned.get());
  // A device's characteristics lie under its object path, and the trailing slash keeps "/dev_A/"
  // from matching the children of "/dev_AB".
  const std::string prefix = device + "/";
  std::vector<Characteristic> found;
  for (const auto& [path, interfaces] : objects) {
    auto characteristic = interfaces.find(characteristic_interface);
    if (!path.starts_with(prefix) || characteristic == interfaces.end()) continue;
    GVariant* properties = characteristic->second.get();
    Characteristic entry{path, lower_ascii(text_of(properties, "UUID").value_or("")), "", std::nullopt};
    const gchar* service = nullptr;
    if (g_variant_lookup(properties, "Service", "&o", &service)) {
      // The owning service is looked up in the same reply; when it is not there, service_uuid
      // stays empty.
      auto owner = objects.find(service);
      if (owner != objects.end() && owner->second.contains(service_interface))
        entry.service_uuid = lower_ascii(text_of(owner->second.at(service_interface).get(), "UUID").value_or(""));
    }
    guint16 mtu = 0;
    if (g_variant_lookup(properties, "MTU", "q", &mtu)) entry.mtu = mtu;
    found.push_back(std::move(entry));
  }
  return found;
}

BusResult<void> Bus::write(const std::string& characteristic, const std::vector<std::uint8_t>& bytes,
                           std::chrono::milliseconds limit) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // A "request" write asks for a write with response, so the call ends only when the printer
  // answers or the limit passes.
  g_variant_builder_add(&options, "{sv}", "type", g_variant_new_string("request"));
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  auto written = call(characteristic, characteristic_interface, "WriteValue",
                      g_variant_new("(@aya{sv})", value, &options), nullptr, limit);
  if (!written) return std::unexpected(written.error());
  g_variant_unref(*written);
  return {};
}

BusResult<std::unique_ptr<Notifications>> Bus::subscribe(const std::string& characteristic) {
  // The signal subscription exists before StartNotify, so the first value cannot be missed. If
  // StartNotify fails, the unique_ptr destroys the object, which unsubscribes again.
  std::unique_ptr<Notifications> notifications(new Notifications(shared_from_this(), characteristic));
  auto started = call(characteristic, characteristic_interface, "StartNotify", nullptr, nullptr, call_limit);
  if (!started) return std::unexpected(started.error());
  g_variant_unref(*started);
  return notifications;
}

Notifications::Notifications(std::shared_ptr<Bus> bus, std::string path)
    : bus_(std::move(bus)), path_(std::move(path)), context_(g_main_context_new()) {
  // Signals are handed to the context that is the thread's default when
  // subscribing; ours is iterated only by next(), so values wait there.
  g_main_context_push_thread_default(context_);
  // Matches only PropertiesChanged signals from BlueZ for this object path whose first argument
  // names the characteristic interface.
  subscription_ = g_dbus_connection_signal_subscribe(bus_->connection_, bluez, "org.freedesktop.DBus.Properties",
                                                     "PropertiesChanged", path_.c_str(), characteristic_interface,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &Notifications::on_changed, this,
                                                     nullptr);
  g_main_context_pop_thread_default(context_);
}

BusResult<void> Bus::stop_notify(const std::string& characteristic) {
  auto stopped = call(characteristic, characteristic_interface, "StopNotify", nullptr, nullptr, call_limit);
  if (!stopped) return std::unexpected(stopped.error());
  g_variant_unref(*stopped);
  return {};
}

Notifications::~Notifications() {
  // Unsubscribing comes first, so no later signal reaches this object after it is gone.
  g_dbus_connection_signal_unsubscribe(bus_->connection_, subscription_);
  g_main_context_unref(context_);
}

void Notifications::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer self) {
  GVariant* changed = nullptr;
  // The arguments are the interface name, the changed dictionary and the invalidated names; only
  // the dictionary is kept.
  g_variant_get(params, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
  Variant owned(changed);
  // Only a "Value" of type "ay" is queued; changes to other properties are ignored.
  GVariant* value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
  if (!value) return;
  Variant value_owned(value);
  static_cast<Notifications*>(self)->values_.push_back(bytes_of(value));
}

std::optional<std::vector<std::uint8_t>> Notifications::next(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so wake-ups for other events on the context do not lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (values_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A timer for the time left makes the blocking iteration return at the deadline even if no
    // signal comes; a dispatched signal returns it sooner.
    GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    // Each round's timer is removed so that timers do not pile up on the context.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // Values come out in the order their signals were dispatched.
  std::vector<std::uint8_t> value = std::move(values_.front());
  values_.pop_front();
  return value;
}

}  // namespace brevol::printers::ble
