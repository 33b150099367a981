/*
 * Keeps the till's display size as a percent on a fixed ladder, shows it as the main window's
 * zoom, and saves it as a small JSON file in the application's data directory. change and
 * step_from_current take an async mutex, normalise to the ladder, zoom on the main thread, record
 * the value, save through run_blocking and emit the event, all before the lock is released.
 * restore reads the saved file at start, falls back to the default on any failure, and applies it
 * without saving or announcing. read and write check the file: a regular file only, bounded size,
 * strict UTF-8 and JSON, and a replace through fsync and rename.
 */
#include "display_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/ranges.h>

#include "runtime/async_mutex.h"
#include "shell/main_thread.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/private_file.h"
#include "support/regular_file.h"
#include "support/strict_json.h"

namespace brevol::display_size {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::display_size";
constexpr std::string_view main_window = "main";
// The file holds a dozen bytes; anything far larger is not ours.
constexpr std::size_t max_file_bytes = 64 * 1024;

// Shared by every change; percent is atomic so current() can read it without taking the lock.
struct Current {
  runtime::AsyncMutex lock;  // held by a change from reading the size to the end of its save
  std::atomic<std::uint32_t> percent{default_percent};
};

Current& current_size() {
  static Current size;
  return size;
}

std::string os_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Accepts only well-formed UTF-8: the lead byte sets the length, and stray continuation bytes,
// truncated sequences, surrogates and code points above 0x10FFFF are rejected, as are overlong
// forms, where bytes C0 80 decode to 0 in two bytes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A failure here is only logged: the zoom is already on screen, so the change still succeeds.
void save(shell::App& app, std::uint32_t percent) {
  auto dir = app.app_data_dir();
  if (!dir) {
    log::error(log_target, "display size: {}% is on screen but has nowhere to be saved: {}", percent,
               "neither XDG_DATA_HOME nor HOME is an absolute path");
    return;
  }
  if (auto saved = write(*dir, percent); !saved)
    log::error(log_target, "display size: {}% is on screen but could not be saved: {}", percent, saved.error());
}

// The rest of a change, with the lock held: apply, keep, save, then announce.
asio::awaitable<Applied> change_locked(shell::App& app, std::uint32_t percent, runtime::AsyncMutex::Guard guard) {
  // When the zoom fails, the current size, the file and the pages are all left as they were.
  auto applied = co_await shell::on_main(app, [&app, percent] { return zoom(app, percent); });
  if (!applied) co_return std::unexpected(applied.error());
  current_size().percent = percent;
  // Saving goes through run_blocking so the file work and its fsync stay on the blocking pool.
  co_await app.runtime().run_blocking([&app, percent] { save(app, percent); });
  // Announced before the lock goes: emitting only queues the event, and
  // announcements then reach the pages in the order the changes took
  // effect, so their copy of the size ends as the screen does.
  app.emit(std::string(event), percent);
  guard.unlock();
  co_return percent;
}

}  // namespace

// Any value off the ladder, such as 0, becomes the default.
std::uint32_t normalise(std::uint32_t percent) {
  return std::ranges::find(ladder, percent) != ladder.end() ? percent : default_percent;
}

std::uint32_t next(std::uint32_t percent, Step step) {
  const auto found = std::ranges::find(ladder, percent);
  // A percent not on the ladder steps from position 2. Both ends clamp: smaller at the first rung
  // and larger at the last rung return that same rung.
  const std::size_t at = found == ladder.end() ? 2 : static_cast<std::size_t>(found - ladder.begin());
  switch (step) {
    case Step::smaller: return ladder[at == 0 ? 0 : at - 1];
    case Step::larger: return ladder[std::min(at + 1, ladder.size() - 1)];
    case Step::reset: return default_percent;
  }
  return default_percent;
}

std::uint32_t current() { return current_size().percent; }

asio::awaitable<Applied> step_from_current(shell::App& app, Step step) {
  // The current size is read only once the lock is held, so two quick steps each move one rung
  // from the other's result.
  auto guard = co_await current_size().lock.lock();
  co_return co_await change_locked(app, normalise(next(current_size().percent, step)), std::move(guard));
}

asio::awaitable<Applied> change(shell::App& app, std::uint32_t percent) {
  auto guard = co_await current_size().lock.lock();
  co_return co_await change_locked(app, normalise(percent), std::move(guard));
}

std::expected<void, std::string> zoom(shell::App& app, std::uint32_t percent) {
  const std::vector<std::string> windows = app.backend().windows();
  if (std::ranges::find(windows, main_window) == windows.end())
    return std::unexpected("the till window is not open");
  // The factor is clamped to [0.8, 1.25], so 150 would zoom to 1.25 even though 150 is what gets
  // recorded.
  const double factor = std::min(std::max(static_cast<double>(percent) / 100.0, 0.8), 1.25);
  return app.backend().set_zoom(std::string(main_window), factor);
}

