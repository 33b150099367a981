// A child process killed at every file-system step of a state write and of a
// backup: the state file is always the old or the new whole file, the newest
// backup is always complete, and the next run tidies up what was left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "copy.h"
#include "hash.h"
#include "state.h"
#include "store.h"
#include "temp_tree.h"
#include "writer.h"

namespace brevol_backup {
namespace {

using namespace std::chrono;
using testing_tree::read_file;
using testing_tree::run;
using testing_tree::TempTree;
using testing_tree::write_file;

// Upper bound on the kill points tried. Each loop stops earlier, at the first step the helper
// survives because the operation has fewer steps.
constexpr long most_steps = 500;

// Runs the kill_helper binary, whose path BREVOL_KILL_HELPER supplies, with BREVOL_KILL_AT set so
// that it kills itself at the given file-system step.
int run_helper(const std::vector<std::string>& args, long kill_at) {
  std::vector<std::string> argv{BREVOL_KILL_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {"BREVOL_KILL_AT=" + std::to_string(kill_at)});
}

// True only for death by SIGKILL, so an error exit or another signal is not taken for a planted
// kill.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Lists the leftover .tmp files in the recovery folder, the temporaries a killed write leaves
// behind.
std::vector<std::filesystem::path> temporaries(const std::filesystem::path& recovery) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(recovery))
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  return found;
}

TEST(KillSafetyTest, TheStateFileIsAlwaysTheOldOrTheNewWholeFile) {
  TempTree tree;
  const layout::Layout layout{tree.root()};
  state::UpdateState before;
  before.schema = 1;
  before.seq = 5;
  // after is what one counted start of 0.5.0 makes of before: seq goes from 5 to 6 and attempts
  // from 1 to 2.
  before.pending = state::Pending{"0.4.9", "0.5.0", 1, sys_days{2025y / March / 1} + 10h, 5};
  auto after = before;
  after.seq = 6;
  after.pending->attempts = 2;
  const auto old_text = state::state_text(before);
  const auto new_text = state::state_text(after);

  int saw_old = 0;
  int saw_new = 0;
  long step = 1;
  for (; step <= most_steps; ++step) {
    // Each step starts from the old file and no recovery folder, so leftovers from the previous
    // kill do not carry over.
    std::filesystem::remove_all(layout.recovery_dir());
    write_file(state::state_path(layout), old_text);
    const int status = run_helper({"state", tree.root().string()}, step);
    const auto text = read_file(state::state_path(layout));
    // Whichever step the kill hit, the file is byte for byte one of the two whole texts.
    ASSERT_TRUE(text == old_text || text == new_text) << "killed at step " << step << ":\n" << text;
    // A clean exit means the step lay beyond the operation's last kill point, so the write
    // completed.
    if (testing_tree::exited_cleanly(status)) {
      EXPECT_EQ(text, new_text);
      break;
    }
    ASSERT_TRUE(killed(status)) << "step " << step << " status " << status;
    (text == old_text ? saw_old : saw_new)++;

    // The next operation sweeps the leftover temporary and counts on.
    const auto counted = state::count_start(layout, "0.5.0");
    ASSERT_TRUE(counted) << counted.error().display();
    // Counting again starts from the attempts left on disk: 1 becomes 2 after an old file, and 2
    // becomes 3 after a new one.
    EXPECT_EQ(*counted, text == old_text ? 2u : 3u);
    EXPECT_TRUE(temporaries(layout.recovery_dir()).empty()) << "step " << step;
  }
  ASSERT_LE(step, most_steps) << "the helper never finished";
  // At least two kill points left the old file and at least one left the new file, so kills landed
  // on both sides of the switch.
  EXPECT_GT(saw_old, 1);
  EXPECT_GE(saw_new, 1);
}

