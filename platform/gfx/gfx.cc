#include "platform/gfx/gfx.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/base/strconv.h"

namespace vesk::gfx {
namespace {

void SetSourceColorRef(cairo_t* cr, COLORREF c) {
  cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                       ((c >> 16) & 0xFF) / 255.0);
}
void SetSourceArgb(cairo_t* cr, ARGB c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

// A drawing context on a surface for one primitive; flushes on the way out.
class Ctx {
 public:
  explicit Ctx(Surface& s) : cr_(cairo_create(s.cairo_surface())) {}
  ~Ctx() {
    cairo_surface_flush(cairo_get_target(cr_));
    cairo_destroy(cr_);
  }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  cairo_t* get() const { return cr_; }

 private:
  cairo_t* cr_;
};

FT_Library Library() {
  static FT_Library library = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0)
      l = nullptr;
    return l;
  }();
  return library;
}
// FreeType's library is not thread-safe where faces are made and done: one
// at a time, under this lock.
platform::Mutex g_library_mutex;

// Owned by the cairo font face; frees the FreeType face and its bytes when
// cairo lets the face go.
struct FaceHolder {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  FT_Face face = nullptr;
};
cairo_user_data_key_t kFaceHolderKey;
void DestroyFaceHolder(void* p) {
  auto* holder = static_cast<FaceHolder*>(p);
  {
    platform::MutexLock lock(&g_library_mutex);
    FT_Done_Face(holder->face);
  }
  delete holder;
}

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};
cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<MemoryReader*>(closure);
  if (r->size - r->pos < length)
    return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}
int ReadGif(GifFileType* gif, GifByteType* out, int length) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}
cairo_status_t WritePng(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// ---- Surface ------------------------------------------------------------------------

Surface::Surface(int32_t width, int32_t height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  surface_ =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width_, 1), std::max(height_, 1));
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
  }
}
Surface::~Surface() {
  if (surface_)
    cairo_surface_destroy(surface_);
}
Surface::Surface(Surface&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)),
      width_(other.width_),
      height_(other.height_) {}
Surface& Surface::operator=(Surface&& other) noexcept {
  if (this != &other) {
    if (surface_)
      cairo_surface_destroy(surface_);
    surface_ = std::exchange(other.surface_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}
Surface Surface::Adopt(cairo_surface_t* surface) {
  Surface s;
  s.surface_ = surface;
  s.width_ = cairo_image_surface_get_width(surface);
  s.height_ = cairo_image_surface_get_height(surface);
  return s;
}
const uint8_t* Surface::data() const {
  if (!surface_)
    return nullptr;
  cairo_surface_flush(surface_);
  return cairo_image_surface_get_data(surface_);
}
int32_t Surface::stride() const {
  return surface_ ? cairo_image_surface_get_stride(surface_) : 0;
}
ARGB Surface::Pixel(int32_t x, int32_t y) const {
  if (!surface_ || x < 0 || y < 0 || x >= width_ || y >= height_)
    return 0;
  uint32_t p;
  std::memcpy(&p, data() + y * stride() + x * 4, 4);
  const uint32_t a = p >> 24;
  if (a == 0)
    return 0;
  if (a == 255)
    return p;
  auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}
std::vector<uint8_t> Surface::EncodePng() const {
  std::vector<uint8_t> out;
  if (surface_)
    cairo_surface_write_to_png_stream(surface_, &WritePng, &out);
  return out;
}
bool Surface::SavePng(const std::string& path) const {
  const std::vector<uint8_t> png = EncodePng();
  if (png.empty())
    return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(f);
}

std::optional<Surface> DecodePng(std::span<const uint8_t> bytes) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0)
    return std::nullopt;
  MemoryReader reader{bytes.data(), bytes.size()};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(&ReadPng, &reader);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    // RGB24 and the like: repaint into ARGB32 so every surface is alike.
    Surface out(cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(out.cairo_surface());
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
  }
  return Surface::Adopt(s);
}

// ---- Fonts --------------------------------------------------------------------------

