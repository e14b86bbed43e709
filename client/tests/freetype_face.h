// A FreeType face of its own over the embedded font file, for tests that need a reader of
// the font besides the code under test (character map, outlines, FreeType's own renderer).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <stdexcept>

#include "client/window/font.h"

namespace lumbrake::client::test_support {

class FreeTypeFace {
 public:
  FreeTypeFace() {
    const auto file = embedded_font_file();
    if (FT_Init_FreeType(&library_) != 0 ||
        FT_New_Memory_Face(library_, file.data(), static_cast<FT_Long>(file.size()), 0, &face_) !=
            0) {
      throw std::runtime_error("FreeType cannot open the embedded font");
    }
  }
  ~FreeTypeFace() {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  FreeTypeFace(const FreeTypeFace&) = delete;
  FreeTypeFace& operator=(const FreeTypeFace&) = delete;

  FT_Library library() const { return library_; }
  FT_Face face() const { return face_; }
  std::uint32_t glyph(char32_t character) const { return FT_Get_Char_Index(face_, character); }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace lumbrake::client::test_support
