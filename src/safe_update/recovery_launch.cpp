/*
 * Starts the recovery program as a child that this host neither waits for nor shares open files
 * with. check_program inspects the file at the path itself before anything is spawned.
 * start_program then builds the spawn's file actions and argument vector and hands reaping to a
 * detached thread. restore_arguments turns a failure code and optional detail into the recovery
 * command line, and guard::launch_recovery joins these with the program's fixed path in the
 * layout's recovery folder.
 */
#include "safe_update/recovery_launch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

// Handed unchanged to posix_spawn, so the child inherits this host's whole environment.
extern char** environ;

namespace brevol::safe_update {

namespace {

// Whoever can replace the program can run code as this user the next time
// the till hands over; only a file of our own that nobody else may write
// is started. A link is refused too: its target is not checked.
std::expected<void, LaunchError> check_program(const std::filesystem::path& program) {
  struct stat info {};
  // On failure the error is only the errno text, for example "No such file or directory", without
  // the path.
  if (::lstat(program.c_str(), &info) != 0) return std::unexpected(LaunchError{std::strerror(errno)});
  if (!S_ISREG(info.st_mode))
    return std::unexpected(LaunchError{fmt::format("{} is not a regular file", program.string())});
  if (info.st_uid != ::geteuid())
    return std::unexpected(LaunchError{fmt::format("{} belongs to another user", program.string())});
  // Group or other write bits refuse the file: mode 0775 is refused, 0755 passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(LaunchError{fmt::format("{} is writable by other users", program.string())});
  return {};
}

// Owns the spawn file actions so that every early return from start_program destroys them.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::filesystem::path recovery_program(const brevol_backup::layout::Layout& layout) {
  return layout.recovery_dir() / "brevol-recovery";
}

std::expected<void, LaunchError> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  if (auto checked = check_program(program); !checked) return checked;
  FileActions files;
  const std::string folder = program.parent_path().string();
  // Everything above standard error stays behind, whatever a library opened
  // without close-on-exec.
  if (int e = posix_spawn_file_actions_addchdir_np(&files.actions, folder.c_str()); e != 0)
    return std::unexpected(LaunchError{std::strerror(e)});
  if (int e = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); e != 0)
    return std::unexpected(LaunchError{std::strerror(e)});
  const std::string path = program.string();
  // argv[0] is the program's full path; the const_cast only fits posix_spawn's signature, and path
  // and args outlive the call.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Takes an explicit path, so no PATH search is made; the error comes back as the return value,
  // not errno.
  if (int e = posix_spawn(&pid, path.c_str(), &files.actions, nullptr, argv.data(), environ); e != 0)
    return std::unexpected(LaunchError{std::strerror(e)});
  // The thread blocks in waitpid until the child ends; start_program returns as soon as the spawn
  // succeeds.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::vector<std::string> restore_arguments(brevol_backup::failure::FailureCode reason,
                                           const std::optional<std::string>& detail) {
  // With this process's pid 4242 the list begins "restore", "--wait-pid", "4242", then "--reason"
  // and the code's word.
  std::vector<std::string> args{"restore", "--wait-pid", std::to_string(::getpid()), "--reason",
                                std::string(brevol_backup::failure::as_str(reason))};
  // An empty detail still adds "--detail" followed by an empty argument; only an absent one adds
  // nothing.
  if (detail) {
    args.emplace_back("--detail");
    args.push_back(*detail);
  }
  return args;
}

std::expected<void, LaunchError> guard::launch_recovery(const brevol_backup::layout::Layout& layout,
                                                        brevol_backup::failure::FailureCode reason,
                                                        const std::optional<std::string>& detail) {
  // A refusal from check_program or a spawn error comes back unchanged.
  return start_program(recovery_program(layout), restore_arguments(reason, detail));
}

}  // namespace brevol::safe_update
