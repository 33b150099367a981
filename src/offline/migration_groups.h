// The migration list in three parts, kept in separate files so each stays
// readable; migrations() joins them in order.
#pragma once

#include <array>

#include "offline/migrations.h"

namespace brevol::offline {

extern const std::array<Migration, 12> migrations_1_to_12;
extern const std::array<Migration, 8> migrations_13_to_20;
extern const std::array<Migration, 5> migrations_21_to_26;

}  // namespace brevol::offline
