#include "shell/plugins/sql_plugin.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <strings.h>

#include "offline/database.h"
#include "offline/migrator.h"
#include "runtime/async_mutex.h"
#include "shell/bridge_json.h"
#include "support/log.h"

namespace brevol::shell {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::shell::sql";
constexpr int busy_timeout_ms = 5000;
// Virtual machine steps between two looks at the clock: often enough to stop
// within milliseconds, rare enough to cost nothing measurable.
constexpr int progress_interval = 1000;
constexpr std::string_view closing_text = "the database is closing";

using json::Json;
using json::OrderedJson;
// The answer as JSON text.
using Outcome = std::expected<std::string, std::string>;
using Clock = std::chrono::steady_clock;

enum class Answer { rows, changes };
enum class Access { write, read_only };

struct Request {
  std::string query;
  std::vector<Json> values;
  Answer answer;
  Access access;
  std::string window;
  std::uint64_t page;  // which page of the window made the call
};

// Why the progress handler stopped a statement.
enum class Cut { none, deadline, closing };

struct WaitingCall {
  Request request;
  Responder responder;
};

struct Connection {
  // Calls in the order they came; each task that takes the mutex serves the
  // oldest, so the order holds even when the tasks start in another.
  std::mutex line_mutex;  // held only to add or take a call
  std::deque<WaitingCall> line;
  runtime::AsyncMutex mutex;  // one call at a time
  // The rest only with the mutex held, on the thread running the call.
  offline::Database db;
  const std::atomic<bool>* closing = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  Cut cut = Cut::none;
};

int check_progress(void* context) {
  auto& connection = *static_cast<Connection*>(context);
  if (connection.closing->load()) {
    connection.cut = Cut::closing;
    return 1;
  }
  if (Clock::now() >= connection.deadline) {
    connection.cut = Cut::deadline;
    return 1;
  }
  return 0;
}

void start_statement(Connection& connection, const SqlLimits& limits) {
  connection.deadline = Clock::now() + limits.statement_deadline;
  connection.cut = Cut::none;
}

// What a failed step tells the page: the reason the host cut it short, else
// SQLite's error.
std::string step_error(const Connection& connection, const SqlLimits& limits) {
  switch (connection.cut) {
    case Cut::deadline:
      return fmt::format("the statement ran longer than {} ms and was stopped", limits.statement_deadline.count());
    case Cut::closing: return std::string(closing_text);
    case Cut::none: break;
  }
  return offline::last_error(connection.db.get()).display();
}

void bound_connection(Connection& connection, const SqlLimits& limits) {
  sqlite3* db = connection.db.get();
  sqlite3_busy_timeout(db, busy_timeout_ms);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::size_t>(limits.max_answer_bytes, INT_MAX)));
  sqlite3_progress_handler(db, progress_interval, check_progress, &connection);
}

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

// The rows of a select as JSON text, written straight from the column
// values, and refused once they pass the caps: checked value by value, so
// one huge row is stopped before it is all in memory.
class RowsAnswer {
 public:
  explicit RowsAnswer(const SqlLimits& limits) : limits_(limits) {}

  // Each statement names its own columns.
  void begin_statement() { keys_.clear(); }

