/*
 * Checks reading a label payload from JSON and laying it out. The payload is a name, then an
 * optional code and price, given as an object or as an array of up to three elements. The layout
 * test renders through section_text and shows that the code is never printed.
 */
#include "printing/label.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"
#include "printing/label_layout.h"
#include "section_text.h"

namespace brevol::printing {
namespace {

using json::Json;

// A missing or null code or price reads as absent, empty strings stay present, and the unknown
// "unit" key is ignored. An array may stop after the name or after the code.
TEST(LabelReader, ObjectAndArrayForms) {
  const std::vector<std::pair<std::string, LabelPayload>> accepted = {
      {R"({"name":"Olive oil 1 l"})", make::label("Olive oil 1 l")},
      {R"({"name":"Oil","price":null,"code":null})", make::label("Oil")},
      {R"({"name":"Oil","code":"6291041500213","price":"12.50","unit":"l"})",
       make::label("Oil", "6291041500213", "12.50")},
      {R"({"name":"","code":"","price":""})", make::label("", "", "")},
      {R"(["Oil"])", make::label("Oil")},
      {R"(["Oil",null,"12.50"])", make::label("Oil", std::nullopt, "12.50")},
      {R"(["Oil","A1"])", make::label("Oil", "A1")},
  };
  for (const auto& [text, expected] : accepted) {
    auto label = json::read<LabelPayload>(Json::parse(text));
    ASSERT_TRUE(label) << text << ": " << label.error();
    EXPECT_EQ(*label, expected) << text;
  }
  // Code and price must be JSON strings, so a barcode written as a number or a price of 12.5 is
  // refused. An array needs the name and takes at most three elements.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([])", "invalid length 0, expected struct LabelPayload with 3 elements"},
      {R"(["Oil",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {R"({"price":"1"})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"Oil","code":6291041500213})", "invalid type: integer `6291041500213`, expected a string"},
      {R"({"name":"Oil","price":12.5})", "invalid type: floating point `12.5`, expected a string"},
      {R"("Oil")", "invalid type: string \"Oil\", expected struct LabelPayload"},
      {R"(false)", "invalid type: boolean `false`, expected struct LabelPayload"},
  };
  for (const auto& [text, error] : refused) {
    auto label = json::read<LabelPayload>(Json::parse(text));
    ASSERT_FALSE(label) << text;
    EXPECT_EQ(label.error(), error) << text;
  }
}

TEST(LabelLayout, OneLinesSectionWithTheNameAndThePrice) {
  // The name and the price each get their own line, and the code "A1" does not appear.
  EXPECT_EQ(section_text::of(build_label_lines(make::label("Oil", "A1", "12.50"))),
            (std::vector<std::string>{"[C24b:Oil][C40b:12.50]"}));
  // Without a price only the name line is laid out. An empty price still gets its own line.
  EXPECT_EQ(section_text::of(build_label_lines(make::label("Oil", "A1"))), (std::vector<std::string>{"[C24b:Oil]"}));
  EXPECT_EQ(section_text::of(build_label_lines(make::label("", std::nullopt, ""))),
            (std::vector<std::string>{"[C24b:][C40b:]"}));
}

}  // namespace
}  // namespace brevol::printing
