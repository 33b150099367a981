/*
 * Tests the readers in json_read for records, enum variants, integers and sequences, using
 * Variants specializations for three enums and Reader specializations for two structs. A
 * RecordSpec lists a record's fields in order, each with a rule: required, defaulted, optional,
 * optional_may_end or defaulted_in_object. read_record accepts a record as an object by key or as
 * an array by position. The order of the spec fixes both the array positions and the order in
 * which missing fields are reported. The tests pin which inputs each rule accepts and the exact
 * error text for each refusal.
 */
#include "support/json_read.h"

#include <gtest/gtest.h>

namespace brevol::json {

// Shade::deep is written "deepBlue", so the wire names come from the list, not from the enumerator
// names, and errors list the wire names.
enum class Shade { light, dark, deep };
template <>
struct Variants<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array<std::pair<std::string_view, Shade>, 3> list{
      {{"light", Shade::light}, {"dark", Shade::dark}, {"deepBlue", Shade::deep}}};
};
// Two variants check the listing in errors with fewer names, and, lacking unit_may_be_empty_map,
// Side refuses {} as a variant's value.
enum class Side { left, right };
template <>
struct Variants<Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array<std::pair<std::string_view, Side>, 2> list{
      {{"left", Side::left}, {"right", Side::right}}};
};

// As a unit variant inside a record that arrives pre-buffered, where {} stands for null.
enum class Edge { top, bottom };
template <>
struct Variants<Edge> {
  static constexpr std::string_view name = "Edge";
  // Lets {"bottom":{}} read as the unit variant bottom; without this flag an empty map is refused
  // like any other map.
  static constexpr bool unit_may_be_empty_map = true;
  static constexpr std::array<std::pair<std::string_view, Edge>, 2> list{
      {{"top", Edge::top}, {"bottom", Edge::bottom}}};
};

// Field order: shade, label, count (default 7), note (optional), tag (optional, may end an array).
struct Sample {
  Shade shade{};
  std::string label;
  std::uint32_t count = 7;
  std::optional<std::string> note;
  std::optional<bool> tag;
};
template <>
struct Reader<Sample> {
  // The spec is built once on the first read and shared by every later read of Sample.
  static Read<Sample> read(const Json& value) {
    static const RecordSpec<Sample> spec{
        "Sample",
        {required("shade", &Sample::shade), required("label", &Sample::label),
         defaulted("count", &Sample::count), optional("note", &Sample::note),
         optional_may_end("tag", &Sample::tag)}};
    return read_record(value, spec);
  }
};

// Field order: flag (defaulted in an object, held by an array), name.
struct Flagged {
  bool flag = false;
  std::string name;
};
template <>
struct Reader<Flagged> {
  static Read<Flagged> read(const Json& value) {
    static const RecordSpec<Flagged> spec{
        "Flagged", {defaulted_in_object("flag", &Flagged::flag), required("name", &Flagged::name)}};
    return read_record(value, spec);
  }
};

namespace {

// Collapses a Sample read to "ok" or its error text, so the table below can compare plain strings.
std::string error_of(std::string_view text) {
  auto read_value = read<Sample>(Json::parse(text));
  return read_value ? "ok" : read_value.error();
}

TEST(JsonRecord, ReadsObjectsWithDefaultsAndOptionals) {
  // "zzz" is ignored, a null note reads as absent, the missing count takes its default 7, and the
  // missing tag is empty.
  auto sample = read<Sample>(Json::parse(R"({"zzz":1,"label":"a","shade":"dark","note":null})"));
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->shade, Shade::dark);
  EXPECT_EQ(sample->label, "a");
  EXPECT_EQ(sample->count, 7u);
  EXPECT_FALSE(sample->note);
  EXPECT_FALSE(sample->tag);
}

TEST(JsonRecord, RepeatedKeyCountsOnceWithItsLastValue) {
  // A repeated key is not an error: label and count take their last values, "last" and 4.
  auto sample = read<Sample>(Json::parse(R"({"label":"first","shade":"light","label":"last","count":3,"count":4})"));
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->label, "last");
  EXPECT_EQ(sample->count, 4u);
}

