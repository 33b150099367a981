// HTML documents printed by the till itself (a real web view under Xvfb) on
// a queue of a private cupsd, driven by a check page that behaves as the web
// application could: it quits while a print runs, reaches for the print
// surface, and prints documents that open script dialogs.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/running_host.h"
#include "printing/private_cups.h"
#include "testing/run_to_end.h"
#include "testing/test_limit.h"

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
