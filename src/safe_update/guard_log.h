// The start-up guard's notes. Logging does not exist yet when the guard runs,
// so each note goes to "guard.log" in the recovery folder and into a
// process-wide early list that the host replays into the log once it works.
// Any thread may note; the replay runs once, on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/log.h"

namespace brevol::safe_update::guard {

// A guard log larger than this is started afresh before the next line.
inline constexpr std::uintmax_t guard_log_limit = 262'144;

inline constexpr std::string_view guard_log_target = "brevol_pos_lib::safe_update::guard";

// Names the guard log; later calls change nothing.
void set_guard_log(std::filesystem::path path);

// Appends one line to the guard log (when set) and the early list. A guard
// log that is no regular file is said on standard error; every other failure
// to write it is silent, since the note still reaches the early list.
void note(log::Level level, std::string message);

// Appends "<time> <LEVEL> <message>\n", deleting a file that already holds
// more than the limit first; the failure, if any. Something other than a
// regular file at its name (a FIFO, a link) is refused (not_regular), never
// waited on nor followed.
std::expected<void, std::error_code> append_guard_line(const std::filesystem::path& file, log::Level level,
                                                      std::string_view message,
                                                      std::chrono::system_clock::time_point now);

// Takes every early note, leaving the list empty.
std::vector<std::pair<log::Level, std::string>> take_early();

// Writes the early notes to the log under the guard's target; a second call
// writes nothing.
void replay_early_log();

}  // namespace brevol::safe_update::guard
