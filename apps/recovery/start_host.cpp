/*
 * Starts the till's host program from the install folder in a new session, passing this program's
 * environment, no arguments and only descriptors 0 to 2.
 */
#include "start_host.h"

#include <spawn.h>

#include <cstring>

#include "safe_update/install_folder.h"

extern char** environ;

namespace brevol::recovery {

std::expected<void, std::string> start_host(const std::filesystem::path& install_folder) {
  const std::string program = safe_update::install_folder::program_in(install_folder).string();
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  // Descriptors 3 and above are closed in the child, so files this program holds open do not pass
  // to the till.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno, so that number is the one
  // described.
  if (error != 0) return std::unexpected(program + ": " + std::strerror(error));
  return {};
}

}  // namespace brevol::recovery