std::shared_ptr<FontFace> FontFace::FromMemory(
    const std::shared_ptr<const std::vector<uint8_t>>& bytes,
    int index) {
  if (!bytes || bytes->empty() || !Library())
    return nullptr;
  FT_Face face = nullptr;
  {
    platform::MutexLock lock(&g_library_mutex);
    if (FT_New_Memory_Face(Library(), bytes->data(), static_cast<FT_Long>(bytes->size()), index,
                           &face) != 0)
      return nullptr;
  }
  std::shared_ptr<FontFace> out(new FontFace());
  out->bytes_ = bytes;
  out->ft_face_ = face;
  out->family_ = face->family_name ? face->family_name : "";
  out->units_per_em_ = face->units_per_EM ? face->units_per_EM : 1000;
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
      os2 && os2->usWinAscent) {
    out->ascent_ = os2->usWinAscent;
    out->descent_ = os2->usWinDescent;
  } else {
    out->ascent_ = face->ascender;
    out->descent_ = -face->descender;
  }
  cairo_font_face_t* cf = cairo_ft_font_face_create_for_ft_face(face, 0);
  auto* holder = new FaceHolder{bytes, face};
  if (cairo_font_face_set_user_data(cf, &kFaceHolderKey, holder, &DestroyFaceHolder) !=
      CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cf);
    DestroyFaceHolder(holder);
    return nullptr;
  }
  out->cairo_face_ = cf;
  return out;
}

std::shared_ptr<FontFace> FontFace::FromFile(const std::string& path, int index) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return nullptr;
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(f),
                                                      std::istreambuf_iterator<char>());
  return FromMemory(std::move(bytes), index);
}

FontFace::~FontFace() {
  if (cairo_face_)
    cairo_font_face_destroy(static_cast<cairo_font_face_t*>(cairo_face_));
}

bool FontFace::HasGlyph(char32_t code_point) const {
  platform::MutexLock lock(&mutex_);
  return FT_Get_Char_Index(static_cast<FT_Face>(ft_face_), code_point) != 0;
}

Font::Font(std::shared_ptr<FontFace> face, int32_t pixel_size, int32_t weight)
    : face_(std::move(face)), pixel_(pixel_size), weight_(weight) {
  const double em = pixel_;
  ascent_px_ =
      static_cast<int32_t>(std::lround(em * face_->ascent_units() / face_->units_per_em()));
  descent_px_ =
      static_cast<int32_t>(std::lround(em * face_->descent_units() / face_->units_per_em()));
  cairo_matrix_t font_matrix, ctm;
  cairo_matrix_init_scale(&font_matrix, em, em);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  scaled_ = cairo_scaled_font_create(static_cast<cairo_font_face_t*>(face_->cairo_face()),
                                     &font_matrix, &ctm, options);
  cairo_font_options_destroy(options);
}

Font::~Font() {
  cairo_scaled_font_destroy(static_cast<cairo_scaled_font_t*>(scaled_));
}

