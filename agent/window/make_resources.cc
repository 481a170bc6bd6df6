// Draws the agent window's pictures (PNG and animated GIF) and writes them as
// a C++ source with one byte array per resource id:
//   make_resources <output.cc>
// Everything is drawn here, so the pictures are ours and the output is the
// same on every build. Pictures are drawn at twice their display size; the
// window scales them to the size it draws.

#include <cairo.h>
#include <gif_lib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Painter = std::function<void(cairo_t*, double w, double h)>;

void Rgb(cairo_t* cr, uint32_t rgb, double a = 1) {
  cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                        (rgb & 0xFF) / 255.0, a);
}

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

Bytes Png(int w, int h, const Painter& paint) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr, w, h);
  cairo_destroy(cr);
  Bytes out;
  cairo_surface_write_to_png_stream(s, &Append, &out);
  cairo_surface_destroy(s);
  return out;
}

void RoundedBox(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// ---- animated GIFs --------------------------------------------------------------------

// The animations use a small fixed palette and no antialiasing, so every
// pixel maps to one palette entry exactly.
const uint32_t kGifPalette[] = {0x282F3B, 0x313A47, 0x20252F, 0xBFE2FF, 0x88FFC0, 0x9398AA,
                                0x5F6471, 0x72FFB4, 0xFFFFFF, 0x3C4656, 0x60CA95, 0x4A90E2};
constexpr int kGifColours = 16;

int NearestIndex(uint32_t argb) {
  if ((argb >> 24) < 128)
    return kGifColours - 1;  // transparent
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < static_cast<int>(std::size(kGifPalette)); ++i) {
    const long dr = static_cast<long>((argb >> 16) & 0xFF) - ((kGifPalette[i] >> 16) & 0xFF);
    const long dg = static_cast<long>((argb >> 8) & 0xFF) - ((kGifPalette[i] >> 8) & 0xFF);
    const long db = static_cast<long>(argb & 0xFF) - (kGifPalette[i] & 0xFF);
    const long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

int WriteGif(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

using FramePainter = std::function<void(cairo_t*, double w, double h, int frame, int frames)>;

Bytes Gif(int w, int h, int frames, const FramePainter& paint) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, &WriteGif, &error);
  ColorMapObject* map = GifMakeMapObject(kGifColours, nullptr);
  for (int i = 0; i < kGifColours; ++i) {
    const uint32_t c = i < static_cast<int>(std::size(kGifPalette)) ? kGifPalette[i] : 0;
    map->Colors[i] = GifColorType{static_cast<GifByteType>(c >> 16),
                                  static_cast<GifByteType>(c >> 8), static_cast<GifByteType>(c)};
  }
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 8, 0, map);
  // Loops for ever.
  static const GifByteType kLoop[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static const GifByteType kLoopCount[] = {1, 0, 0};
  EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(gif, sizeof(kLoop), kLoop);
  EGifPutExtensionBlock(gif, sizeof(kLoopCount), kLoopCount);
  EGifPutExtensionTrailer(gif);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int f = 0; f < frames; ++f) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    paint(cr, w, h, f, frames);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_BACKGROUND;
    gcb.DelayTime = 8;
    gcb.TransparentColor = kGifColours - 1;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    const uint8_t* base = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(base + y * stride);
      for (int x = 0; x < w; ++x)
        line[x] = static_cast<GifPixelType>(NearestIndex(row[x]));
      EGifPutLine(gif, line.data(), w);
    }
    cairo_surface_destroy(s);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// A screen with a game controller on it; `accent` rings pulse outwards, and
