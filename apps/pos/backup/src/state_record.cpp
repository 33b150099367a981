/*
 * Maps the update state records to and from JSON. Each Reader specialisation gives read_record a
 * RecordSpec that names a record's keys and how each is read: required, optional, defaulted, as an
 * instant or as a word. parse_state drops one leading byte-order mark, parses strictly and reads
 * an UpdateState. state_text builds an OrderedJson with every key in a fixed order, absent ones as
 * null, and pretty-prints it. The writer functions must use the same key names as the specs: a
 * required key written under another name makes the next load unparsable, and the file then gets
 * set aside.
 */
#include "state_record.h"

#include "json_file.h"

namespace brevol::json {

using namespace brevol_backup::state;
using brevol_backup::json_file::instant_field;
using brevol_backup::json_file::word_field;
using brevol_backup::manifest::source_words;

template <>
struct Reader<Pending> {
  // The spec is a function-local static, built once on first use and shared by every later read.
  static Read<Pending> read(const Json& value) {
    static const RecordSpec<Pending> spec{
        "Pending",
        {required("from", &Pending::from), required("target", &Pending::target),
         required("attempts", &Pending::attempts), instant_field("startedAt", &Pending::started_at),
         defaulted_in_object("seq", &Pending::seq)}};
    return read_record(value, spec);
  }
};

template <>
struct Reader<CameUp> {
  static Read<CameUp> read(const Json& value) {
    static const RecordSpec<CameUp> spec{"CameUp",
                                         {required("version", &CameUp::version), instant_field("at", &CameUp::at)}};
    return read_record(value, spec);
  }
};

template <>
struct Reader<BackupReport> {
  static Read<BackupReport> read(const Json& value) {
    static const RecordSpec<BackupReport> spec{
        "BackupReport",
        {required("result", &BackupReport::result), required("reason", &BackupReport::reason),
         optional("oldVersion", &BackupReport::old_version), optional("newVersion", &BackupReport::new_version),
         instant_field("at", &BackupReport::at), required("durationMs", &BackupReport::duration_ms),
         required("exitCode", &BackupReport::exit_code),
         word_field("installer", Presence::optional, &BackupReport::installer, source_words),
         optional("backupBytes", &BackupReport::backup_bytes)}};
    return read_record(value, spec);
  }
};

template <>
struct Reader<Outcome> {
  static Read<Outcome> read(const Json& value) {
    static const RecordSpec<Outcome> spec{
        "Outcome",
        {required("version", &Outcome::version), required("reason", &Outcome::reason),
         optional("detail", &Outcome::detail), required("restored", &Outcome::restored),
         instant_field("at", &Outcome::at)}};
    return read_record(value, spec);
  }
};

template <>
struct Reader<RevertRecord> {
  static Read<RevertRecord> read(const Json& value) {
    static const RecordSpec<RevertRecord> spec{
        "RevertRecord",
        {required("by", &RevertRecord::by), optional("verifier", &RevertRecord::verifier),
         optional("from", &RevertRecord::from), required("to", &RevertRecord::to),
         instant_field("at", &RevertRecord::at), optional_may_end("databaseKeptAs", &RevertRecord::database_kept_as)}};
    return read_record(value, spec);
  }
};

template <>
struct Reader<LastRestored> {
  static Read<LastRestored> read(const Json& value) {
    static const RecordSpec<LastRestored> spec{"LastRestored",
                                               {required("version", &LastRestored::version),
                                                instant_field("backupCreatedAt", &LastRestored::backup_created_at)}};
    return read_record(value, spec);
  }
};

template <>
struct Reader<UpdateState> {
  static Read<UpdateState> read(const Json& value) {
    static const RecordSpec<UpdateState> spec{
        "UpdateState",
        {defaulted_in_object("schema", &UpdateState::schema), defaulted_in_object("seq", &UpdateState::seq),
         optional("pending", &UpdateState::pending), optional("cameUp", &UpdateState::came_up),
         optional("lastBackup", &UpdateState::last_backup), optional("outcome", &UpdateState::outcome),
         optional("revert", &UpdateState::revert), optional("lastRestored", &UpdateState::last_restored)}};
    return read_record(value, spec);
  }
};

}  // namespace brevol::json

namespace brevol_backup::state {

using json_file::instant_text;
using json_file::OrderedJson;

namespace {

// An absent string becomes JSON null, so the key is still written, as the readers' optional
// members accept.
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

template <class T, class Write>
OrderedJson record_or_null(const std::optional<T>& record, Write write) {
  return record ? write(*record) : OrderedJson(nullptr);
}

// Writes startedAt through instant_text, the form instant_field reads back.
OrderedJson pending_json(const Pending& p) {
  return {{"from", p.from},
          {"target", p.target},
          {"attempts", p.attempts},
          {"startedAt", instant_text(p.started_at)},
          {"seq", p.seq}};
}

OrderedJson came_up_json(const CameUp& c) { return {{"version", c.version}, {"at", instant_text(c.at)}}; }

OrderedJson backup_report_json(const BackupReport& b) {
  return {{"result", b.result},
          {"reason", b.reason},
          {"oldVersion", text_or_null(b.old_version)},
          {"newVersion", text_or_null(b.new_version)},
          {"at", instant_text(b.at)},
          {"durationMs", b.duration_ms},
          {"exitCode", b.exit_code},
          {"installer", b.installer ? OrderedJson(manifest::word(*b.installer)) : OrderedJson(nullptr)},
          {"backupBytes", b.backup_bytes ? OrderedJson(*b.backup_bytes) : OrderedJson(nullptr)}};
}

OrderedJson outcome_json(const Outcome& o) {
  return {{"version", o.version},
          {"reason", o.reason},
          {"detail", text_or_null(o.detail)},
          {"restored", o.restored},
          {"at", instant_text(o.at)}};
}

OrderedJson revert_json(const RevertRecord& r) {
  return {{"by", r.by},
          {"verifier", text_or_null(r.verifier)},
          {"from", text_or_null(r.from)},
          {"to", r.to},
          {"at", instant_text(r.at)},
          {"databaseKeptAs", text_or_null(r.database_kept_as)}};
}

OrderedJson last_restored_json(const LastRestored& l) {
  return {{"version", l.version}, {"backupCreatedAt", instant_text(l.backup_created_at)}};
}

}  // namespace

std::optional<UpdateState> parse_state(std::string_view bytes) {
  // These three bytes are the UTF-8 byte-order mark. Only one is removed, so a second mark fails
  // the parse.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto value = json_file::parse_strict(bytes);
  if (!value) return std::nullopt;
  // A JSON value that is well formed but does not fit the UpdateState spec also gives none, the
  // same as bad syntax.
  auto state = brevol::json::read<UpdateState>(*value);
  if (!state) return std::nullopt;
  return *state;
}

std::string state_text(const UpdateState& s) {
  // The key order here is the order in the file, because OrderedJson keeps insertion order.
  const OrderedJson value{
      {"schema", s.schema},
      {"seq", s.seq},
      {"pending", record_or_null(s.pending, pending_json)},
      {"cameUp", record_or_null(s.came_up, came_up_json)},
      {"lastBackup", record_or_null(s.last_backup, backup_report_json)},
      {"outcome", record_or_null(s.outcome, outcome_json)},
      {"revert", record_or_null(s.revert, revert_json)},
      {"lastRestored", record_or_null(s.last_restored, last_restored_json)},
  };
  return json_file::pretty(value);
}

}  // namespace brevol_backup::state
