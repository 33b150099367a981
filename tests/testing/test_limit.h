// How long a test waits for something before it calls the wait a hang. A
// limit only ends a hang and never times the work, so each base is set far
// above what a 2-core machine under a parallel build needs; the whole
// number BREVOL_TEST_TIME_SCALE, taken from the environment when the build
// is configured (tests/CMakeLists.txt), stretches every limit and ctest's
// limit per test with them, for a machine slower still, such as one running
// the tests under a debugger.
//
//   answer.wait_for(brevol_testing::test_limit(std::chrono::seconds(120)))
#pragma once

#include <chrono>
#include <string>

namespace brevol_testing {

inline std::chrono::milliseconds test_limit(std::chrono::milliseconds base) { return base * BREVOL_TEST_TIME_SCALE; }

// The same limit as the duration argument of timeout(1), in seconds.
inline std::string timeout_argument(std::chrono::seconds base) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(test_limit(base)).count());
}

}  // namespace brevol_testing
