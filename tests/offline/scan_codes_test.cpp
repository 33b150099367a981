// The scan codes that the triggers derive from a product's payload: the four
// phases, payloads of unexpected shapes, re-derivation on change, and the
// fill of products cached before the codes existed.
#include <string>
#include <vector>

#include "offline_test_db.h"

namespace brevol::offline {
namespace {

using testing::migrated_db;
using testing::rows;
using testing::run;
using testing::run_with;
using testing::TempDir;

using Codes = std::vector<std::string>;

// Writes a product row with a derived name and an empty search_blob. The row's triggers derive its
// codes from `payload`, and a trigger failure comes back as the error.
std::expected<void, SqliteError> insert_product(sqlite3* db, const std::string& id, const std::string& payload,
                                                const std::string& business = "b1") {
  return run_with(db,
                  "INSERT INTO cached_products (id, business_id, name, search_blob, payload) "
                  "VALUES (?1, ?2, 'name of ' || ?1, '', ?3)",
                  {id, business, payload});
}

// "phase code variant_id variant_pos", in a fixed order.
Codes codes_of(sqlite3* db, const std::string& product_id) {
  // Each code is read as text. Rows sort by variant position, then phase, then code, to match the
  // case tables below.
  Codes out;
  for (const auto& row : rows(db,
                              "SELECT phase, code, variant_id, variant_pos, business_id, product_row = "
                              "(SELECT rowid FROM cached_products WHERE id = c.product_id) "
                              "FROM cached_product_codes AS c WHERE product_id = '" +
                                  product_id + "' ORDER BY variant_pos, phase, code")) {
    // product_row must hold the rowid of the product the code belongs to. The comparison reads
    // back as the text "1".
    EXPECT_EQ(row[5], "1") << "product_row of " << product_id;
    out.push_back(row[0] + " " + row[1] + " " + row[2] + " " + row[3]);
  }
  return out;
}

// One payload shape and every code it must yield, in the order that codes_of gives.
struct CodesCase {
  const char* name;
  const char* payload;
  Codes codes;
};

// Traced from the first case: a weighted variant with pluCode "00420" gives phase 0 "00420" as
// written, phase 2 its own id "v1", and phase 3 "420" without leading zeros. Per the cases, phase
// 3 requires a weighted product and a PLU that is text, all digits and not all zeros. Phase 1
// holds extra barcodes. A non-text id gives no phase 2 row. Only object elements of the variants
// array count, and each keeps its array index, so the last element below is at position 6.
const CodesCase codes_cases[] = {
    {"weighted_plu_with_leading_zeros",
     R"({"productType":"weighted","variants":[{"id":"v1","pluCode":"00420"}]})",
     {"0 00420 v1 0", "2 v1 v1 0", "3 420 v1 0"}},
    {"weighted_plu_all_zeros", R"({"productType":"weighted","variants":[{"id":"v1","pluCode":"0000"}]})",
     {"0 0000 v1 0", "2 v1 v1 0"}},
    {"weighted_plu_not_digits", R"({"productType":"weighted","variants":[{"id":"v1","pluCode":"42a"}]})",
     {"0 42a v1 0", "2 v1 v1 0"}},
    {"plu_of_a_product_not_weighted", R"({"productType":"standard","variants":[{"id":"v1","pluCode":"00420"}]})",
     {"0 00420 v1 0", "2 v1 v1 0"}},
    {"weighted_plu_not_text", R"({"productType":"weighted","variants":[{"id":"v1","pluCode":420}]})",
     {"2 v1 v1 0"}},
    {"sku_barcode_and_empty_or_non_text_values",
     R"({"variants":[{"id":"v1","sku":"S1","barcode":"","pluCode":7},{"id":"v2","barcode":"B2"}]})",
     {"0 S1 v1 0", "2 v1 v1 0", "0 B2 v2 1", "2 v2 v2 1"}},
    {"extra_barcodes_skip_empty_and_non_text",
     R"({"variants":[{"id":"v1","extraBarcodes":["E1","",5,null,"E2",["E3"]]}]})",
     {"1 E1 v1 0", "1 E2 v1 0", "2 v1 v1 0"}},
    {"extra_barcodes_not_an_array",
     R"({"variants":[{"id":"v1","extraBarcodes":"E1"},{"id":"v2","extraBarcodes":{"a":"E2"}}]})",
     {"2 v1 v1 0", "2 v2 v2 1"}},
    {"no_variants", R"({"name":"plain"})", {}},
    {"variant_id_not_text", R"({"variants":[{"id":7,"sku":"S1"}]})", {"0 S1 7 0"}},
    // Shapes that must not fail the write with "malformed JSON": they have no codes.
    {"variants_an_object", R"({"variants":{"a":{"id":"v1","sku":"S1"}}})", {}},
    {"variants_a_text", R"({"variants":"S1"})", {}},
    {"variants_a_number", R"({"variants":5})", {}},
    {"variant_elements_not_objects",
     R"({"variants":["S1",5,null,true,["x"],"{\"id\":\"v9\",\"sku\":\"S9\"}",{"id":"v1","sku":"S1"}]})",
     {"0 S1 v1 6", "2 v1 v1 6"}},
};