// `viewers` small figures stand beside it.
FramePainter StatusAnimation(uint32_t accent, int viewers, bool pulse_in) {
  return [=](cairo_t* cr, double w, double h, int f, int frames) {
    const double cx = w / 2, cy = h * 0.46;
    const double t = static_cast<double>(f) / frames;
    const double phase = pulse_in ? 1 - t : t;
    for (int k = 0; k < 2; ++k) {
      const double r = h * (0.22 + 0.22 * std::fmod(phase + k * 0.5, 1.0));
      cairo_set_line_width(cr, h * 0.02);
      Rgb(cr, accent);
      cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
      cairo_stroke(cr);
    }
    Rgb(cr, 0x3C4656);
    RoundedBox(cr, cx - w * 0.2, cy - h * 0.16, w * 0.4, h * 0.28, h * 0.03);
    cairo_fill(cr);
    Rgb(cr, accent);
    RoundedBox(cr, cx - w * 0.17, cy - h * 0.13, w * 0.34, h * 0.22, h * 0.02);
    cairo_fill(cr);
    Rgb(cr, 0x3C4656);
    cairo_rectangle(cr, cx - w * 0.03, cy + h * 0.12, w * 0.06, h * 0.05);
    cairo_rectangle(cr, cx - w * 0.1, cy + h * 0.17, w * 0.2, h * 0.025);
    cairo_fill(cr);
    // Pad buttons on the screen.
    Rgb(cr, 0x282F3B);
    cairo_rectangle(cr, cx - w * 0.11, cy - h * 0.035, w * 0.07, h * 0.025);
    cairo_rectangle(cr, cx - w * 0.087, cy - h * 0.07, w * 0.025, h * 0.095);
    cairo_fill(cr);
    cairo_arc(cr, cx + w * 0.07, cy - h * 0.04, h * 0.02, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, cx + w * 0.11, cy - h * 0.01, h * 0.02, 0, 2 * M_PI);
    cairo_fill(cr);
    for (int v = 0; v < viewers; ++v) {
      const double vx = cx + (v % 2 ? 1 : -1) * w * (0.34 + 0.06 * std::floor(v / 2.0));
      const double bob = std::sin((t + v * 0.3) * 2 * M_PI) * h * 0.015;
      Rgb(cr, 0xFFFFFF);
      cairo_arc(cr, vx, cy - h * 0.05 + bob, h * 0.035, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_rectangle(cr, vx - h * 0.04, cy + bob, h * 0.08, h * 0.08);
      cairo_fill(cr);
    }
  };
}

// ---- still pictures -------------------------------------------------------------------

// Icon button states: normal, hover, pressed.
const uint32_t kIconStates[] = {0x9398AA, 0xEAEBEC, 0x636A7A};

Painter CloseMark(uint32_t colour) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, colour);
    cairo_set_line_width(cr, w * 0.08);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, w * 0.3, h * 0.3);
    cairo_line_to(cr, w * 0.7, h * 0.7);
    cairo_move_to(cr, w * 0.7, h * 0.3);
    cairo_line_to(cr, w * 0.3, h * 0.7);
    cairo_stroke(cr);
  };
}

Painter Bell(uint32_t colour) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, colour);
    cairo_move_to(cr, w * 0.28, h * 0.66);
    cairo_curve_to(cr, w * 0.3, h * 0.3, w * 0.36, h * 0.26, w * 0.5, h * 0.26);
    cairo_curve_to(cr, w * 0.64, h * 0.26, w * 0.7, h * 0.3, w * 0.72, h * 0.66);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_arc(cr, w * 0.5, h * 0.72, w * 0.06, 0, 2 * M_PI);
    cairo_fill(cr);
  };
}

Painter Burger(uint32_t colour) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, colour);
    for (int i = 0; i < 3; ++i)
      RoundedBox(cr, w * 0.27, h * (0.33 + 0.14 * i), w * 0.46, h * 0.06, h * 0.03);
    cairo_fill(cr);
  };
}

Painter Chain(uint32_t colour) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, colour);
    cairo_set_line_width(cr, w * 0.06);
    RoundedBox(cr, w * 0.24, h * 0.4, w * 0.3, h * 0.2, h * 0.1);
    RoundedBox(cr, w * 0.46, h * 0.4, w * 0.3, h * 0.2, h * 0.1);
    cairo_stroke(cr);
  };
}

