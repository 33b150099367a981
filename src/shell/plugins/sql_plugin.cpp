#include "shell/plugins/sql_plugin.h"

#include <mutex>
#include <optional>

#include "offline/database.h"
#include "offline/migrator.h"
#include "support/log.h"

namespace brevol::shell {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::shell::sql";
constexpr int busy_timeout_ms = 5000;

using json::Json;
using json::OrderedJson;
using Outcome = std::expected<OrderedJson, std::string>;

struct Request {
  std::string query;
  std::vector<Json> values;
};

std::expected<void, std::string> bind_values(sqlite3_stmt* statement, const std::vector<Json>& values) {
  const int parameters = sqlite3_bind_parameter_count(statement);
  if (static_cast<int>(values.size()) > parameters)
    return std::unexpected(fmt::format("the query takes {} values but {} were given", parameters, values.size()));
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    const Json& value = values[i];
    const int index = i + 1;
    int result = SQLITE_OK;
    if (value.is_null()) {
      result = sqlite3_bind_null(statement, index);
    } else if (value.is_boolean()) {
      result = sqlite3_bind_int(statement, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer() &&
               (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX)) {
      result = sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
    } else if (value.is_number()) {
      result = sqlite3_bind_double(statement, index, value.get<double>());
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      result = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      std::string text = json::dump(value);  // arrays and objects are stored as JSON text
      result = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (result != SQLITE_OK) return std::unexpected(offline::last_error(sqlite3_db_handle(statement)).display());
  }
  return {};
}

OrderedJson column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         sqlite3_column_bytes(statement, column));
    case SQLITE_BLOB: {
      auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      return std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(statement, column));
    }
    default: return nullptr;
  }
}

// Runs every statement of the query in turn, the values bound to each.
// Rows are collected when `rows` is given.
std::expected<void, std::string> run_query(sqlite3* db, const Request& request, bool read_only,
                                           OrderedJson* rows) {
  std::string_view rest = request.query;
  bool ran = false;
  while (true) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail) != SQLITE_OK)
      return std::unexpected(offline::last_error(db).display());
    offline::Statement statement(raw);
    rest.remove_prefix(tail - rest.data());
    if (!statement) {
      if (ran) return {};
      return std::unexpected("the query holds no statement");
    }
    ran = true;
    if (read_only && !sqlite3_stmt_readonly(statement.get()))
      return std::unexpected("this window may only read the database");
    if (auto bound = bind_values(statement.get(), request.values); !bound) return bound;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      if (rows == nullptr) continue;
      OrderedJson row = OrderedJson::object();
      for (int column = 0; column < sqlite3_column_count(statement.get()); ++column)
        row[sqlite3_column_name(statement.get(), column)] = column_value(statement.get(), column);
      rows->push_back(std::move(row));
    }
    if (step != SQLITE_DONE) return std::unexpected(offline::last_error(db).display());
  }
}

class SqlPlugin final : public Plugin {
 public:
  explicit SqlPlugin(SqlDatabase database) : shared_(std::make_shared<Shared>(std::move(database))) {}

  std::string name() const override { return "sql"; }

  bool handle(App& app, const std::string& command, Call& call) override {
    if (command != "load" && command != "execute" && command != "select") return false;
    auto args = call.args();
    auto db = args.required<std::string>("db");
    if (!db) return call.fail(db.error());
    if (*db != shared_->database.name) return call.fail("unknown database " + *db);
    if (command == "load") {
      app.runtime().spawn(load(app, shared_, call.responder));
      return true;
    }
    auto query = args.required<std::string>("query");
    if (!query) return call.fail(query.error());
    auto values = args.optional<std::vector<Json>>("values");
    if (!values) return call.fail(values.error());
    Request request{std::move(*query), values->value_or(std::vector<Json>{})};
    const bool may_write = app.config().capabilities.allows(call.window, "sql", "execute");
    app.runtime().spawn(run(app, shared_, std::move(request), command == "select", !may_write, call.responder));
    return true;
  }

 private:
  // Windows that may write share one connection; the others read through a
  // connection of their own that cannot write, hold a transaction or change
  // a setting, so they can neither see nor disturb a write in progress.
  struct Connection {
    std::mutex mutex;  // one query at a time
    offline::Database db;
  };
  struct Shared {
    explicit Shared(SqlDatabase d) : database(std::move(d)) {}
    SqlDatabase database;
    Connection writer;  // taken before the reader when both are needed
    Connection reader;
  };

  static asio::awaitable<void> load(App& app, std::shared_ptr<Shared> shared, Responder responder) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
      responder.reject("this machine has no app data directory");
      co_return;
    }
    auto opened = co_await app.runtime().run_blocking([&]() -> std::expected<void, std::string> {
      const auto path = *data_dir / shared->database.file;
      std::lock_guard writing(shared->writer.mutex);
      if (!shared->writer.db) {
        auto db = offline::open_offline_database(path);
        if (!db) return std::unexpected(db.error().display());
        sqlite3_busy_timeout(db->get(), busy_timeout_ms);
        auto applied = offline::apply_migrations(db->get(), shared->database.migrations);
        if (!applied) return std::unexpected(applied.error().display());
        if (!applied->empty())
          log::info(log_target, "applied {} migrations to {}", applied->size(), shared->database.name);
        shared->writer.db = std::move(*db);
      }
      std::lock_guard reading(shared->reader.mutex);
      if (!shared->reader.db) {
        auto db = offline::open_offline_reader(path);
        if (!db) return std::unexpected(db.error().display());
        sqlite3_busy_timeout(db->get(), busy_timeout_ms);
        shared->reader.db = std::move(*db);
      }
      return {};
    });
    if (!opened) {
      responder.reject(opened.error());
      co_return;
    }
    responder.resolve(shared->database.name);
  }

  static asio::awaitable<void> run(App& app, std::shared_ptr<Shared> shared, Request request, bool select,
                                   bool read_only, Responder responder) {
    Outcome outcome = co_await app.runtime().run_blocking([&]() -> Outcome {
      Connection& connection = read_only ? shared->reader : shared->writer;
      std::lock_guard lock(connection.mutex);
      sqlite3* db = connection.db.get();
      if (db == nullptr) return std::unexpected(shared->database.name + " is not loaded");
      if (select) {
        OrderedJson rows = OrderedJson::array();
        if (auto ran = run_query(db, request, read_only, &rows); !ran) return std::unexpected(ran.error());
        return rows;
      }
      if (auto ran = run_query(db, request, false, nullptr); !ran) return std::unexpected(ran.error());
      return OrderedJson{{"rowsAffected", sqlite3_changes64(db)}, {"lastInsertId", sqlite3_last_insert_rowid(db)}};
    });
    if (outcome) {
      responder.resolve(*outcome);
    } else {
      responder.reject(outcome.error());
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Plugin> sql_plugin(SqlDatabase database) { return std::make_unique<SqlPlugin>(std::move(database)); }

}  // namespace brevol::shell
