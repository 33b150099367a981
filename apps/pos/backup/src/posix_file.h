// Thin POSIX file helpers the library builds on: an owned descriptor that is
// always close-on-exec, reading a small file of ours that may have been
// replaced by something hostile, an flock with a deadline, creating folders
// that only this user may enter, and the lossy text form of a file name.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/fd.h"
#include "support/regular_file.h"

namespace brevol_backup::posix {

// Closes on destruction; move-only.
using Fd = brevol::posix::Fd;

std::error_code last_error();

// open(2) with O_CLOEXEC added, retried on EINTR.
std::expected<Fd, std::error_code> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Takes an exclusive flock on the open file, trying every 5 ms until the
// deadline; std::errc::timed_out when another holder kept it that long. The
// lock belongs to this descriptor: it excludes other threads of this process
// that open the file themselves as well as other programs.
std::expected<void, std::error_code> lock_exclusive(const Fd& fd, std::chrono::steady_clock::time_point deadline);

// Writes every byte, going on after short writes and interruptions.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Opening a file of ours only when it is a regular file, never waiting on a
// pipe nor following a link, and why such a file was refused.
using brevol::posix::is_refusal;
using brevol::posix::open_regular;
using brevol::posix::Refusal;

// A small file of ours, whole: refused when it is not a regular file or holds
// more than `cap` bytes, so a pipe, a link to a device or a runaway file can
// neither hang the reader nor fill its memory.
std::expected<std::string, std::error_code> read_small(const std::filesystem::path& path, std::size_t cap);

// Like `mkdir -p`, but every folder it creates is 0700: the data the backups
// hold includes the terminal's secrets.
std::expected<void, std::error_code> make_dirs(const std::filesystem::path& path);

// The name as UTF-8 text, each invalid sequence shown as U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace brevol_backup::posix