  std::expected<void, std::string> add(sqlite3_stmt* statement) {
    if (rows_ == limits_.max_rows)
      return std::unexpected(fmt::format(
          "the answer would hold more than {} rows; read it in pages with LIMIT and OFFSET", limits_.max_rows));
    if (keys_.empty()) read_keys(statement);
    text_ += rows_ == 0 ? "{" : ",{";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += keys_[i].text;
      append_value(statement, keys_[i].column);
      // The "}" and "]" still to come count too.
      if (text_.size() + 2 > limits_.max_answer_bytes)
        return std::unexpected(fmt::format(
            "the answer would be larger than {} bytes; read it in pages with LIMIT and OFFSET",
            limits_.max_answer_bytes));
    }
    text_ += '}';
    ++rows_;
    return {};
  }

  std::string take() {
    text_ += ']';
    return std::move(text_);
  }

 private:
  struct Key {
    int column;        // the column whose value the key holds
    std::string text;  // "name":
  };

  // A name given to two columns is one key, where it first appears, holding
  // the last of its columns' values, as when the row was a JSON object.
  void read_keys(sqlite3_stmt* statement) {
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column) {
      std::string key;
      bridge::append_json_string(key, sqlite3_column_name(statement, column));
      key += ':';
      auto same = std::find_if(keys_.begin(), keys_.end(), [&](const Key& k) { return k.text == key; });
      if (same != keys_.end()) {
        same->column = column;
      } else {
        keys_.push_back({column, std::move(key)});
      }
    }
  }

  void append_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_INTEGER: return bridge::append_json_integer(text_, sqlite3_column_int64(statement, column));
      case SQLITE_FLOAT: return bridge::append_json_float(text_, sqlite3_column_double(statement, column));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return bridge::append_json_string(
            text_, std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
      }
      case SQLITE_BLOB: {  // a list of byte values
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        text_ += '[';
        for (int i = 0; i < size; ++i) {
          if (i > 0) text_ += ',';
          bridge::append_json_integer(text_, bytes[i]);
        }
        text_ += ']';
        return;
      }
      default: text_ += "null";
    }
  }

  const SqlLimits& limits_;
  std::vector<Key> keys_;
  std::string text_ = "[";
  std::size_t rows_ = 0;
};

// The statement's first word, past white space and comments.
std::string_view first_word(std::string_view sql) {
  while (true) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    if (sql.starts_with("--")) {
      sql.remove_prefix(std::min(sql.find('\n'), sql.size()));
    } else if (sql.starts_with("/*")) {
      const auto end = sql.find("*/", 2);
      sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
    } else {
      break;
    }
  }
  std::size_t length = 0;
  while (length < sql.size() && std::isalpha(static_cast<unsigned char>(sql[length]))) ++length;
  return sql.substr(0, length);
}

// INSERT, REPLACE, UPDATE and DELETE, alone or after a WITH clause, are the
// statements whose rows sqlite3_changes64 counts; after any other (BEGIN,
// CREATE, a select) it still holds an earlier statement's count.
bool changes_rows(sqlite3_stmt* statement) {
  if (sqlite3_stmt_readonly(statement)) return false;
  const std::string_view word = first_word(sqlite3_sql(statement));
  for (std::string_view changing : {"insert", "replace", "update", "delete", "with"})
    if (word.size() == changing.size() && ::strncasecmp(word.data(), changing.data(), word.size()) == 0) return true;
  return false;
}

