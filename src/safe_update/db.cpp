#include "safe_update/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "offline/database.h"
#include "offline/sqlite_db.h"

namespace brevol::safe_update::db {

bool has_metadata(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

std::expected<std::int64_t, std::string> count_rows(const std::filesystem::path& database,
                                                    std::string_view statement) {
  if (!has_metadata(database)) return 0;
  auto db = offline::open_offline_reader(database);
  if (!db) return std::unexpected(db.error().display());
  auto prepared = offline::prepare(db->get(), statement);
  if (!prepared) return std::unexpected(prepared.error().display());
  if (sqlite3_step(prepared->get()) != SQLITE_ROW) return std::unexpected(offline::last_error(db->get()).display());
  return sqlite3_column_int64(prepared->get(), 0);
}

std::expected<void, std::string> vacuum_into(const std::filesystem::path& source,
                                             const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(error.message());
  if (!std::filesystem::remove(target, error) && error) return std::unexpected(error.message());
  // The copy holds the shop's data. SQLite would create it with its default
  // mode (0644 under the usual umask), readable by every user of the machine
  // for as long as it lies there, and for good when a kill cuts the backup
  // short; an empty file that already exists is one VACUUM INTO writes into,
  // keeping its mode, so it is made private before the first byte.
  const int created = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  ::close(created);

  // Not the till's usual connection: its authorizer refuses what VACUUM
  // INTO does (attach a file), which is right for pages and wrong here.
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  offline::Database connection(raw);
  if (opened != SQLITE_OK) {
    const auto cause = connection ? offline::last_error(connection.get())
                                  : offline::SqliteError{opened & 0xff, sqlite3_errstr(opened)};
    return std::unexpected("open " + source.string() + ": " + cause.display());
  }
  // The target is bound, never spliced into the statement: a quote in a
  // folder name stays a quote.
  auto statement = offline::prepare(connection.get(), "VACUUM INTO ?1");
  if (!statement) return std::unexpected("VACUUM INTO: " + statement.error().display());
  const std::string target_text = target.string();
  sqlite3_bind_text(statement->get(), 1, target_text.c_str(), static_cast<int>(target_text.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(statement->get()) != SQLITE_DONE)
    return std::unexpected("VACUUM INTO: " + offline::last_error(connection.get()).display());
  return {};
}

}  // namespace brevol::safe_update::db
