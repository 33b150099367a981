// brevol-recovery: the till's recovery program. It lives in the recovery
// folder of the till's data ("<data root>/recovery"), which is how it finds
// the backups and the files it shares with the till.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "layout.h"
#include "recover.h"
#include "store.h"

namespace {

constexpr int usage_status = 64;

constexpr const char* usage =
    "usage: brevol-recovery restore --wait-pid <pid> --reason <code> [--detail <text>]\n"
    "Restores the newest install backup of the till once the process <pid> has ended,\n"
    "records the result for the till and starts it again. Without arguments it only\n"
    "names the backup a restore would use.\n";

// A read error and an empty backups folder print the same line, and the status is 0 either way.
int show_backup(const brevol_backup::layout::Layout& layout) {
  auto found = brevol_backup::store::current(layout);
  if (!found || !*found) {
    std::printf("no install backup to restore\n");
  } else {
    std::printf("newest install backup: %s, made %s\n", (*found)->manifest.version.c_str(),
                brevol_backup::instant::text((*found)->manifest.created_at).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brevol::recovery;
  // argv + 1 skips the program name, which the parser does not expect.
  auto command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) {
    std::fprintf(stderr, "brevol-recovery: %s\n%s", command.error().c_str(), usage);
    return usage_status;
  }
  std::error_code error;
  // The link resolves to the running program's own file. Its folder must be named recovery, and
  // that folder's parent is taken as the data root, e.g. a program at
  // /data/recovery/brevol-recovery gives the root /data.
  const auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  if (error || folder.filename() != "recovery") {
    std::fprintf(stderr, "brevol-recovery: runs only from the recovery folder of the till's data\n");
    return usage_status;
  }
  const brevol_backup::layout::Layout layout(folder.parent_path());
  if (std::holds_alternative<OpenCommand>(*command)) return show_backup(layout);
  // Only a RestoreCommand reaches here, since the variant has just two alternatives.
  return recover(layout, std::get<RestoreCommand>(*command));
}
