// Folder trees for the install tests: every entry below a folder with its
// kind, permission bits and content, so that two trees compare whole, and
// update archives packed by GNU tar.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "testing/temp_dir.h"

namespace brevol::safe_update::testing {

struct Entry {
  char kind = '?';  // 'f' file, 'd' folder, 'l' link, 'o' other
  unsigned mode = 0;
  std::string content;  // a file's bytes, a link's target
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.kind << ' ' << std::oct << e.mode << std::dec << ' ' << e.content.size() << " bytes";
}

using Tree = std::map<std::string, Entry>;

inline Tree tree_of(const std::filesystem::path& folder) {
  Tree out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    Entry e;
    e.mode = info.st_mode & 07777;
    if (S_ISREG(info.st_mode)) {
      e.kind = 'f';
      e.content = brevol_testing::read_file(item.path());
    } else if (S_ISDIR(info.st_mode)) {
      e.kind = 'd';
    } else if (S_ISLNK(info.st_mode)) {
      e.kind = 'l';
      e.content = std::filesystem::read_symlink(item.path()).string();
    } else {
      e.kind = 'o';
    }
    out[std::filesystem::relative(item.path(), folder).string()] = e;
  }
  return out;
}

// Writes files (relative path, content, mode) below a folder.
struct FileSpec {
  std::string path;
  std::string content;
  std::filesystem::perms mode = std::filesystem::perms(0644);
};

inline void write_tree(const std::filesystem::path& folder, const std::vector<FileSpec>& files) {
  for (const auto& f : files) {
    const auto path = folder / f.path;
    std::filesystem::create_directories(path.parent_path());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(f.content.data(), 1, f.content.size(), out);
    std::fclose(out);
    std::filesystem::permissions(path, f.mode);
  }
}

inline std::vector<std::byte> bytes_of(const std::filesystem::path& file) {
  const std::string bytes = brevol_testing::read_file(file);
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  return {data, data + bytes.size()};
}

// GNU tar's gzip-compressed archive of the folder's contents ("./bin/...").
inline std::vector<std::byte> tar_gz_of(const std::filesystem::path& folder, const std::filesystem::path& out) {
  const auto done = run({"tar", "-czf", out.string(), "-C", folder.string(), "."});
  EXPECT_EQ(done.status, 0) << done.out;
  return bytes_of(out);
}

}  // namespace brevol::safe_update::testing
