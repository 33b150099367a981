// The host's own short connections to the offline database, apart from the
// web application's through the SQL bridge: counting rows, and copying the
// database with VACUUM INTO. Blocking calls; tasks run them on the blocking
// pool. The error texts are SQLite's, each ending "(code: N)".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevol::safe_update::db {

// Whether the file's metadata can be read: a database that cannot is treated
// as not there yet.
bool has_metadata(const std::filesystem::path& path);

// The first column of the statement's one row; 0 when there is no database.
std::expected<std::int64_t, std::string> count_rows(const std::filesystem::path& database,
                                                    std::string_view statement);

// Copies one consistent state of the source to the target, replacing it.
// Errors: "open <source>: ...", "VACUUM INTO: ...", or the file system's.
std::expected<void, std::string> vacuum_into(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

}  // namespace brevol::safe_update::db
