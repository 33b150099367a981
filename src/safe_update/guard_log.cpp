#include "safe_update/guard_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "support/regular_file.h"
#include "support/rfc3339.h"

namespace brevol::safe_update::guard {

namespace {

// Guards both: a note writes its line and joins the list in one go, so the
// file and the list keep the same order.
std::mutex notes_mutex;
std::vector<std::pair<log::Level, std::string>> EARLY;
std::optional<std::filesystem::path> GUARD_LOG;

std::string_view level_word(log::Level level) { return level == log::Level::error ? "ERROR" : "WARN"; }

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

void set_guard_log(std::filesystem::path path) {
  std::lock_guard lock(notes_mutex);
  if (!GUARD_LOG) GUARD_LOG = std::move(path);
}

std::expected<void, std::error_code> append_guard_line(const std::filesystem::path& file, log::Level level,
                                                      std::string_view message,
                                                      std::chrono::system_clock::time_point now) {
  const std::string line =
      fmt::format("{} {} {}\n", time::format_rfc3339(now, time::Offset::numeric), level_word(level), message);
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > guard_log_limit &&
      ::unlink(file.c_str()) != 0)
    return std::unexpected(last_error());  // an oversized log that cannot be removed is not grown further
  const auto fd = posix::open_regular(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  // One write per line keeps concurrent starts from interleaving halves.
  if (::write(fd->get(), line.data(), line.size()) < 0) return std::unexpected(last_error());
  return {};
}

void note(log::Level level, std::string message) {
  std::lock_guard lock(notes_mutex);
  if (GUARD_LOG) {
    const auto written = append_guard_line(*GUARD_LOG, level, message, std::chrono::system_clock::now());
    // Whoever put a FIFO or a link there should hear of it; the note itself
    // still reaches the log through the early list.
    if (!written && written.error() == posix::Refusal::not_regular)
      std::fprintf(stderr, "start-up guard: %s is not a regular file; its notes go to the log only\n",
                   GUARD_LOG->c_str());
  }
  EARLY.emplace_back(level, std::move(message));
}

std::vector<std::pair<log::Level, std::string>> take_early() {
  std::lock_guard lock(notes_mutex);
  return std::exchange(EARLY, {});
}

void replay_early_log() {
  for (const auto& [level, message] : take_early())
    if (log::enabled(level)) log::write(level, guard_log_target, message);
}

}  // namespace brevol::safe_update::guard
