// The till report as the web application sends it to print_report: a title,
// header and footer lines, and titled sections of rows of five kinds (told
// apart by their "type"), read strictly. Every text arrives finished.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json_read.h"

namespace brevol::printing {

// Where the web application's own print view places a cell; the printed
// raster does not use it.
enum class Alignment { Left, Center, Right };

struct TableCell {
  std::string text;
  Alignment align = Alignment::Left;  // read and checked, not printed
  bool bold = false;                  // likewise

  bool operator==(const TableCell&) const = default;
};

struct ReportRow {
  struct LabelValue {
    std::string label;
    std::string value;
    bool bold = false;
    bool operator==(const LabelValue&) const = default;
  };
  struct Separator {
    bool operator==(const Separator&) const = default;
  };
  // A label and value that always print bold.
  struct Subtotal {
    std::string label;
    std::string value;
    bool operator==(const Subtotal&) const = default;
  };
  struct TableHeader {
    std::vector<std::string> columns;
    bool operator==(const TableHeader&) const = default;
  };
  struct Table {
    std::vector<TableCell> cells;
    bool operator==(const Table&) const = default;
  };

  std::variant<LabelValue, Separator, Subtotal, TableHeader, Table> kind;

  bool operator==(const ReportRow&) const = default;
};

struct ReportSection {
  std::string title;
  std::vector<ReportRow> rows;

  bool operator==(const ReportSection&) const = default;
};

struct ReportPayload {
  std::string title;
  std::vector<std::string> header_lines;
  std::vector<ReportSection> sections;
  std::vector<std::string> footer_lines;

  bool operator==(const ReportPayload&) const = default;
};

}  // namespace brevol::printing

namespace brevol::json {

template <>
struct Variants<printing::Alignment> {
  static constexpr std::string_view name = "Alignment";
  // A cell reaches its reader inside a buffered report row, where the web
  // application's {"right": {}} means the same as {"right": null}.
  static constexpr bool unit_may_be_empty_map = true;
  static constexpr std::array<std::pair<std::string_view, printing::Alignment>, 3> list{{
      {"left", printing::Alignment::Left},
      {"center", printing::Alignment::Center},
      {"right", printing::Alignment::Right},
  }};
};

template <>
struct Reader<printing::TableCell> {
  static Read<printing::TableCell> read(const Json& value);
};

// An object whose "type" names the kind, its fields beside it; or an array
// of the kind's name followed by its fields in order.
template <>
struct Reader<printing::ReportRow> {
  static Read<printing::ReportRow> read(const Json& value);
};

template <>
struct Reader<printing::ReportSection> {
  static Read<printing::ReportSection> read(const Json& value);
};

template <>
struct Reader<printing::ReportPayload> {
  static Read<printing::ReportPayload> read(const Json& value);
};

}  // namespace brevol::json
