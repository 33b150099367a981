// Waiting, with a bound, for the till's process to end before anything of
// its install is touched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>

namespace brevol::recovery {

// Done when the process has ended (or never ran); the error says why the
// wait gave up.
std::expected<void, std::string> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace brevol::recovery
