/*
 * Checks shortest_decimal against fixed texts, then parses each text back with std::from_chars and
 * requires the same double. Every case therefore proves both the exact spelling and the round
 * trip, from integers and denormals to the largest double and infinity.
 */
#include "printing/number_text.h"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevol::printing {
namespace {

TEST(ShortestDecimal, ReadsBackExactlyAndNeverUsesAnExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {2, "2"},
      {2.0, "2"},
      {0.5, "0.5"},
      {1.25, "1.25"},
      {0.25, "0.25"},
      {-1, "-1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {1e23, "1" + std::string(23, '0')},  // not the exact 99999999999999991611392
      {5e-324 * 3, "0." + std::string(322, '0') + "15"},
      {std::numeric_limits<double>::infinity(), "inf"},  // only a sum can get there
      {0.001, "0.001"},
      {100, "100"},
      {12.5, "12.5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {-std::numeric_limits<double>::denorm_min(), "-0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    const std::string text = shortest_decimal(c.value);
    EXPECT_EQ(text, c.text) << c.text;
    double back = 0;
    // from_chars with its default general format reads plain decimals and "inf", so every expected
    // text here parses without an exponent.
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Since -0.0 == 0.0, the sign of negative zero is checked only by the text comparison above.
    EXPECT_EQ(back, c.value) << c.text;
  }
}

}  // namespace
}  // namespace brevol::printing
