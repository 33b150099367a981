// Opening the offline database the way every connection of the till's own
// uses it: folder 0700, the file and its "-wal" and "-shm" companions 0600,
// foreign keys on, WAL journal, and no way to ATTACH another file or load an
// extension through it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "offline/sqlite_db.h"

namespace brevol::offline {

struct OpenError {
  std::string context;  // what was being done, with the path
  std::variant<std::error_code, SqliteError> cause;

  // "{context}: {cause}"
  std::string display() const;
};

// Opens the database at `path`, creating the file and any missing folders
// above it. Folders that already exist are left as they are.
std::expected<Database, OpenError> open_offline_database(const std::filesystem::path& path);

// A connection to the existing database that can only read: no writes, no
// transaction of its own, no setting changed, no ATTACH, no extension.
std::expected<Database, OpenError> open_offline_reader(const std::filesystem::path& path);

}  // namespace brevol::offline
