// Folders for this user's data that nobody else may read: every folder made
// here is 0700 whatever the umask, and the folder asked for must be a real
// folder of this user (a symbolic link or someone else's folder would let
// another account read or swap what is kept there). Any thread.
//
//   if (auto made = make_private_dir(dir); !made) ... made.error().display()
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brevol::paths {

struct PrivateDirError {
  std::filesystem::path path;  // the folder that could not be made or used
  std::error_code code;
  // "creating <path>: <reason>"
  std::string display() const;
};

// Makes `dir` and its missing parents. Parents that already exist are left
// as they are; `dir` itself is brought to 0700 when it is open to others.
std::expected<void, PrivateDirError> make_private_dir(const std::filesystem::path& dir);

}  // namespace brevol::paths
