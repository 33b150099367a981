/*
 * Checks open_regular against every pairing of a non-regular shape with an opening mode (four
 * shapes times three modes). Each open runs on its own thread under ready_or_freed, so a blocking
 * open on a FIFO fails the test instead of hanging it. A second test checks that a regular file,
 * or a missing one under O_CREAT, opens as a blocking, close-on-exec descriptor.
 */
#include "support/regular_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/stuck_open.h"

namespace brevol::posix {
namespace {

namespace fs = std::filesystem;

// Each shape that is no regular file, opened the ways the till opens its
// files: refused at once, never waited on, and what a link points at is
// neither made nor changed.
TEST(OpenRegular, RefusesAtOnceWhateverIsNoRegularFile) {
  // The read, append and create-for-read-write modes a caller uses.
  const struct {
    const char* way;
    int flags;
  } ways[] = {
      {"to read", O_RDONLY},
      {"to append", O_WRONLY | O_CREAT | O_APPEND},
      {"to lock", O_RDWR | O_CREAT},
  };
  // The socket shape captures this by reference, so it is declared before the shapes.
  std::vector<Fd> sockets;  // each bound to its name until the test ends
  const struct {
    const char* shape;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> place;
  } shapes[] = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a file",
       [](const fs::path& at, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "kept";
         fs::create_symlink(elsewhere, at);
       }},
      {"a link to nothing", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"a socket",
       [&](const fs::path& at, const fs::path&) {
         sockets.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // At most sizeof sun_path - 1 bytes are copied, so the last byte zeroed by address{}
         // stays the terminator.
         std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(sockets.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       }},
  };
  for (const auto& shape : shapes) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(shape.shape) + ", opened " + way.way);
      // A fresh folder per pairing, since mkfifo and bind would fail on a name left by the
      // previous one.
      brevol_testing::TempDir root;
      const auto at = root / "file";
      shape.place(at, root / "elsewhere");
      // The lambda takes `at` and `way` by reference. This holds because ready_or_freed returns
      // only once the future is ready, or aborts.
      auto opening = std::async(std::launch::async, [&] { return open_regular(at, way.flags, 0600); });
      // On a hang the test is already failed and the open freed, so the checks for this pairing
      // are skipped.
      if (!brevol_testing::ready_or_freed(opening, at, std::chrono::seconds(120))) continue;
      const auto opened = opening.get();
      ASSERT_FALSE(opened);
      // Every shape gets the same refusal, the link to a regular file included, so links are
      // refused rather than followed.
      EXPECT_EQ(opened.error(), Refusal::not_regular);
      EXPECT_EQ(opened.error().message(), "not a regular file");
      // For the link to nothing opened with O_CREAT, elsewhere must not exist afterwards. Had the
      // open made it, it would exist and read "" rather than "kept".
      if (fs::exists(root / "elsewhere")) {
        std::ifstream kept(root / "elsewhere");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
      }
    }
  }
}

// A regular file, or none yet with O_CREAT, comes back as an ordinary
// descriptor: blocking, close-on-exec, made 0600.
TEST(OpenRegular, OpensARegularFileAsAnOrdinaryDescriptor) {
  brevol_testing::TempDir root;
  const auto made = root / "made";
  // With umask 0 the file's mode is exactly the mode argument, 0600.
  const mode_t saved = ::umask(0);
  auto created = open_regular(made, O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::umask(saved);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(::write(created->get(), "line\n", 5), 5);
  struct stat info {};
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The one-argument form is opened here and read from below.
  auto read_back = open_regular(made);
  ASSERT_TRUE(read_back) << read_back.error().message();
  // Both descriptors are checked for close-on-exec, and for O_NONBLOCK being clear.
  for (const auto& fd : {&*created, &*read_back}) {
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  }
  char text[8] = {};
  // Asking for 8 bytes and getting 5 shows the read stops at the end of the written line. The
  // zeroed buffer terminates it for EXPECT_STREQ.
  EXPECT_EQ(::read(read_back->get(), text, sizeof text), 5);
  EXPECT_STREQ(text, "line\n");

  auto missing = open_regular(root / "missing");
  ASSERT_FALSE(missing);
  // A missing file without O_CREAT gives the errno value, not Refusal::not_regular.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace brevol::posix
