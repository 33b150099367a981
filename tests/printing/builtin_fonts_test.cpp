#include "printing/builtin_fonts.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace brevol::printing {
namespace {

// The embedded bytes are exactly the installed TrueType files.
TEST(BuiltinFonts, AreTheInstalledFilesByteForByte) {
  const std::filesystem::path dir = BREVOL_FONT_DIR;
  struct Face {
    const char* file;
    std::span<const std::uint8_t> bytes;
  };
  for (const Face& face : {Face{"IBMPlexSansArabic_400Regular.ttf", builtin_fonts::regular()},
                           Face{"IBMPlexSansArabic_700Bold.ttf", builtin_fonts::bold()}}) {
    std::ifstream in(dir / face.file, std::ios::binary);
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(file.size(), 1000u) << face.file;
    EXPECT_TRUE(std::equal(file.begin(), file.end(), face.bytes.begin(), face.bytes.end())) << face.file;
    EXPECT_EQ(face.bytes[0], 0x00);  // TrueType outlines: version 0x00010000
    EXPECT_EQ(face.bytes[1], 0x01);
  }
}

}  // namespace
}  // namespace brevol::printing
