// Opening the offline database: where it may be read from, how it is set up,
// and what a connection refuses to do.
#include <fstream>

#include <sys/stat.h>

#include <fmt/format.h>

#include "offline_test_db.h"
#include "testing/descriptors.h"

namespace brevol::offline {
namespace {

using testing::migrated_db;
using testing::open_db;
using testing::rows;
using testing::TempDir;

// Permission bits of path, setuid, setgid and sticky included; if stat fails the test is marked
// failed and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Appends suffix to the last name, so brevol-offline.db becomes brevol-offline.db-wal; the path is
// taken by value and the caller's copy is untouched.
std::filesystem::path companion(std::filesystem::path path, const char* suffix) {
  path += suffix;
  return path;
}

TEST(OfflineDatabase, FoldersAndFilesArePrivateWhateverTheUmask) {
  TempDir dir;
  const auto path = dir / "data/brevol" / "brevol-offline.db";
  // Under umask 0277 a folder made with 0777 would come out 0500 and a file made with 0666 would
  // come out 0400, so 0700 and 0600 below can only come from modes set explicitly.
  const mode_t saved = ::umask(0277);  // would leave folders unwritable and files unreadable
  Database db = migrated_db(path);
  ::umask(saved);
  ASSERT_TRUE(db);

  // Every folder created on the way is checked, not only the innermost.
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data/brevol"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // Both companions exist while the connection is open after a write.
  EXPECT_EQ(mode_of(companion(path, "-wal")), 0600u);
  EXPECT_EQ(mode_of(companion(path, "-shm")), 0600u);
}

TEST(OfflineDatabase, FilesLeftWithWiderModesAreMadePrivate) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  Database first = migrated_db(path);
  ASSERT_TRUE(first);
  for (const auto& file : {path, companion(path, "-wal"), companion(path, "-shm")}) {
    // Widened while the first connection still holds the files.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  // Opening a second connection is what tightens all three back to 0600.
  Database second = open_db(path);
  ASSERT_TRUE(second);
  for (const auto& file : {path, companion(path, "-wal"), companion(path, "-shm")}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

// A program started while the database is open (the recovery program, the
// URL opener) must not inherit the database or its companions.
TEST(OfflineDatabase, NoDescriptorIsInheritedByStartedPrograms) {
  // Made before any connection opens, so whatever it reports as added comes from the writer and
  // reader below.
  brevol_testing::InheritedDescriptors inherited;
  TempDir dir;
  auto writer = migrated_db(dir / "brevol-offline.db");
  auto reader = open_offline_reader(dir / "brevol-offline.db");
  ASSERT_TRUE(reader) << reader.error().display();
  // The read makes the reader open its files before the descriptors are compared.
  EXPECT_EQ(rows(reader->get(), "SELECT count(*) > 0 FROM sqlite_schema"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(inherited.added(), std::vector<std::string>{});
}

TEST(OfflineDatabase, ForeignKeysOnAndWriteAheadLog) {
  TempDir dir;
  Database db = open_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  // SQLite leaves foreign keys off per connection by default, so 1 shows open_db switches them on.
  EXPECT_EQ(rows(db.get(), "PRAGMA foreign_keys"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(rows(db.get(), "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  testing::run(db.get(), "CREATE TABLE parent (id INTEGER PRIMARY KEY); "
                         "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id));");
  // No parent row 7 exists, so the insert must fail.
  auto orphan = exec(db.get(), "INSERT INTO child VALUES (7)");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "FOREIGN KEY constraint failed (code: 19)");
}

TEST(OfflineDatabase, RefusesAttachAndExtensions) {
  TempDir dir;
  Database db = open_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  const std::string other = (dir / "other.db").string();
  // Code 23 is SQLite's authorization error; code 1 comes back when the authorizer refuses a
  // function call, whatever its case.
  const std::pair<std::string, std::string> refused[] = {
      {"ATTACH DATABASE '" + other + "' AS other", "not authorized (code: 23)"},
      {"SELECT load_extension('libm.so.6')", "not authorized to use function: load_extension (code: 1)"},
      {"SELECT LOAD_EXTENSION('libm.so.6', 'sin')", "not authorized to use function: LOAD_EXTENSION (code: 1)"},
  };
  for (const auto& [sql, error] : refused) {
    auto ran = exec(db.get(), sql);
    ASSERT_FALSE(ran) << sql;
    EXPECT_EQ(ran.error().display(), error) << sql;
  }
  // The refused ATTACH never created the file it names.
  EXPECT_FALSE(std::filesystem::exists(other));

  // The authorizer refuses the SQL function even where loading is switched on.
  ASSERT_EQ(sqlite3_enable_load_extension(db.get(), 1), SQLITE_OK);
  auto loaded = exec(db.get(), "SELECT load_extension('libm.so.6')");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "not authorized to use function: load_extension (code: 1)");
  // Loading is switched off again before the direct C call below.
  ASSERT_EQ(sqlite3_enable_load_extension(db.get(), 0), SQLITE_OK);

  // VACUUM INTO attaches its target file.
  auto copied = exec(db.get(), "VACUUM INTO '" + (dir / "copy.db").string() + "'");
  ASSERT_FALSE(copied);
  // VACUUM INTO is refused with a different message from ATTACH, and no copy is left behind.
  EXPECT_EQ(copied.error().display(), "authorization denied (code: 23)");
  EXPECT_FALSE(std::filesystem::exists(dir / "copy.db"));

  char* message = nullptr;
  // The C entry point, outside SQL and the authorizer, fails too once loading is off; sqlite3_free
  // accepts a null message.
  EXPECT_NE(sqlite3_load_extension(db.get(), "libm.so.6", "sin", &message), SQLITE_OK);
  sqlite3_free(message);
}

struct OpenFailure {
  const char* name;
  // Spoils the temporary folder before the open is tried.
  void (*prepare)(const std::filesystem::path& dir);
  const char* relative;
  // The message is a runtime format string whose only placeholder takes the folder's path.
  const char* message;  // {} stands for the temporary folder
};

const OpenFailure open_failures[] = {
    {"parent_is_a_file",
     [](const std::filesystem::path& dir) { std::ofstream(dir / "plain") << "x"; },
     "plain/brevol-offline.db", "creating {}/plain: Not a directory"},
    {"not_a_database",
     [](const std::filesystem::path& dir) {
       // 4096 bytes of 'x' carry no SQLite header, so opening reports code 26, not a database.
       std::ofstream(dir / "brevol-offline.db") << std::string(4096, 'x');
     },
     "brevol-offline.db", "opening {}/brevol-offline.db: file is not a database (code: 26)"},
};

class OfflineDatabaseOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OfflineDatabaseOpenFailure, SaysWhatAndWhere) {
  TempDir dir;
  GetParam().prepare(dir.path());
  const auto path = dir / GetParam().relative;
  auto db = open_offline_database(path);
  ASSERT_FALSE(db);
  // fmt::runtime is needed because the format comes from data rather than a literal.
  EXPECT_EQ(db.error().display(), fmt::format(fmt::runtime(GetParam().message), dir.path().string()));
}

// Instances are named after each case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, OfflineDatabaseOpenFailure, ::testing::ValuesIn(open_failures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevol::offline
