/*
 * Checks the text that display gives for each Error variant, and that io_err turns a failed call's
 * error code into an Io error that carries the given context.
 */
#include "error.h"

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

namespace brevol_backup::error {
namespace {

struct DisplayCase {
  const char* name;
  Error error;
  std::string text;
};

class DisplayTest : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ShowsTheTextAPersonReads) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

// Sizes print as full decimal numbers; the largest 64-bit value shows all its digits. Io joins the
// context and the system message with ": ", and BadManifest names the path before its reason.
INSTANTIATE_TEST_SUITE_P(
    Variants, DisplayTest,
    testing::Values(
        DisplayCase{"NoSpace", Error::NoSpace{1200, 1000},
                    "not enough free space: the backup needs 1200 bytes and 1000 are free"},
        DisplayCase{"NoSpaceFullWidth", Error::NoSpace{std::numeric_limits<std::uint64_t>::max(), 0},
                    "not enough free space: the backup needs 18446744073709551615 bytes and 0 are free"},
        DisplayCase{"NoBackup", Error::NoBackup{}, "no backup to restore"},
        DisplayCase{"Damaged", Error::Damaged{"0.4.8", "a file does not match its hash"},
                    "the backup of 0.4.8 is damaged: a file does not match its hash"},
        DisplayCase{"Message", Error::Message{"the restore was cancelled"}, "the restore was cancelled"},
        DisplayCase{"Io", Error::Io{"reading the manifest", std::make_error_code(std::errc::no_such_file_or_directory)},
                    "reading the manifest: No such file or directory"},
        DisplayCase{"BadManifest",
                    Error::BadManifest{"/data/backups/0.4.8/manifest.json", "unexpected end of input"},
                    "the manifest at /data/backups/0.4.8/manifest.json cannot be read: unexpected end of input"}),
    [](const auto& info) { return std::string{info.param.name}; });

// The error code comes from a real failed file_size call. io_err returns a callable that wraps
// that code in Error::Io, and the code must stay comparable to errc::no_such_file_or_directory.
TEST(IoErrTest, TurnsAFailedOperationIntoIoWithItsContext) {
  std::error_code code;
  (void)std::filesystem::file_size("/nonexistent/brevol/manifest.json", code);
  ASSERT_TRUE(code);

  const Error converted = io_err("reading /nonexistent/brevol/manifest.json")(code);

  const auto* io = std::get_if<Error::Io>(&converted.variant());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(converted.display(), "reading /nonexistent/brevol/manifest.json: No such file or directory");
}

}  // namespace
}  // namespace brevol_backup::error
