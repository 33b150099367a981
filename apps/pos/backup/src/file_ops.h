// The small file operations that the backup writer and the update state file
// share: a write that is on disk before it counts, flushing a folder,
// removing a tree, and waiting out another program that briefly holds a file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "error.h"
#include "posix_file.h"

namespace brevol_backup::copy {

// Creates or empties the file (0600), writes every byte and flushes its data.
// Nothing is written under another name first.
std::expected<void, error::Error> write_synced(const std::filesystem::path& path, std::string_view bytes);

// Best effort: a folder that cannot be flushed is left as it is.
void sync_dir(const std::filesystem::path& path);

// Flushes everything written to the file system that holds the open folder
// `dir`, files and folders alike: one flush for a whole tree of copies
// instead of one per file. Open `dir` before the writing starts: a write-back
// error is reported to descriptors that were open when it happened.
std::expected<void, error::Error> flush_file_system(const posix::Fd& dir, const std::filesystem::path& shown);

// Deletes the folder with everything in it; one that is not there is done.
std::expected<void, error::Error> remove_tree(const std::filesystem::path& path);

// A refusal for permission: another program holding the file for a moment.
bool is_passing_refusal(std::error_code error);

// The clock retry_denied reads and waits by; a test gives one that moves on
// when it is waited on.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
};

// Runs `operation` (answering a std::expected with a std::error_code) again
// every 100 ms while it is refused for permission and the deadline has not
// passed; any other outcome is the answer at once.
template <class Operation>
auto retry_denied(std::chrono::steady_clock::time_point deadline, Operation&& operation,
                  const RetryClock& clock = {}) {
  for (;;) {
    auto result = operation();
    if (result || !is_passing_refusal(result.error()) || clock.now() >= deadline) return result;
    clock.wait(std::chrono::milliseconds(100));
  }
}

}  // namespace brevol_backup::copy
