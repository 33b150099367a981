#include "offline_unlock/keyring_store.h"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace brevol::pin {

namespace {

// The keyring's generic-password form: an item found by service and account.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      // Found by service and account alone, whoever wrote the item.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct UnrefContext {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct UnrefHashTable {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
struct DestroySource {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
struct UnrefValue {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using Attributes = std::unique_ptr<GHashTable, UnrefHashTable>;
using ErrorPtr = std::unique_ptr<GError, FreeError>;

Attributes attributes_for(const std::string& account) {
  // The table borrows the texts: the store and the literal outlive the call.
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(keyring_service.data()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

// One libsecret call run to its end on a main context of its own, so the
// caller's thread may block, no other loop is needed and the timer can cancel
// it. Cancelling ends the call promptly: libsecret passes the cancellable to
// every D-Bus round trip.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds patience) : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.get());
    timer_.reset(g_timeout_source_new(static_cast<guint>(patience.count())));
    g_source_set_callback(timer_.get(), &BoundedCall::on_timeout, this, nullptr);
    g_source_attach(timer_.get(), context_.get());
  }
  ~BoundedCall() {
    timer_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() { return cancellable_.get(); }
  static void on_done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
  }

  // Runs the context until the call has answered; then the answer.
  GAsyncResult* wait() {
    while (!result_) g_main_context_iteration(context_.get(), TRUE);
    return result_.get();
  }
  bool timed_out() const { return timed_out_; }

 private:
  static gboolean on_timeout(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_.get());
    return G_SOURCE_REMOVE;
  }

  std::unique_ptr<GMainContext, UnrefContext> context_;
  std::unique_ptr<GCancellable, UnrefObject> cancellable_{g_cancellable_new()};
  std::unique_ptr<GSource, DestroySource> timer_;
  std::unique_ptr<GAsyncResult, UnrefObject> result_;
  bool timed_out_ = false;
};

// One try of an operation: its result, and whether it ran out of patience.
template <class T>
struct Attempt {
  Result<T> result;
  bool timed_out = false;
};

// A call that answered before the timer fired keeps its own result; only a
// failure after the timer is the timer's doing.
template <class T>
Attempt<T> failed(const BoundedCall& call, std::chrono::milliseconds patience, const GError* error) {
  if (call.timed_out())
    return {std::unexpected(Error(fmt::format("the Secret Service did not answer within {} ms", patience.count()))),
            true};
  return {std::unexpected(Error(error != nullptr ? error->message : "the Secret Service failed without a reason"))};
}

// libsecret keeps one connection to the Secret Service for the whole process,
// bound to the daemon that answered it first. When that daemon ends and a new
// one takes its place (a crash, an update of the keyring, a new session),
// every later call still goes to the old one and fails ("The name :1.1 was
// not provided by any .service files", "The session wrapping the secret does
// not exist"), so offline unlock would be lost until the till restarts. A
// failed try therefore drops that connection and tries once more on a new
// one. Each operation can be repeated safely: a store replaces, a removal of
// nothing succeeds. A try that ran out of patience is not repeated: the
// daemon is there but not answering, and a second wait would double the
// bound.
template <class T, class Try>
Result<T> on_a_live_connection(Try attempt) {
  Attempt<T> first = attempt();
  if (first.result || first.timed_out) return std::move(first.result);
  secret_service_disconnect();
  return attempt().result;
}

}  // namespace

Result<std::optional<std::string>> KeyringStore::get() {
  return on_a_live_connection<std::optional<std::string>>([this]() -> Attempt<std::optional<std::string>> {
    Attributes attributes = attributes_for(account_);
    BoundedCall call(patience_);
    secret_password_lookupv(generic_schema(), attributes.get(), call.cancellable(), &BoundedCall::on_done, &call);
    GError* raw_error = nullptr;
    // Taken with its length, not as a C string: a NUL inside the secret
    // would otherwise end it there, and a record with anything after it
    // would pass for the record alone.
    std::unique_ptr<SecretValue, UnrefValue> secret(secret_password_lookup_binary_finish(call.wait(), &raw_error));
    ErrorPtr error(raw_error);
    if (error) return failed<std::optional<std::string>>(call, patience_, error.get());
    if (!secret) return {std::optional<std::string>{}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    return {std::optional<std::string>{std::string(bytes, length)}};
  });
}

Result<void> KeyringStore::set(const std::string& text) {
  return on_a_live_connection<void>([this, &text]() -> Attempt<void> {
    Attributes attributes = attributes_for(account_);
    const std::string label = fmt::format("Brevol offline unlock ({})", account_);
    BoundedCall call(patience_);
    secret_password_storev(generic_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                           text.c_str(), call.cancellable(), &BoundedCall::on_done, &call);
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_finish(call.wait(), &raw_error);
    ErrorPtr error(raw_error);
    if (!stored || error) return failed<void>(call, patience_, error.get());
    return {};
  });
}

Result<void> KeyringStore::remove() {
  return on_a_live_connection<void>([this]() -> Attempt<void> {
    Attributes attributes = attributes_for(account_);
    BoundedCall call(patience_);
    secret_password_clearv(generic_schema(), attributes.get(), call.cancellable(), &BoundedCall::on_done, &call);
    GError* raw_error = nullptr;
    // False without an error means there was nothing to remove: success.
    secret_password_clear_finish(call.wait(), &raw_error);
    ErrorPtr error(raw_error);
    if (error) return failed<void>(call, patience_, error.get());
    return {};
  });
}

}  // namespace brevol::pin
