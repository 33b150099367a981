// Versions 1 to 12: the catalogue, the paired terminal, the cart, the outbox,
// the numbering state and the first server caches.
#include "offline/migration_groups.h"

namespace brevol::offline {

// Twelve entries, versions 1 to 12. Each CREATE uses IF NOT EXISTS. A CHECK (id = 1) primary key
// holds a table to a single row: the terminal identity, receipt context and printer config tables
// work this way. The local cart's key allows one basket per business, register and cashier, and
// number_state allows one row per business, register and day. The migrator stores a SHA-256 of
// each script's exact text. Editing any of these strings, even its whitespace, makes every
// database that already applied that version refuse to migrate.
extern const std::array<Migration, 12> migrations_1_to_12 = {{
    {1, "offline catalogue and sync watermarks",
     R"sql(CREATE TABLE IF NOT EXISTS cached_products (
    id TEXT PRIMARY KEY NOT NULL,
    business_id TEXT NOT NULL,
    name TEXT NOT NULL,
    category TEXT,
    search_blob TEXT NOT NULL,
    payload TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_cached_products_business ON cached_products (business_id, name);

CREATE TABLE IF NOT EXISTS cache_meta (
    entity TEXT PRIMARY KEY NOT NULL,
    business_id TEXT NOT NULL,
    synced_at INTEGER NOT NULL,
    row_count INTEGER NOT NULL,
    watermark TEXT
);
)sql",
     MigrationKind::up},

    {2, "paired terminal identity, off the webview",
     R"sql(CREATE TABLE IF NOT EXISTS terminal_identity (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    terminal_id TEXT NOT NULL,
    terminal_secret TEXT NOT NULL,
    business_id TEXT NOT NULL,
    business_name TEXT NOT NULL,
    register_id TEXT,
    paired_at INTEGER NOT NULL
);
)sql",
     MigrationKind::up},

    {3, "terminal lifecycle events, so an unpair can be explained afterwards",
     R"sql(CREATE TABLE IF NOT EXISTS terminal_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL,
    reason TEXT
);

CREATE INDEX IF NOT EXISTS terminal_events_at_idx ON terminal_events (at DESC);
)sql",
     MigrationKind::up},

    {4, "remember which server a terminal was paired against",
     "ALTER TABLE terminal_identity ADD COLUMN paired_server_url TEXT;", MigrationKind::up},

    {5, "the sale snapshot: pricing inputs, selling units, packs and modifiers",
     R"sql(CREATE TABLE IF NOT EXISTS cached_sale_snapshot (
    business_id TEXT PRIMARY KEY NOT NULL,
    version INTEGER NOT NULL,
    taken_at INTEGER NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);
)sql",
     MigrationKind::up},

    {6, "the local cart: the active basket, on the till",
     R"sql(CREATE TABLE IF NOT EXISTS local_carts (
    business_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    cashier_id TEXT NOT NULL,
    cart_id TEXT NOT NULL,
    exchange_rate_locked REAL,
    updated_at INTEGER NOT NULL,
    payload TEXT NOT NULL,
    PRIMARY KEY (business_id, register_id, cashier_id)
);
)sql",
     MigrationKind::up},

    {7, "the outbox: sales rung on the till, waiting to reach the server",
     R"sql(CREATE TABLE IF NOT EXISTS outbox (
    client_request_id TEXT PRIMARY KEY NOT NULL,
    business_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    version INTEGER NOT NULL,
    rung_at INTEGER NOT NULL,
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL,
    next_attempt_at INTEGER NOT NULL,
    last_error TEXT,
    payload TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS outbox_drain ON outbox (status, next_attempt_at, rung_at);
)sql",
     MigrationKind::up},

    {8, "local number state: how far this register's series has got today",
     R"sql(CREATE TABLE IF NOT EXISTS number_state (
    business_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    day TEXT NOT NULL,
    band INTEGER NOT NULL,
    next_seq INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (business_id, register_id, day)
);
)sql",
     MigrationKind::up},

    {9, "the receipt context: what a receipt needs that is not the sale",
     R"sql(CREATE TABLE IF NOT EXISTS cached_receipt_context (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    business_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);
)sql",
     MigrationKind::up},

    {10, "the printer config, so a till with no link still knows where paper comes out",
     R"sql(CREATE TABLE IF NOT EXISTS cached_printer_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    business_id TEXT NOT NULL,
    synced_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);
)sql",
     MigrationKind::up},

    {11, "the business's time zone beside the number band",
     "ALTER TABLE number_state ADD COLUMN time_zone TEXT;", MigrationKind::up},

    {12, "the sync history: sales that reached the server, and any discrepancy",
     R"sql(CREATE TABLE IF NOT EXISTS sync_history (
    client_request_id TEXT PRIMARY KEY NOT NULL,
    business_id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    rung_at INTEGER NOT NULL,
    synced_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL,
    last_error TEXT,
    server_transaction_id TEXT,
    discrepancies TEXT NOT NULL,
    payload TEXT NOT NULL,
    server_result TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS sync_history_by_till ON sync_history (business_id, register_id, synced_at);
)sql",
     MigrationKind::up},
}};

}  // namespace brevol::offline
