/*
 * Turns the release record's text into an UpdateRecord, or into the first reason it cannot be
 * used. The text is parsed as strict JSON, three required fields must be non-empty strings, the
 * url must be https, and notes and date are taken when present.
 */
#include "safe_update/release_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/strict_json.h"

namespace brevol::safe_update {

namespace {

using nlohmann::json;

std::string bad_field(std::string_view name) { return fmt::format("the release record has no usable \"{}\"", name); }

}  // namespace

std::expected<UpdateRecord, std::string> parse_release_record(std::string_view text) {
  // With duplicate keys the last wins: {"version":"1","version":"2"} yields version "2".
  const auto parsed = brevol::json::parse_strict(text, brevol::json::DuplicateKeys::last_wins);
  if (!parsed) return std::unexpected("the release record cannot be read: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected("the release record is not a JSON object");
  const json& record = *parsed;
  UpdateRecord update;
  // The order decides which field an error names: version is checked before url, url before
  // signature.
  for (auto [name, field] : {std::pair{"version", &update.version}, {"url", &update.url},
                             {"signature", &update.signature}}) {
    const auto found = record.find(name);
    if (found == record.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
      return std::unexpected(bad_field(name));
    *field = found->get<std::string>();
  }
  // Only the archive's address is fetched from the record; it must keep the
  // channel as authenticated as the record's own.
  if (!update.url.starts_with("https://")) return std::unexpected(bad_field("url"));
  // Absent or null notes leave update.notes at its default; any other non-string is refused.
  if (const auto notes = record.find("notes"); notes != record.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(bad_field("notes"));
    update.notes = notes->get<std::string>();
  }
  // Unlike notes, a null date is not accepted and is reported as a bad "date".
  if (const auto date = record.find("date"); date != record.end()) {
    if (!date->is_string()) return std::unexpected(bad_field("date"));
    update.date = date->get<std::string>();
  }
  return update;
}

}  // namespace brevol::safe_update
