// The till's menu and display size in a real web view under Xvfb: key
// presses go through the X server to the window, as a cashier's would.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "running_host.h"
#include "testing/waits.h"

extern char** environ;

namespace brevol::testing {
namespace {

pid_t launch(const char* program) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Standard output of a short command, which `timeout` bounds.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe =
      popen(("timeout " + brevol_testing::timeout_argument(std::chrono::seconds(120)) + " " + command).c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// The first match of the pattern in the log, waiting for it a bounded time.
std::optional<std::smatch> wait_for_line(const std::filesystem::path& log, const std::string& pattern) {
  static std::string text;  // the match refers into it
  const std::regex line(pattern);
  std::smatch match;
  const bool found = brevol_testing::wait_until(
      [&] {
        text = read_file(log);
        return std::regex_search(text, match, line);
      },
      std::chrono::seconds(120), std::chrono::milliseconds(50));
  return found ? std::optional(match) : std::nullopt;
}

TEST(MenuInWebView, ShortcutsZoomReloadAndReachThePages) {
  TempHome home;
  const auto log = home.log_file();
  const auto saved = home.root / "data" / config::identifier / "display-size.json";
  const pid_t till = launch(BREVOL_MENU_CHECK_HOST);

  auto loaded = wait_for_line(log, R"(main load 1 width (\d+))");
  ASSERT_TRUE(loaded) << read_file(log);
  const int width = std::stoi((*loaded)[1]);
  // Other tests' tills share the display, with the same title, and may take
  // its focus: this till's own window is focused right before each press.
  const std::string found =
      run("xdotool search --sync --onlyvisible --pid " + std::to_string(till) + " --name '^Brevol POS$'");
  ASSERT_FALSE(found.empty());
  const std::string window = found.substr(0, found.find('\n'));
  auto press = [&](const std::string& keys) { run("xdotool windowfocus --sync " + window + " key " + keys); };

  press("ctrl+equal");
  auto larger = wait_for_line(log, R"(main saw size 110 width (\d+))");
  ASSERT_TRUE(larger) << read_file(log);
  EXPECT_LT(std::stoi((*larger)[1]), width);  // the page itself got larger
  EXPECT_EQ(read_file(saved), "{\"percent\":110}");

  press("ctrl+minus");
  ASSERT_TRUE(wait_for_line(log, "main saw size 100 width " + std::to_string(width))) << read_file(log);
  EXPECT_EQ(read_file(saved), "{\"percent\":100}");

  press("ctrl+comma");
  EXPECT_TRUE(wait_for_line(log, "main saw brevol://open-settings")) << read_file(log);

  // The reload opens the customer display, whose change the till page hears.
  press("ctrl+r");
  EXPECT_TRUE(wait_for_line(log, "main load 2 width ")) << read_file(log);
  EXPECT_TRUE(wait_for_line(log, "display set 125")) << read_file(log);
  EXPECT_TRUE(wait_for_line(log, "main saw size 125 width ")) << read_file(log);
  stop(till);
}

}  // namespace
}  // namespace brevol::testing
