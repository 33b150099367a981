#include "printing/builtin_fonts.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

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

// The faces are the family and version the layouts are measured with.
TEST(BuiltinFonts, AreIbmPlexSansArabicVersion1101) {
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  struct Face {
    std::span<const std::uint8_t> bytes;
    const char* style;
  };
  for (const Face& expected : {Face{builtin_fonts::regular(), "Regular"}, Face{builtin_fonts::bold(), "Bold"}}) {
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(library, expected.bytes.data(), static_cast<FT_Long>(expected.bytes.size()), 0, &face), 0);
    EXPECT_STREQ(face->family_name, "IBM Plex Sans Arabic");
    EXPECT_STREQ(face->style_name, expected.style);
    std::string version;
    for (FT_UInt i = 0; i < FT_Get_Sfnt_Name_Count(face); ++i) {
      FT_SfntName name;
      if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != TT_NAME_ID_VERSION_STRING ||
          name.platform_id != TT_PLATFORM_MICROSOFT)
        continue;
      version.clear();
      for (FT_UInt byte = 1; byte < name.string_len; byte += 2) version += static_cast<char>(name.string[byte]);  // UTF-16BE, ASCII
    }
    EXPECT_TRUE(version.starts_with("Version 1.101")) << version;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

}  // namespace
}  // namespace brevol::printing