namespace {

struct Glyphs {
  cairo_glyph_t* glyphs = nullptr;
  int count = 0;
  double advance = 0;
  ~Glyphs() {
    if (glyphs)
      cairo_glyph_free(glyphs);
  }
};

void ShapeLine(const Font& font, std::u16string_view text, double x, double y, Glyphs* out) {
  const std::string utf8 = platform::Utf16ToUtf8(text);
  auto* sf = static_cast<cairo_scaled_font_t*>(font.scaled_font());
  if (cairo_scaled_font_text_to_glyphs(sf, x, y, utf8.data(), static_cast<int>(utf8.size()),
                                       &out->glyphs, &out->count, nullptr, nullptr,
                                       nullptr) != CAIRO_STATUS_SUCCESS) {
    out->glyphs = nullptr;
    out->count = 0;
    return;
  }
  if (out->count > 0) {
    cairo_text_extents_t ext;
    cairo_scaled_font_glyph_extents(sf, out->glyphs + out->count - 1, 1, &ext);
    out->advance = out->glyphs[out->count - 1].x + ext.x_advance - x;
  }
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

// Cuts a line to fit `width` and appends "..." (nothing left but the dots
// when even one character does not fit).
std::u16string Ellipsize(const Font& font, std::u16string line, int32_t width) {
  if (font.TextWidth(line) <= width)
    return line;
  const std::u16string dots = u"...";
  while (!line.empty()) {
    line.pop_back();
    if (!line.empty() && line.back() >= 0xD800 && line.back() < 0xDC00)
      line.pop_back();
    if (font.TextWidth(line + dots) <= width)
      break;
  }
  return line + dots;
}

}  // namespace

int32_t Font::TextWidth(std::u16string_view text) const {
  if (text.empty())
    return 0;
  Glyphs g;
  ShapeLine(*this, text, 0, 0, &g);
  return static_cast<int32_t>(std::lround(g.advance));
}

std::vector<TextRun> WrapText(const Font& font,
                              std::u16string_view text,
                              int32_t box_width,
                              bool wrap) {
  std::vector<TextRun> runs;
  auto is_low_surrogate = [&](size_t i) {
    return i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF;
  };
  size_t pb = 0;
  while (pb <= text.size()) {
    // One paragraph: up to "\r\n", "\n" or "\r".
    size_t pe = pb;
    while (pe < text.size() && text[pe] != u'\n' && text[pe] != u'\r')
      ++pe;
    size_t next = pe;
    if (next < text.size())
      next += (text[next] == u'\r' && next + 1 < text.size() && text[next + 1] == u'\n') ? 2 : 1;
    else
      next = text.size() + 1;
    const std::u16string_view p = text.substr(pb, pe - pb);
    if (!wrap || font.TextWidth(p) <= box_width) {
      runs.push_back({pb, pe, false});
    } else {
      // Greedy wrap at blanks; a word wider than the box breaks between
      // characters (never inside a surrogate pair).
      size_t line_begin = pb, line_end = pb, i = pb;
      while (i < pe) {
        size_t j = i;
        while (j < pe && !IsBlank(text[j]))
          ++j;
        size_t k = j;
        while (k < pe && IsBlank(text[k]))
          ++k;
        if (font.TextWidth(text.substr(line_begin, j - line_begin)) <= box_width) {
          line_end = k;
        } else {
          if (line_end > line_begin)
            runs.push_back({line_begin, line_end, true});
          size_t part = i;
          for (size_t c = i; c < j; ++c) {
            if (c > part && !is_low_surrogate(c) &&
                font.TextWidth(text.substr(part, c + 1 - part)) > box_width) {
              runs.push_back({part, c, true});
              part = c;
            }
          }
          line_begin = part;
          line_end = k;
        }
        i = k;
      }
      runs.push_back({line_begin, line_end, true});
    }
    pb = next;
  }
  return runs;
}

std::vector<std::u16string> LayoutText(const Font& font,
                                       std::u16string_view text,
                                       int32_t box_width,
                                       uint32_t format) {
  const bool ellipsis = format & (DT_WORD_ELLIPSIS | DT_END_ELLIPSIS);
  std::vector<std::u16string> lines;
  if (format & DT_SINGLELINE) {
    std::u16string one;
    for (char16_t c : text)
      if (c != u'\r' && c != u'\n')
        one.push_back(c);
    lines.push_back(ellipsis ? Ellipsize(font, std::move(one), box_width) : std::move(one));
    return lines;
  }
  for (const TextRun& run : WrapText(font, text, box_width, (format & DT_WORDBREAK) != 0)) {
    std::u16string line(text.substr(run.begin, run.end - run.begin));
    if (run.wrapped) {
      while (!line.empty() && IsBlank(line.back()))
        line.pop_back();
    } else if (ellipsis) {
      line = Ellipsize(font, std::move(line), box_width);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int32_t DrawText(Surface& target,
                 const Font& font,
                 std::u16string_view text,
                 Rect box,
                 uint32_t format,
                 COLORREF colour) {
  const std::vector<std::u16string> lines = LayoutText(font, text, box.width(), format);
  const int32_t lh = font.line_height();
  const int32_t total = lh * static_cast<int32_t>(lines.size());
  if ((format & DT_CALCRECT) || !target.ok())
    return total;
  int32_t top = box.top;
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER)
      top = box.top + (box.height() - lh) / 2;
    else if (format & DT_BOTTOM)
      top = box.bottom - lh;
  }
  Ctx c(target);
  cairo_t* cr = c.get();
  if (!(format & DT_NOCLIP)) {
    cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
    cairo_clip(cr);
  }
  SetSourceColorRef(cr, colour);
  cairo_set_scaled_font(cr, static_cast<cairo_scaled_font_t*>(font.scaled_font()));
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::u16string& line = lines[n];
    if (line.empty())
      continue;
    const int32_t w = font.TextWidth(line);
    int32_t x = box.left;
    if (format & DT_CENTER)
      x = box.left + (box.width() - w) / 2;
    else if (format & DT_RIGHT)
      x = box.right - w;
    Glyphs g;
    ShapeLine(font, line, x, top + lh * static_cast<int32_t>(n) + font.ascent(), &g);
    if (g.count > 0)
      cairo_show_glyphs(cr, g.glyphs, g.count);
  }
  return total;
}

// ---- Shapes -------------------------------------------------------------------------

void FillRect(Surface& target, Rect r, COLORREF colour) {
  if (!target.ok() || r.width() <= 0 || r.height() <= 0)
    return;
  Ctx c(target);
  cairo_set_operator(c.get(), CAIRO_OPERATOR_SOURCE);
  SetSourceColorRef(c.get(), colour);
  cairo_rectangle(c.get(), r.left, r.top, r.width(), r.height());
  cairo_fill(c.get());
}

void FillRectArgb(Surface& target, Rect r, ARGB colour) {
  if (!target.ok() || r.width() <= 0 || r.height() <= 0)
    return;
  Ctx c(target);
  SetSourceArgb(c.get(), colour);
  cairo_rectangle(c.get(), r.left, r.top, r.width(), r.height());
  cairo_fill(c.get());
}

namespace {
void RoundedPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  auto corner = [&](double cx, double cy, double a0, double a1) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a0, a1);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(x + w - rx, y + ry, -M_PI / 2, 0);
  corner(x + w - rx, y + h - ry, 0, M_PI / 2);
  corner(x + rx, y + h - ry, M_PI / 2, M_PI);
  corner(x + rx, y + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}
void Shape(Surface& target,
           Rect r,
           double rx,
           double ry,
           std::optional<COLORREF> pen,
           std::optional<COLORREF> brush) {
  if (!target.ok() || r.width() <= 0 || r.height() <= 0)
    return;
  Ctx c(target);
  cairo_t* cr = c.get();
  if (brush) {
    // Without a pen GDI's shape is one pixel smaller on the right and bottom.
    const double shrink = pen ? 0 : 1;
    RoundedPath(cr, r.left, r.top, r.width() - shrink, r.height() - shrink, rx, ry);
    SetSourceColorRef(cr, *brush);
    cairo_fill(cr);
  }
  if (pen) {
    RoundedPath(cr, r.left + 0.5, r.top + 0.5, r.width() - 1, r.height() - 1, rx, ry);
    cairo_set_line_width(cr, 1);
    SetSourceColorRef(cr, *pen);
    cairo_stroke(cr);
  }
}
}  // namespace

