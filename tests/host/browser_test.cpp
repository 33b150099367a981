// The host in a real web view: a check page calls the bridge and reports
// each outcome into the host log, which this test reads.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "running_host.h"
#include "testing/waits.h"

extern char** environ;

namespace brevol::testing {
namespace {

// Runs the program with this process's environment; a failed spawn fails the test and leaves the
// returned id at -1.
pid_t launch(const char* program) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

using brevol_testing::wait_exit;
using brevol_testing::wait_for_text;

// Every file under the folder, with its permission bits.
std::map<std::string, unsigned> modes_under(const std::filesystem::path& root) {
  // Keyed by path, so entries come sorted. lstat reports a link's own bits. An error ends the walk
  // with whatever was gathered, and a missing root gives an empty map.
  std::map<std::string, unsigned> modes;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) == 0) modes[it->path().string()] = status.st_mode & 07777;
  }
  return modes;
}

TEST(Browser, CheckPageTalksToTheHost) {
  TempHome home;
  // The web view and its helpers stay out of the real home folder.
  home.env.set("HOME", (home.root / "home").string());
  home.env.set("XDG_CONFIG_HOME", (home.root / "config").string());
  pid_t first = launch(BREVOL_CHECK_HOST);
  // The result is checked only after both hosts are stopped, so a timed-out wait cannot leave the
  // first host running.
  const bool done = wait_for_text(home.log_file(), "check done:", std::chrono::seconds(240));
  const std::string log = read_file(home.log_file());

  // A second launch hands over to the first and ends at once with status 0.
  pid_t second = launch(BREVOL_CHECK_HOST);
  EXPECT_EQ(wait_exit(second, std::chrono::seconds(120)), 0);

  // Asks the host to stop, escalates to SIGKILL after 60 seconds, then waits again to reap it.
  kill(first, SIGTERM);
  if (!wait_exit(first, std::chrono::seconds(60))) {
    kill(first, SIGKILL);
    wait_exit(first, std::chrono::seconds(60));
  }
  // The whole log is printed on failure, to show how far the check page got.
  ASSERT_TRUE(done) << log;

  // Each expected line may appear anywhere in the log. Together they cover unknown commands,
  // missing arguments, the nesting limit, SQL results, and the customer display being refused
  // writes, listening and minimizing.
  for (const char* line : {
           "[webview][INFO] check unknown: rejected \"Command no_such_command not found\"",
           "[webview][INFO] check refused: rejected \"sql.close not allowed on window \\\"main\\\"\"",
           "[webview][INFO] check missing: rejected \"invalid args `message` for command `log_client_event`: "
           "command log_client_event missing required key message\"",
           "[webview][INFO] check event: ok {\"n\":1}",
           "[webview][INFO] check event after a download: ok {\"n\":1}",
           "[webview][ERROR] check cut text: \xEF\xBF\xBD\n",
           "[webview][INFO] check lone surrogate: ok null",
           "[webview][INFO] check nested: rejected \"a bridge message may be nested at most 64 levels deep\"",
           "[webview][INFO] check sql load: ok \"sqlite:brevol-offline.db\"",
           "[webview][INFO] check sql execute: ok {\"rowsAffected\":1,\"lastInsertId\":1}",
           "[webview][INFO] check sql select: ok [{\"at\":42,\"kind\":\"check\",\"reason\":\"it's\"}]",
           "[webview][INFO] check script sql: ok [1,[{\"at\":43,\"reason\":\"from sql.execute\"}]]",
           "[webview][WARN] check log from the script interface",
           "[webview][INFO] check script log: ok null",
           "[webview][INFO] check script opener: rejected \"Not allowed to open url https://example.org/\"",
           "[webview][INFO] check open display: ok null",
           "[webview][INFO] check display sql load: ok \"sqlite:brevol-offline.db\"",
           "[webview][INFO] check display sql select: ok [{\"n\":2}]",
           "[webview][INFO] check display sql execute: rejected \"sql.execute not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check display script execute: rejected \"sql.execute not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check display listen: rejected \"event.listen not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check display minimize: rejected \"window.minimize not allowed on window "
           "\\\"customer-display\\\"\"",
           "[webview][INFO] check windows after display: ok [\"main\"]",
           "[webview][INFO] check stored: ok \"indexeddb\"",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;

  // What pages stored lives with the till's data and its caches under the
  // application's name, private to the user.
  const auto data = modes_under(home.root / "data" / config::identifier / "webview");
  // Either spelling of the IndexedDB folder is accepted.
  EXPECT_TRUE(std::ranges::any_of(data, [](const auto& entry) { return entry.first.find("IndexedDB") != std::string::npos || entry.first.find("indexeddb") != std::string::npos; }))
      << "no IndexedDB under the data folder";
  // Both web view roots must be 0700, and nothing beneath them may carry group or other permission
  // bits.
  for (const auto& root : {home.root / "data" / config::identifier / "webview", home.root / "cache" / config::identifier / "webview"}) {
    struct stat status {};
    ASSERT_EQ(::stat(root.c_str(), &status), 0) << root;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << root;
    for (const auto& [path, mode] : modes_under(root)) EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
  }
  // Nothing is stored under folders named after the check program itself, so storage follows
  // config::identifier instead.
  for (const char* by_name : {"home/.local/share/brevol-check-host", "cache/brevol-check-host", "data/brevol-check-host"})
    EXPECT_FALSE(std::filesystem::exists(home.root / by_name)) << by_name;
}

}  // namespace
}  // namespace brevol::testing
