// The loopback HTTP server of fixtures/logo_server.py, started for one test
// and killed when it ends: it serves the files of a folder and a few
// misbehaving routes (see the script).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace brevol::printing::testing {

class LogoServer {
 public:
  explicit LogoServer(const std::filesystem::path& folder) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string script = std::string(BREVOL_SOURCE_DIR) + "/tests/printing/fixtures/logo_server.py";
    const std::string root = folder.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(root.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("python3 could not be started");
    }
    // The first line is the port; the read ends when the server prints it
    // or dies.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the logo server did not start");
    port_ = std::stoi(line);
  }
  ~LogoServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LogoServer(const LogoServer&) = delete;
  LogoServer& operator=(const LogoServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace brevol::printing::testing
