// The real program started where it cannot come up: it ends with status 1
// and says why on standard error and, when the log file can be opened, as an
// Error line of the log, since a till started from a desktop launcher shows
// no standard error to anyone. Where only a file it can do without is in the
// way, it comes up.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "config.h"
#include "safe_update/process.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace brevol::testing {
namespace {

namespace fs = std::filesystem;
namespace process = brevol::safe_update::testing;

struct Ended {
  int status;
  std::string output;  // standard output and standard error together
  std::string log;
};

// Every per-user folder of the till in `root`, as a fresh user would have.
std::vector<std::string> private_folders(const fs::path& root) {
  return {"HOME=" + (root / "home").string(),         "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_STATE_HOME=" + (root / "state").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
}

// The program's command line with its standard error joined to its output.
const std::vector<std::string> till = {"sh", "-c", "exec \"$0\" 2>&1", BREVOL_POS};

fs::path log_file(const fs::path& root) { return root / "state" / config::identifier / "Brevol.log"; }

// Whether standard error's line `line` ends the output. The log's copy of
// it and every line before go to standard output through a writer thread
// that the end waits for only so long: on a busy machine none of them may
// have come out first.
bool ends_with_line(const std::string& output, const std::string& line) {
  return ("\n" + output).ends_with("\n" + line + "\n");
}

// The program in a fresh set of per-user folders under `root`, after
// `prepare` spoiled one of them.
Ended start(const fs::path& root, const std::function<void()>& prepare) {
  prepare();
  auto ended = process::run(till, private_folders(root));
  std::ifstream log(log_file(root));
  return {ended.status, ended.out, std::string(std::istreambuf_iterator<char>(log), {})};
}

void make_file(const fs::path& at) {
  fs::create_directories(at.parent_path());
  std::ofstream(at) << "not a folder";
}

TEST(StartFailure, TheReasonGoesToTheLogAsWellAsToStandardError) {
  const auto web_view_folder = [](const fs::path& folder) {
    return "error while running application: the web view's data folder cannot be made: " + folder.string() +
           ": Not a directory";
  };
  const struct {
    const char* shape;
    fs::path spoiled;  // made a file, under the root
    std::function<std::string(const fs::path& root)> reason;
  } cases[] = {
      {"the data folder is a file", fs::path("data") / config::identifier,
       [&](const fs::path& root) { return web_view_folder(root / "data" / config::identifier / "webview"); }},
      {"the folder of every application's data is a file", "data",
       [&](const fs::path& root) { return web_view_folder(root / "data" / config::identifier); }},
      {"the logo cache's folder is a file", fs::path("data") / config::identifier / "cache",
       [](const fs::path&) { return std::string("failed to initialise logo cache: Io(\"Not a directory\")"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    brevol_testing::TempDir root;
    const Ended ended = start(root.root(), [&] { make_file(root / c.spoiled); });
    const std::string reason = c.reason(root.root());
    EXPECT_EQ(ended.status, 1) << ended.output;
    EXPECT_TRUE(ends_with_line(ended.output, reason)) << ended.output;
    EXPECT_NE(ended.log.find("[brevol_pos_lib][ERROR] " + reason + "\n"), std::string::npos) << ended.log;
  }
}

// Without a log file the reason still reaches standard error, and the start
// ends just the same.
TEST(StartFailure, WithoutALogFileTheReasonStillReachesStandardError) {
  brevol_testing::TempDir root;
  const Ended ended = start(root.root(), [&] {
    make_file(root / "state");
    make_file(root / "data" / config::identifier);
  });
  EXPECT_EQ(ended.status, 1) << ended.output;
  EXPECT_TRUE(ends_with_line(ended.output, "error while running application: the web view's data folder cannot be made: " +
                                              (root / "data" / config::identifier / "webview").string() +
                                              ": Not a directory"))
      << ended.output;
}

// Something other than a regular file at a name the till opens before its
// window (its log, the guard's lock, the guard's log): the till comes up all
// the same, never waiting on a FIFO nor writing through a link, and says on
// standard error what it does without.
TEST(StartFailure, AFileItCanDoWithoutThatIsNoRegularFileNeitherHoldsNorEndsTheStart) {
  enum class Thing { fifo, link_to_a_file };
  const fs::path log = fs::path("state") / config::identifier / "Brevol.log";
  const fs::path recovery = fs::path("data") / config::identifier / "recovery";
  const struct {
    const char* shape;
    fs::path planted;  // under the root
    Thing thing;
    std::function<std::string(const fs::path& root)> said;  // on standard error or in the log
  } cases[] = {
      {"a FIFO at the log", log, Thing::fifo,
       [&](const fs::path& root) {
         return "cannot open the log file " + (root / log).string() + ": not a regular file\n";
       }},
      {"a link at the log", log, Thing::link_to_a_file,
       [&](const fs::path& root) {
         return "cannot open the log file " + (root / log).string() + ": not a regular file\n";
       }},
      {"a FIFO at the guard's lock", recovery / "app.lock", Thing::fifo,
       [](const fs::path&) {
         return std::string("could not take the single-instance lock: not a regular file\n");
       }},
      {"a FIFO at the guard's log", recovery / "guard.log", Thing::fifo,
       [&](const fs::path& root) {
         return "start-up guard: " + (root / recovery / "guard.log").string() +
                " is not a regular file; its notes go to the log only\n";
       }},
      {"a link at the guard's log", recovery / "guard.log", Thing::link_to_a_file,
       [&](const fs::path& root) {
         return "start-up guard: " + (root / recovery / "guard.log").string() +
                " is not a regular file; its notes go to the log only\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    brevol_testing::TempDir root;
    const fs::path planted = root / c.planted;
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(planted.parent_path());
    fs::create_directories(root / recovery);
    // Something for the guard to note at every start.
    std::ofstream(root / recovery / "state.json") << "{";
    if (c.thing == Thing::fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::ofstream(elsewhere) << "kept";
      fs::create_symlink(elsewhere, planted);
    }

    process::Spawned started = process::spawn(till, private_folders(root.root()));
    ::close(started.in);
    // The line is read as it comes before the till is ended: some of them
    // reach standard output through the log's own writer thread, which a
    // SIGTERM stops with whatever it still holds.
    const std::string said = c.said(root.root());
    const std::string output = process::read_until_end(started.out, std::chrono::seconds(120), said);
    EXPECT_NE(output.find(said), std::string::npos) << output;
    // The till makes its logo cache once its window is there.
    const auto logos = root / "data" / config::identifier / "cache" / "logos";
    std::optional<int> ended;
    const bool came_up = brevol_testing::wait_until(
        [&] {
          ended = brevol_testing::wait_exit(started.pid, std::chrono::milliseconds(0));
          return ended || fs::exists(logos);
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
    EXPECT_TRUE(came_up && !ended) << (ended ? "it ended with " + std::to_string(*ended) : "it never came up");
    if (!ended) {
      ::kill(started.pid, SIGTERM);
      process::wait_for(started.pid);
    }
    ::close(started.out);

    EXPECT_EQ(fs::symlink_status(planted).type(), c.thing == Thing::fifo ? fs::file_type::fifo : fs::file_type::symlink);
    if (c.thing == Thing::link_to_a_file) EXPECT_EQ(brevol_testing::read_file(elsewhere), "kept");
    // The guard's note reached the log, whichever of its files was in the way.
    if (c.planted != log)
      EXPECT_NE(brevol_testing::read_file(log_file(root.root())).find("the update state was damaged"),
                std::string::npos);
  }
}

}  // namespace
}  // namespace brevol::testing
