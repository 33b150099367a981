/*
 * Checks that create_private_file puts a new regular file with mode 0600 and close-on-exec at the
 * name, whatever was there before. It never touches what a link at the name points to, and it
 * refuses a directory at the name, leaving it in place.
 */
#include "support/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace brevol::paths {
namespace {

namespace fs = std::filesystem;

// Whatever was at the name before, the caller gets a new private regular
// file there, and what a link pointed at is left as it was.
TEST(PrivateFile, ReplacesWhateverLiesAtTheNameWithoutOpeningIt) {
  // Each shape puts something at `at`. A link's target goes at `elsewhere`.
  const struct {
    const char* shape;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> place;
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file open to everyone",
       [](const fs::path& at, const fs::path&) {
         // A leftover file with mode 0777 shows that the new file does not inherit the old one's
         // permissions.
         std::ofstream(at) << "left by a save that stopped";
         fs::permissions(at, fs::perms::all);
       }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a FIFO",
       [](const fs::path& at, const fs::path& elsewhere) {
         ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
         fs::create_symlink(elsewhere, at);
       }},
      {"a link to a file",
       [](const fs::path& at, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "kept";
         fs::create_symlink(elsewhere, at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    // A fresh folder per case, so each shape is placed on an empty name.
    brevol_testing::TempDir root;
    const auto at = root / "settings.json.partial";
    c.place(at, root / "elsewhere");
    const mode_t saved = ::umask(0277);  // would leave a made file unreadable
    // This call is not timed. A blocking open of the FIFO shapes would hang here, so reaching the
    // next line shows the name was not opened as a FIFO.
    auto file = create_private_file(at);
    ::umask(saved);
    ASSERT_TRUE(file) << file.error().message();
    // The write proves the descriptor is open for writing.
    ASSERT_EQ(::write(file->get(), "new", 3), 3);
    struct stat info {};
    // lstat, so a link still sitting at the name would fail the S_ISREG check.
    ASSERT_EQ(::lstat(at.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Only the "link to a file" shape leaves a regular file at elsewhere. Its text still reading
    // "kept" shows the target was neither truncated nor written.
    if (fs::is_regular_file(root / "elsewhere")) {
      std::ifstream kept(root / "elsewhere");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    }
  }
}

TEST(PrivateFile, AFolderAtTheNameStaysAndIsTheError) {
  brevol_testing::TempDir root;
  fs::create_directory(root / "taken");
  auto file = create_private_file(root / "taken");
  ASSERT_FALSE(file);
  // The error is the std::errc value, and the directory is not removed to make way.
  EXPECT_EQ(file.error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(root / "taken"));
}

}  // namespace
}  // namespace brevol::paths
