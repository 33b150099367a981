/*
 * Checks how version strings become folder names and how each path of a Layout derives from its
 * root. It then checks how for_app picks that root from HOME and XDG_DATA_HOME. ForAppTest sets
 * both variables through a ScopedEnv, so each test leaves the environment as it found it.
 */
#include "layout.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace brevol_backup::layout {
namespace {

using std::filesystem::path;

struct SanitizeCase {
  std::string version;
  std::string folder;
};

class SanitizeTest : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, GivesASafeFolderName) { EXPECT_EQ(sanitize(GetParam().version), GetParam().folder); }

// Each character outside the allowed set becomes one underscore, even a multi-byte one. Dots are
// trimmed from both ends, and an empty result becomes unknown. So ../x loses its dots and its
// slash becomes _.
INSTANTIATE_TEST_SUITE_P(Versions, SanitizeTest,
                         testing::Values(SanitizeCase{"0.4.9", "0.4.9"}, SanitizeCase{"1.2.3-beta+7", "1.2.3-beta+7"},
                                         SanitizeCase{"../x", "_x"}, SanitizeCase{"v 1,2", "v_1_2"},
                                         SanitizeCase{".hidden.", "hidden"}, SanitizeCase{"...", "unknown"},
                                         SanitizeCase{"", "unknown"}, SanitizeCase{"\xC3\xA9" "1", "_1"},
                                         SanitizeCase{"0.5.0 (build 3)", "0.5.0__build_3_"},
                                         // Four bytes, one character; a slash stays out too.
                                         SanitizeCase{"1\xF0\x9F\x98\x80/2", "1__2"}));

struct PathCase {
  const char* name;
  path actual;
  path expected;
};

class LayoutPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(LayoutPathTest, DerivesFromTheRoot) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

const Layout layout{"/data/com.tarnvale.brevol"};

INSTANTIATE_TEST_SUITE_P(
    Paths, LayoutPathTest,
    testing::Values(
        PathCase{"Backup", layout.backup_dir("0.4.9"), "/data/com.tarnvale.brevol/backups/0.4.9"},
        PathCase{"BackupOutsideAttempt", layout.backup_dir("../x"), "/data/com.tarnvale.brevol/backups/_x"},
        PathCase{"Incoming", layout.incoming_dir("1.0"), "/data/com.tarnvale.brevol/backups/.incoming-1.0"},
        PathCase{"ReplacedTwoDots", layout.replaced_dir(".."), "/data/com.tarnvale.brevol/backups/.replaced-unknown"},
        PathCase{"Recovery", layout.recovery_dir(), "/data/com.tarnvale.brevol/recovery"},
        PathCase{"SkipVersion", layout.skip_version_file(), "/data/com.tarnvale.brevol/recovery/skip-version.json"}),
    [](const auto& info) { return std::string{info.param.name}; });

// Sets HOME and XDG_DATA_HOME for one test and puts them back afterwards.
class ForAppTest : public testing::Test {
 protected:
  // ScopedEnv puts each variable back when the fixture is destroyed; nullopt unsets the variable.
  void set(const char* name, const std::optional<std::string>& value) { env_.set(name, value); }

 private:
  brevol_testing::ScopedEnv env_;
};

TEST_F(ForAppTest, RootIsTheApplicationDataDirectory) {
  set("HOME", "/Users/till");
  set("XDG_DATA_HOME", std::nullopt);
  const auto found = Layout::for_app("com.tarnvale.brevol");
  ASSERT_TRUE(found);
  // Without XDG_DATA_HOME the root is HOME/.local/share/<app id>; with it, the root is
  // XDG_DATA_HOME/<app id>.
  EXPECT_EQ(found->root(), path{"/Users/till/.local/share/com.tarnvale.brevol"});

  set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(Layout::for_app("com.tarnvale.brevol")->root(), path{"/xdg/com.tarnvale.brevol"});
}

TEST_F(ForAppTest, NoLayoutWithoutAUsableHome) {
  set("XDG_DATA_HOME", std::nullopt);
  // An unset, empty or relative HOME gives no layout at all, rather than a root relative to the
  // working folder.
  for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                 std::optional<std::string>{"relative/home"}}) {
    set("HOME", home);
    EXPECT_FALSE(Layout::for_app("com.tarnvale.brevol")) << home.value_or("(unset)");
  }
}

TEST_F(ForAppTest, CreatesNothingOnDisk) {
  // mkdtemp fills in the XXXXXX and creates an empty folder to serve as HOME.
  std::string pattern = testing::TempDir() + "brevol-layout-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  set("HOME", pattern);
  set("XDG_DATA_HOME", std::nullopt);
  const auto found = Layout::for_app("com.tarnvale.brevol");
  ASSERT_TRUE(found);
  (void)found->skip_version_file();
  (void)found->incoming_dir("1.0");
  // Computing paths must create nothing, and is_empty proves that no folder appeared under HOME.
  EXPECT_TRUE(std::filesystem::is_empty(pattern));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace brevol_backup::layout