// Runs every statement of the query in turn, the values bound to each, and
// answers the rows of all of them, or the counts of the last statement that
// changed rows (zero when none did).
Outcome run_query(Connection& connection, const Request& request, const SqlLimits& limits) {
  sqlite3* db = connection.db.get();
  std::optional<RowsAnswer> rows;
  if (request.answer == Answer::rows) rows.emplace(limits);
  OrderedJson changes{{"rowsAffected", 0}, {"lastInsertId", 0}};
  std::string_view rest = request.query;
  bool ran = false;
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &raw, &tail) != SQLITE_OK)
      return std::unexpected(offline::last_error(db).display());
    offline::Statement statement(raw);
    const auto consumed = static_cast<std::size_t>(tail - rest.data());
    rest.remove_prefix(consumed);
    if (!statement) {
      if (consumed == 0) break;
      continue;  // white space, a comment or a lone ';'
    }
    ran = true;
    if (rows) rows->begin_statement();
    if (request.access == Access::read_only && !sqlite3_stmt_readonly(statement.get()))
      return std::unexpected("this window may only read the database");
    if (auto bound = bind_values(statement.get(), request.values); !bound) return std::unexpected(bound.error());
    // The last inserted row is kept across statements: cleared, it tells
    // whether this statement inserted one; put back when it did not, so
    // that SQL's last_insert_rowid() keeps its meaning for the page.
    const bool changing = changes_rows(statement.get());
    const sqlite3_int64 earlier_insert = sqlite3_last_insert_rowid(db);
    if (changing) sqlite3_set_last_insert_rowid(db, 0);
    start_statement(connection, limits);
    int step = SQLITE_DONE;
    std::expected<void, std::string> added;
    while (added && (step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      if (rows) added = rows->add(statement.get());
    }
    const sqlite3_int64 inserted = sqlite3_last_insert_rowid(db);
    if (changing && inserted == 0) sqlite3_set_last_insert_rowid(db, earlier_insert);
    if (!added) return std::unexpected(added.error());
    if (step != SQLITE_DONE) return std::unexpected(step_error(connection, limits));
    if (changing) changes = {{"rowsAffected", sqlite3_changes64(db)}, {"lastInsertId", inserted}};
  }
  if (!ran) return std::unexpected("the query holds no statement");
  return rows ? rows->take() : json::dump(changes);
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
    // SQLite would read only up to the NUL and drop the rest unseen.
    if (query->find('\0') != std::string::npos) return call.fail("the query holds a NUL character");
    auto values = args.optional<std::vector<Json>>("values");
    if (!values) return call.fail(values.error());
    const bool may_write = app.config().capabilities.allows(call.window, "sql", "execute");
    Request request{.query = std::move(*query),
                    .values = values->value_or(std::vector<Json>{}),
                    .answer = command == "select" ? Answer::rows : Answer::changes,
                    .access = may_write ? Access::write : Access::read_only,
                    .window = call.window,
                    .page = shared_->current_page(call.window)};
    const Access access = request.access;
    {
      Connection& connection = shared_->connection(access);
      std::lock_guard lock(connection.line_mutex);
      connection.line.push_back({std::move(request), call.responder});
    }
    app.runtime().spawn(run_next(app, shared_, access));
    return true;
  }

  void page_ended(App& app, const std::string& window) override {
    {
      std::lock_guard lock(shared_->pages_mutex);
      ++shared_->pages[window];
    }
    app.runtime().spawn(roll_back_when_free(app, shared_));
  }

  void stop(App&) override { shared_->closing = true; }

 private:
  // A page: the window and how many pages it had before.
  struct Page {
    std::string window;
    std::uint64_t number;
  };

  // Windows that may write share one connection; the others read through a
  // connection of their own that cannot write, hold a transaction or change
  // a setting, so they can neither see nor disturb a write in progress.
  struct Shared {
    explicit Shared(SqlDatabase d) : database(std::move(d)) {
      writer.closing = &closing;
      reader.closing = &closing;
    }
    Connection& connection(Access access) { return access == Access::write ? writer : reader; }
    std::uint64_t current_page(const std::string& window) {
      std::lock_guard lock(pages_mutex);
      return pages[window];
    }

    SqlDatabase database;
    std::atomic<bool> closing{false};
    Connection writer;  // taken before the reader when both are needed
    Connection reader;
    std::mutex pages_mutex;  // held only to read or bump a count
    std::map<std::string, std::uint64_t> pages;
    // The page that began the writer's open transaction; writer's mutex held.
    std::optional<Page> transaction_owner;
  };

  // With the writer's mutex held. A transaction whose page has gone is
  // rolled back: left open, the next page's writes would join it, answer
  // as saved, and be lost when nobody commits.
  static std::expected<void, std::string> roll_back_abandoned(Shared& shared) {
    if (!shared.transaction_owner) return {};
    const Page& owner = *shared.transaction_owner;
    if (shared.current_page(owner.window) == owner.number) return {};
    sqlite3* db = shared.writer.db.get();
    if (!sqlite3_get_autocommit(db)) {
      start_statement(shared.writer, shared.database.limits);
      if (auto rolled = offline::exec(db, "ROLLBACK"); !rolled) {
        log::error(log_target, "a transaction left open by a page of window {} could not be rolled back: {}",
                   owner.window, rolled.error().display());
        return std::unexpected(rolled.error().display());
      }
      log::warn(log_target, "rolled back a transaction left open by a page of window {} that has gone",
                owner.window);
    }
    shared.transaction_owner.reset();
    return {};
  }

  // With the writer's mutex held, after a call ran on it.
  static void note_transaction(Shared& shared, const Request& request) {
    if (sqlite3_get_autocommit(shared.writer.db.get())) {
      shared.transaction_owner.reset();
    } else if (!shared.transaction_owner) {
      shared.transaction_owner = Page{request.window, request.page};
    }
  }

  static asio::awaitable<void> roll_back_when_free(App& app, std::shared_ptr<Shared> shared) {
    auto turn = co_await shared->writer.mutex.lock();
    if (!shared->writer.db || !shared->transaction_owner) co_return;
    co_await app.runtime().run_blocking([&] { (void)roll_back_abandoned(*shared); });
  }

  static asio::awaitable<void> load(App& app, std::shared_ptr<Shared> shared, Responder responder) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
      responder.reject("this machine has no app data directory");
      co_return;
    }
    auto writing = co_await shared->writer.mutex.lock();
    auto reading = co_await shared->reader.mutex.lock();
    auto opened = co_await app.runtime().run_blocking([&]() -> std::expected<void, std::string> {
      const auto path = *data_dir / shared->database.file;
      if (!shared->writer.db) {
        auto db = offline::open_offline_database(path);
        if (!db) return std::unexpected(db.error().display());
        sqlite3_busy_timeout(db->get(), busy_timeout_ms);
        auto applied = offline::apply_migrations(db->get(), shared->database.migrations);
        if (!applied) return std::unexpected(applied.error().display());
        if (!applied->empty())
          log::info(log_target, "applied {} migrations to {}", applied->size(), shared->database.name);
        shared->writer.db = std::move(*db);
        bound_connection(shared->writer, shared->database.limits);
      }
      if (!shared->reader.db) {
        auto db = offline::open_offline_reader(path);
        if (!db) return std::unexpected(db.error().display());
        shared->reader.db = std::move(*db);
        bound_connection(shared->reader, shared->database.limits);
      }
      return {};
    });
    if (!opened) {
      responder.reject(opened.error());
      co_return;
    }
    responder.resolve(shared->database.name);
  }

  static asio::awaitable<void> run_next(App& app, std::shared_ptr<Shared> shared, Access access) {
    Connection& connection = shared->connection(access);
    const bool writer = access == Access::write;
    // Waiting here holds no thread: a long statement in one window leaves
    // the pool free for everything else.
    auto turn = co_await connection.mutex.lock();
    std::optional<WaitingCall> next;
    {
      std::lock_guard lock(connection.line_mutex);
      if (connection.line.empty()) co_return;
      next.emplace(std::move(connection.line.front()));
      connection.line.pop_front();
    }
    const Request& request = next->request;
    Outcome outcome = co_await app.runtime().run_blocking([&]() -> Outcome {
      if (shared->closing) return std::unexpected(std::string(closing_text));
      if (!connection.db) return std::unexpected(shared->database.name + " is not loaded");
      if (!writer) return run_query(connection, request, shared->database.limits);
      if (auto rolled = roll_back_abandoned(*shared); !rolled) return std::unexpected(rolled.error());
      Outcome answered = run_query(connection, request, shared->database.limits);
      note_transaction(*shared, request);
      return answered;
    });
    turn.unlock();
    if (outcome) {
      next->responder.resolve_json(std::move(*outcome));
    } else {
      next->responder.reject(outcome.error());
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Plugin> sql_plugin(SqlDatabase database) { return std::make_unique<SqlPlugin>(std::move(database)); }

}  // namespace brevol::shell