// The newest backup, every file of which is there with its size and digest.
void expect_complete_current(const layout::Layout& layout, long step) {
  // current yields an error, no backup, or the newest backup; the two asserts reject the first two
  // outcomes.
  const auto found = store::current(layout);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found) << "no backup after a kill at step " << step;
  const auto& backup = **found;
  // An .incoming- folder is a backup still being written and must not be returned as the newest.
  EXPECT_FALSE(backup.dir.filename().string().starts_with(".incoming-")) << step;
  for (const auto& file : backup.manifest.files) {
    // Each listed file is hashed where its slash path points inside the backup, and it must match
    // the recorded size and digest.
    const auto hashed = copy::hash_file(copy::from_slash(backup.dir, file.path));
    ASSERT_TRUE(hashed) << "step " << step << ": " << hashed.error().display();
    EXPECT_EQ(hashed->size, file.size) << "step " << step << ": " << file.path;
    EXPECT_EQ(hashed->sha256, file.sha256) << "step " << step << ": " << file.path;
  }
}

TEST(KillSafetyTest, TheNewestBackupIsNeverAHalfWrittenOne) {
  TempTree tree;
  // pristine is built once and copied to work for every step, so each kill starts from the same
  // disk.
  const auto pristine = tree / "pristine";
  const auto work = tree / "work";
  {
    const layout::Layout layout{pristine / "data"};
    write_file(pristine / "data/display-size.json", "{\"percent\": 100}");
    write_file(pristine / "app/bin/brevol", "old program", 0755);
    write_file(pristine / "app/lib/libbrevol.so", std::string(100'000, 'o'));
    // Two earlier backups exist, the newer of them for the very version the helper backs up again.
    for (const auto* version : {"0.4.8", "0.4.9"}) {
      const writer::BackupWriter writer{layout, version, manifest::Reason::AppUpdate};
      ASSERT_TRUE(writer.write({.install_dir = pristine / "app"}));
    }
    // The program and the database change afterwards, so the helper's 0.4.9 backup differs from
    // the one already there.
    write_file(pristine / "app/bin/brevol", "new program", 0755);
    write_file(pristine / "data/brevol-offline.db", std::string(50'000, 'd'));
  }
  const layout::Layout layout{work / "data"};

  long step = 1;
  for (; step <= most_steps; ++step) {
    std::filesystem::remove_all(work);
    // cp -a keeps file modes, such as the program's 0755.
    ASSERT_TRUE(testing_tree::exited_cleanly(run({"cp", "-a", pristine.string(), work.string()})));
    const int status = run_helper({"backup", (work / "data").string(), (work / "app").string()}, step);
    expect_complete_current(layout, step);
    // An ASSERT inside expect_complete_current only leaves that function, so the test has to stop
    // here itself.
    if (testing::Test::HasFatalFailure()) return;
    if (testing_tree::exited_cleanly(status)) {
      // The replaced 0.4.9 backup now holds the changed program.
      EXPECT_EQ(read_file(layout.backup_dir("0.4.9") / "install/bin/brevol"), "new program");
      break;
    }
    ASSERT_TRUE(killed(status)) << "step " << step << " status " << status;

    // The next backup clears whatever the killed one left behind.
    const writer::BackupWriter writer{layout, "0.4.9", manifest::Reason::AppUpdate};
    const auto written = writer.write({.install_dir = work / "app"});
    ASSERT_TRUE(written) << "step " << step << ": " << written.error().display();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(work / "data/backups"))
      left.push_back(entry.path().filename());
    // After a full rerun the backups folder holds only 0.4.9: the 0.4.8 backup and any leftover
    // incoming or replaced folders are gone.
    EXPECT_EQ(left, std::vector<std::string>{"0.4.9"}) << "step " << step;
  }
  ASSERT_LE(step, most_steps) << "the helper never finished";
  // The helper finished no earlier than step 11, so the backup passed through at least ten kill
  // points.
  EXPECT_GT(step, 10) << "too few kill points to mean much";
}

}  // namespace
}  // namespace brevol_backup
