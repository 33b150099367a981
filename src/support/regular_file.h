// Opening a file of ours by name when anything may lie at that name. A FIFO
// would hold the open (or the first read) until someone opened its other
// end, a link would carry our reads and writes to wherever it points, a
// device could answer forever. open_regular answers only a regular file: a
// link in the last part of the path is not followed, nothing is waited on,
// and everything but a regular file is refused before a byte moves. Any
// thread.
//
//   auto log = posix::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
//   if (!log) ... log.error().message()   // "not a regular file" for a FIFO or a link
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "support/fd.h"

namespace brevol::posix {

// Why a file of ours was refused before a byte of it was trusted; callers
// treat both like a file they cannot parse.
enum class Refusal {
  not_regular = 1,  // a link, folder, pipe, device or socket
  too_large,        // longer than its reader's cap
};
std::error_code make_error_code(Refusal refusal);
bool is_refusal(std::error_code code);

// open(2) of `path` with `flags` (and `mode` when they create), close-on-exec,
// answered only when what was opened is a regular file; the refusal
// not_regular otherwise. The descriptor blocks as usual afterwards.
std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, int flags = O_RDONLY,
                                                mode_t mode = 0);

}  // namespace brevol::posix

template <>
struct std::is_error_code_enum<brevol::posix::Refusal> : std::true_type {};
