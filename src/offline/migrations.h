// The offline database's schema as one ordered list of forward migrations.
// Released scripts never change (the migrator refuses a database whose
// recorded script differs); a new need is a new, higher version at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brevol::offline {

enum class MigrationKind { up };

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // one or more statements, each ended by a semicolon
  MigrationKind kind;
};

// Versions 1 to 21 and 23 to 26, ascending; 22 is never used. The same list
// on every call.
std::span<const Migration> migrations();

}  // namespace brevol::offline