Painter BackArrow(uint32_t colour) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, colour);
    cairo_set_line_width(cr, w * 0.12);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, w * 0.62, h * 0.2);
    cairo_line_to(cr, w * 0.32, h * 0.5);
    cairo_line_to(cr, w * 0.62, h * 0.8);
    cairo_stroke(cr);
  };
}

// A provider badge: a coloured disc with a letter drawn from strokes.
Painter Badge(uint32_t colour, int shape) {
  return [=](cairo_t* cr, double w, double h) {
    const double r = std::min(w, h) / 2 - 1;
    Rgb(cr, colour);
    cairo_arc(cr, w / 2, h / 2, r, 0, 2 * M_PI);
    cairo_fill(cr);
    Rgb(cr, 0xFFFFFF);
    cairo_set_line_width(cr, r * 0.22);
    const double c = w / 2, m = h / 2, s = r * 0.45;
    switch (shape % 4) {
      case 0:  // a ring
        cairo_arc(cr, c, m, s, 0, 2 * M_PI);
        break;
      case 1:  // a bar pair
        cairo_move_to(cr, c - s, m - s);
        cairo_line_to(cr, c - s, m + s);
        cairo_move_to(cr, c + s, m - s);
        cairo_line_to(cr, c + s, m + s);
        break;
      case 2:  // a cross
        cairo_move_to(cr, c - s, m);
        cairo_line_to(cr, c + s, m);
        cairo_move_to(cr, c, m - s);
        cairo_line_to(cr, c, m + s);
        break;
      default:  // a triangle
        cairo_move_to(cr, c, m - s);
        cairo_line_to(cr, c + s, m + s);
        cairo_line_to(cr, c - s, m + s);
        cairo_close_path(cr);
        break;
    }
    cairo_stroke(cr);
  };
}

Painter Switch(bool on) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, on ? 0x72FFB4 : 0x5F6471);
    RoundedBox(cr, 1, 1, w - 2, h - 2, (h - 2) / 2);
    cairo_fill(cr);
    Rgb(cr, 0xFFFFFF);
    cairo_arc(cr, on ? w - h / 2 : h / 2, h / 2, h / 2 - 4, 0, 2 * M_PI);
    cairo_fill(cr);
  };
}

// The product mark: a rounded tile with a play triangle, and bars beside it.
Painter Logo(uint32_t tile) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, tile);
    RoundedBox(cr, 0, h * 0.1, h * 0.8, h * 0.8, h * 0.18);
    cairo_fill(cr);
    Rgb(cr, 0x282F3B);
    cairo_move_to(cr, h * 0.3, h * 0.3);
    cairo_line_to(cr, h * 0.6, h * 0.5);
    cairo_line_to(cr, h * 0.3, h * 0.7);
    cairo_close_path(cr);
    cairo_fill(cr);
    Rgb(cr, 0xFFFFFF);
    for (int i = 0; i < 3; ++i) {
      RoundedBox(cr, h * 0.95, h * (0.28 + 0.17 * i), (w - h * 0.95) * (1 - 0.25 * i), h * 0.09,
                 h * 0.04);
      cairo_fill(cr);
    }
  };
}

Painter Dot(uint32_t colour) {
  return [=](cairo_t* cr, double w, double h) {
    Rgb(cr, colour);
    cairo_arc(cr, w / 2, h / 2, std::min(w, h) / 2, 0, 2 * M_PI);
    cairo_fill(cr);
  };
}

Painter Failure() {
  return [](cairo_t* cr, double w, double h) {
    Rgb(cr, 0xFF6B6B);
    cairo_move_to(cr, w / 2, h * 0.08);
    cairo_line_to(cr, w * 0.95, h * 0.92);
    cairo_line_to(cr, w * 0.05, h * 0.92);
    cairo_close_path(cr);
    cairo_fill(cr);
    Rgb(cr, 0xFFFFFF);
    cairo_rectangle(cr, w * 0.46, h * 0.35, w * 0.08, h * 0.3);
    cairo_rectangle(cr, w * 0.46, h * 0.72, w * 0.08, h * 0.08);
    cairo_fill(cr);
  };
}