class OfflineScanCodes : public ::testing::TestWithParam<CodesCase> {};

// Each case is inserted into a fresh, fully migrated database as product p1.
TEST_P(OfflineScanCodes, InsertDerivesThePhases) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  auto inserted = insert_product(db.get(), "p1", GetParam().payload);
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(codes_of(db.get(), "p1"), GetParam().codes);
}

// Case names are already letters, digits and underscores, so they serve as test names unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, OfflineScanCodes, ::testing::ValuesIn(codes_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Products cached before version 21 get the same codes from its fill step,
// and no payload shape fails the migration.
TEST(OfflineScanCodesFill, ProductsCachedBeforeGetTheirCodes) {
  // Each case's product id is its case name, so every case's codes can be read back after the
  // fill.
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  {
    // Versions 1 to 20 only, and the connection closes at the end of the block, before the full
    // list is applied.
    Database db = migrated_db(path, migrations().first(20));
    ASSERT_TRUE(db);
    for (const auto& c : codes_cases) ASSERT_TRUE(insert_product(db.get(), c.name, c.payload)) << c.name;
  }
  // Reopening with the full list applies 21 and onward, whose fill step derives the codes for the
  // rows already cached.
  Database db = migrated_db(path);
  ASSERT_TRUE(db);
  for (const auto& c : codes_cases) EXPECT_EQ(codes_of(db.get(), c.name), c.codes) << c.name;
}

// Rows a trigger would refuse, cached before the codes existed, are left out
// of the fill rather than failing the migration (and with it the update).
TEST(OfflineScanCodesFill, RowsTheTriggersWouldRefuseDoNotFailTheMigration) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  {
    Database db = migrated_db(path, migrations().first(20));
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_product(db.get(), "no-id", R"({"variants":[{"sku":"S9","extraBarcodes":["E9"]}]})"));
    ASSERT_TRUE(insert_product(db.get(), "not-json", R"({"variants":[)"));
    ASSERT_TRUE(insert_product(db.get(), "fine", R"({"variants":[{"id":"v1","sku":"S1"}]})"));
  }
  Database db = migrated_db(path);
  ASSERT_TRUE(db);
  // Skipped rows get no codes at all, while the valid row beside them gets its full set.
  EXPECT_EQ(codes_of(db.get(), "no-id"), Codes{});
  EXPECT_EQ(codes_of(db.get(), "not-json"), Codes{});
  EXPECT_EQ(codes_of(db.get(), "fine"), (Codes{"0 S1 v1 0", "2 v1 v1 0"}));
}

