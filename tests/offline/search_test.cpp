// The trigram search indexes over products and customers: kept in step by
// their triggers, and filled for rows cached before they existed.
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

using Rows = std::vector<std::vector<std::string>>;

// Binds id to both ?1 places, so a product's name equals its id, and binds search_text to ?2. The
// tests below expect a product inserted with std::nullopt to get no row in the search index.
void insert_product(sqlite3* db, const std::string& id, std::optional<std::string> search_text) {
  auto inserted = run_with(db,
                           "INSERT INTO cached_products (id, business_id, name, search_blob, payload, search_text) "
                           "VALUES (?1, 'b1', ?1, '', '{}', ?2)",
                           {id, search_text});
  // ASSERT_TRUE in a void helper ends only this helper on failure; the calling test goes on, and
  // the error's display text is printed.
  ASSERT_TRUE(inserted) << inserted.error().display();
}

// Product ids whose indexed text contains `text`.
Rows products_matching(sqlite3* db, const std::string& text) {
  // The text is put inside double quotes within the single-quoted MATCH string, so it is searched
  // as one phrase. Search rows map to products through the shared rowid, and ids come back sorted
  // so the expected Rows can be written in order.
  return rows(db,
              "SELECT p.id FROM cached_products_search AS s JOIN cached_products AS p ON p.rowid = s.rowid "
              "WHERE cached_products_search MATCH '\"" +
                  text + "\"' ORDER BY p.id");
}

// Walks one product through null, set, changed, a name-only change, null again, and deletion.
// After each step it checks that the index holds just the rows whose search_text is not null.
TEST(OfflineProductSearch, FollowsSearchTextThroughItsLife) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  insert_product(db.get(), "oat", std::nullopt);
  insert_product(db.get(), "soy", "soy milk 1l");
  // Only soy counts, because oat was inserted with a null search_text.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM cached_products_search"), (Rows{{"1"}}));
  EXPECT_EQ(products_matching(db.get(), "milk"), (Rows{{"soy"}}));

  run(db.get(), "UPDATE cached_products SET search_text = 'oat milk' WHERE id = 'oat'");
  // Upper-case MILK still finds both products, so matching ignores case; the update also gave oat
  // an index entry it did not have before.
  EXPECT_EQ(products_matching(db.get(), "MILK"), (Rows{{"oat"}, {"soy"}}));
  // "t mi" spans the end of oat and the start of milk, so the index matches any substring of the
  // text, not only whole words.
  EXPECT_EQ(products_matching(db.get(), "t mi"), (Rows{{"oat"}}));

  run(db.get(), "UPDATE cached_products SET search_text = 'oat drink' WHERE id = 'oat'");
  // milk no longer finds oat, so the update removed the old text's entry rather than adding the
  // new one beside it.
  EXPECT_EQ(products_matching(db.get(), "milk"), (Rows{{"soy"}}));
  EXPECT_EQ(products_matching(db.get(), "drink"), (Rows{{"oat"}}));

  // Changing only name leaves the index as it was, because the index follows search_text alone.
  run(db.get(), "UPDATE cached_products SET name = 'Oat drink' WHERE id = 'oat'");
  EXPECT_EQ(products_matching(db.get(), "drink"), (Rows{{"oat"}}));

  run(db.get(), "UPDATE cached_products SET search_text = NULL WHERE id = 'oat'");
  EXPECT_TRUE(products_matching(db.get(), "drink").empty());
  // Setting search_text back to null drops oat's row, leaving soy's as the one row.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM cached_products_search"), (Rows{{"1"}}));

  run(db.get(), "DELETE FROM cached_products WHERE id = 'soy'");
  // Deleting the product takes its index row with it.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM cached_products_search"), (Rows{{"0"}}));
}

// Builds the database with only the first 17 migrations and caches products, then reopens it with
// all migrations; the later migrations must index the rows that already exist.
TEST(OfflineProductSearch, FillsProductsCachedBefore) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  {
    // The enclosing block ends this Database before the same file is opened again below.
    Database db = migrated_db(path, migrations().first(17));
    ASSERT_TRUE(db);
    insert_product(db.get(), "soy", "soy milk");
    insert_product(db.get(), "oat", std::nullopt);
  }
  Database db = migrated_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(products_matching(db.get(), "milk"), (Rows{{"soy"}}));
  // The fill also skips the product whose search_text is null.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM cached_products_search"), (Rows{{"1"}}));
}

// text fills name, sort_key and search_text alike. rid is given explicitly so tests can check that
// it becomes the index rowid, and phone may be absent.
void insert_customer(sqlite3* db, const std::string& rid, const std::string& id, const std::string& text,
                     std::optional<std::string> phone) {
  auto inserted = run_with(db,
                           "INSERT INTO cached_customers (rid, id, business_id, name, sort_key, search_text, "
                           "phone_digits, payload) VALUES (?1, ?2, 'b1', ?3, ?3, ?3, ?4, '{}')",
                           {rid, id, text, phone});
  ASSERT_TRUE(inserted) << inserted.error().display();
}

