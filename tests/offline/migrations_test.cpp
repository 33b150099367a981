// The migration list itself: its versions and descriptions, the rules every
// script keeps, and the frozen script texts pinned by their SHA-256 digests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "offline/migrations.h"

namespace brevol::offline {
namespace {

// One pinned row per migration, matched by position against the list the program ships, so the
// order here is the order the scripts must run in.
struct Expected {
  std::int64_t version;
  std::string_view description;
  std::string_view sha256;
};

// A released script never changes: a database that applied it would be
// refused. Change a digest here only for a script that was never released.
constexpr Expected expected[] = {
    {1, "offline catalogue and sync watermarks",
     "bf0eec71b39022b0243d4aa9e9f12e472843cdc30bbd27dc0ab543640341f6fd"},
    {2, "paired terminal identity, off the webview",
     "ab1990f913caf2fb20891f8f06007948a8b77c26ad56626c36abb9a0ff1852b9"},
    {3, "terminal lifecycle events, so an unpair can be explained afterwards",
     "37b09a3ac31bc90e4edc0054e8889c667ee58d41fbaba491110ba65557ab1fb5"},
    {4, "remember which server a terminal was paired against",
     "4015ebfd8540f3330fd4f2a256672422d15c41105251b12d03d49ff805367bde"},
    {5, "the sale snapshot: pricing inputs, selling units, packs and modifiers",
     "c43aac08798dd16f27e8b7e4f2e51e1669ddc0fc45779b7153bfe10cc195d433"},
    {6, "the local cart: the active basket, on the till",
     "3d2cf6de95a94ef4ab18c2106e32087733a567a81c137868b51cba203109df60"},
    {7, "the outbox: sales rung on the till, waiting to reach the server",
     "61a62602944c5f26c7e00f27810d94c715cd8eecd38563f97042a380d8524e83"},
    {8, "local number state: how far this register's series has got today",
     "5b3bff5063070028e8b18b4c43d27f0d5ca2180cb2e6529ef2f5431b3936d3c9"},
    {9, "the receipt context: what a receipt needs that is not the sale",
     "675ba8ec90414aa8a25dff5e129fb222ddf4d0763f2f2062a2a5b7d89e9318b5"},
    {10, "the printer config, so a till with no link still knows where paper comes out",
     "2b97e866edf46b904a0b0f5a28d463a6fc8369d40d573f4a2b5c19a7ebe886f9"},
    {11, "the business's time zone beside the number band",
     "aae693c84654b321770fb4af7d3be32aa0593f525089b7d00f54d588239035a7"},
    {12, "the sync history: sales that reached the server, and any discrepancy",
     "ebf82c00e7a370d59f20de5517eb3683ce4f477bbbbd926bde7cabd816e7180d"},
    {13, "the till's own gapless invoice series",
     "827b0ec333b1be9d4ea850c12c92754025ce089f7dd98c714f062c3fe6b1d573"},
    {14, "unsent sales set aside when the device is paired elsewhere",
     "dbb8f2509e4d3dcd9777630d0830f07706eb6eca0131c165333f15fc69aa9212"},
    {15, "the business's tender settings, so a till restarted offline still sells correctly",
     "7936d1225112b452264a30047c91d907bc7a2e03ff70b09f1f996c08542c42ad"},
    {16, "orders parked on this till while it is offline",
     "5442306a361fdaea685baace279d750d11432d449602d7c466147bf821a9bab5"},
    {17, "listing columns and indexes, so the grid reads one page in SQL",
     "d9b7ac4d18dd044d8137933d4d576895aa27d74785c2547ec226b238418bb15a"},
    {18, "trigram search index over the cached catalogue",
     "81d456fc775611cc6bc50aa0517f000d9fd02a661227c5345ac5fc7f99d092f7"},
    {19, "outbox index by business, register and time rung",
     "7efca9cac7fd2a5d3bd1fe51828e195edca2d13b7510bdea381f7c289a358b4c"},
    {20, "the crawl that last wrote each cached product",
     "fb1a6639d8c1735d89b7c81d6e9734ceb60fe999771078b6eac77fccf8f62108"},
    {21, "indexed scan codes and the sale snapshot by variant",
     "10e973e02d51474e2fab3cb990bc892c0c6e03d02ad6005254003b595315846f"},
    {23, "the delivery zones and their fees, so a till with no link can ring a delivery",
     "1e333ef31ded35cf4f453ca7345fe9c0c49b99236d12cfe558431e576f3f1d35"},
    {24, "the business's customers, cached for the offline pickers",
     "390b763a45c4b1f670b61181dc5891a785c3d5b58a3b76f170974c8190453ca8"},
    {25, "trigram search index over the cached customers",
     "9a3961ffa99d13ae7f6601c1a354125ab66214a2366ec0e4a153184e80d8c153"},
    {26, "copies of the orders held on the server, for an outage",
     "d3c16231e096d316b0106b27ddd1a7f1293993d96763453cef8d26eba32b6ffd"},
};

// Lower-case hex of the SHA-256 of the script text, in the form of the pinned digests; SHA-256
// fills 32 of the EVP_MAX_MD_SIZE bytes, so `size` comes back as 32 and the result is 64
// characters.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Compares the shipped list entry by entry: the count, then each version, description, kind and
// digest at the same index, so a reordered, inserted or reworded entry fails here.
TEST(OfflineMigrations, VersionsDescriptionsAndFrozenScripts) {
  const auto list = migrations();
  // The list and the table must both hold 25 entries. Version 22 appears in neither, so the count
  // alone does not equal the highest version.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Each failing expectation in the loop then names the version it came from, not just the
    // index.
    SCOPED_TRACE(fmt::format("version {}", expected[i].version));
    EXPECT_EQ(list[i].version, expected[i].version);
    EXPECT_EQ(list[i].description, expected[i].description);
    // Every shipped migration is of the `up` kind.
    EXPECT_EQ(list[i].kind, MigrationKind::up);
    // The digest covers the exact bytes of the script, so a change to whitespace or a comment in a
    // released script fails this line too.
    EXPECT_EQ(sha256_hex(list[i].sql), expected[i].sha256);
  }
}

// Short scripts are also compared in full, so a reader can see the exact text that each digest
// pins.
TEST(OfflineMigrations, ScriptsGivenWordForWord) {
  const auto list = migrations();
  // Finds a script by version rather than by index. An absent version returns an empty view, which
  // fails the comparison rather than crashing.
  auto script = [&](std::int64_t version) {
    for (const auto& m : list) {
      if (m.version == version) return m.sql;
    }
    return std::string_view{};
  };
  EXPECT_EQ(script(4), "ALTER TABLE terminal_identity ADD COLUMN paired_server_url TEXT;");
  EXPECT_EQ(script(11), "ALTER TABLE number_state ADD COLUMN time_zone TEXT;");
  EXPECT_EQ(script(14), "ALTER TABLE outbox ADD COLUMN set_aside_at INTEGER;");
}

// Additive only: a later build must find everything an earlier one relied on,
// and a script may meet objects that already exist.
TEST(OfflineMigrations, EveryScriptIsAdditive) {
  // Applies to every script in the list, released or not.
  for (const auto& m : migrations()) {
    SCOPED_TRACE(fmt::format("version {}", m.version));
    const std::string sql(m.sql);
    // The script must end with a semicolon, allowing one trailing newline.
    EXPECT_TRUE(sql.ends_with(";") || sql.ends_with(";\n"));
    // Looks for "DROP " with its trailing blank, so it catches DROP TABLE, DROP INDEX and DROP
    // TRIGGER alike.
    EXPECT_EQ(sql.find("DROP "), std::string::npos);
    EXPECT_EQ(sql.find("RENAME"), std::string::npos);
    // Checks each CREATE on its own line. The next search starts one past the last hit, and when
    // no newline follows, the npos count makes substr take the rest of the script.
    for (auto at = sql.find("CREATE "); at != std::string::npos; at = sql.find("CREATE ", at + 1)) {
      const auto line = sql.substr(at, sql.find('\n', at) - at);
      EXPECT_NE(line.find(" IF NOT EXISTS "), std::string::npos) << line;
    }
    // Each ALTER TABLE may only add a column, and the column must accept null with no default,
    // because rows that already exist get null in it.
    for (auto at = sql.find("ALTER TABLE "); at != std::string::npos; at = sql.find("ALTER TABLE ", at + 1)) {
      const auto line = sql.substr(at, sql.find('\n', at) - at);
      EXPECT_NE(line.find(" ADD COLUMN "), std::string::npos) << line;
      EXPECT_EQ(line.find("NOT NULL"), std::string::npos) << line;
      EXPECT_EQ(line.find("DEFAULT"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace brevol::offline
