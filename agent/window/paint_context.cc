#include "agent/window/paint_context.h"

#include "agent/window/resources.h"

namespace vesk::window {

using gfx::RGB;

std::optional<COLORREF> GetCachedPen(int first_state, int second_state, int kind) {
  auto green = [](int s) {
    return s == 1 ? RGB(0x88, 0xFF, 0xC3) : s == 2 ? RGB(0x60, 0xCA, 0x95) : RGB(0x72, 0xFF, 0xB4);
  };
  switch (kind) {
    case 10:
    case 11:
      return green(first_state);
    case 12:
      return second_state == 1   ? RGB(0xCA, 0xCF, 0xE2)
             : second_state == 2 ? RGB(0x63, 0x6A, 0x7A)
                                 : RGB(0x93, 0x98, 0xAA);
    case 13:
      return RGB(0x33, 0x3C, 0x4C);
    case 15:
      return RGB(0x23, 0x2A, 0x35);
    default:
      return std::nullopt;  // 14, 16, 18, 19 have no pen; 17 is the null pen
  }
}

std::optional<COLORREF> GetCachedBrush(int first_state, int second_state, int kind) {
  switch (kind) {
    case 10:
    case 11:
    case 12:
      return GetCachedPen(first_state, second_state, kind);
    case 14:
    case 16:
      return RGB(0x28, 0x2F, 0x3B);
    case 18:
      return RGB(0x31, 0x3A, 0x47);
    case 19:
      return RGB(0x20, 0x25, 0x2F);
    default:
      return std::nullopt;
  }
}

bool ResourceImage::Load() {
  const std::span<const uint8_t> bytes = FindResource(id_);
  if (bytes.empty())
    return false;
  picture_ = gfx::Picture::Decode(bytes);
  if (!picture_)
    return false;
  frame_count_ = picture_->frame_count();
  current_frame_ = 0;
  for (auto& f : frames_)
    f.reset();
  return true;
}

void ResourceImage::Draw(gfx::Surface& target,
                         int x,
                         int y,
                         int width,
                         int height,
                         gfx::ARGB background) {
  if (!picture_ && !Load())
    return;
  if (width != last_width_ || height != last_height_ || background != last_background_) {
    last_width_ = width;
    last_height_ = height;
    last_background_ = background;
    for (auto& f : frames_)
      f.reset();
  }
  const int frame = current_frame_;
  if (frame < 0 || frame >= frame_count_ || frame >= static_cast<int>(frames_.size()))
    return;
  if (!frames_[frame]) {
    frames_[frame] = picture_->ScaledFrame(frame, width, height, background);
    ++scale_count_;
    if (!frames_[frame])
      return;
  }
  gfx::Blit(target, x, y, *frames_[frame]);
}

FontPtr PaintContext::TextFont(int size, int weight, bool refresh) {
  if (!fonts_)
    return nullptr;
  if (size == 10 || size == 11)
    weight = 400;
  else if (size != 13 && size != 15 && size != 20) {
    size = 13;
    weight = 400;
  }
  return fonts_->GetGdiFont(weight, size, refresh);
}

void PaintContext::DrawLabel(int size,
                             int weight,
                             std::u16string_view text,
                             COLORREF colour,
                             uint32_t format,
                             bool refresh,
                             Rect rect) {
  if (FontPtr font = TextFont(size, weight, refresh))
    gfx::DrawText(target_, *font, text, rect, format, colour);
}

void PaintContext::DrawDialog(Rect dimmed,
                              Rect panel,
                              int corner_w,
                              int corner_h,
                              const Label& title,
                              const Label& body,
                              bool refresh) {
  gfx::FillRectArgb(target_, dimmed, 0xCC000000);
  gfx::RoundRect(target_, panel, corner_w, corner_h, GetCachedPen(0, 0, 13),
                 GetCachedBrush(0, 0, 14));
  if (!title.text.empty())
    DrawLabel(title.size, title.weight, title.text, title.colour, title.format, refresh,
              title.rect);
  DrawLabel(body.size, body.weight, body.text, body.colour, body.format, refresh, body.rect);
}

void PaintContext::DrawButton(const Label& label,
                              int state,
                              Rect button,
                              int corner_w,
                              int corner_h,
                              bool refresh) {
  gfx::RoundRect(target_, button, corner_w, corner_h, GetCachedPen(state, 0, 11),
                 GetCachedBrush(state, 0, 11));
  DrawLabel(label.size, label.weight, label.text, label.colour, label.format, refresh, label.rect);
}

void PaintContext::DrawButtonPair(const Label& first,
                                  const Label& second,
                                  int first_state,
                                  int second_state,
                                  Rect first_button,
                                  Rect second_button,
                                  int corner_w,
                                  int corner_h,
                                  bool refresh) {
  gfx::RoundRect(target_, first_button, corner_w, corner_h,
                 GetCachedPen(first_state, second_state, 10),
                 GetCachedBrush(first_state, second_state, 10));
  gfx::RoundRect(target_, second_button, corner_w, corner_h,
                 GetCachedPen(first_state, second_state, 12),
                 GetCachedBrush(first_state, second_state, 12));
  DrawLabel(first.size, first.weight, first.text, first.colour, first.format, refresh, first.rect);
  DrawLabel(second.size, second.weight, second.text, second.colour, second.format, refresh,
            second.rect);
}

void PaintContext::DrawImage(ResourceImage* image,
                             int x,
                             int y,
                             int width,
                             int height,
                             gfx::ARGB background) {
  if (image)
    image->Draw(target_, x, y, width, height, background);
}

}  // namespace vesk::window