// Customer ids found by `query`: the index keeps no text, only rids.
Rows customers_matching(sqlite3* db, const std::string& query) {
  // Unlike products_matching, the query is not quoted, so callers can use FTS syntax such as the
  // column filter phone_digits:1234. Search rows join customers on c.rid = s.rowid.
  return rows(db,
              "SELECT c.id FROM cached_customers_search AS s JOIN cached_customers AS c ON c.rid = s.rowid "
              "WHERE cached_customers_search MATCH '" +
                  query + "' ORDER BY c.id");
}

// INSERT OR REPLACE on rid 42 deletes john's row and inserts mary's under the same rid. The index
// must lose john's terms, not just gain mary's.
TEST(OfflineCustomerSearch, AReplacedCustomerLeavesNoStaleRow) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  insert_customer(db.get(), "42", "c-john", "john smith", std::nullopt);
  run(db.get(),
      "INSERT OR REPLACE INTO cached_customers (rid, id, business_id, name, sort_key, search_text, payload) "
      "VALUES (42, 'c-mary', 'b1', 'mary jones', 'mary jones', 'mary jones', '{}')");
  EXPECT_EQ(customers_matching(db.get(), "john"), Rows{});
  EXPECT_EQ(customers_matching(db.get(), "mary"), (Rows{{"c-mary"}}));
}

// Checks that the customer index rowid is the customer's rid and that the index keeps no readable
// text. It also checks that name and phone terms follow updates and deletion.
TEST(OfflineCustomerSearch, FollowsTheCustomerByRid) {
  TempDir dir;
  Database db = migrated_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  insert_customer(db.get(), "42", "c-amal", "amal haddad", "0791234567");
  insert_customer(db.get(), "7", "c-omar", "omar haddad", std::nullopt);
  // amal was inserted with rid 42, and the index row carries that same number.
  EXPECT_EQ(rows(db.get(), "SELECT rowid FROM cached_customers_search WHERE cached_customers_search MATCH 'amal'"),
            (Rows{{"42"}}));
  // The text was indexed, yet reading it back gives NULL, so the index stores no content of its
  // own.
  EXPECT_EQ(rows(db.get(), "SELECT search_text FROM cached_customers_search WHERE rowid = 42"), (Rows{{"NULL"}}));
  EXPECT_EQ(customers_matching(db.get(), "haddad"), (Rows{{"c-amal"}, {"c-omar"}}));
  // 1234 sits inside 0791234567, and the phone_digits: prefix limits the match to that column, so
  // omar, who has no phone, is not found.
  EXPECT_EQ(customers_matching(db.get(), "phone_digits:1234"), (Rows{{"c-amal"}}));

  // omar had no phone at first; giving him one makes 555 findable while his name stays indexed.
  run(db.get(), "UPDATE cached_customers SET phone_digits = '0795550000' WHERE id = 'c-omar'");
  EXPECT_EQ(customers_matching(db.get(), "phone_digits:555"), (Rows{{"c-omar"}}));
  EXPECT_EQ(customers_matching(db.get(), "omar"), (Rows{{"c-omar"}}));

  run(db.get(), "UPDATE cached_customers SET search_text = 'omar saleh' WHERE id = 'c-omar'");
  // After the change, haddad finds only amal, so omar's old terms were removed.
  EXPECT_EQ(customers_matching(db.get(), "haddad"), (Rows{{"c-amal"}}));
  EXPECT_EQ(customers_matching(db.get(), "saleh"), (Rows{{"c-omar"}}));

  // Deleting from a contentless index works by rowid alone.
  run(db.get(), "DELETE FROM cached_customers WHERE id = 'c-amal'");
  EXPECT_TRUE(rows(db.get(), "SELECT rowid FROM cached_customers_search WHERE cached_customers_search MATCH 'amal'")
                  .empty());
  EXPECT_TRUE(customers_matching(db.get(), "phone_digits:1234").empty());
  // Only omar's rid 7 remains.
  EXPECT_EQ(rows(db.get(), "SELECT rowid FROM cached_customers_search"), (Rows{{"7"}}));
}

// Follows the same shape as the products fill. It caches a customer with a phone before the
// customer index exists, then checks both name and phone terms after the full migration.
TEST(OfflineCustomerSearch, FillsCustomersCachedBefore) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  {
    Database db = migrated_db(path, migrations().first(23));  // up to version 24
    ASSERT_TRUE(db);
    insert_customer(db.get(), "3", "c-amal", "amal haddad", "0791234567");
  }
  Database db = migrated_db(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(customers_matching(db.get(), "haddad"), (Rows{{"c-amal"}}));
  EXPECT_EQ(customers_matching(db.get(), "phone_digits:1234"), (Rows{{"c-amal"}}));
}

}  // namespace
}  // namespace brevol::offline
