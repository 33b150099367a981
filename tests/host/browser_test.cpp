// The host in a real web view: a check page calls the bridge and reports
// each outcome into the host log, which this test reads.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "running_host.h"

extern char** environ;

namespace brevol::testing {
namespace {

pid_t launch(const char* program) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The exit status, or nothing when the process still runs after the limit.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool wait_for_text(const std::filesystem::path& file, std::string_view text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Browser, CheckPageTalksToTheHost) {
  TempHome home;
  pid_t first = launch(BREVOL_CHECK_HOST);
  const bool done = wait_for_text(home.log_file(), "check done:", std::chrono::seconds(90));
  const std::string log = read_file(home.log_file());

  // A second launch hands over to the first and ends at once with status 0.
  pid_t second = launch(BREVOL_CHECK_HOST);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(30)), 0);

  kill(first, SIGTERM);
  if (!wait_exit(first, std::chrono::seconds(10))) {
    kill(first, SIGKILL);
    wait_exit(first, std::chrono::seconds(10));
  }
  ASSERT_TRUE(done) << log;

  for (const char* line : {
           "[webview][INFO] check unknown: rejected \"Command no_such_command not found\"",
           "[webview][INFO] check refused: rejected \"sql.close not allowed on window \\\"main\\\"\"",
           "[webview][INFO] check missing: rejected \"invalid args `message` for command `log_client_event`: "
           "command log_client_event missing required key message\"",
           "[webview][INFO] check event: ok {\"n\":1}",
           "[webview][INFO] check sql load: ok \"sqlite:brevol-offline.db\"",
           "[webview][INFO] check sql execute: ok {\"rowsAffected\":1,\"lastInsertId\":1}",
           "[webview][INFO] check sql select: ok [{\"at\":42,\"kind\":\"check\",\"reason\":\"it's\"}]",
           "[webview][INFO] check open display: ok null",
           "[webview][INFO] check display sql load: ok \"sqlite:brevol-offline.db\"",
           "[webview][INFO] check display sql select: ok [{\"n\":1}]",
           "[webview][INFO] check display sql execute: rejected \"sql.execute not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check display listen: rejected \"event.listen not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check display minimize: rejected \"window.minimize not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check windows after display: ok [\"main\"]",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
}

}  // namespace
}  // namespace brevol::testing
