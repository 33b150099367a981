// The real program started where it cannot come up: it ends with status 1
// and says why on standard error and, when the log file can be opened, as an
// Error line of the log, since a till started from a desktop launcher shows
// no standard error to anyone.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "config.h"
#include "safe_update/process.h"
#include "testing/temp_dir.h"

namespace brevol::testing {
namespace {

namespace fs = std::filesystem;
namespace process = brevol::safe_update::testing;

struct Ended {
  int status;
  std::string output;  // standard output and standard error together
  std::string log;
};

// The program in a fresh set of per-user folders under `root`, after
// `prepare` spoiled one of them.
Ended start(const fs::path& root, const std::function<void()>& prepare) {
  prepare();
  const std::vector<std::string> folders = {
      "HOME=" + (root / "home").string(),         "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_STATE_HOME=" + (root / "state").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
  auto ended = process::run({"sh", "-c", "exec \"$0\" 2>&1", BREVOL_POS}, folders);
  std::ifstream log(root / "state" / config::identifier / "Brevol.log");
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
    EXPECT_TRUE(ended.output.ends_with("\n" + reason + "\n")) << ended.output;  // standard error's line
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
  EXPECT_TRUE(ended.output.ends_with("\nerror while running application: the web view's data folder cannot be made: " +
                                     (root / "data" / config::identifier / "webview").string() +
                                     ": Not a directory\n"))
      << ended.output;
}

}  // namespace
}  // namespace brevol::testing
