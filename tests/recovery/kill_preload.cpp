// Preloaded into the real brevol-recovery (LD_PRELOAD) so that, with
// BREVOL_KILL_AT=N, it kills itself at its Nth file-system step. Both
// variables are taken out of the environment at load, so the till the
// recovery program starts afterwards runs without them.
#include <cstdlib>

#include "testing/kill_points.h"

namespace {

[[gnu::constructor]] void arm_from_environment() {
  using namespace brevol_testing::kill_points;
  if (const char* at = std::getenv("BREVOL_KILL_AT")) kill_at = std::atol(at);
  ::unsetenv("BREVOL_KILL_AT");
  ::unsetenv("LD_PRELOAD");
  armed = true;
}

}  // namespace
