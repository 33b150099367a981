/*
 * Checks the PIN primitives. pin::derive is held to fixed expected keys, to itself at zero
 * iterations, and to the openssl kdf command run as a child process at 600000 iterations.
 * same_bytes, random_bytes and the base64 pair are each checked on small inputs. derived_hex and
 * hex turn a key into lowercase hex, so expected keys can be written as plain strings.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "offline_unlock/base64.h"
#include "offline_unlock/crypto.h"
#include "process.h"

namespace brevol::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes, so "\xfb\xff" becomes the two bytes 0xfb and 0xff.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Writes two lowercase digits per byte, so 32 bytes give 64 characters, the length of each
  // expected block below.
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string derived_hex(std::string_view pin, std::string_view salt, std::uint32_t iterations) {
  auto key = pin::derive(pin, bytes_of(salt), iterations);
  // Uses EXPECT rather than ASSERT because this helper returns a value; on failure it returns an
  // empty string, which then also fails the caller's comparison.
  EXPECT_TRUE(key) << key.error().display();
  return key ? hex(key->get()) : "";
}

TEST(Derive, MatchesTheRfc7914VectorsFirstBlock) {
  struct Case {
    std::string_view password, salt;
    std::uint32_t iterations;
    std::string_view first_block;
  };
  const Case cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
  };
  // Each case checks the whole key derive returns against the 64-digit block, and names the
  // password if it fails; the second case runs 80000 iterations.
  for (const Case& c : cases) EXPECT_EQ(derived_hex(c.password, c.salt, c.iterations), c.first_block) << c.password;
}

// Zero iterations must give the same key as one iteration.
TEST(Derive, ZeroIterationsDerivesAsOne) { EXPECT_EQ(derived_hex("1234", "salt", 0), derived_hex("1234", "salt", 1)); }

TEST(Derive, AgreesWithOpensslKdfAt600000Iterations) {
  const Bytes salt = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // The openssl kdf command runs PBKDF2 with SHA-256, a 32-byte key, the PIN as password and the
  // salt as hex. The 300-second timeout keeps a stalled run from hanging the test.
  auto openssl = run_program({"timeout", brevol_testing::timeout_argument(std::chrono::seconds(300)), "openssl", "kdf",
                              "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:482910", "-kdfopt",
                              "hexsalt:" + hex(salt), "-kdfopt", "iter:600000", "PBKDF2"});
  ASSERT_EQ(openssl.status, 0);
  std::string expected;
  // Keeps only hex digits, lowercased, so separators and line ends in openssl's output drop out
  // and the case matches hex().
  for (char c : openssl.out)
    if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));
  auto key = pin::derive("482910", salt, 600'000);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(key->get()), expected);
}

TEST(SameBytes, ComparesContentsAndLength) {
  EXPECT_TRUE(pin::same_bytes(bytes_of("abcd"), bytes_of("abcd")));
  EXPECT_FALSE(pin::same_bytes(bytes_of("abcd"), bytes_of("abce")));
  // A prefix does not count as equal: the lengths must match as well as the bytes.
  EXPECT_FALSE(pin::same_bytes(bytes_of("abcd"), bytes_of("abc")));
}

TEST(RandomBytes, GivesTheAskedCountAndDiffersEachTime) {
  auto a = pin::random_bytes(16);
  auto b = pin::random_bytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // Two 16-byte draws coincide with a chance of 2^-128, so equal results here mean the bytes were
  // not random.
  EXPECT_NE(*a, *b);
}

TEST(Base64, EncodesWithPadding) {
  // Covers 0 to 4 input bytes, so every padding case appears: 1 leftover byte ends in ==, 2
  // leftover bytes end in =, and a full group of 3 has none. The last pair uses the + and /
  // characters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(pin::base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(pin::base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

// Each text must be refused whole. The cases cover missing or extra padding, padding inside the
// text, leftover bits that are not zero, a second group after padding, whitespace, and - or _ in
// place of + or /.
TEST(Base64, RefusesEverythingButTheOneStrictSpelling) {
  for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v",
                                "Zm-v", "Zm_v", "Zm9v=", "Z=9v"})
    EXPECT_EQ(pin::base64_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace brevol::testing
