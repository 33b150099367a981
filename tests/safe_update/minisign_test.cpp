// Signature checks against files signed by Debian's minisign with keys made
// for the test.
#include <gtest/gtest.h>

#include "release_peers.h"
#include "safe_update/minisign.h"

namespace brevol::safe_update {
namespace {

using testing::MinisignKey;
using testing::SignatureForm;

// Views the string's own characters as bytes without copying, so the span is valid only while the
// string lives; each case's string outlives its verify call.
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

std::string replace_line(std::string text, std::size_t index, std::string_view line) {
  std::size_t start = 0;
  // Each pass moves `start` just past one more line end, so index 0 is the first line and index 2
  // starts after the second '\n'; `index` must be below the number of lines.
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  // When the line has no '\n' after it, the count runs past the end and replace stops at the end
  // of the text.
  return text.replace(start, text.find('\n', start) - start, line);
}

// Each test gets a fresh folder, two fresh key pairs and the 5011-byte archive written in SetUp
// before the test body runs.
class Minisign : public ::testing::Test {
 protected:
  brevol_testing::TempDir folder;
  MinisignKey trusted{folder / "trusted"};
  MinisignKey other{folder / "other"};
  std::string archive = std::string(5000, 'a') + "the archive";
  std::filesystem::path file = folder / "brevol.tar.gz";
  void SetUp() override { testing::write_bytes(file, archive); }
};

TEST_F(Minisign, AcceptsBothFormsFromTheTrustedKeyAndRefusesEverythingElse) {
  const auto key = minisign::parse_public_key(trusted.pubkey());
  ASSERT_TRUE(key) << key.error();
  const std::string prehashed = trusted.sign(file);
  std::string flipped = archive;
  // XOR with 1 turns the 'a' at byte 100 into '`': a one-byte change both signature forms must
  // catch.
  flipped[100] ^= 0x01;

  const struct {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;  // empty: the data counts as signed
  } cases[] = {
      {"prehashed", prehashed, archive, ""},
      {"legacy", trusted.sign(file, SignatureForm::legacy), archive, ""},
      {"flipped byte", prehashed, flipped, "the signature does not match the downloaded file"},
      {"flipped byte, legacy", trusted.sign(file, SignatureForm::legacy), flipped,
       "the signature does not match the downloaded file"},
      {"another key", other.sign(file), archive, "the signature was made with another key"},
      {"trusted comment changed", replace_line(prehashed, 2, "trusted comment: timestamp:2 file:brevol.tar.gz"),
       archive, "the signature's trusted comment was altered"},
      {"not a signature file", "hello\n", archive, "the signature is not a minisign signature file"},
      {"signature line not Base64", replace_line(prehashed, 1, "RW!!"), archive,
       "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    const auto verified = minisign::verify(*key, c.signature, bytes_of(c.data));
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    } else {
      // ASSERT stops the test here, so error() below is only read from a failed result.
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), c.error) << c.name;
    }
  }
}

// The trusted comment comes back without its line end: it is compared with
// the offered version.
TEST_F(Minisign, ASignatureFileWithWindowsLineEndsStillCounts) {
  std::string signature;
  // Turns every '\n' into "\r\n", so each line of the file ends in a carriage return.
  for (char c : trusted.sign(file)) signature += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto verified = minisign::verify(*minisign::parse_public_key(trusted.pubkey()), signature, bytes_of(archive));
  ASSERT_TRUE(verified) << verified.error();
  // verify returns the trusted comment; the default one from sign() comes back with no trailing
  // '\r'.
  EXPECT_EQ(*verified, "timestamp:1 file:brevol.tar.gz");
}

// The three settings fail at successive stages: Base64 decoding, the two-line file shape, then the
// key line itself.
TEST(MinisignPublicKey, RefusesWhatIsNotABase64PublicKeyFile) {
  const auto encode = [](std::string_view text) {
    return pin::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  const struct {
    std::string setting;
    std::string error;
  } cases[] = {
      {"not base64!", "the updater's public key is not Base64"},
      {encode("just one line\n"), "the updater's public key is not a minisign public-key file"},
      {encode("untrusted comment: k\nRWQ=\n"), "the updater's public key is not an Ed25519 minisign key"},
  };
  for (const auto& c : cases) {
    const auto key = minisign::parse_public_key(c.setting);
    ASSERT_FALSE(key) << c.setting;
    EXPECT_EQ(key.error(), c.error) << c.setting;
  }
}

}  // namespace
}  // namespace brevol::safe_update