void RoundRect(Surface& target,
               Rect r,
               int32_t ellipse_w,
               int32_t ellipse_h,
               std::optional<COLORREF> pen,
               std::optional<COLORREF> brush) {
  Shape(target, r, ellipse_w / 2.0, ellipse_h / 2.0, pen, brush);
}

void Rectangle(Surface& target,
               Rect r,
               std::optional<COLORREF> pen,
               std::optional<COLORREF> brush) {
  Shape(target, r, 0, 0, pen, brush);
}

void RoundedBoxArgb(Surface& target,
                    int32_t x,
                    int32_t y,
                    int32_t w,
                    int32_t h,
                    int32_t corner,
                    ARGB colour) {
  if (!target.ok() || w <= 0 || h <= 0)
    return;
  Ctx c(target);
  cairo_t* cr = c.get();
  // Pixel centres: a pen of width 1 on x covers the pixel column x.
  const double l = x + 0.5, t = y + 0.5, r = x + w + 0.5, b = y + h + 0.5, rad = corner / 2.0;
  cairo_new_sub_path(cr);
  cairo_arc(cr, r - rad, t + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr, r - rad, b - rad, rad, 0, M_PI / 2);
  cairo_arc(cr, l + rad, b - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr, l + rad, t + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  SetSourceArgb(cr, colour);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

void Line(Surface& target, int32_t x0, int32_t y0, int32_t x1, int32_t y1, COLORREF colour) {
  if (!target.ok())
    return;
  Ctx c(target);
  cairo_t* cr = c.get();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr, 1);
  SetSourceColorRef(cr, colour);
  if (y0 == y1) {
    cairo_rectangle(cr, std::min(x0, x1), y0, std::abs(x1 - x0), 1);
    cairo_fill(cr);
  } else if (x0 == x1) {
    cairo_rectangle(cr, x0, std::min(y0, y1), 1, std::abs(y1 - y0));
    cairo_fill(cr);
  } else {
    cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
    cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
    cairo_stroke(cr);
  }
}

void LineArgb(Surface& target, float x0, float y0, float x1, float y1, ARGB colour) {
  if (!target.ok())
    return;
  Ctx c(target);
  cairo_set_line_width(c.get(), 1);
  SetSourceArgb(c.get(), colour);
  cairo_move_to(c.get(), x0, y0);
  cairo_line_to(c.get(), x1, y1);
  cairo_stroke(c.get());
}

void Blit(Surface& target, int32_t x, int32_t y, const Surface& source) {
  BlitPart(target, x, y, source, Rect{0, 0, source.width(), source.height()});
}

void BlitPart(Surface& target, int32_t x, int32_t y, const Surface& source, Rect from) {
  if (!target.ok() || !source.ok() || from.width() <= 0 || from.height() <= 0)
    return;
  Ctx c(target);
  cairo_t* cr = c.get();
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_rectangle(cr, x, y, from.width(), from.height());
  cairo_clip(cr);
  cairo_set_source_surface(cr, source.cairo_surface(), x - from.left, y - from.top);
  cairo_paint(cr);
}

// ---- Pictures -----------------------------------------------------------------------

Picture::~Picture() {
  if (gif_) {
    int error = 0;
    DGifCloseFile(static_cast<GifFileType*>(gif_), &error);
  }
}

std::unique_ptr<Picture> Picture::Decode(std::span<const uint8_t> bytes) {
  std::unique_ptr<Picture> p(new Picture());
  if (auto png = DecodePng(bytes)) {
    p->width_ = png->width();
    p->height_ = png->height();
    p->frame_count_ = 1;
    p->still_ = std::move(*png);
    return p;
  }
  if (bytes.size() < 6 || std::memcmp(bytes.data(), "GIF", 3) != 0)
    return nullptr;
  MemoryReader reader{bytes.data(), bytes.size()};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, &ReadGif, &error);
  if (!gif)
    return nullptr;
  p->gif_ = gif;
  // Reads every record now (the bytes are the caller's); the frames keep
  // their indexed pixels, which are a quarter of the composed size.
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount <= 0 || gif->SWidth <= 0 || gif->SHeight <= 0 ||
      gif->SWidth > 4096 || gif->SHeight > 4096)
    return nullptr;
  p->width_ = gif->SWidth;
  p->height_ = gif->SHeight;
  p->frame_count_ = gif->ImageCount;
  return p;
}

