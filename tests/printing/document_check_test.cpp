// HTML documents printed by the till itself (a real web view under Xvfb) on
// a queue of a private cupsd, driven by a check page that behaves as the web
// application could: it quits or closes the till window while a print runs,
// reaches for the print surface, and prints documents that open script
// dialogs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/running_host.h"
#include "printing/private_cups.h"
#include "testing/run_to_end.h"
#include "testing/test_limit.h"
#include "testing/waits.h"

extern char** environ;

namespace brevol::printing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct TillRun {
  std::optional<int> status;  // none: still running at the limit, then killed
  std::string log;
  std::vector<std::string> printed;  // the text of each job the queue completed
};

// The check page runs the scenario and quits the till. Up to `jobs` jobs
// are waited for on the queue.
TillRun run_till(const std::string& scenario, std::size_t jobs) {
  brevol_testing::PrivateCups cups({"labels"});
  testing::TempHome home;
  home.env.set("BREVOL_DOCUMENT_CHECK", scenario);
  TillRun run;
  run.status = brevol_testing::run_to_end(BREVOL_DOCUMENT_CHECK_HOST, brevol_testing::test_limit(std::chrono::minutes(4)));
  run.log = testing::read_file(home.log_file());
  for (const auto& job : cups.completed_jobs("labels", jobs)) run.printed.push_back(brevol_testing::document_text(job.document));
  return run;
}

void expect_lines(const TillRun& run, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) EXPECT_THAT(run.log, HasSubstr(line));
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "--- log ---\n" << run.log;
}

// WebKit ends a running print at once when the till quits; nothing of the
// print may then reach what already went with the quit.
TEST(DocumentPrintInTheTill, QuittingWhileADocumentPrintsEndsTheTillCleanly) {
  for (const char* scenario : {"quit-in-print", "quit-after-load"}) {
    SCOPED_TRACE(scenario);
    const TillRun run = run_till(scenario, 0);
    EXPECT_EQ(run.status, 0);
    expect_lines(run, {"check printing: ok true", "check quitting"});
    EXPECT_THAT(run.log, Not(HasSubstr("check quit print: ok")));
    EXPECT_THAT(run.printed, IsEmpty());
  }
}

// Starts the till on the scenario and leaves it running.
pid_t start_till(testing::TempHome& home, const std::string& scenario) {
  home.env.set("BREVOL_DOCUMENT_CHECK", scenario);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(BREVOL_DOCUMENT_CHECK_HOST), nullptr};
  EXPECT_EQ(posix_spawn(&pid, BREVOL_DOCUMENT_CHECK_HOST, nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The till windows of the process on screen, one X window id a line. A
// search by process also finds the hidden window GDK keeps for as long as
// the process runs, so only windows on screen count.
std::string till_windows_shown(pid_t till) {
  std::string out;
  const std::string command = "timeout " + brevol_testing::timeout_argument(std::chrono::seconds(120)) +
                              " xdotool search --onlyvisible --pid " + std::to_string(till) + " --name '^Brevol POS$'";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The hidden print surface of a stuck print must not keep a till whose
// window is gone: a launch would hand over to it and no window would appear.
TEST(DocumentPrintInTheTill, ClosingTheTillWindowDuringAStuckPrintEndsTheTill) {
  brevol_testing::PrivateCups cups({"labels"});
  testing::TempHome home;
  const pid_t till = start_till(home, "close-main-in-print");
  EXPECT_TRUE(brevol_testing::wait_for_text(home.log_file(), "check closing main", std::chrono::minutes(4)));
  EXPECT_TRUE(brevol_testing::wait_until([&] { return till_windows_shown(till).empty(); }, std::chrono::minutes(2),
                                         std::chrono::milliseconds(50)))
      << "the till window never closed";

  home.env.set("BREVOL_DOCUMENT_CHECK", "relaunch");
  const auto relaunch =
      brevol_testing::run_to_end(BREVOL_DOCUMENT_CHECK_HOST, brevol_testing::test_limit(std::chrono::minutes(4)));
  const auto status = brevol_testing::wait_exit(till, std::chrono::minutes(4));
  if (!status) {
    ::kill(till, SIGKILL);
    ::waitpid(till, nullptr, 0);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(relaunch, 0);
  const std::string log = testing::read_file(home.log_file());
  EXPECT_THAT(log, HasSubstr("check printing: ok true"));
  EXPECT_THAT(log, HasSubstr("check scenario relaunch")) << "the launch after the window closed showed no till";
  EXPECT_THAT(cups.jobs_of("labels"), IsEmpty());
}

// The customer display is a window staff can see: the till and its print go
// on without the till window, until someone quits.
TEST(DocumentPrintInTheTill, ClosingTheTillWindowLeavesATillThatShowsTheCustomerDisplay) {
  const TillRun run = run_till("close-main-with-display", 0);
  EXPECT_EQ(run.status, 0);
  expect_lines(run, {"check display: ok null", "check display open", "check printing: ok true", "check closing main",
                     "check display sees [\"customer-display\"]", "check display sees printing: ok true"});
  EXPECT_THAT(run.printed, IsEmpty());
}

// A page that closed a print surface would end its print, which WebKit then
// finishes as if it had printed.
TEST(DocumentPrintInTheTill, PagesNeitherSeeNorTouchAPrintSurface) {
  const TillRun run = run_till("close", 1);
  EXPECT_EQ(run.status, 0);
  expect_lines(run, {
                        "check printing: ok true",
                        "check listed: ok [\"main\"]",
                        "check is_fullscreen: rejected \"window not found: the surface\"",
                        "check minimize: rejected \"window not found: the surface\"",
                        "check close: rejected \"window not found: the surface\"",
                        "check destroy: rejected \"window not found: the surface\"",
                        "check close print: ok null",
                    });
  ASSERT_EQ(run.printed.size(), 1u);
  EXPECT_THAT(run.printed[0], HasSubstr("Kept while printing"));
}

// Nobody sees a print surface, so nobody can answer its page's dialogs.
TEST(DocumentPrintInTheTill, ScriptDialogsAreDismissedAndTheDocumentsPrint) {
  const TillRun run = run_till("dialogs", 6);
  EXPECT_EQ(run.status, 0);
  const char* names[] = {"alert while loading", "confirm while loading", "prompt while loading",
                         "alert after load",    "confirm after load",    "prompt after load"};
  std::vector<std::string> lines;
  for (const char* name : names) lines.push_back(std::string("check ") + name + ": ok null");
  expect_lines(run, lines);
  // The answers given while loading are in the paragraph that was printed.
  for (const char* text : {"Alert while loading answered undefined", "Confirm while loading answered false",
                           "Prompt while loading answered null", "Alert after load", "Confirm after load",
                           "Prompt after load"}) {
    EXPECT_EQ(std::ranges::count_if(run.printed, [&](const std::string& each) { return each.find(text) != std::string::npos; }), 1)
        << text;
  }
  if (HasFailure()) ADD_FAILURE() << "--- printed ---\n" << ::testing::PrintToString(run.printed);
}

}  // namespace
}  // namespace brevol::printing
