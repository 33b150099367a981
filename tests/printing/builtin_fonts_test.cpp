#include "printing/builtin_fonts.h"

#include <span>
#include <string>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

namespace brevol::printing {
namespace {

// The program carries the whole font files (compiled in, never read from
// disk at run time): TrueType outlines, each the exact size of its file in
// the font package that scripts/setup pins.
TEST(BuiltinFonts, AreTheWholeTrueTypeFiles) {
  struct Face {
    const char* name;
    std::span<const std::uint8_t> bytes;
    std::size_t size;
  };
  for (const Face& face : {Face{"Regular", builtin_fonts::regular(), 226'560},
                           Face{"Bold", builtin_fonts::bold(), 236'256}}) {
    ASSERT_EQ(face.bytes.size(), face.size) << face.name;
    EXPECT_EQ(face.bytes[0], 0x00) << face.name;  // TrueType outlines: version 0x00010000
    EXPECT_EQ(face.bytes[1], 0x01) << face.name;
    EXPECT_EQ(face.bytes[2], 0x00) << face.name;
    EXPECT_EQ(face.bytes[3], 0x00) << face.name;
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
