// The window's one font, DejaVu Sans Book 2.37, embedded into the program at build time, and
// what FreeType reads from it for us: the character map, 'kern' pairs, advances, the vertical
// metrics from 'hhea' and outlines, all in font units and unhinted. The glyphs are rasterised by
// our own code (rasterizer.h), never by FreeType.
//
// Thread safety: Font::embedded() parses the font once, under a one-time initialiser; every
// method may then be called from any thread (FreeType's face is touched under a mutex).
#pragma once

#include <cstdint>
#include <span>

#include "client/window/rasterizer.h"
#include "common/mutex.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace lumbrake::client {

// The bytes of the embedded font file (DejaVuSans.ttf, 759,720 bytes).
std::span<const std::uint8_t> embedded_font_file();

class Font {
 public:
  // The embedded font, parsed on the first call. When FreeType cannot parse it, the program
  // ends with a message on standard error: the build put a broken font into it.
  static const Font& embedded();

  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Ascender and descender line from the horizontal header ('hhea'), in font units; the
  // descender is negative.
  std::int32_t ascender() const { return ascender_; }
  std::int32_t descender() const { return descender_; }

  // The glyph the character map gives `character`; 0 (the missing glyph) when it has none.
  std::uint32_t glyph_index(char32_t character) const;

  // The kerning of the pair from the 'kern' table, in font units; 0 when it holds none. GPOS
  // kerning is never applied.
  std::int32_t kerning(std::uint32_t left, std::uint32_t right) const;

  // The horizontal advance, in font units.
  std::int32_t advance(std::uint32_t glyph) const;

  // The outline in font units, y up; empty when the glyph has none (a space).
  Path outline(std::uint32_t glyph) const;

 private:
  Font() = default;
  ~Font() = default;

  mutable Mutex mutex_;
  FT_LibraryRec_* library_ = nullptr;
  // Every use of the face once it is parsed, FreeType's calls with it included, is under mutex_.
  FT_FaceRec_* face_ LB_PT_GUARDED_BY(mutex_) = nullptr;
  std::int32_t ascender_ = 0;
  std::int32_t descender_ = 0;
};

}  // namespace lumbrake::client