std::expected<std::optional<std::uint32_t>, std::string> read(const std::filesystem::path& dir) {
  const auto path = dir / file_name;
  // A FIFO in its place would stall the start; a link would size the till
  // from whatever it points at.
  const auto fd = posix::open_regular(path);
  if (!fd) {
    // A missing file means no size was ever saved: no value and no error, so restore starts at the
    // default without a warning.
    if (fd.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    if (fd.error() == posix::Refusal::not_regular) return std::unexpected(path.string() + " is not a regular file");
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), fd.error().message()));
  }
  std::string text;
  char buffer[4096];
  // Reading stops on the first read that takes the text to 64 KiB or more, so an oversized file is
  // never read whole.
  while (text.size() < max_file_bytes) {
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error("cannot read " + path.string()));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_utf8(text)) return std::unexpected(path.string() + " is not UTF-8 text");
  return parse(text);
}

std::expected<std::uint32_t, std::string> parse(std::string_view text) {
  // With last_wins, {"percent":a,"percent":b} is read as b.
  const auto value = json::parse_strict(text, json::DuplicateKeys::last_wins);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("it is not a JSON object");
  const auto member = value->find("percent");
  if (member == value->end()) return std::unexpected("it has no `percent`");
  if (!member->is_number_integer()) return std::unexpected("`percent` is not a whole number");
  // The UINT32_MAX check comes first so get<std::uint32_t> cannot wrap a larger number onto a
  // rung; negative integers fail is_number_unsigned.
  const bool on_ladder = member->is_number_unsigned() && member->get<std::uint64_t>() <= UINT32_MAX &&
                         normalise(member->get<std::uint32_t>()) == member->get<std::uint32_t>();
  if (!on_ladder)
    return std::unexpected(fmt::format("`percent` is out of range: not one of {}", fmt::join(ladder, ", ")));
  return member->get<std::uint32_t>();
}

// Normalising here means every written file parses back through parse.
std::string encode(std::uint32_t percent) { return fmt::format("{{\"percent\":{}}}", normalise(percent)); }

std::expected<void, std::string> write(const std::filesystem::path& dir, std::uint32_t percent) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), error.message()));
  // The text goes to a private .partial file first and only then is renamed over the real one, so
  // a reader never sees a half-written file.
  const auto partial = dir / (std::string(file_name) + ".partial");
  const auto failed = [&](std::error_code code) {
    return std::unexpected(fmt::format("cannot write {}: {}", partial.string(), code.message()));
  };
  auto file = paths::create_private_file(partial);
  if (!file) return failed(file.error());
  const std::string text = encode(percent);
  std::size_t written = 0;
  // Partial writes continue from where they stopped, and EINTR retries the write.
  while (written < text.size()) {
    const ssize_t put = ::write(file->get(), text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return failed({errno, std::generic_category()});
    written += static_cast<std::size_t>(put);
  }
  // Flushed before the rename: after a power cut the till finds the old size
  // or the new one, never an empty file.
  if (::fsync(file->get()) != 0) return failed({errno, std::generic_category()});
  if (::rename(partial.c_str(), (dir / file_name).c_str()) != 0)
    return std::unexpected(os_error("cannot replace " + (dir / file_name).string()));
  return {};
}

void restore(shell::App& app) {
  std::optional<std::uint32_t> saved;
  auto dir = app.app_data_dir();
  // An unreadable file is logged as a warning and the default is used; a missing file uses the
  // default without a word.
  auto read_back = dir ? read(*dir) : std::unexpected<std::string>("neither XDG_DATA_HOME nor HOME is an absolute path");
  if (read_back) {
    saved = *read_back;
  } else {
    log::warn(log_target, "display size: the saved size could not be read ({}); starting at {}%", read_back.error(),
              default_percent);
  }
  const std::uint32_t percent = saved.value_or(default_percent);
  // Nothing else can hold the lock before the first page or menu event.
  auto guard = current_size().lock.try_lock();
  auto applied = guard ? zoom(app, percent)
                       : std::unexpected<std::string>("the display size is being changed");
  if (!applied) {
    log::warn(log_target, "display size: {}% could not be applied at start: {}", percent, applied.error());
    return;
  }
  // Start-up records the size but neither saves it nor emits the event; only a size other than the
  // default is logged.
  current_size().percent = percent;
  if (percent != default_percent) log::info(log_target, "display size: {}%, as saved on this till", percent);
}

}  // namespace brevol::display_size
