// Versions 13 to 20: the till's own invoice series, set-aside requests, the
// tender settings, parked orders, and the columns, indexes and trigram index
// that let the product grid read one page in SQL.
#include "offline/migration_groups.h"

namespace brevol::offline {

// Eight entries, versions 13 to 20. ALTER TABLE ADD COLUMN without a default leaves rows that
// already exist with NULL in the new column. Version 13's unique index is partial, so outbox rows
// whose invoice_seq is NULL never clash with one another. Two rows with the same business, band
// and sequence fail the insert. Version 18 reads the search_text column that version 17 adds. Its
// update trigger deletes the old index row and inserts only a non-null text, and its last INSERT
// fills the index for products already cached, since the triggers only see later writes.
extern const std::array<Migration, 8> migrations_13_to_20 = {{
    {13, "the till's own gapless invoice series",
     R"sql(ALTER TABLE outbox ADD COLUMN invoice_band INTEGER;

ALTER TABLE outbox ADD COLUMN invoice_seq INTEGER;

CREATE UNIQUE INDEX IF NOT EXISTS outbox_invoice_number ON outbox (business_id, invoice_band, invoice_seq)
    WHERE invoice_seq IS NOT NULL;

ALTER TABLE number_state ADD COLUMN offline_selling INTEGER;

CREATE TABLE IF NOT EXISTS invoice_state (
    business_id TEXT NOT NULL,
    band INTEGER NOT NULL,
    last_seq INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (business_id, band)
);
)sql",
     MigrationKind::up},

    {14, "unsent sales set aside when the device is paired elsewhere",
     "ALTER TABLE outbox ADD COLUMN set_aside_at INTEGER;", MigrationKind::up},

    {15, "the business's tender settings, so a till restarted offline still sells correctly",
     R"sql(CREATE TABLE IF NOT EXISTS cached_tender_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    business_id TEXT NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);
)sql",
     MigrationKind::up},

    {16, "orders parked on this till while it is offline",
     R"sql(CREATE TABLE IF NOT EXISTS local_parked_carts (
    cart_id TEXT PRIMARY KEY,
    business_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    parked_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS local_parked_carts_by_register ON local_parked_carts (business_id, register_id, parked_at);
)sql",
     MigrationKind::up},

    {17, "listing columns and indexes, so the grid reads one page in SQL",
     R"sql(ALTER TABLE cached_products ADD COLUMN sort_key TEXT;

ALTER TABLE cached_products ADD COLUMN in_stock INTEGER;

ALTER TABLE cached_products ADD COLUMN search_text TEXT;

ALTER TABLE cache_meta ADD COLUMN listing_version TEXT;

CREATE INDEX IF NOT EXISTS cached_products_listing ON cached_products (business_id, sort_key, id);

CREATE INDEX IF NOT EXISTS cached_products_listing_in_stock ON cached_products (business_id, in_stock, sort_key, id);

CREATE INDEX IF NOT EXISTS cached_products_listing_category ON cached_products (business_id, category, sort_key, id);

CREATE INDEX IF NOT EXISTS cached_products_listing_category_in_stock
    ON cached_products (business_id, category, in_stock, sort_key, id);
)sql",
     MigrationKind::up},

    // The index keeps its own copy of the text, keyed by the product row's
    // rowid; a product without search text has no index row.
    {18, "trigram search index over the cached catalogue",
     R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS cached_products_search USING fts5(
    search_text,
    tokenize = 'trigram'
);

CREATE TRIGGER IF NOT EXISTS cached_products_search_insert
AFTER INSERT ON cached_products
WHEN new.search_text IS NOT NULL
BEGIN
    INSERT INTO cached_products_search (rowid, search_text) VALUES (new.rowid, new.search_text);
END;

CREATE TRIGGER IF NOT EXISTS cached_products_search_update
AFTER UPDATE OF search_text ON cached_products
BEGIN
    DELETE FROM cached_products_search WHERE rowid = old.rowid;
    INSERT INTO cached_products_search (rowid, search_text)
        SELECT new.rowid, new.search_text WHERE new.search_text IS NOT NULL;
END;

CREATE TRIGGER IF NOT EXISTS cached_products_search_delete
AFTER DELETE ON cached_products
BEGIN
    DELETE FROM cached_products_search WHERE rowid = old.rowid;
END;

INSERT INTO cached_products_search (rowid, search_text)
    SELECT rowid, search_text FROM cached_products WHERE search_text IS NOT NULL;
)sql",
     MigrationKind::up},

    {19, "outbox index by business, register and time rung",
     "CREATE INDEX IF NOT EXISTS outbox_by_till ON outbox (business_id, register_id, rung_at);", MigrationKind::up},

    {20, "the crawl that last wrote each cached product",
     "ALTER TABLE cached_products ADD COLUMN crawl_id TEXT;", MigrationKind::up},
}};

}  // namespace brevol::offline
