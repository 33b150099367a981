// The display size: the page zoom of window "main", one of five steps, kept
// for the whole process, saved in "display-size.json" in the application
// data folder and announced to every window as "brevol://display-size".
//
// Changes run as tasks and take effect one at a time, in the order they took
// the lock; the zoom itself is applied on the main thread while a change
// holds the lock, so the main thread never waits for the lock: it reads the
// current size from a copy, and a menu step runs as a task of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "shell/app.h"
#include "support/json_read.h"

namespace brevol::display_size {

inline constexpr std::array<std::uint32_t, 5> ladder{80, 90, 100, 110, 125};
inline constexpr std::uint32_t default_percent = 100;
inline constexpr std::string_view file_name = "display-size.json";
inline constexpr std::string_view event = "brevol://display-size";

enum class Step { smaller, larger, reset };

// A ladder value stays; every other value becomes 100.
std::uint32_t normalise(std::uint32_t percent);
// The ladder value one step from `percent`.
std::uint32_t next(std::uint32_t percent, Step step);

// The size in force now; never waits.
std::uint32_t current();

// Task side: the percent now applied, or why nothing changed.
using Applied = std::expected<std::uint32_t, std::string>;
asio::awaitable<Applied> step_from_current(shell::App& app, Step step);
asio::awaitable<Applied> change(shell::App& app, std::uint32_t percent);

// Main thread: applies the percent to window "main".
std::expected<void, std::string> zoom(shell::App& app, std::uint32_t percent);

// The saved percent, none without a file, or the reason it cannot be used.
// A reason says what is wrong with the file and never quotes it: it goes
// into the log, where a line break or a NUL of the file's would forge lines.
std::expected<std::optional<std::uint32_t>, std::string> read(const std::filesystem::path& dir);
std::expected<std::uint32_t, std::string> parse(std::string_view text);
std::expected<void, std::string> write(const std::filesystem::path& dir, std::uint32_t percent);
std::string encode(std::uint32_t percent);

// Main thread, once at start: applies the saved size, without saving it or
// announcing it.
void restore(shell::App& app);

}  // namespace brevol::display_size

namespace brevol::json {
template <>
struct Variants<display_size::Step> {
  static constexpr std::string_view name = "Step";
  static constexpr std::array<std::pair<std::string_view, display_size::Step>, 3> list{{
      {"smaller", display_size::Step::smaller},
      {"larger", display_size::Step::larger},
      {"reset", display_size::Step::reset},
  }};
};
}  // namespace brevol::json
