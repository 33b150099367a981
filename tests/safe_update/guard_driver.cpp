// Runs the start-up guard as a real process, the way the till's start does,
// and prints what it answered:
//
//   safe_update_guard_driver [<running version>]    this build's version unless given
//
//   pid <this process's id>
//   note <LEVEL> <message>          one per note, in order
//   verdict second-start
//   verdict proceed outcome=<reason|none> restored=<0|1> came-up=<version|none> unverified=<0|1>
//
// A hand-over ends the process with status 0 inside the guard, before the
// verdict. With BREVOL_KILL_AT=N the process kills itself with SIGKILL at
// its Nth file-system step (testing/kill_points.h), so a test can look at
// what a crash there leaves.
// BREVOL_RESTORE_WAIT_MS bounds the wait for a running restore.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"
#include "safe_update/guard.h"
#include "safe_update/guard_log.h"
#include "testing/kill_points.h"

int main(int argc, char** argv) {
  using namespace brevol::safe_update::guard;
  using brevol_testing::kill_points::armed;
  using brevol_testing::kill_points::kill_at;
  std::printf("pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (const char* at = std::getenv("BREVOL_KILL_AT")) kill_at = std::atol(at);
  GuardEnvironment environment{.busy_retry_wait = std::chrono::milliseconds(1)};
  if (const char* wait = std::getenv("BREVOL_RESTORE_WAIT_MS")) environment.restore_wait = std::chrono::milliseconds(std::atol(wait));

  const std::string_view version = argc > 1 ? argv[1] : brevol::config::version;
  const auto layout = brevol_backup::layout::Layout::for_app(brevol::config::identifier);
  armed = true;
  const StartVerdict verdict =
      before_start(layout ? &*layout : nullptr, version, environment);
  armed = false;

  for (const auto& [level, message] : take_early())
    std::printf("note %s %s\n", level == brevol::log::Level::error ? "ERROR" : "WARN", message.c_str());
  if (std::holds_alternative<SecondStart>(verdict)) {
    std::printf("verdict second-start\n");
    return 0;
  }
  const auto& proceed = std::get<Proceed>(verdict);
  std::printf("verdict proceed outcome=%s restored=%d came-up=%s unverified=%d\n",
              proceed.outcome ? proceed.outcome->reason.c_str() : "none",
              proceed.outcome ? static_cast<int>(proceed.outcome->restored) : 0,
              proceed.came_up ? proceed.came_up->c_str() : "none", static_cast<int>(MIGRATION_UNVERIFIED.load()));
  return 0;
}
