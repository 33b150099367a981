/*
 * Joins the three migration groups into one list, built on the first call only; because the vector
 * is static, the returned span stays valid for the whole process and is the same on every call.
 */
#include "offline/migrations.h"

#include <vector>

#include "offline/migration_groups.h"

namespace brevol::offline {

std::span<const Migration> migrations() {
  static const std::vector<Migration> list = [] {
    std::vector<Migration> all;
    all.insert(all.end(), migrations_1_to_12.begin(), migrations_1_to_12.end());
    all.insert(all.end(), migrations_13_to_20.begin(), migrations_13_to_20.end());
    all.insert(all.end(), migrations_21_to_26.begin(), migrations_21_to_26.end());
    return all;
  }();
  return list;
}

}  // namespace brevol::offline