bool Picture::ComposeTo(int32_t index) {
  auto* gif = static_cast<GifFileType*>(gif_);
  if (canvas_ && canvas_frame_ == index)
    return true;
  if (!canvas_ || index < canvas_frame_) {
    canvas_.emplace(width_, height_);  // transparent
    canvas_frame_ = -1;
  }
  std::vector<uint32_t> saved;
  GraphicsControlBlock prev_gcb{};
  prev_gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
  GifImageDesc prev_desc{};
  if (canvas_frame_ >= 0) {
    DGifSavedExtensionToGCB(gif, canvas_frame_, &prev_gcb);
    prev_desc = gif->SavedImages[canvas_frame_].ImageDesc;
    // A resumed walk cannot restore what came before a "restore to previous"
    // frame: start over for it.
    if (prev_gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas_.emplace(width_, height_);
      canvas_frame_ = -1;
      prev_gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    }
  }
  cairo_surface_t* cs = canvas_->cairo_surface();
  cairo_surface_flush(cs);
  uint8_t* base = cairo_image_surface_get_data(cs);
  const int stride = cairo_image_surface_get_stride(cs);
  auto row = [&](int y) { return reinterpret_cast<uint32_t*>(base + y * stride); };
  auto clip_rect = [&](const GifImageDesc& d, int* x0, int* y0, int* x1, int* y1) {
    *x0 = std::clamp(d.Left, 0, width_);
    *y0 = std::clamp(d.Top, 0, height_);
    *x1 = std::clamp(d.Left + d.Width, 0, width_);
    *y1 = std::clamp(d.Top + d.Height, 0, height_);
  };
  for (int32_t i = canvas_frame_ + 1; i <= index; ++i) {
    // What the previous frame leaves behind.
    if (prev_gcb.DisposalMode == DISPOSE_BACKGROUND) {
      int x0, y0, x1, y1;
      clip_rect(prev_desc, &x0, &y0, &x1, &y1);
      for (int y = y0; y < y1; ++y)
        std::fill(row(y) + x0, row(y) + x1, 0u);
    } else if (prev_gcb.DisposalMode == DISPOSE_PREVIOUS && !saved.empty()) {
      for (int y = 0; y < height_; ++y)
        std::memcpy(row(y), saved.data() + static_cast<size_t>(y) * width_,
                    static_cast<size_t>(width_) * 4);
    }
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    const SavedImage& img = gif->SavedImages[i];
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      saved.resize(static_cast<size_t>(width_) * height_);
      for (int y = 0; y < height_; ++y)
        std::memcpy(saved.data() + static_cast<size_t>(y) * width_, row(y),
                    static_cast<size_t>(width_) * 4);
    }
    const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
    if (map && img.RasterBits) {
      int x0, y0, x1, y1;
      clip_rect(img.ImageDesc, &x0, &y0, &x1, &y1);
      for (int y = y0; y < y1; ++y) {
        const GifByteType* src =
            img.RasterBits + static_cast<size_t>(y - img.ImageDesc.Top) * img.ImageDesc.Width;
        uint32_t* dst = row(y);
        for (int x = x0; x < x1; ++x) {
          const int ci = src[x - img.ImageDesc.Left];
          if (ci == gcb.TransparentColor || ci >= map->ColorCount)
            continue;
          const GifColorType& col = map->Colors[ci];
          dst[x] = 0xFF000000u | (uint32_t{col.Red} << 16) | (uint32_t{col.Green} << 8) | col.Blue;
        }
      }
    }
    prev_gcb = gcb;
    prev_desc = img.ImageDesc;
  }
  cairo_surface_mark_dirty(cs);
  canvas_frame_ = index;
  return true;
}

std::unique_ptr<Surface> Picture::ScaledFrame(int32_t index,
                                              int32_t width,
                                              int32_t height,
                                              ARGB background) {
  if (index < 0 || index >= frame_count_ || width <= 0 || height <= 0)
    return nullptr;
  const Surface* source = nullptr;
  if (still_) {
    source = &*still_;
  } else {
    if (!ComposeTo(index))
      return nullptr;
    source = &*canvas_;
  }
  auto out = std::make_unique<Surface>(width, height);
  Ctx c(*out);
  cairo_t* cr = c.get();
  SetSourceArgb(cr, background | 0xFF000000u);
  cairo_paint(cr);
  cairo_scale(cr, static_cast<double>(width) / width_, static_cast<double>(height) / height_);
  cairo_set_source_surface(cr, source->cairo_surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  return out;
}

}  // namespace vesk::gfx
