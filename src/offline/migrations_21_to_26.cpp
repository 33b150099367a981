// Versions 21 to 26: indexed scan codes, the sale snapshot by variant, the
// delivery zones, the cached customers with their trigram index, and copies
// of the orders held on the server. There is no version 22.
#include "offline/migration_groups.h"

namespace brevol::offline {

// Five entries. Each variant's codes land in one of four phases. Phase 0 is a variant's non-empty
// sku, barcode or pluCode text. Phase 1 is each non-empty text in its extraBarcodes. Phase 2 is
// the variant's own id. Phase 3 is a weighted product's all-digit pluCode with its leading zeros
// stripped, so "00412" is indexed as "412" and "000" is skipped. The same four selects appear in
// the insert trigger, the update trigger and the backfill, so a change to one belongs in all
// three. Only the backfill reads just valid JSON and skips variants that have no id instead of
// failing.
extern const std::array<Migration, 5> migrations_21_to_26 = {{
    // The scan codes read every value through a path into the payload itself
    // rather than through the variant's own text: a variant (or a "variants"
    // member) that is not an object would otherwise be parsed as JSON on its
    // own and fail the whole write with "malformed JSON". A variant with
    // codes but no id still fails the write, by the NOT NULL on variant_id.
    {21, "indexed scan codes and the sale snapshot by variant",
     R"sql(CREATE TABLE IF NOT EXISTS cached_product_codes (
    business_id TEXT NOT NULL,
    code TEXT NOT NULL,
    phase INTEGER NOT NULL,
    product_id TEXT NOT NULL,
    variant_id TEXT NOT NULL,
    variant_pos INTEGER NOT NULL,
    product_row INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS cached_product_codes_by_code ON cached_product_codes (business_id, phase, code);

CREATE INDEX IF NOT EXISTS cached_product_codes_by_row ON cached_product_codes (product_row);

CREATE TRIGGER IF NOT EXISTS cached_product_codes_insert
AFTER INSERT ON cached_products
BEGIN
    INSERT INTO cached_product_codes (business_id, code, phase, product_id, variant_id, variant_pos, product_row)
    SELECT new.business_id, json_extract(new.payload, v.fullkey || '.' || k.value), 0,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v, json_each('["sku", "barcode", "pluCode"]') AS k
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, v.fullkey || '.' || k.value) = 'text'
        AND json_extract(new.payload, v.fullkey || '.' || k.value) <> ''
    UNION ALL
    SELECT new.business_id, b.value, 1,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v, json_each(new.payload, v.fullkey || '.extraBarcodes') AS b
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, v.fullkey || '.extraBarcodes') = 'array'
        AND b.type = 'text' AND b.value <> ''
    UNION ALL
    SELECT new.business_id, json_extract(new.payload, v.fullkey || '.id'), 2,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, v.fullkey || '.id') = 'text'
    UNION ALL
    SELECT new.business_id, ltrim(json_extract(new.payload, v.fullkey || '.pluCode'), '0'), 3,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, '$.productType') = 'text'
        AND json_extract(new.payload, '$.productType') = 'weighted'
        AND json_type(new.payload, v.fullkey || '.pluCode') = 'text'
        AND json_extract(new.payload, v.fullkey || '.pluCode') NOT GLOB '*[^0-9]*'
        AND ltrim(json_extract(new.payload, v.fullkey || '.pluCode'), '0') <> ''
        AND json_type(new.payload, v.fullkey || '.id') = 'text';
END;

CREATE TRIGGER IF NOT EXISTS cached_product_codes_update
AFTER UPDATE OF payload, business_id ON cached_products
BEGIN
    DELETE FROM cached_product_codes WHERE product_row = old.rowid;
    INSERT INTO cached_product_codes (business_id, code, phase, product_id, variant_id, variant_pos, product_row)
    SELECT new.business_id, json_extract(new.payload, v.fullkey || '.' || k.value), 0,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v, json_each('["sku", "barcode", "pluCode"]') AS k
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, v.fullkey || '.' || k.value) = 'text'
        AND json_extract(new.payload, v.fullkey || '.' || k.value) <> ''
    UNION ALL
    SELECT new.business_id, b.value, 1,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v, json_each(new.payload, v.fullkey || '.extraBarcodes') AS b
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, v.fullkey || '.extraBarcodes') = 'array'
        AND b.type = 'text' AND b.value <> ''
    UNION ALL
    SELECT new.business_id, json_extract(new.payload, v.fullkey || '.id'), 2,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, v.fullkey || '.id') = 'text'
    UNION ALL
    SELECT new.business_id, ltrim(json_extract(new.payload, v.fullkey || '.pluCode'), '0'), 3,
           new.id, json_extract(new.payload, v.fullkey || '.id'), v.key, new.rowid
    FROM json_each(new.payload, '$.variants') AS v
    WHERE json_type(new.payload, '$.variants') = 'array' AND v.type = 'object'
        AND json_type(new.payload, '$.productType') = 'text'
        AND json_extract(new.payload, '$.productType') = 'weighted'
        AND json_type(new.payload, v.fullkey || '.pluCode') = 'text'
        AND json_extract(new.payload, v.fullkey || '.pluCode') NOT GLOB '*[^0-9]*'
        AND ltrim(json_extract(new.payload, v.fullkey || '.pluCode'), '0') <> ''
        AND json_type(new.payload, v.fullkey || '.id') = 'text';
END;

CREATE TRIGGER IF NOT EXISTS cached_product_codes_delete
AFTER DELETE ON cached_products
BEGIN
    DELETE FROM cached_product_codes WHERE product_row = old.rowid;
END;

