/*
 * Tests json::read for report rows and whole reports: each accepted text must equal a built value,
 * and each refused one must give exactly the listed message. A row can be an object tagged by
 * "type" or an array whose first element names the kind and whose remaining elements are the
 * fields in order. Reports and sections likewise take both an object and an array shape.
 */
#include "printing/report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"

namespace brevol::printing {
namespace {

using json::Json;

// Reduces a read to one string, "ok" on success, so an accepted text shows up as a mismatch with
// the expected message instead of calling error() on a value.
std::string error_of_row(const std::string& text) {
  auto row = json::read<ReportRow>(Json::parse(text));
  return row ? "ok" : row.error();
}

// Object fields may come in any order; bold is optional and defaults to false, and a separator
// ignores extra fields whatever their type. A cell is an object or an array of text, alignment and
// bold whose trailing elements may be left out, with Left and false as defaults. Alignment is a
// lowercase name or a one-key map such as {"right":null}.
TEST(ReportRowReader, ReadsEveryKindFromObjectsAndArrays) {
  struct Case {
    std::string text;
    ReportRow expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"labelValue","label":"Cash","value":"10.00"})", {ReportRow::LabelValue{"Cash", "10.00", false}}},
      {R"({"value":"10.00","type":"labelValue","label":"Cash","bold":true})",
       {ReportRow::LabelValue{"Cash", "10.00", true}}},
      {R"(["labelValue","Cash","10.00"])", {ReportRow::LabelValue{"Cash", "10.00", false}}},
      {R"(["labelValue","Cash","10.00",true])", {ReportRow::LabelValue{"Cash", "10.00", true}}},
      {R"({"type":"separator"})", {ReportRow::Separator{}}},
      {R"({"type":"separator","label":"ignored","bold":"whatever"})", {ReportRow::Separator{}}},
      {R"(["separator"])", {ReportRow::Separator{}}},
      {R"({"type":"subtotal","label":"Net","value":"9.00"})", {ReportRow::Subtotal{"Net", "9.00"}}},
      {R"(["subtotal","Net","9.00"])", {ReportRow::Subtotal{"Net", "9.00"}}},
      {R"({"type":"tableHeader","columns":["Item","Qty","Sum"]})", {ReportRow::TableHeader{{"Item", "Qty", "Sum"}}}},
      {R"(["tableHeader",[]])", {ReportRow::TableHeader{}}},
      {R"({"type":"table","cells":[{"text":"Tea","align":"right"},{"text":"2","bold":true},["3.00","center"],["x"]]})",
       {ReportRow::Table{{{"Tea", Alignment::Right, false},
                          {"2", Alignment::Left, true},
                          {"3.00", Alignment::Center, false},
                          {"x", Alignment::Left, false}}}}},
      {R"({"type":"table","cells":[{"text":"a","align":{"right":null}},{"text":"b","align":{"center":{}}}]})",
       {ReportRow::Table{{{"a", Alignment::Right, false}, {"b", Alignment::Center, false}}}}},
      {R"(["table",[]])", {ReportRow::Table{}}},
  };
  for (const Case& c : cases) {
    auto row = json::read<ReportRow>(Json::parse(c.text));
    // ASSERT ends the test at the first unreadable text, so *row is reached only after a
    // successful read.
    ASSERT_TRUE(row) << c.text << ": " << row.error();
    EXPECT_EQ(*row, c.expected) << c.text;
  }
}

