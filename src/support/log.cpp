/*
 * Routes each record that passes an atomic level filter to a size-capped log file and, through a
 * detached writer thread, to standard output. init swaps every sink under one mutex; write formats
 * the line once and holds that mutex while it appends to the file and queues for standard output.
 * The file is written in place, and the backlog for standard output is bounded. flush waits only
 * if the writer was ever started.
 */
#include "support/log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/line_writer.h"
#include "support/private_dir.h"
#include "support/regular_file.h"

namespace brevol::log {
namespace {

using std::chrono::system_clock;

// The target shown on the warning line that counts lines dropped from standard output.
constexpr std::string_view log_target = "brevol_pos_lib::log";

// Everything init replaces; init and write touch these fields only while holding mutex, and the
// file descriptor is closed when the static is destroyed.
struct Sinks {
  std::mutex mutex;
  bool to_stdout = false;
  std::size_t stdout_backlog_bytes = 0;
  int fd = -1;
  std::uintmax_t file_size = 0;
  std::function<system_clock::time_point()> clock;

  ~Sinks() {
    if (fd >= 0) ::close(fd);
  }
};

// Read on every record without the lock, so filtered records cost nothing.
std::atomic<Level> level_filter{Level::info};

Sinks& sinks() {
  static Sinks instance;
  return instance;
}

// Made on first use and never destroyed: its thread may still be writing
// while the process's statics go away.
std::atomic<LineWriter*> started_stdout_writer{nullptr};

// The lambda runs once, on the first record for standard output: it publishes the writer for flush
// and registers a flush at exit, so a process that never logs to standard output starts no thread.
LineWriter& stdout_writer() {
  static LineWriter* writer = [] {
    auto* made = new LineWriter(STDOUT_FILENO);
    started_stdout_writer.store(made);
    std::atexit([] { (void)flush(); });
    return made;
  }();
  return *writer;
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

// system_clock counts UTC, and flooring drops the fraction: 13:05:09.7 past midnight prints as
// 13:05:09.
std::string format_line(system_clock::time_point now, Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  const auto midnight = floor<days>(now);
  const year_month_day date{midnight};
  const hh_mm_ss clock{floor<seconds>(now - midnight)};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), target, level_word(level), message);
}

std::error_code last_error() { return {errno, std::system_category()}; }

struct OpenFile {
  int fd;
  std::uintmax_t size;
};

std::expected<OpenFile, std::string> open_log_file(const std::filesystem::path& file) {
  const auto fail = [&](std::error_code code) {
    return std::unexpected(fmt::format("cannot open the log file {}: {}", file.string(), code.message()));
  };
  if (auto made = paths::make_private_dir(file.parent_path()); !made) return fail(made.error().code);
  // A FIFO there would hold the start until someone read it, and a link
  // would carry the till's lines elsewhere: the till starts without a file.
  auto fd = posix::open_regular(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return fail(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(last_error());
  return OpenFile{fd->release(), static_cast<std::uintmax_t>(info.st_size)};
}

void write_all(int fd, std::string_view bytes, std::uintmax_t& written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk must not stop the program; the line is lost
    written += static_cast<std::uintmax_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_to_file(Sinks& s, std::string_view line) {
  // When the line would pass the cap, the file is emptied first: at 39,990 bytes, a 20-byte line
  // truncates the file to 0, and O_APPEND writes it from the start. If ftruncate fails, the size
  // is kept and the line is appended anyway.
  if (s.file_size + line.size() > max_file_bytes && ::ftruncate(s.fd, 0) == 0) s.file_size = 0;
  write_all(s.fd, line, s.file_size);
}

}  // namespace

std::expected<void, std::string> init(Config config) {
  // Starts as success with no descriptor, so a config without a file leaves fd at -1 and returns
  // no error.
  std::expected<OpenFile, std::string> opened = OpenFile{-1, 0};
  if (config.file) opened = open_log_file(*config.file);
  {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    // A failed open leaves no file at all, not the previous one.
    if (s.fd >= 0) ::close(s.fd);
    s.fd = opened ? opened->fd : -1;
    s.file_size = opened ? opened->size : 0;
    s.to_stdout = config.to_stdout;
    s.stdout_backlog_bytes = config.stdout_backlog_bytes;
    s.clock = std::move(config.clock);
  }
  level_filter.store(config.max_level, std::memory_order_relaxed);
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<void, std::string> init(Level max_level, std::optional<std::filesystem::path> log_file) {
  return init(Config{.max_level = max_level, .file = std::move(log_file)});
}

bool enabled(Level level) { return level <= level_filter.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  // Returns before reading the clock or formatting when no sink is on.
  if (!s.to_stdout && s.fd < 0) return;
  const auto now = s.clock();
  std::string line = format_line(now, level, target, message);
  if (s.fd >= 0) append_to_file(s, line);
  if (s.to_stdout) {
    // push calls the notice only when earlier lines were dropped; the warning carries the same
    // time as the line it goes before.
    stdout_writer().push(std::move(line), s.stdout_backlog_bytes, [&](std::size_t dropped) {
      return format_line(now, Level::warn, log_target,
                         fmt::format("{} log lines were not written to standard output: it was not being read",
                                     dropped));
    });
  }
}

bool flush(std::chrono::steady_clock::duration limit) {
  // Loads the published pointer instead of calling stdout_writer, so flushing never starts the
  // writer thread; when there is no writer, nothing was ever queued and the answer is true.
  LineWriter* writer = started_stdout_writer.load();
  return writer == nullptr || writer->flush(limit);
}

}  // namespace brevol::log