// A replaced product takes its codes with it: a barcode never resolves to
// whichever product reuses the replaced row.
TEST(OfflineScanCodesChanges, InsertOrReplaceKeepsOneSetOfCodes) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(insert_product(db.get(), "p1", R"({"variants":[{"id":"v1","barcode":"111"}]})"));
  ASSERT_TRUE(run_with(db.get(),
                       "INSERT OR REPLACE INTO cached_products (id, business_id, name, search_blob, payload) "
                       "VALUES ('p1', 'b1', 'renamed', '', ?1)",
                       {std::string(R"({"variants":[{"id":"v1","barcode":"222"}]})")}));
  // The same variant id with a new barcode yields only the new phase 0 code.
  EXPECT_EQ(codes_of(db.get(), "p1"), (Codes{"0 222 v1 0", "2 v1 v1 0"}));
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM cached_product_codes WHERE code = '111'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// Phases 0 and 1 do not ask for the variant's id: the NOT NULL on variant_id
// refuses the whole statement, and the database keeps its state before it.
TEST(OfflineScanCodesRefusal, CodeWithoutVariantIdFailsTheWholeStatement) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(insert_product(db.get(), "kept", R"({"variants":[{"id":"v1","sku":"S1"}]})"));

  const char* no_id = R"({"variants":[{"sku":"S2"}]})";
  auto inserted = insert_product(db.get(), "refused", no_id);
  ASSERT_FALSE(inserted);
  // Code 19 is SQLite's constraint-failure code.
  EXPECT_EQ(inserted.error().display(), "NOT NULL constraint failed: cached_product_codes.variant_id (code: 19)");
  // The refused product row itself was not kept.
  EXPECT_TRUE(rows(db.get(), "SELECT 1 FROM cached_products WHERE id = 'refused'").empty());

  // The same payload as an update of an existing product is refused just the same.
  auto updated = run_with(db.get(), "UPDATE cached_products SET payload = ?1 WHERE id = 'kept'", {no_id});
  ASSERT_FALSE(updated);
  // The kept product still has its old codes.
  EXPECT_EQ(codes_of(db.get(), "kept"), (Codes{"0 S1 v1 0", "2 v1 v1 0"}));
  // Those two codes are all the code rows in the table, so the refused insert and update left no
  // partial rows.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM cached_product_codes"), (std::vector<std::vector<std::string>>{{"2"}}));
}

// Name and search_blob changes leave code rows alone. A payload change re-derives the codes, a
// business change moves them, and a delete removes them.
TEST(OfflineScanCodesChanges, FollowPayloadAndBusinessButNotName) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(insert_product(db.get(), "p1", R"({"variants":[{"id":"v1","sku":"S1"}]})"));
  ASSERT_TRUE(insert_product(db.get(), "p2", R"({"variants":[{"id":"w1","sku":"T1"}]})"));
  // Reads rowids as well, so the comparison after the rename also proves that no code row was
  // deleted and re-inserted.
  const auto code_rows = "SELECT rowid, business_id, code FROM cached_product_codes WHERE product_id = 'p1' ORDER BY rowid";
  const auto before = rows(db.get(), code_rows);

  run(db.get(), "UPDATE cached_products SET name = 'renamed', search_blob = 'renamed' WHERE id = 'p1'");
  EXPECT_EQ(rows(db.get(), code_rows), before);

  ASSERT_TRUE(run_with(db.get(), "UPDATE cached_products SET payload = ?1 WHERE id = 'p1'",
                       {R"({"variants":[{"id":"v1","sku":"S9","barcode":"B9"}]})"}));
  // Both phase 0 codes, B9 and S9, sort by code ahead of phase 2.
  EXPECT_EQ(codes_of(db.get(), "p1"), (Codes{"0 B9 v1 0", "0 S9 v1 0", "2 v1 v1 0"}));

  run(db.get(), "UPDATE cached_products SET business_id = 'b2' WHERE id = 'p1'");
  EXPECT_EQ(rows(db.get(), "SELECT DISTINCT business_id FROM cached_product_codes WHERE product_id = 'p1'"),
            (std::vector<std::vector<std::string>>{{"b2"}}));

  // Deleting p1 must leave p2's codes untouched.
  run(db.get(), "DELETE FROM cached_products WHERE id = 'p1'");
  EXPECT_TRUE(codes_of(db.get(), "p1").empty());
  EXPECT_EQ(codes_of(db.get(), "p2"), (Codes{"0 T1 w1 0", "2 w1 w1 0"}));
}

}  // namespace
}  // namespace brevol::offline
