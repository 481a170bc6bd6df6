#pragma once

// Drawing for the window layer: ARGB32 image surfaces (cairo), fonts loaded
// from memory (FreeType), text drawn after GDI's DrawText rules, rectangles,
// rounded rectangles and lines with GDI's geometry (right and bottom edges
// excluded), alpha fills, PNG pictures and animated GIFs (giflib).
//
// Colours: COLORREF is 0x00BBGGRR as in GDI; ARGB is 0xAARRGGBB as in GDI+.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace vesk::gfx {

using COLORREF = uint32_t;
using ARGB = uint32_t;
constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t{r} | (uint32_t{g} << 8) | (uint32_t{b} << 16);
}
constexpr ARGB ArgbFromColorRef(COLORREF c, uint8_t alpha = 0xFF) {
  return (uint32_t{alpha} << 24) | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};
// (x, y, width, height) as the window's tables give boxes.
constexpr Rect Box(int32_t x, int32_t y, int32_t w, int32_t h) {
  return Rect{x, y, x + w, y + h};
}

// An ARGB32 image (premultiplied inside, as cairo keeps it).
class Surface {
 public:
  Surface(int32_t width, int32_t height);
  ~Surface();
  Surface(Surface&& other) noexcept;
  Surface& operator=(Surface&& other) noexcept;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Wraps a cairo surface the caller made (takes its reference).
  static Surface Adopt(cairo_surface_t* surface);

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  bool ok() const { return surface_ != nullptr; }
  cairo_surface_t* cairo_surface() const { return surface_; }
  // Un-premultiplied ARGB of one pixel; 0 outside.
  ARGB Pixel(int32_t x, int32_t y) const;
  // Raw rows (premultiplied ARGB32, native endian) after any drawing.
  const uint8_t* data() const;
  int32_t stride() const;

  std::vector<uint8_t> EncodePng() const;
  bool SavePng(const std::string& path) const;

 private:
  Surface() = default;
  cairo_surface_t* surface_ = nullptr;
  int32_t width_ = 0, height_ = 0;
};

// A PNG's bytes (RGBA or anything libpng reads through cairo) as a surface;
// nothing for bytes that are no PNG.
std::optional<Surface> DecodePng(std::span<const uint8_t> bytes);

// Font data loaded from memory (the bytes are kept alive with the face).
class FontFace {
 public:
  // Face `index` of a font file or collection; null when FreeType refuses it.
  static std::shared_ptr<FontFace> FromMemory(
      const std::shared_ptr<const std::vector<uint8_t>>& bytes,
      int index = 0);
  static std::shared_ptr<FontFace> FromFile(const std::string& path, int index = 0);
  ~FontFace();

  // The family name the file declares.
  const std::string& family_name() const { return family_; }
  bool HasGlyph(char32_t code_point) const;
  // OS/2 winAscent and winDescent (else hhea) in font units, and units per em.
  int32_t ascent_units() const { return ascent_; }
  int32_t descent_units() const { return descent_; }
  int32_t units_per_em() const { return units_per_em_; }
  void* cairo_face() const { return cairo_face_; }

 private:
  FontFace() = default;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  mutable platform::Mutex mutex_;
  void* ft_face_ RTC_PT_GUARDED_BY(mutex_) = nullptr;  // the FreeType face, used under mutex_
  void* cairo_face_ = nullptr;
  std::string family_;
  int32_t ascent_ = 0, descent_ = 0, units_per_em_ = 1000;
};

// One face at one pixel size (em height = pixel size, as a LOGFONT with
// lfHeight = -pixel). Ref-counted: a font handed out stays usable for as long
// as someone holds it.
class Font {
 public:
  Font(std::shared_ptr<FontFace> face, int32_t pixel_size, int32_t weight);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  int32_t pixel_size() const { return pixel_; }
  int32_t weight() const { return weight_; }
  const FontFace& face() const { return *face_; }
  // Line height as GDI's tmHeight: ascent + descent at this size.
  int32_t line_height() const { return ascent_px_ + descent_px_; }
  int32_t ascent() const { return ascent_px_; }
  // Advance width of the text in pixels (one line).
  int32_t TextWidth(std::u16string_view text) const;
  void* scaled_font() const { return scaled_; }

 private:
  std::shared_ptr<FontFace> face_;
  int32_t pixel_ = 0, weight_ = 0;
  int32_t ascent_px_ = 0, descent_px_ = 0;
  void* scaled_ = nullptr;
};

// DrawText formats (GDI's values).
inline constexpr uint32_t DT_TOP = 0x0;
inline constexpr uint32_t DT_LEFT = 0x0;
inline constexpr uint32_t DT_CENTER = 0x1;
inline constexpr uint32_t DT_RIGHT = 0x2;
inline constexpr uint32_t DT_VCENTER = 0x4;
inline constexpr uint32_t DT_BOTTOM = 0x8;
inline constexpr uint32_t DT_WORDBREAK = 0x10;
inline constexpr uint32_t DT_SINGLELINE = 0x20;
inline constexpr uint32_t DT_NOCLIP = 0x100;
inline constexpr uint32_t DT_CALCRECT = 0x400;
inline constexpr uint32_t DT_END_ELLIPSIS = 0x8000;
inline constexpr uint32_t DT_WORD_ELLIPSIS = 0x40000;