WITH valid AS MATERIALIZED (SELECT rowid AS row, business_id, id, payload FROM cached_products WHERE json_valid(payload))
INSERT INTO cached_product_codes (business_id, code, phase, product_id, variant_id, variant_pos, product_row)
SELECT p.business_id, json_extract(p.payload, v.fullkey || '.' || k.value), 0,
       p.id, json_extract(p.payload, v.fullkey || '.id'), v.key, p.row
FROM valid AS p, json_each(p.payload, '$.variants') AS v, json_each('["sku", "barcode", "pluCode"]') AS k
WHERE json_type(p.payload, '$.variants') = 'array' AND v.type = 'object'
    AND json_type(p.payload, v.fullkey || '.' || k.value) = 'text'
    AND json_extract(p.payload, v.fullkey || '.' || k.value) <> ''
    AND json_type(p.payload, v.fullkey || '.id') <> 'null'
UNION ALL
SELECT p.business_id, b.value, 1,
       p.id, json_extract(p.payload, v.fullkey || '.id'), v.key, p.row
FROM valid AS p, json_each(p.payload, '$.variants') AS v, json_each(p.payload, v.fullkey || '.extraBarcodes') AS b
WHERE json_type(p.payload, '$.variants') = 'array' AND v.type = 'object'
    AND json_type(p.payload, v.fullkey || '.extraBarcodes') = 'array'
    AND b.type = 'text' AND b.value <> ''
    AND json_type(p.payload, v.fullkey || '.id') <> 'null'
UNION ALL
SELECT p.business_id, json_extract(p.payload, v.fullkey || '.id'), 2,
       p.id, json_extract(p.payload, v.fullkey || '.id'), v.key, p.row
FROM valid AS p, json_each(p.payload, '$.variants') AS v
WHERE json_type(p.payload, '$.variants') = 'array' AND v.type = 'object'
    AND json_type(p.payload, v.fullkey || '.id') = 'text'
UNION ALL
SELECT p.business_id, ltrim(json_extract(p.payload, v.fullkey || '.pluCode'), '0'), 3,
       p.id, json_extract(p.payload, v.fullkey || '.id'), v.key, p.row
FROM valid AS p, json_each(p.payload, '$.variants') AS v
WHERE json_type(p.payload, '$.variants') = 'array' AND v.type = 'object'
    AND json_type(p.payload, '$.productType') = 'text'
    AND json_extract(p.payload, '$.productType') = 'weighted'
    AND json_type(p.payload, v.fullkey || '.pluCode') = 'text'
    AND json_extract(p.payload, v.fullkey || '.pluCode') NOT GLOB '*[^0-9]*'
    AND ltrim(json_extract(p.payload, v.fullkey || '.pluCode'), '0') <> ''
    AND json_type(p.payload, v.fullkey || '.id') = 'text';

CREATE TABLE IF NOT EXISTS cached_snapshot_core (
    business_id TEXT PRIMARY KEY NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS cached_snapshot_rows (
    business_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    owner TEXT NOT NULL,
    pos INTEGER NOT NULL,
    code TEXT,
    payload TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS cached_snapshot_rows_by_owner ON cached_snapshot_rows (business_id, kind, owner);

CREATE INDEX IF NOT EXISTS cached_snapshot_rows_by_code ON cached_snapshot_rows (business_id, kind, code);
)sql",
     MigrationKind::up},

    {23, "the delivery zones and their fees, so a till with no link can ring a delivery",
     R"sql(CREATE TABLE IF NOT EXISTS cached_delivery_zones (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    business_id TEXT NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);
)sql",
     MigrationKind::up},

    {24, "the business's customers, cached for the offline pickers",
     R"sql(CREATE TABLE IF NOT EXISTS cached_customers (
    rid INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    sort_key TEXT NOT NULL,
    search_text TEXT NOT NULL,
    phone_digits TEXT,
    crawl_id TEXT,
    payload TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS cached_customers_listing ON cached_customers (business_id, sort_key, id);
)sql",
     MigrationKind::up},

    // Contentless, so the customers' text is not stored twice; rows are
    // still deleted by rowid, which is the customer's rid.
    {25, "trigram search index over the cached customers",
     R"sql(CREATE VIRTUAL TABLE IF NOT EXISTS cached_customers_search USING fts5(
    search_text,
    phone_digits,
    content = '',
    contentless_delete = 1,
    tokenize = 'trigram'
);

CREATE TRIGGER IF NOT EXISTS cached_customers_search_insert
AFTER INSERT ON cached_customers
BEGIN
    INSERT INTO cached_customers_search (rowid, search_text, phone_digits)
        VALUES (new.rid, new.search_text, new.phone_digits);
END;

CREATE TRIGGER IF NOT EXISTS cached_customers_search_update
AFTER UPDATE OF search_text, phone_digits ON cached_customers
BEGIN
    DELETE FROM cached_customers_search WHERE rowid = old.rid;
    INSERT INTO cached_customers_search (rowid, search_text, phone_digits)
        VALUES (new.rid, new.search_text, new.phone_digits);
END;

CREATE TRIGGER IF NOT EXISTS cached_customers_search_delete
AFTER DELETE ON cached_customers
BEGIN
    DELETE FROM cached_customers_search WHERE rowid = old.rid;
END;

INSERT INTO cached_customers_search (rowid, search_text, phone_digits)
    SELECT rid, search_text, phone_digits FROM cached_customers;
)sql",
     MigrationKind::up},

    {26, "copies of the orders held on the server, for an outage",
     R"sql(CREATE TABLE IF NOT EXISTS local_held_copies (
    business_id TEXT NOT NULL,
    cart_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    held_here INTEGER NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL,
    PRIMARY KEY (business_id, cart_id)
);

CREATE INDEX IF NOT EXISTS local_held_copies_by_register ON local_held_copies (business_id, register_id);
)sql",
     MigrationKind::up},
}};

}  // namespace brevol::offline
