#include "client/window/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <cstdio>
#include <cstdlib>
#include <mutex>

// The font file as read-only data of this object. LUMBRAKE_EMBEDDED_FONT is its absolute path;
// the build checked its size before compiling this file.
asm(".pushsection .rodata.lumbrake_embedded_font, \"a\", @progbits\n"
    ".balign 16\n"
    ".globl lumbrake_embedded_font\n"
    ".hidden lumbrake_embedded_font\n"
    "lumbrake_embedded_font:\n"
    ".incbin \"" LUMBRAKE_EMBEDDED_FONT
    "\"\n"
    "lumbrake_embedded_font_end:\n"
    ".balign 8\n"
    ".globl lumbrake_embedded_font_size\n"
    ".hidden lumbrake_embedded_font_size\n"
    "lumbrake_embedded_font_size:\n"
    ".quad lumbrake_embedded_font_end - lumbrake_embedded_font\n"
    ".popsection\n");

extern "C" const std::uint8_t lumbrake_embedded_font[];
extern "C" const std::uint64_t lumbrake_embedded_font_size;

namespace lumbrake::client {

std::span<const std::uint8_t> embedded_font_file() {
  return {lumbrake_embedded_font, lumbrake_embedded_font_size};
}

namespace {

[[noreturn]] void fail(const char* step, FT_Error error) {
  std::fprintf(stderr,
               "lumbrake-client: the embedded font is unusable: %s failed (FreeType error %d)\n",
               step, error);
  std::abort();
}

PathPoint font_units(const FT_Vector* v) {
  return {static_cast<double>(v->x), static_cast<double>(v->y)};
}

// FreeType's outline walk, written into a Path.
constexpr FT_Outline_Funcs kPathWriter{
    .move_to =
        [](const FT_Vector* to, void* path) {
          static_cast<Path*>(path)->move_to(font_units(to));
          return 0;
        },
    .line_to =
        [](const FT_Vector* to, void* path) {
          static_cast<Path*>(path)->line_to(font_units(to));
          return 0;
        },
    .conic_to =
        [](const FT_Vector* control, const FT_Vector* to, void* path) {
          static_cast<Path*>(path)->quad_to(font_units(control), font_units(to));
          return 0;
        },
    .cubic_to =
        [](const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* path) {
          static_cast<Path*>(path)->cubic_to(font_units(control1), font_units(control2),
                                             font_units(to));
          return 0;
        },
    .shift = 0,
    .delta = 0,
};

// Font units, unhinted, no bitmaps.
constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

}  // namespace

const Font& Font::embedded() {
  static std::once_flag once;
  static Font* font = nullptr;  // lives as long as the program
  std::call_once(once, [] {
    auto* parsed = new Font();
    if (const FT_Error error = FT_Init_FreeType(&parsed->library_)) fail("FT_Init_FreeType", error);
    const std::span<const std::uint8_t> file = embedded_font_file();
    if (const FT_Error error = FT_New_Memory_Face(
            parsed->library_, file.data(), static_cast<FT_Long>(file.size()), 0, &parsed->face_)) {
      fail("FT_New_Memory_Face", error);
    }
    if (const FT_Error error = FT_Select_Charmap(parsed->face_, FT_ENCODING_UNICODE)) {
      fail("FT_Select_Charmap (Unicode)", error);
    }
    const auto* hhea =
        static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(parsed->face_, FT_SFNT_HHEA));
    if (hhea == nullptr || hhea->Ascender <= hhea->Descender) fail("reading 'hhea'", 0);
    parsed->ascender_ = hhea->Ascender;
    parsed->descender_ = hhea->Descender;
    font = parsed;
  });
  return *font;
}

std::uint32_t Font::glyph_index(char32_t character) const {
  const MutexLock lock(mutex_);
  return FT_Get_Char_Index(face_, character);
}

std::int32_t Font::kerning(std::uint32_t left, std::uint32_t right) const {
  const MutexLock lock(mutex_);
  // FT_KERNING_UNSCALED: the 'kern' table's value in font units (FreeType reads no GPOS).
  FT_Vector kern{};
  if (FT_Get_Kerning(face_, left, right, FT_KERNING_UNSCALED, &kern) != 0) return 0;
  return static_cast<std::int32_t>(kern.x);
}

std::int32_t Font::advance(std::uint32_t glyph) const {
  const MutexLock lock(mutex_);
  FT_Fixed advance = 0;
  if (FT_Get_Advance(face_, glyph, kLoadFlags, &advance) != 0) return 0;
  return static_cast<std::int32_t>(advance);
}

Path Font::outline(std::uint32_t glyph) const {
  const MutexLock lock(mutex_);
  Path path;
  if (FT_Load_Glyph(face_, glyph, kLoadFlags) != 0 ||
      face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE ||
      FT_Outline_Decompose(&face_->glyph->outline, &kPathWriter, &path) != 0) {
    return {};
  }
  return path;
}

}  // namespace lumbrake::client