TEST(JsonRecord, ArrayFormTakesDefaultsOnlyWhereAllowed) {
  auto short_form = read<Sample>(Json::parse(R"(["deepBlue","x"])"));
  ASSERT_FALSE(short_form);  // "note" has no default in the array form
  // The reported length counts the fields that could be filled before the first that cannot:
  // shade, label, and count by its default make 3, then note fails.
  EXPECT_EQ(short_form.error(), "invalid length 3, expected struct Sample with 5 elements");

  // Note is held by null at position 4, and tag may be left off because optional_may_end lets the
  // array end before it.
  auto with_note = read<Sample>(Json::parse(R"(["deepBlue","x",2,null])"));
  ASSERT_TRUE(with_note) << with_note.error();
  EXPECT_EQ(with_note->shade, Shade::deep);
  EXPECT_EQ(with_note->count, 2u);
  EXPECT_FALSE(with_note->note);
  EXPECT_FALSE(with_note->tag);
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // In the cases below, variant names match case-sensitively ("Dark" fails), a variant must be a
  // string or a one-key map whose value is null, an array longer than the five fields is refused,
  // and a top-level value that is no object or array names the struct. The value 1e3 parses as a
  // floating point number, so its error shows `1000.0`.
  const Case cases[] = {
      // The first faulty key in byte order wins: "count" < "label" < "shade".
      {R"({"shade":"pink","label":5,"count":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"shade":"pink","label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"shade":"pink","label":"x"})",
       "unknown variant `pink`, expected one of `light`, `dark`, `deepBlue`"},
      {R"({"shade":"Dark","label":"x"})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `deepBlue`"},
      // Missing fields come after every present key, in field order.
      {R"({})", "missing field `shade`"},
      {R"({"shade":"dark"})", "missing field `label`"},
      {R"({"label":"x","count":2.5})", "invalid type: floating point `2.5`, expected u32"},
      // A defaulted field refuses null; a required one too.
      {R"({"shade":"dark","label":"x","count":null})", "invalid type: null, expected u32"},
      {R"({"shade":"dark","label":null})", "invalid type: null, expected a string"},
      {R"({"shade":"dark","label":"x","note":7})", "invalid type: integer `7`, expected a string"},
      {R"({"shade":7,"label":"x"})", "invalid type: integer `7`, expected string or map"},
      {R"({"shade":{"dark":1},"label":"x"})", "invalid type: integer `1`, expected unit variant"},
      {R"({"shade":{"dark":null,"light":null},"label":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"(["dark"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["dark","x",1,null,true,0])", "invalid length 6, expected fewer elements in array"},
      {R"(["dark",3])", "invalid type: integer `3`, expected a string"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(1e3)", "invalid type: floating point `1000.0`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(JsonRecord, VariantFromSingleKeyObject) {
  // A one-key object whose value is null selects that variant, the same as the bare string
  // "light".
  auto sample = read<Sample>(Json::parse(R"({"shade":{"light":null},"label":""})"));
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->shade, Shade::light);
}

// In an object, a missing flag takes false, but its position must be filled in the array form. So
// ["a"] reads "a" as the flag, and [] reports length 0 because no field could be filled.
TEST(JsonRecord, DefaultedInObjectMustBeHeldByAnArray) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as `flag`
    bool flag = false;
  };
  const Case cases[] = {
      {R"({"name":"a"})", nullptr, false},
      {R"({"name":"a","flag":true})", nullptr, true},
      {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean"},
      {R"([true,"a"])", nullptr, true},
      {R"([null,"a"])", "invalid type: null, expected a boolean"},
      {R"(["a"])", "invalid type: string \"a\", expected a boolean"},
      {R"([])", "invalid length 0, expected struct Flagged with 2 elements"},
      {R"([false])", "invalid length 1, expected struct Flagged with 2 elements"},
  };
  for (const auto& c : cases) {
    auto flagged = read<Flagged>(Json::parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(flagged) << c.json << ": " << flagged.error();
      EXPECT_EQ(flagged->flag, c.flag) << c.json;
      EXPECT_EQ(flagged->name, "a") << c.json;
    } else {
      ASSERT_FALSE(flagged) << c.json;
      EXPECT_EQ(flagged.error(), c.error) << c.json;
    }
  }
}

TEST(JsonVariant, AnEmptyMapStandsForNullOnlyWhereTheVariantsSaySo) {
  // Only Edge takes {} as null. A non-empty map and an empty array are still refused, each named
  // by its kind.
  EXPECT_EQ(read<Edge>(Json::parse(R"({"bottom":{}})")).value(), Edge::bottom);
  EXPECT_EQ(read<Edge>(Json::parse(R"({"top":null})")).value(), Edge::top);
  EXPECT_EQ(read<Edge>(Json::parse(R"({"top":{"x":null}})")).error(), "invalid type: map, expected unit variant");
  EXPECT_EQ(read<Edge>(Json::parse(R"({"top":[]})")).error(), "invalid type: sequence, expected unit variant");
  EXPECT_EQ(read<Side>(Json::parse(R"({"left":{}})")).error(), "invalid type: map, expected unit variant");
}

TEST(JsonVariant, TwoVariantsAreListedToo) {
  // A bare string that matches no wire name is refused with both names listed, and variant_text
  // maps an enumerator back to its wire name.
  auto side = read<Side>(Json("up"));
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error(), "unknown variant `up`, expected one of `left`, `right`");
  EXPECT_EQ(variant_text(Side::right), "right");
}

// No boolean, string or null is accepted, nor any float even when it is whole (2.0), nor a value
// outside 0 to 4294967295.
TEST(JsonInteger, UnsignedThirtyTwoBitsIsStrict) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"0", nullptr},
      {"4294967295", nullptr},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    auto number = read<std::uint32_t>(Json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(number) << c.json;
    } else {
      ASSERT_FALSE(number) << c.json;
      EXPECT_EQ(number.error(), c.error) << c.json;
    }
  }
}

TEST(JsonInteger, SignedAndWideKinds) {
  // Each width checks its own range: 40000 is above the i16 maximum of 32767, and
  // 9223372036854775808 is one past the i64 maximum, while UINT64_MAX fits u64 exactly.
  EXPECT_EQ(read<std::int16_t>(Json::parse("-60")).value(), -60);
  EXPECT_EQ(read<std::int16_t>(Json::parse("40000")).error(), "invalid value: integer `40000`, expected i16");
  EXPECT_EQ(read<std::uint64_t>(Json::parse("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(read<std::int64_t>(Json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
}

// A map is refused as a whole, and a bad element gives that element's own error with no index
// added, as -2 shows.
TEST(JsonSequence, ReadsElementsAndRefusesOtherKinds) {
  EXPECT_EQ(read<std::vector<std::string>>(Json::parse(R"(["a","b"])")).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read<std::vector<std::string>>(Json::parse(R"({"a":1})")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read<std::vector<std::uint32_t>>(Json::parse(R"([1,-2])")).error(),
            "invalid value: integer `-2`, expected u32");
}

}  // namespace
}  // namespace brevol::json