TEST(ReportRowReader, RefusesWithTheReadersText) {
  // Unknown kind and alignment names are answered with the full list of accepted lowercase names.
  const std::string kinds = ", expected one of `labelValue`, `separator`, `subtotal`, `tableHeader`, `table`";
  const std::string aligns = ", expected one of `left`, `center`, `right`";
  struct Case {
    std::string text;
    std::string error;
  };
  // The kind is matched case-sensitively and must be a string, so a null, map or number tag fails
  // as not a variant identifier, and an empty array counts as missing its type. In array forms the
  // reported length counts only elements after the tag, and the message names the full field count
  // though a trailing bold may be omitted. A null bold or align is refused, not treated as absent.
  const std::vector<Case> cases = {
      {R"({"label":"Cash","value":"1"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"LabelValue","label":"Cash","value":"1"})", "unknown variant `LabelValue`" + kinds},
      {R"({"type":"total"})", "unknown variant `total`" + kinds},
      {R"(["Separator"])", "unknown variant `Separator`" + kinds},
      // The kind is settled before any field is read.
      {R"({"label":5,"type":"nope"})", "unknown variant `nope`" + kinds},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":{"separator":null}})", "invalid type: map, expected variant identifier"},
      {R"([3,"a","b"])", "invalid type: integer `3`, expected variant identifier"},
      {R"("separator")", "invalid type: string \"separator\", expected internally tagged enum ReportRow"},
      {R"(null)", "invalid type: null, expected internally tagged enum ReportRow"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum ReportRow"},
      {R"({"type":"labelValue","value":"1"})", "missing field `label`"},
      {R"({"type":"labelValue","label":"Cash"})", "missing field `value`"},
      {R"({"type":"labelValue","label":"Cash","value":"1","bold":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"labelValue","label":5,"value":6})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"subtotal","label":"Net"})", "missing field `value`"},
      {R"({"type":"subtotal","value":"1"})", "missing field `label`"},
      {R"({"type":"tableHeader"})", "missing field `columns`"},
      {R"({"type":"tableHeader","columns":"A | B"})", "invalid type: string \"A | B\", expected a sequence"},
      {R"({"type":"table"})", "missing field `cells`"},
      {R"({"type":"table","cells":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"table","cells":[{}]})", "missing field `text`"},
      {R"({"type":"table","cells":[{"text":"a","align":"Right"}]})", "unknown variant `Right`" + aligns},
      {R"({"type":"table","cells":[{"text":"a","align":"justify"}]})", "unknown variant `justify`" + aligns},
      {R"({"type":"table","cells":[{"text":"a","align":null}]})", "invalid type: null, expected string or map"},
      {R"({"type":"table","cells":[{"text":"a","bold":null}]})", "invalid type: null, expected a boolean"},
      {R"({"type":"table","cells":[{"text":"a","align":{"right":1}}]})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"type":"table","cells":["a"]})", "invalid type: string \"a\", expected struct TableCell"},
      {R"({"type":"table","cells":[[]]})", "invalid length 0, expected struct TableCell with 3 elements"},
      {R"({"type":"table","cells":[["a","left",false,1]]})", "invalid length 4, expected fewer elements in array"},
      {R"(["labelValue","Cash"])", "invalid length 1, expected struct ReportRow::LabelValue with 3 elements"},
      {R"(["labelValue","Cash","1",false,0])", "invalid length 4, expected fewer elements in array"},
      {R"(["separator",1])", "invalid length 1, expected fewer elements in array"},
      {R"(["subtotal"])", "invalid length 0, expected struct ReportRow::Subtotal with 2 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of_row(c.text), c.error) << c.text;
}

// A report needs title and sections; headerLines and footerLines may be left out but not given as
// null. The array form is title, header lines, sections, footer lines, and takes three or four
// elements, the footer being optional.
TEST(ReportReader, DefaultsFormsAndErrors) {
  // Shared by the object and array forms, which must read to equal payloads.
  const ReportSection sales{"Sales", {{ReportRow::LabelValue{"Cash", "10", false}}, {ReportRow::Separator{}}}};
  const std::vector<std::pair<std::string, ReportPayload>> accepted = {
      {R"({"title":"Z report","sections":[]})", make::report("Z report")},
      {R"({"title":"Z","headerLines":["Shift 3"],"sections":[{"title":"Sales","rows":[
           {"type":"labelValue","label":"Cash","value":"10"},{"type":"separator"}]}],"footerLines":["End"]})",
       make::report("Z", {"Shift 3"}, {sales}, {"End"})},
      {R"(["Z",[],[["Sales",[["labelValue","Cash","10"],["separator"]]]]])", make::report("Z", {}, {sales})},
      {R"(["Z",["h"],[],["f"]])", make::report("Z", {"h"}, {}, {"f"})},
  };
  for (const auto& [text, expected] : accepted) {
    auto report = json::read<ReportPayload>(Json::parse(text));
    ASSERT_TRUE(report) << text << ": " << report.error();
    EXPECT_EQ(*report, expected) << text;
  }
  // With both title and sections of the wrong type, the message reported is the one about
  // sections. A single unknown row kind anywhere refuses the whole report with that row's message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(["Z",[]])", "invalid length 2, expected struct ReportPayload with 4 elements"},
      {R"(["Z",[],[],[],[]])", "invalid length 5, expected fewer elements in array"},
      {R"(["Z",null,[]])", "invalid type: null, expected a sequence"},
      {R"(["Z"])", "invalid length 1, expected struct ReportPayload with 4 elements"},
      {R"({"title":"Z","sections":[],"headerLines":null})", "invalid type: null, expected a sequence"},
      {R"({"title":"Z","sections":[],"footerLines":null})", "invalid type: null, expected a sequence"},
      {R"({"sections":[]})", "missing field `title`"},
      {R"({"title":"Z"})", "missing field `sections`"},
      {R"({"title":"Z","sections":[{"rows":[]}]})", "missing field `title`"},
      {R"({"title":"Z","sections":[{"title":"S"}]})", "missing field `rows`"},
      {R"({"title":"Z","sections":[["S"]]})", "invalid length 1, expected struct ReportSection with 2 elements"},
      {R"({"title":"Z","sections":["S"]})", "invalid type: string \"S\", expected struct ReportSection"},
      // One bad row spoils the report.
      {R"({"title":"Z","sections":[{"title":"S","rows":[{"type":"separator"},{"type":"x"}]}]})",
       "unknown variant `x`, expected one of `labelValue`, `separator`, `subtotal`, `tableHeader`, `table`"},
      {R"({"title":1,"sections":2})", "invalid type: integer `2`, expected a sequence"},
      {R"("Z report")", "invalid type: string \"Z report\", expected struct ReportPayload"},
  };
  for (const auto& [text, error] : refused) {
    auto report = json::read<ReportPayload>(Json::parse(text));
    ASSERT_FALSE(report) << text;
    EXPECT_EQ(report.error(), error) << text;
  }
}

}  // namespace
}  // namespace brevol::printing