// One line of a text as a range of it: [begin, end), without the line break;
// `wrapped` when the line came from wrapping its paragraph (its trailing
// blanks are not drawn).
struct TextRun {
  size_t begin = 0, end = 0;
  bool wrapped = false;
};
// The lines of a multi-line text as ranges: a line per paragraph ("\r\n",
// "\n" or "\r" end one), and with `wrap` each paragraph wider than the box
// wrapped as DT_WORDBREAK does. An edit field finds its caret with them.
std::vector<TextRun> WrapText(const Font& font,
                              std::u16string_view text,
                              int32_t box_width,
                              bool wrap);

// Splits text into the lines DrawText draws: breaks at "\r\n" and "\n"
// (none with DT_SINGLELINE); with DT_WORDBREAK (and not DT_SINGLELINE) wraps
// at blanks, and inside a word wider than the box between characters; with
// DT_WORD_ELLIPSIS or DT_END_ELLIPSIS a line wider than the box is cut and
// ends in "...".
std::vector<std::u16string> LayoutText(const Font& font,
                                       std::u16string_view text,
                                       int32_t box_width,
                                       uint32_t format);

// Draws text as DrawTextW does with a transparent background: DT_VCENTER and
// DT_BOTTOM only act with DT_SINGLELINE; lines are line_height() apart; the
// text is clipped to the box unless DT_NOCLIP. Answers the height of the
// drawn text (with DT_CALCRECT nothing is drawn).
int32_t DrawText(Surface& target,
                 const Font& font,
                 std::u16string_view text,
                 Rect box,
                 uint32_t format,
                 COLORREF colour);

// GDI's FillRect: opaque, right and bottom edges excluded.
void FillRect(Surface& target, Rect rect, COLORREF colour);
// GDI+'s FillRectangle with a solid ARGB brush: composed over what is there.
void FillRectArgb(Surface& target, Rect rect, ARGB colour);
// GDI's RoundRect with a width-1 solid pen (none: a null pen) and a solid
// brush (none: a null brush); ellipse width/height of the corners.
void RoundRect(Surface& target,
               Rect rect,
               int32_t ellipse_w,
               int32_t ellipse_h,
               std::optional<COLORREF> pen,
               std::optional<COLORREF> brush);
// GDI's Rectangle.
void Rectangle(Surface& target,
               Rect rect,
               std::optional<COLORREF> pen,
               std::optional<COLORREF> brush);
// GDI+'s rounded box path (lines between arcs in corner boxes of
// corner x corner pixels) outlined with a width-1 pen and filled, both in
// one ARGB colour; the outline covers x..x + w and y..y + h.
void RoundedBoxArgb(Surface& target,
                    int32_t x,
                    int32_t y,
                    int32_t w,
                    int32_t h,
                    int32_t corner,
                    ARGB colour);
// MoveToEx + LineTo with a width-1 pen (the end point is not drawn).
void Line(Surface& target, int32_t x0, int32_t y0, int32_t x1, int32_t y1, COLORREF colour);
// GDI+'s DrawLine with an ARGB pen of width 1.
void LineArgb(Surface& target, float x0, float y0, float x1, float y1, ARGB colour);
// BitBlt(SRCCOPY) of the whole source to (x, y).
void Blit(Surface& target, int32_t x, int32_t y, const Surface& source);
// Copies a region of the source (for scrolling lists and slides).
void BlitPart(Surface& target, int32_t x, int32_t y, const Surface& source, Rect from);

// A picture decoded from PNG or GIF bytes. GIF frames are composed in order
// (disposal "keep", "restore to background" = transparent, "restore to
// previous"; transparent index) and decoded lazily: only the running canvas
// and the scaled frames asked for are kept.
class Picture {
 public:
  static std::unique_ptr<Picture> Decode(std::span<const uint8_t> bytes);
  ~Picture();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t frame_count() const { return frame_count_; }
  // Frame `index` scaled to width x height with a high-quality filter and
  // composed over the opaque background; null for a bad index or size.
  std::unique_ptr<Surface> ScaledFrame(int32_t index,
                                       int32_t width,
                                       int32_t height,
                                       ARGB background);

 private:
  Picture() = default;
  // Makes canvas_ hold frame `index`.
  bool ComposeTo(int32_t index);

  int32_t width_ = 0, height_ = 0, frame_count_ = 0;
  std::optional<Surface> still_;  // PNG
  void* gif_ = nullptr;           // GifFileType*, all records read
  std::optional<Surface> canvas_;
  int32_t canvas_frame_ = -1;
};

}  // namespace vesk::gfx
