#include "offline/database.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/private_dir.h"

namespace brevol::offline {
namespace {

namespace fs = std::filesystem;

std::error_code last_errno() { return {errno, std::generic_category()}; }

// SQLite gives the companions it creates the main file's mode; companions
// left over from an earlier run are brought to 0600 as well.
std::expected<void, OpenError> make_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(OpenError{fmt::format("opening {}", path.string()), last_errno()});
  const bool private_now = ::fchmod(fd, 0600) == 0;
  const std::error_code error = private_now ? std::error_code{} : last_errno();
  ::close(fd);
  if (!private_now) return std::unexpected(OpenError{fmt::format("securing {}", path.string()), error});
  for (std::string_view suffix : {"-wal", "-shm"}) {
    fs::path companion = path;
    companion += suffix;
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) {
      return std::unexpected(OpenError{fmt::format("securing {}", companion.string()), last_errno()});
    }
  }
  return {};
}

// VACUUM INTO attaches its target, so it is refused with ATTACH: neither may
// write a file of the caller's choosing.
int refuse_attach_and_extensions(void*, int action, const char*, const char* function, const char*, const char*) {
  if (action == SQLITE_ATTACH) return SQLITE_DENY;
  if (action == SQLITE_FUNCTION && function != nullptr && ::strcasecmp(function, "load_extension") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// Pragmas whose argument names what to read about (a table, an index, how
// many problems to list) rather than a value to set. A setting takes its
// value as "= v" or "(v)" alike, so only the name tells them apart.
bool reads_with_argument(std::string_view pragma) {
  static constexpr std::string_view reading[] = {
      "foreign_key_check", "foreign_key_list", "index_info",  "index_list", "index_xinfo",
      "integrity_check",   "quick_check",      "table_info",  "table_list", "table_xinfo",
  };
  for (std::string_view name : reading)
    if (pragma.size() == name.size() && ::strncasecmp(pragma.data(), name.data(), name.size()) == 0) return true;
  return false;
}

// A reading connection also may not hold a transaction open (it would pin
// an old snapshot of the database) nor change a setting. A pragma without
// an argument only reads.
int refuse_all_but_reading(void* unused, int action, const char* first, const char* second, const char* database,
                           const char* trigger) {
  if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA && second != nullptr && !reads_with_argument(first)) return SQLITE_DENY;
  return refuse_attach_and_extensions(unused, action, first, second, database, trigger);
}

std::expected<void, SqliteError> configure(sqlite3* db) {
  int foreign_keys = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreign_keys) != SQLITE_OK || foreign_keys != 1) {
    return std::unexpected(SqliteError{SQLITE_ERROR, "foreign keys could not be turned on"});
  }
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  if (sqlite3_set_authorizer(db, refuse_attach_and_extensions, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  // INSERT OR REPLACE deletes the row it replaces; only with recursive
  // triggers does that deletion fire the delete triggers, so the replaced
  // product's scan codes and search rows go with it instead of pointing at
  // whichever row reuses its rowid.
  if (auto recursive = exec(db, "PRAGMA recursive_triggers = ON"); !recursive) return recursive;
  auto journal = prepare(db, "PRAGMA journal_mode = WAL");
  if (!journal) return std::unexpected(journal.error());
  if (sqlite3_step(journal->get()) != SQLITE_ROW) return std::unexpected(last_error(db));
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(journal->get(), 0));
  if (mode == nullptr || std::string_view(mode) != "wal") {
    return std::unexpected(SqliteError{SQLITE_ERROR, fmt::format("journal mode stayed {}", mode ? mode : "unknown")});
  }
  return {};
}

}  // namespace

std::string OpenError::display() const {
  const std::string detail = std::holds_alternative<std::error_code>(cause)
                                 ? std::get<std::error_code>(cause).message()
                                 : std::get<SqliteError>(cause).display();
  return fmt::format("{}: {}", context, detail);
}

namespace {

// sqlite3_open_v2 with the failure told as "{context}: {SQLite's text}".
std::expected<Database, OpenError> open_connection(const fs::path& path, int flags, const std::string& context) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc == SQLITE_OK) return db;
  if (!db) return std::unexpected(OpenError{context, SqliteError{rc & 0xff, sqlite3_errstr(rc)}});
  return std::unexpected(OpenError{context, last_error(db.get())});
}

}  // namespace

std::expected<Database, OpenError> open_offline_database(const fs::path& path) {
  if (auto made = paths::make_private_dir(path.parent_path()); !made) {
    return std::unexpected(OpenError{fmt::format("creating {}", made.error().path.string()), made.error().code});
  }
  if (auto made = make_private_file(path); !made) return std::unexpected(made.error());
  const std::string context = fmt::format("opening {}", path.string());
  auto db = open_connection(path, SQLITE_OPEN_READWRITE, context);
  if (!db) return db;
  if (auto configured = configure(db->get()); !configured) return std::unexpected(OpenError{context, configured.error()});
  return db;
}

std::expected<Database, OpenError> open_offline_reader(const fs::path& path) {
  const std::string context = fmt::format("opening {} to read", path.string());
  auto db = open_connection(path, SQLITE_OPEN_READONLY, context);
  if (!db) return db;
  if (sqlite3_db_config(db->get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK ||
      sqlite3_set_authorizer(db->get(), refuse_all_but_reading, nullptr) != SQLITE_OK)
    return std::unexpected(OpenError{context, last_error(db->get())});
  return db;
}

}  // namespace brevol::offline
