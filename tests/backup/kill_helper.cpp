// A child process for the kill-safety test: runs one operation of the backup
// library and, when BREVOL_KILL_AT=N is set, kills itself with SIGKILL at the
// Nth file-system step of that operation, so the test can look at exactly
// what a crash at that point leaves on disk (testing/kill_points.h).
//
//   kill_helper state <data root>              count_start of 0.5.0
//   kill_helper backup <data root> <install>   a backup of 0.4.9
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "state.h"
#include "testing/kill_points.h"
#include "writer.h"

extern "C" {

// BREVOL_SLOW_FLUSH_MS=N makes flushing the file system take N ms longer, so
// a test can see whether a duration counts it.
int syncfs(int fd) noexcept {
  static const auto next = brevol_testing::kill_points::real<int (*)(int)>("syncfs");
  static const long slow_ms = std::getenv("BREVOL_SLOW_FLUSH_MS") ? std::atol(std::getenv("BREVOL_SLOW_FLUSH_MS")) : 0;
  if (slow_ms > 0) ::usleep(static_cast<useconds_t>(slow_ms) * 1000);
  return next(fd);
}

}  // extern "C"

int main(int argc, char** argv) {
  using brevol_testing::kill_points::armed;
  using brevol_testing::kill_points::kill_at;
  if (const char* at = std::getenv("BREVOL_KILL_AT")) kill_at = std::atol(at);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::string failure;
  if (mode == "state" && argc == 3) {
    const brevol_backup::layout::Layout layout{argv[2]};
    armed = true;
    auto counted = brevol_backup::state::count_start(layout, "0.5.0");
    armed = false;
    if (!counted) failure = counted.error().display();
  } else if (mode == "backup" && argc == 4) {
    const brevol_backup::writer::BackupWriter writer{brevol_backup::layout::Layout{argv[2]}, "0.4.9",
                                                     brevol_backup::manifest::Reason::AppUpdate};
    armed = true;
    auto written = writer.write({.install_dir = std::filesystem::path(argv[3])});
    armed = false;
    if (!written) failure = written.error().display();
  } else {
    failure = "usage: kill_helper state <root> | backup <root> <install>";
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}
