#pragma once

// What the agent window's painting is built from: the palette of pen and
// brush colours, pictures from the resources scaled once per size and frame,
// and PaintContext with its labels, buttons and dialog panels.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/window/font_manager.h"
#include "platform/gfx/gfx.h"

namespace vesk::window {

using gfx::COLORREF;
using gfx::Rect;

// Palette kinds 10-19: kinds 10 and 11 the green button (state 1 lighter,
// 2 darker), 12 the grey button (by the second state), 13 the dialog
// outline, 14 and 16 the background, 15 the header line, 17 no pen, 18 the
// button bar, 19 the account box. Nothing for a kind without that object.
std::optional<COLORREF> GetCachedPen(int first_state, int second_state, int kind);
std::optional<COLORREF> GetCachedBrush(int first_state, int second_state, int kind);

inline constexpr gfx::ARGB kBackgroundArgb = 0xFF282F3B;
inline constexpr gfx::ARGB kButtonBarArgb = 0xFF313A47;

// A picture of the resources, loaded on first use; a GIF keeps its frame
// count and current frame. Scaled frames are kept for the last drawing size.
class ResourceImage {
 public:
  explicit ResourceImage(int resource_id = 0) : id_(resource_id) {}
  int id() const { return id_; }
  int frame_count() const { return frame_count_; }
  int current_frame() const { return current_frame_; }
  void set_current_frame(int frame) { current_frame_ = frame; }
  bool loaded() const { return picture_ != nullptr; }
  // Draws the current frame at (x, y) scaled to width x height over the
  // background; nothing (and another try next time) when the resource is
  // missing or no picture.
  void Draw(gfx::Surface& target, int x, int y, int width, int height, gfx::ARGB background);
  // How often frames were scaled (for tests of the cache).
  int scale_count() const { return scale_count_; }

 private:
  bool Load();

  int id_ = 0;
  int last_width_ = 0, last_height_ = 0;
  gfx::ARGB last_background_ = 0;
  std::unique_ptr<gfx::Picture> picture_;
  int frame_count_ = 0;
  int current_frame_ = 0;
  std::array<std::unique_ptr<gfx::Surface>, 256> frames_;
  int scale_count_ = 0;
};

class PaintContext {
 public:
  PaintContext(gfx::Surface& target, std::shared_ptr<FontManager> fonts)
      : target_(target), fonts_(std::move(fonts)) {}

  gfx::Surface& target() { return target_; }
  // Sizes 10 and 11 always at weight 400; 13, 15 and 20 at the weight asked;
  // any other size as size 13, weight 400. Null without a font manager.
  FontPtr TextFont(int size, int weight, bool refresh);
  void DrawLabel(int size,
                 int weight,
                 std::u16string_view text,
                 COLORREF colour,
                 uint32_t format,
                 bool refresh,
                 Rect rect);
  struct Label {
    std::u16string_view text;
    Rect rect;
    int size = 13;
    int weight = 400;
    COLORREF colour = 0;
    uint32_t format = 0;
  };
  // Dims `dimmed` (black at 80 %), draws the rounded panel, then the title
  // (when not empty) and the body.
  void DrawDialog(Rect dimmed,
                  Rect panel,
                  int corner_w,
                  int corner_h,
                  const Label& title,
                  const Label& body,
                  bool refresh);
  void DrawButton(const Label& label,
                  int state,
                  Rect button,
                  int corner_w,
                  int corner_h,
                  bool refresh);
  void DrawButtonPair(const Label& first,
                      const Label& second,
                      int first_state,
                      int second_state,
                      Rect first_button,
                      Rect second_button,
                      int corner_w,
                      int corner_h,
                      bool refresh);
  void DrawImage(ResourceImage* image,
                 int x,
                 int y,
                 int width,
                 int height,
                 gfx::ARGB background = kBackgroundArgb);

 private:
  gfx::Surface& target_;
  std::shared_ptr<FontManager> fonts_;
};

}  // namespace vesk::window
