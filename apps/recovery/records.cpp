/*
 * Writes the recovery program's shared records as whole files. write_marker and write_skip_file
 * build ordered JSON and hand it to replace_file, which writes a synced temporary beside the
 * target, renames it over the target and syncs the folder. next_seq instead goes through the state
 * library's update and returns the sequence number of what it wrote.
 */
#include "records.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "file_ops.h"
#include "instant.h"
#include "state.h"

namespace brevol::recovery {

namespace {

using brevol_backup::error::Error;

// Written aside and renamed, so the till never reads half a file.
std::expected<void, Error> replace_file(const std::filesystem::path& path, const std::string& text) {
  // The dot-prefixed name in the same folder, e.g. ".restore-journal.json.tmp", keeps the rename
  // within one volume.
  const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  if (auto written = brevol_backup::copy::write_synced(temporary, text); !written) return written;
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // Reported with the rename's own error: the clean-up's would say
    // "Success" when it works.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(brevol_backup::error::io_err("writing " + path.string())(error));
  }
  brevol_backup::copy::sync_dir(path.parent_path());
  return {};
}

std::string_view phase_word(brevol_backup::restore::Phase phase) {
  using brevol_backup::restore::Phase;
  switch (phase) {
    case Phase::Started: return "started";
    case Phase::AsideDone: return "asideDone";
    case Phase::DataDone: return "dataDone";
  }
  // Reached only for a value outside the three phases, which is then written as started.
  return "started";
}

}  // namespace

std::expected<std::uint64_t, Error> next_seq(const brevol_backup::layout::Layout& layout) {
  // The empty change still goes through the locked write, and the counter of the state it wrote is
  // the number returned.
  auto written = brevol_backup::state::update(layout, [](brevol_backup::state::UpdateState&) {});
  if (!written) return std::unexpected(written.error());
  return written->seq;
}

std::expected<void, Error> write_marker(const brevol_backup::layout::Layout& layout,
                                        const brevol_backup::restore::Marker& marker) {
  nlohmann::ordered_json out;
  out["version"] = marker.version;
  // Absent optional fields are written as JSON null rather than left out, so all six keys are
  // present in every marker.
  out["by"] = marker.by ? nlohmann::ordered_json(*marker.by) : nlohmann::ordered_json();
  out["phase"] = phase_word(marker.phase);
  out["seq"] = marker.seq;
  out["at"] = brevol_backup::instant::text(marker.at);
  out["reason"] = marker.reason ? nlohmann::ordered_json(brevol_backup::failure::as_str(*marker.reason))
                                : nlohmann::ordered_json();
  out["detail"] = marker.detail ? nlohmann::ordered_json(*marker.detail) : nlohmann::ordered_json();
  // Indented by two spaces with non-ASCII text left as is. Invalid UTF-8 in a version or detail is
  // replaced instead of making dump throw.
  return replace_file(layout.recovery_dir() / "restore-journal.json",
                      out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<void, Error> write_skip_file(const brevol_backup::layout::Layout& layout, const std::string& version) {
  const nlohmann::ordered_json out{{"version", version}};
  return replace_file(layout.skip_version_file(), out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace brevol::recovery
