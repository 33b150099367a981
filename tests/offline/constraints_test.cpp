// The constraints the schema keeps on the till's data: single-row tables and
// the till's gapless invoice numbers.
#include <string>

#include "offline_test_db.h"

namespace brevol::offline {
namespace {

using testing::migrated_db;
using testing::rows;
using testing::run;
using testing::TempDir;

// One table the schema lets hold a single row, with an insert that fills every column it needs, so
// that only the single-row rule can refuse the second such insert.
struct SingleRowTable {
  const char* table;
  const char* columns;  // every NOT NULL column but id
  // SQL literals in the same order as columns, spliced as they stand into the INSERT text.
  const char* values;
};

const SingleRowTable single_row_tables[] = {
    {"terminal_identity", "terminal_id, terminal_secret, business_id, business_name, paired_at",
     "'t', 's', 'b', 'B', 1"},
    {"cached_receipt_context", "business_id, register_id, version, synced_at, payload", "'b', 'r', 1, 1, '{}'"},
    {"cached_printer_config", "business_id, synced_at, payload", "'b', 1, '{}'"},
    {"cached_tender_settings", "business_id, synced_at, payload", "'b', 1, '{}'"},
    {"cached_delivery_zones", "business_id, synced_at, payload", "'b', 1, '{}'"},
};

class OfflineSingleRowTable : public ::testing::TestWithParam<SingleRowTable> {};

TEST_P(OfflineSingleRowTable, RefusesASecondRow) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  const auto& t = GetParam();
  // For cached_printer_config this builds "INSERT INTO cached_printer_config (business_id,
  // synced_at, payload) VALUES ('b', 1, '{}')".
  const std::string insert = std::string("INSERT INTO ") + t.table + " (" + t.columns + ") VALUES (" + t.values + ")";
  run(db.get(), insert);
  // The first insert took id 1, so the identical second one would take id 2 and meets the CHECK on
  // id = 1; code 19 is SQLite's constraint failure.
  auto second = exec(db.get(), insert);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), std::string("CHECK constraint failed: id = 1 (code: 19)"));
  // Naming id 2 outright is refused as well, so the rule holds on the value and not only on an id
  // left to SQLite.
  auto explicit_id = exec(db.get(), std::string("INSERT INTO ") + t.table + " (id, " + t.columns + ") VALUES (2, " +
                                        t.values + ")");
  EXPECT_FALSE(explicit_id);
  // After both refusals exactly the first row remains.
  EXPECT_EQ(rows(db.get(), std::string("SELECT id FROM ") + t.table), (std::vector<std::vector<std::string>>{{"1"}}));
}

// Each instance is named after its table, so a failure shows which table let a second row in.
INSTANTIATE_TEST_SUITE_P(Tables, OfflineSingleRowTable, ::testing::ValuesIn(single_row_tables),
                         [](const auto& info) { return std::string(info.param.table); });

TEST(OfflineOutbox, InvoiceNumberIsUniquePerBusinessAndBand) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  // Adds a pending sale in invoice band 3; seq is spliced as raw SQL, so "NULL" stores a null
  // number rather than text.
  auto add = [&](const char* id, const char* business, const char* seq) {
    return exec(db.get(), std::string("INSERT INTO outbox (client_request_id, business_id, register_id, kind, version, "
                                      "rung_at, status, attempts, next_attempt_at, payload, invoice_band, "
                                      "invoice_seq) VALUES ('") +
                              id + "', '" + business + "', 'r', 'sale', 1, 1, 'pending', 0, 1, '{}', 3, " + seq +
                              ")");
  };
  EXPECT_TRUE(add("a", "b1", "10"));
  // The same number 10 under another business goes in, since uniqueness covers business, band and
  // number together.
  EXPECT_TRUE(add("b", "b2", "10"));
  EXPECT_TRUE(add("c", "b1", "NULL"));
  // Two rows without a number in the same business and band both go in, because a UNIQUE index
  // treats nulls as distinct.
  EXPECT_TRUE(add("d", "b1", "NULL"));
  // A second number 10 for b1 in band 3 is the only clash, naming all three columns.
  auto twice = add("e", "b1", "10");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(),
            "UNIQUE constraint failed: outbox.business_id, outbox.invoice_band, outbox.invoice_seq (code: 19)");
}

}  // namespace
}  // namespace brevol::offline
