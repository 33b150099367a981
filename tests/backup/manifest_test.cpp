/*
 * Checks the manifest's JSON form in both directions and its file on disk. sample() and
 * sample_text are the same manifest in object and text form: to_text must give exactly the text,
 * and from_text exactly the object. A parameterized suite edits one spot of sample_text to show
 * which deviations the reader accepts. The file tests cover writing manifest.json into a folder,
 * its mode and the error messages.
 */
#include "manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_tree.h"

namespace brevol_backup::manifest {
namespace {

using namespace std::chrono;
using testing_tree::TempTree;
using testing_tree::write_file;

Manifest sample() {
  Manifest m;
  m.schema = 1;
  m.version = "0.4.9";
  // The 500 ms appear as .500 in createdAt.
  m.created_at = sys_days{2025y / March / 1} + 10h + 20min + 30s + 500ms;
  m.reason = Reason::AppUpdate;
  m.platform = "linux";
  m.install_dir = "/opt/brevol";
  m.db = DbInfo{DbMode::VacuumInto, {"data/brevol-offline.db"}};
  // A missing installer is written with a null path and a null sha256.
  m.installer = InstallerInfo{InstallerSource::Missing, std::nullopt, std::nullopt,
                              "https://releases.example/pos/0.4.9/Brevol.app.tar.gz"};
  m.duration_ms = 812;
  m.files = {{"data/brevol-offline.db", 4096, std::string(64, 'a')}, {"install/bin/brevol", 3, std::string(64, 'b')}};
  return m;
}

// Two-space indentation, keys in this fixed order, null for absent values, and no line break after
// the closing brace.
const std::string sample_text = R"({
  "schema": 1,
  "version": "0.4.9",
  "createdAt": "2025-03-01T10:20:30.500Z",
  "reason": "app-update",
  "platform": "linux",
  "installDir": "/opt/brevol",
  "db": {
    "mode": "vacuum-into",
    "files": [
      "data/brevol-offline.db"
    ]
  },
  "installer": {
    "source": "missing",
    "path": null,
    "sha256": null,
    "url": "https://releases.example/pos/0.4.9/Brevol.app.tar.gz"
  },
  "durationMs": 812,
  "files": [
    {
      "path": "data/brevol-offline.db",
      "size": 4096,
      "sha256": ")" + std::string(64, 'a') +
                                R"("
    },
    {
      "path": "install/bin/brevol",
      "size": 3,
      "sha256": ")" + std::string(64, 'b') +
                                R"("
    }
  ]
})";

TEST(ManifestTextTest, WritesEveryKeyInOrderAsPrettyJsonWithoutAFinalLineBreak) {
  EXPECT_EQ(to_text(sample()), sample_text);
}

TEST(ManifestTextTest, ReadsBackWhatItWrote) { EXPECT_EQ(from_text(sample_text), sample()); }

TEST(ManifestTextTest, EmptyListsAndNoInstallFolder) {
  Manifest m = sample();
  m.install_dir.reset();
  m.db = DbInfo{DbMode::None, {}};
  m.files.clear();
  const auto text = to_text(m);
  // An absent install folder is written as null, not left out.
  EXPECT_NE(text.find("\"installDir\": null,"), std::string::npos);
  // An empty list is written as [] on a single line.
  EXPECT_NE(text.find("\"files\": []\n  },"), std::string::npos);
  EXPECT_EQ(from_text(text), m);
}

// The sample with one replacement made in its text.
std::string sample_with(std::string_view from, std::string_view to) {
  std::string text = sample_text;
  const auto at = text.find(from);
  // Flags a search text that the sample does not contain.
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
};

class ManifestReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ManifestReadTest, FollowsTheReadingRules) {
  const auto read = from_text(GetParam().text);
  EXPECT_EQ(read.has_value(), GetParam().readable) << (read ? "" : read.error());
}

// Accepted: unknown keys, installDir null or absent, a createdAt with an offset, and trailing
// whitespace. Refused: a word outside its enum, a missing or null required field, a negative size,
// and a duplicate key at any level. Also refused: a byte order mark, text after the object even
// past a NUL, and anything that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestReadTest,
    testing::Values(
        ReadCase{"ExtraKey", sample_with("\"schema\": 1,", "\"schema\": 1, \"extra\": [1],"), true},
        ReadCase{"InstallDirNull", sample_with("\"/opt/brevol\"", "null"), true},
        ReadCase{"InstallDirMissing", sample_with("\"installDir\": \"/opt/brevol\",", ""), true},
        ReadCase{"InstallerPathGiven", sample_with("\"path\": null", "\"path\": \"installer/x.tar.gz\""), true},
        ReadCase{"CreatedAtWithOffset", sample_with("2025-03-01T10:20:30.500Z", "2025-03-01T11:20:30.500+01:00"), true},
        ReadCase{"BlanksAfter", sample_text + " \n\t\r", true},
        ReadCase{"OtherReason", sample_with("app-update", "update"), false},
        ReadCase{"OtherMode", sample_with("vacuum-into", "copy"), false},
        ReadCase{"OtherSource", sample_with("\"missing\"", "\"web\""), false},
        ReadCase{"ReasonAsObject", sample_with("\"app-update\"", "{\"app-update\": null}"), false},
        ReadCase{"FilesMissing", sample_with(",\n  \"files\": [", ",\n  \"other\": ["), false},
        ReadCase{"SchemaNull", sample_with("\"schema\": 1", "\"schema\": null"), false},
        ReadCase{"SizeNegative", sample_with("\"size\": 3", "\"size\": -3"), false},
        ReadCase{"DuplicateKey", sample_with("\"schema\": 1,", "\"schema\": 1, \"schema\": 1,"), false},
        ReadCase{"DuplicateKeyInAFileEntry", sample_with("\"size\": 3,", "\"size\": 3, \"size\": 3,"), false},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF" + sample_text, false}, ReadCase{"TextAfter", sample_text + "x", false},
        ReadCase{"TextAfterANulByte", sample_text + '\0' + "{}", false},
        ReadCase{"ArrayForm", "[1]", false}, ReadCase{"Empty", "", false}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(ManifestFileTest, WritesIntoTheFolderAndReadsBack) {
  TempTree tree;
  ASSERT_TRUE(sample().write(tree.root()));
  EXPECT_EQ(testing_tree::read_file(tree / "manifest.json"), sample_text);
  // The file is written with mode 0600.
  EXPECT_EQ(testing_tree::mode_of(tree / "manifest.json"), 0600u);
  const auto read = Manifest::read(tree.root());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, sample());
}

TEST(ManifestFileTest, FailuresNameTheFile) {
  TempTree tree;
  const auto path = (tree / "manifest.json").string();
  const auto missing = Manifest::read(tree.root());
  ASSERT_FALSE(missing);
  // A missing file gives the system error after "reading <path>".
  EXPECT_EQ(missing.error().display(), "reading " + path + ": No such file or directory");

  write_file(tree / "manifest.json", sample_with("\"schema\": 1,", "\"schema\": 1, \"schema\": 2,"));
  const auto bad = Manifest::read(tree.root());
  ASSERT_FALSE(bad);
  // Damaged content gives a different wording that names the manifest path and the duplicate
  // field.
  EXPECT_EQ(bad.error().display(), "the manifest at " + path + " cannot be read: duplicate field `schema`");
}

}  // namespace
}  // namespace brevol_backup::manifest
