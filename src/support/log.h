// The process-wide logging facade. A record has a level, a target (the module
// path, or "webview" for the web application's lines) and a message; each one
// passing the level filter becomes one line on standard output and in the log
// file. Safe to call from every thread, and never waits on standard output:
// its lines go through a bounded backlog that a writer thread of its own
// drains, so a terminal or pipe that stops reading cannot stall the window.
// When the backlog is full, lines for standard output are dropped and a
// warning with their count is written once it has room again; the file
// still gets every line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brevol::log {

// From the most to the least severe; the filter lets a level through when it
// is at most as verbose as the configured one.
enum class Level { error, warn, info, debug, trace };

struct Config {
  Level max_level = Level::info;
  bool to_stdout = true;
  std::optional<std::filesystem::path> file{};
  // Bytes of lines waiting for standard output before further ones are dropped.
  std::size_t stdout_backlog_bytes = 1024 * 1024;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// The log file is started afresh when a record would take it past this size.
inline constexpr std::uintmax_t max_file_bytes = 40'000;

// Replaces the level filter, the clock and the sinks. When the file cannot be
// opened, everything else still takes effect and the error says why.
std::expected<void, std::string> init(Config config);
std::expected<void, std::string> init(Level max_level, std::optional<std::filesystem::path> log_file);

bool enabled(Level level);

// Waits, at most `limit`, until the lines written so far have reached
// standard output; answers whether they all did. Runs by itself at exit.
bool flush(std::chrono::steady_clock::duration limit = std::chrono::seconds(1));

// One line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC.
void write(Level level, std::string_view target, std::string_view message);

namespace detail {
template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<A>(args)...));
}
}  // namespace detail

template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::emit<A...>(Level::error, target, format, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::emit<A...>(Level::warn, target, format, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::emit<A...>(Level::info, target, format, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::emit<A...>(Level::debug, target, format, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::emit<A...>(Level::trace, target, format, std::forward<A>(args)...);
}

}  // namespace brevol::log
