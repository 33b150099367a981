/*
 * Reads the till report from JSON into the printing types. Each record type has a field spec,
 * built once on first call and handed to read_record, which yields either the value or an error. A
 * report row is first classified by its tag; the chosen kind's spec then reads the fields, and
 * read_kind wraps the result in a ReportRow. Errors from any level pass upward unchanged, so the
 * first failure ends the read.
 */
#include "printing/report.h"

namespace brevol::json {

using printing::ReportPayload;
using printing::ReportRow;
using printing::ReportSection;
using printing::TableCell;

Read<TableCell> Reader<TableCell>::read(const Json& value) {
  static const RecordSpec<TableCell> spec{
      "TableCell",
      {
          required("text", &TableCell::text),
          defaulted("align", &TableCell::align),
          defaulted("bold", &TableCell::bold),
      },
  };
  return read_record(value, spec);
}

namespace {

// Shared by the five kind readers: reads the kind's record and wraps it in a ReportRow, passing
// any error through unchanged.
template <class Kind>
Read<ReportRow> read_kind(const Json& fields, const RecordSpec<Kind>& spec) {
  auto kind = read_record(fields, spec);
  if (!kind) return std::unexpected(kind.error());
  return ReportRow{std::move(*kind)};
}

Read<ReportRow> read_label_value(const Json& fields) {
  static const RecordSpec<ReportRow::LabelValue> spec{
      "ReportRow::LabelValue",
      {
          required("label", &ReportRow::LabelValue::label),
          required("value", &ReportRow::LabelValue::value),
          defaulted("bold", &ReportRow::LabelValue::bold),
      },
  };
  return read_kind(fields, spec);
}

Read<ReportRow> read_separator(const Json& fields) {
  // Separator carries no fields, so its spec lists none.
  static const RecordSpec<ReportRow::Separator> spec{"ReportRow::Separator", {}};
  return read_kind(fields, spec);
}

Read<ReportRow> read_subtotal(const Json& fields) {
  static const RecordSpec<ReportRow::Subtotal> spec{
      "ReportRow::Subtotal",
      {
          required("label", &ReportRow::Subtotal::label),
          required("value", &ReportRow::Subtotal::value),
      },
  };
  return read_kind(fields, spec);
}

Read<ReportRow> read_table_header(const Json& fields) {
  static const RecordSpec<ReportRow::TableHeader> spec{"ReportRow::TableHeader",
                                                       {required("columns", &ReportRow::TableHeader::columns)}};
  return read_kind(fields, spec);
}

Read<ReportRow> read_table(const Json& fields) {
  static const RecordSpec<ReportRow::Table> spec{"ReportRow::Table", {required("cells", &ReportRow::Table::cells)}};
  return read_kind(fields, spec);
}

// Maps a tag string to its kind's reader. row_kinds is searched in order, and the first match
// wins.
struct RowKind {
  std::string_view name;
  Read<ReportRow> (*read)(const Json& fields);
};

constexpr std::array<RowKind, 5> row_kinds{{
    {"labelValue", read_label_value},
    {"separator", read_separator},
    {"subtotal", read_subtotal},
    {"tableHeader", read_table_header},
    {"table", read_table},
}};

}  // namespace

Read<ReportRow> Reader<ReportRow>::read(const Json& value) {
  // The kind is settled first; the fields are read from the same object
  // (where "type" is just another key) or from the rest of the array.
  const Json* tag = nullptr;
  // Holds a copy of the array's elements after the tag, so the kind reader sees only the fields;
  // it stays null for an object.
  Json rest;
  if (value.is_object()) {
    auto found = value.find("type");
    if (found == value.end()) return std::unexpected(missing_field("type"));
    tag = &*found;
  } else if (value.is_array()) {
    // An empty array has no tag and reports the same missing "type" as an object without one.
    if (value.empty()) return std::unexpected(missing_field("type"));
    tag = &value.front();
    rest = Json(value.begin() + 1, value.end());
  } else {
    return std::unexpected(invalid_type(value, "internally tagged enum ReportRow"));
  }
  // The tag must be a string in both forms, so a number or object here fails before any field is
  // read.
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const Json& fields = value.is_object() ? value : rest;
  const auto& name = tag->get_ref<const std::string&>();
  // Gathers each kind's name for the unknown-variant error; the list is complete only when no kind
  // matched, which is the one case it is used.
  std::vector<std::string_view> names;
  for (const RowKind& kind : row_kinds) {
    // For example, ["separator"] matches the second kind and reads its fields from an empty array.
    if (kind.name == name) return kind.read(fields);
    names.push_back(kind.name);
  }
  return std::unexpected(unknown_variant(name, names));
}

Read<ReportSection> Reader<ReportSection>::read(const Json& value) {
  static const RecordSpec<ReportSection> spec{
      "ReportSection",
      {
          required("title", &ReportSection::title),
          required("rows", &ReportSection::rows),
      },
  };
  return read_record(value, spec);
}

// "headerLines" may be left out of an object but not off an array; only
// "footerLines" may end an array early.
Read<ReportPayload> Reader<ReportPayload>::read(const Json& value) {
  static const RecordSpec<ReportPayload> spec{
      "ReportPayload",
      {
          required("title", &ReportPayload::title),
          defaulted_in_object("headerLines", &ReportPayload::header_lines),
          required("sections", &ReportPayload::sections),
          defaulted("footerLines", &ReportPayload::footer_lines),
      },
  };
  return read_record(value, spec);
}

}  // namespace brevol::json
