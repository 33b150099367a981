// Numbers the host writes itself (quantities): the shortest decimal text that
// reads back as the same double, always in positional notation.
#pragma once

#include <string>

namespace brevol::printing {

// 2 gives "2", 0.5 "0.5", -1.25 "-1.25", 1e21 "1000000000000000000000",
// 1e-7 "0.0000001"; never an exponent.
std::string shortest_decimal(double value);

}  // namespace brevol::printing
