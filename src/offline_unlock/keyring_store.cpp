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
struct FreePassword {
  void operator()(gchar* password) const { secret_password_free(password); }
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

// A call that answered before the timer fired keeps its own result; only a
// failure after the timer is the timer's doing.
Error failure(const BoundedCall& call, std::chrono::milliseconds patience, const GError* error) {
  if (call.timed_out())
    return Error(fmt::format("the Secret Service did not answer within {} ms", patience.count()));
  return Error(error != nullptr ? error->message : "the Secret Service failed without a reason");
}

}  // namespace

Result<std::optional<std::string>> KeyringStore::get() {
  Attributes attributes = attributes_for(account_);
  BoundedCall call(patience_);
  secret_password_lookupv(generic_schema(), attributes.get(), call.cancellable(), &BoundedCall::on_done, &call);
  GError* raw_error = nullptr;
  std::unique_ptr<gchar, FreePassword> password(secret_password_lookup_finish(call.wait(), &raw_error));
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure(call, patience_, error.get()));
  if (!password) return std::optional<std::string>{};
  return std::optional<std::string>{password.get()};
}

Result<void> KeyringStore::set(const std::string& text) {
  Attributes attributes = attributes_for(account_);
  const std::string label = fmt::format("Brevol offline unlock ({})", account_);
  BoundedCall call(patience_);
  secret_password_storev(generic_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                         call.cancellable(), &BoundedCall::on_done, &call);
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_finish(call.wait(), &raw_error);
  ErrorPtr error(raw_error);
  if (!stored || error) return std::unexpected(failure(call, patience_, error.get()));
  return {};
}

Result<void> KeyringStore::remove() {
  Attributes attributes = attributes_for(account_);
  BoundedCall call(patience_);
  secret_password_clearv(generic_schema(), attributes.get(), call.cancellable(), &BoundedCall::on_done, &call);
  GError* raw_error = nullptr;
  // False without an error means there was nothing to remove: success.
  secret_password_clear_finish(call.wait(), &raw_error);
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(failure(call, patience_, error.get()));
  return {};
}

}  // namespace brevol::pin
