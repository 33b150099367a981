// Installing an update archive into an install folder under a temporary
// folder, compared with GNU tar's own extraction of the same archive, and
// archives that must change nothing.
#include <gtest/gtest.h>

#include "safe_update/install_archive.h"
#include "safe_update/install_folder.h"
#include "safe_update/swap.h"
#include "tree.h"

namespace brevol::safe_update {
namespace {

using namespace testing;
using std::filesystem::perms;

// The installed program before each test. old-only.txt exists only here, so its absence afterwards
// shows the new tree was not merged over the old.
const std::vector<FileSpec> old_program = {
    {"bin/brevol-pos", "#!/bin/sh\necho 0.4.9\n", perms(0755)},
    {"bin/brevol-recovery", "old recovery", perms(0755)},
    {"share/old-only.txt", "gone after the update"},
};

// Mixes modes, an empty file and a nested binary file. Its contents are built with an explicit
// length because they include a NUL, so the comparison covers modes, sizes and raw bytes.
const std::vector<FileSpec> new_program = {
    {"bin/brevol-pos", "#!/bin/sh\necho 0.5.0\n", perms(0755)},
    {"bin/brevol-recovery", "new recovery", perms(0700)},
    {"share/readme.txt", "new"},
    {"share/empty", ""},
    {"share/deep/er/data.bin", std::string("\0\1\2\xff", 4), perms(0600)},
};

// Each Fixture gets its own temporary folder with the old program written under opt/Brevol.
struct Fixture {
  brevol_testing::TempDir temp;
  std::filesystem::path folder = temp / "opt" / "Brevol";
  Fixture() { write_tree(folder, old_program); }
};

// The installed folder must equal GNU tar's extraction of the same archive, with the old-only file
// gone. The old tree must be kept whole at replaced_for(folder).
TEST(InstallArchive, TheNewTreeEqualsGnuTarsExtractionAndNothingIsLeftBeside) {
  Fixture f;
  write_tree(f.temp / "release", new_program);
  // The empty folder exists only as a folder entry in the archive, so the comparison checks that
  // folders are made, not only files' parents.
  std::filesystem::create_directories(f.temp / "release" / "share" / "empty-folder");
  const auto archive = tar_gz_of(f.temp / "release", f.temp / "update.tar.gz");
  std::filesystem::create_directories(f.temp / "gnu");
  ASSERT_EQ(run({"tar", "-xzf", (f.temp / "update.tar.gz").string(), "-C", (f.temp / "gnu").string()}).status, 0);

  const auto old_tree = tree_of(f.folder);
  ASSERT_TRUE(install_archive(f.folder, archive));
  EXPECT_EQ(tree_of(f.folder), tree_of(f.temp / "gnu"));
  EXPECT_FALSE(tree_of(f.folder).contains("share/old-only.txt"));
  EXPECT_EQ(tree_of(replaced_for(f.folder)), old_tree) << "kept until the new version has come up";
  // The count is the folder's entries, plus the replaced tree's entries, plus the two folders
  // themselves. Any staging leftover beside them would raise it.
  EXPECT_EQ(tree_of(f.folder.parent_path()).size(), tree_of(f.folder).size() + old_tree.size() + 2)
      << "only the folder and the replaced one beside";
}

// Each case writes an archive with Python's tarfile: one with non-ASCII names in a PAX header, the
// other with folders and files at mode 0555. The install must succeed in both, and two further
// installs over the result must succeed too.
TEST(InstallArchive, InstallsWhateverTheLocaleAndLeavesEveryFolderToItsOwner) {
  const struct {
    const char* name;
    const char* python;  // writes the archive at sys.argv[1]
    const char* file;    // expected in the installed tree
  } cases[] = {
      // The tests run without a locale of their own, as a till started with none.
      {"a UTF-8 name in the archive's extended header",
       "import io, sys, tarfile\n"
       "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
       "    for name, mode in [('bin/brevol-pos', 0o755), ('share/caf\\u00e9-\\u0645\\u0631\\u062d\\u0628\\u0627.txt', 0o644)]:\n"
       "        i = tarfile.TarInfo(name); i.size = 2; i.mode = mode; t.addfile(i, io.BytesIO(b'x\\n'))\n",
       "share/caf\u00e9-\u0645\u0631\u062d\u0628\u0627.txt"},
      {"folders without owner write",
       "import io, sys, tarfile\n"
       "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
       "    for name in ['bin', 'share']:\n"
       "        i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o555; t.addfile(i)\n"
       "    for name in ['bin/brevol-pos', 'share/readme.txt']:\n"
       "        i = tarfile.TarInfo(name); i.size = 2; i.mode = 0o555; t.addfile(i, io.BytesIO(b'x\\n'))\n",
       "share/readme.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto archive_file = f.temp / "update.tar.gz";
    const auto made = run({"/usr/bin/python3", "-c", c.python, archive_file.string()});
    ASSERT_EQ(made.status, 0) << made.out;
    const auto installed = install_archive(f.folder, bytes_of(archive_file));
    ASSERT_TRUE(installed) << installed.error().text;
    const auto tree = tree_of(f.folder);
    EXPECT_TRUE(tree.contains(c.file));
    // Every installed folder must have owner read, write and search, even where the archive gave
    // 0555, so later installs can replace and remove it.
    for (const auto& [path, entry] : tree)
      if (entry.kind == 'd') EXPECT_EQ(entry.mode & 0700, 0700u) << path;
    // The next install replaces it, and the one after that clears it away.
    write_tree(f.temp / "release", new_program);
    for (int again = 0; again < 2; ++again)
      ASSERT_TRUE(install_archive(f.folder, tar_gz_of(f.temp / "release", archive_file)));
    // After the two further installs, the folder matches the release tree exactly.
    EXPECT_EQ(tree_of(f.folder), tree_of(f.temp / "release"));
  }
}

// The install target is reached through a folder symlink to opt, and the new tree must land in the
// real folder behind it.
TEST(InstallArchive, AFolderReachedThroughALinkIsInstalledAsAnyOther) {
  Fixture f;
  std::filesystem::create_directory_symlink(f.temp / "opt", f.temp / "home-link");
  write_tree(f.temp / "release", new_program);
  ASSERT_TRUE(install_archive(f.temp / "home-link" / "Brevol", tar_gz_of(f.temp / "release", f.temp / "u.tar.gz")));
  EXPECT_EQ(tree_of(f.folder), tree_of(f.temp / "release"));
}

// Each case builds an archive that install_archive must refuse. The error text must start with the
// expected words and the error must report folder_intact. The whole temporary tree must be
// unchanged, so no escaped file may appear.
TEST(InstallArchive, AHostileOrUnusableArchiveChangesNothing) {
  const struct {
    const char* kind;  // of fixtures/hostile_archive.py, or "no_program" / "garbage"
    const char* error;
  } cases[] = {
      {"dotdot", "the update archive holds an unsafe path: ../escaped"},
      {"dotdot_inside", "the update archive holds an unsafe path: bin/../../escaped"},
      {"absolute", "the update archive holds an unsafe path: /"},
      {"symlink", "the update archive holds lib, which is not a regular file or folder"},
      {"hardlink", "the update archive holds bin/passwd, which is not a regular file or folder"},
      {"device", "the update archive holds dev-null, which is not a regular file or folder"},
      {"fifo", "the update archive holds pipe, which is not a regular file or folder"},
      {"no_program", "the update archive holds no program at bin/brevol-pos"},
      {"garbage", "the update archive cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Fixture f;
    const auto before = tree_of(f.temp.path());
    // The archive is written beside the temporary folder, not inside it, so it does not disturb
    // the before and after comparison; it is removed right after the install.
    const auto archive_file = f.temp.path().parent_path() / (f.temp.path().filename().string() + ".tar.gz");
    const std::string kind = c.kind;
    if (kind == "no_program") {
      write_tree(f.temp / "release", {{"share/readme.txt", "no program"}});
      tar_gz_of(f.temp / "release", archive_file);
      std::filesystem::remove_all(f.temp / "release");
    } else if (kind == "garbage") {
      // write_tree, given the archive's parent folder and one entry, writes the unreadable text at
      // exactly the archive's path.
      write_tree(archive_file.parent_path(), {{archive_file.filename().string(), "not an archive at all"}});
    } else {
      // The fixture script is given the kind, the output path and an escape target inside the
      // temporary folder. Any write through a hostile path would therefore show up in the tree
      // comparison.
      const auto made = run({std::string(BREVOL_SOURCE_DIR) + "/tests/safe_update/fixtures/hostile_archive.py", kind,
                             archive_file.string(), (f.temp / "escaped").string()});
      ASSERT_EQ(made.status, 0) << made.out;
    }
    const auto installed = install_archive(f.folder, bytes_of(archive_file));
    std::filesystem::remove(archive_file);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().folder_intact);
    EXPECT_TRUE(installed.error().text.starts_with(c.error)) << installed.error().text;
    EXPECT_EQ(tree_of(f.temp.path()), before);
  }
}

// Only a brevol-pos under a bin folder inside an existing folder named Brevol counts as installed.
// A wrong file name, a missing bin level, lowercase brevol, a missing folder or /usr/bin all give
// the same error.
TEST(InstallFolder, OnlyAProgramAtBrevolBinCountsAsInstalled) {
  brevol_testing::TempDir temp;
  std::filesystem::create_directories(temp / "opt" / "Brevol" / "bin");
  std::filesystem::create_directories(temp / "usr" / "bin");
  const struct {
    std::filesystem::path executable;
    bool installed;
  } cases[] = {
      {temp / "opt" / "Brevol" / "bin" / "brevol-pos", true},
      {temp / "usr" / "bin" / "brevol-pos", false},
      {temp / "opt" / "Brevol" / "brevol-pos", false},
      {temp / "opt" / "Brevol" / "bin" / "other", false},
      {temp / "gone" / "Brevol" / "bin" / "brevol-pos", false},
      {temp / "opt" / "brevol" / "bin" / "brevol-pos", false},
  };
  for (const auto& c : cases) {
    const auto folder = install_folder::of_executable(c.executable);
    if (c.installed) {
      EXPECT_EQ(folder, temp / "opt" / "Brevol") << c.executable;
    } else {
      EXPECT_EQ(folder, std::unexpected(std::string("this app is not running from a bundle"))) << c.executable;
    }
  }
}

// The swap must succeed even over a leftover .Brevol.previous whose bin is read-only. When staging
// is missing, it must fail with folder_intact and leave the installed tree as it was.
TEST(ExchangeByRenames, SwapsBothTreesAndUndoesItselfWhenTheNewTreeIsMissing) {
  Fixture f;
  const auto staging = staging_for(f.folder);
  // Staging is a hidden sibling of the install folder, named after it with an .incoming suffix.
  EXPECT_EQ(staging, f.temp / "opt" / ".Brevol.incoming");
  write_tree(staging, new_program);
  // What an exchange killed after its second rename leaves, with a folder
  // its owner cannot write.
  const auto leftover = f.temp / "opt" / ".Brevol.previous";
  write_tree(leftover, {{"bin/brevol-pos", "#!/bin/sh\necho 0.4.7\n", perms(0755)}});
  // Making bin 0555 means the leftover cannot be cleared without first giving its owner write
  // again.
  std::filesystem::permissions(leftover / "bin", perms(0555));
  const auto old_tree = tree_of(f.folder);
  const auto new_tree = tree_of(staging);
  ASSERT_TRUE(exchange_by_renames(staging, f.folder));
  EXPECT_EQ(tree_of(f.folder), new_tree);
  EXPECT_EQ(tree_of(staging), old_tree);

  std::filesystem::remove_all(staging);
  const auto swapped = exchange_by_renames(staging, f.folder);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().folder_intact);
  EXPECT_EQ(tree_of(f.folder), new_tree);
  // The extra entry is the Brevol folder itself, so after the failed swap nothing else, not even
  // the leftover .Brevol.previous, remains in opt.
  EXPECT_EQ(tree_of(f.temp / "opt").size(), new_tree.size() + 1);
}

}  // namespace
}  // namespace brevol::safe_update