void WriteArray(std::ofstream& out, int id, const char* type, const Bytes& bytes) {
  out << "const uint8_t kR" << id << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0)
      out << "\n";
    out << static_cast<int>(bytes[i]) << ",";
  }
  out << "};\n";
  (void)type;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_resources <output.cc>\n");
    return 2;
  }
  struct Entry {
    const char* type;
    Bytes bytes;
  };
  std::map<int, Entry> res;
  auto png = [&](int id, int w, int h, const Painter& p) { res[id] = {"PNG", Png(w, h, p)}; };
  auto gif = [&](int id, const FramePainter& p) { res[id] = {"RCDATA", Gif(400, 332, 12, p)}; };

  // Status animations (drawn at 200 x 166).
  gif(158, StatusAnimation(0xBFE2FF, 0, false));
  gif(159, StatusAnimation(0x88FFC0, 0, true));
  gif(161, StatusAnimation(0x9398AA, 0, false));
  gif(162, StatusAnimation(0x5F6471, 0, false));
  gif(193, StatusAnimation(0x88FFC0, 1, false));
  gif(194, StatusAnimation(0x88FFC0, 3, false));
  gif(195, StatusAnimation(0x4A90E2, 1, false));

  // Window and tray icons (tray: signed out, ended, streaming, started, idle).
  const uint32_t kIconColours[] = {0x72FFB4, 0x72FFB4, 0x72FFB4, 0x5F6471,
                                   0x9398AA, 0x88FFC0, 0xFFD166, 0x72FFB4};
  for (int id = 150; id <= 157; ++id)
    png(id, 32, 32, Logo(kIconColours[id - 150]));

  png(163, 92, 56, Logo(0x72FFB4));
  for (int s = 0; s < 3; ++s) {
    png(164 + s, 56, 56, CloseMark(kIconStates[s]));
    png(167 + s, 72, 72, Bell(kIconStates[s]));
    png(170 + s, 72, 72, Dot(kIconStates[s]));
    png(173 + s, 72, 72, Burger(kIconStates[s]));
    png(176 + s, 28, 28, BackArrow(kIconStates[s]));
    png(186 + s, 72, 72, Chain(kIconStates[s]));
  }
  png(179, 72, 72, Dot(0x5F6471));
  // Provider badges 1-8 (indexes of the account rows): 180-183, 204-206, 203.
  const int kBadgeIds[] = {180, 181, 182, 183, 204, 205, 206, 203};
  const uint32_t kBadgeColours[] = {0x72FFB4, 0xE0A040, 0x4A70C0, 0x808890,
                                    0x40A0E0, 0x40C060, 0x5070A0, 0x60CA95};
  for (int i = 0; i < 8; ++i)
    png(kBadgeIds[i], 32, 34, Badge(kBadgeColours[i], i));
  png(184, 74, 40, Switch(true));
  png(185, 74, 40, Switch(false));
  png(192, 6, 6, Dot(0xFF6B6B));
  png(196, 144, 64, Logo(0x72FFB4));
  png(197, 64, 64, CloseMark(0x9398AA));
  png(198, 76, 72, Failure());

  std::ofstream out(argv[1], std::ios::trunc);
  out << "// Made by make_resources; do not edit.\n#include \"agent/window/resources.h\"\n\n"
         "namespace vesk::window {\nnamespace {\n";
  for (const auto& [id, e] : res)
    WriteArray(out, id, e.type, e.bytes);
  out << "}  // namespace\n\nconst ResourceBlob kBuiltInResources[] = {\n";
  for (const auto& [id, e] : res)
    out << "    {" << id << ", kR" << id << ", sizeof(kR" << id << ")},\n";
  out << "};\nconst size_t kBuiltInResourceCount = std::size(kBuiltInResources);\n\n}  // "
         "namespace vesk::window\n";
  return out ? 0 : 1;
}
