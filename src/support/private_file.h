// Files for this user's data that a save writes under a name of its own
// (a temporary file renamed over the real one once it is whole): the file is
// made afresh, a regular file of this user, 0600 whatever the umask. Whatever
// already lies at that name (a file left by an interrupted save, a FIFO, a
// device node, a symbolic link) is removed, never opened: opening a FIFO to
// write waits until someone reads it, and a link would carry the bytes to
// wherever it points. A folder at that name is left alone and is the error.
// Any thread.
//
//   auto file = paths::create_private_file(dir / "settings.json.partial");
//   if (!file) ... file.error().message()
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "support/fd.h"

namespace brevol::paths {

// A new, empty file at `path`, open for writing only, close-on-exec.
std::expected<posix::Fd, std::error_code> create_private_file(const std::filesystem::path& path);

}  // namespace brevol::paths
