#include "platform/shell/menu_view.h"

#include <algorithm>

#include "platform/base/mutex.h"
#include "platform/window/window.h"

namespace vesk::platform {
namespace {

constexpr gfx::COLORREF kFace = gfx::RGB(0xF2, 0xF2, 0xF2);
constexpr gfx::COLORREF kBorder = gfx::RGB(0xCC, 0xCC, 0xCC);
constexpr gfx::COLORREF kHotFill = gfx::RGB(0xCC, 0xE8, 0xFF);
constexpr gfx::COLORREF kHotBorder = gfx::RGB(0x99, 0xD1, 0xFF);
constexpr gfx::COLORREF kText = gfx::RGB(0x00, 0x00, 0x00);
constexpr gfx::COLORREF kDisabledText = gfx::RGB(0x6D, 0x6D, 0x6D);
constexpr gfx::COLORREF kSeparator = gfx::RGB(0xD7, 0xD7, 0xD7);

// 96-DPI metrics.
constexpr int kBorderWidth = 1;
constexpr int kPad = 2;          // between the border and the items
constexpr int kItemHeight = 22;  // at least
constexpr int kSeparatorHeight = 9;
constexpr int kGutter = 30;     // check marks
constexpr int kArrowArea = 24;  // submenu arrows
constexpr int kMinWidth = 120;

struct LookState {
  Mutex mutex;
  MenuLook look RTC_GUARDED_BY(mutex);
};
LookState& Look() {
  static LookState state;
  return state;
}

}  // namespace

void SetMenuLook(MenuLook look) {
  MutexLock lock(&Look().mutex);
  Look().look = std::move(look);
}

MenuLook CurrentMenuLook() {
  MutexLock lock(&Look().mutex);
  return Look().look;
}

MenuView::MenuView(HMENU menu, MenuLook look) : items_(GetMenuItems(menu)), look_(std::move(look)) {
  const int line = look_.font ? look_.font->line_height() : S(16);
  const int item_h = std::max(S(kItemHeight), line + S(6));
  int text_w = 0;
  for (const MenuItem& item : items_)
    if (look_.font && !(item.flags & MF_SEPARATOR))
      text_w = std::max(text_w, look_.font->TextWidth(item.text));
  width_ =
      std::max(S(kMinWidth), 2 * (S(kBorderWidth) + S(kPad)) + S(kGutter) + text_w + S(kArrowArea));
  int y = S(kBorderWidth) + S(kPad);
  for (const MenuItem& item : items_) {
    const int h = (item.flags & MF_SEPARATOR) ? S(kSeparatorHeight) : item_h;
    rects_.push_back(
        gfx::Rect{S(kBorderWidth) + S(kPad), y, width_ - S(kBorderWidth) - S(kPad), y + h});
    y += h;
  }
  height_ = y + S(kPad) + S(kBorderWidth);
}

int MenuView::S(int v) const {
  return MulDiv(v, look_.dpi, 96);
}

gfx::Rect MenuView::ItemRect(int index) const {
  return index >= 0 && index < static_cast<int>(rects_.size()) ? rects_[static_cast<size_t>(index)]
                                                               : gfx::Rect{};
}

int MenuView::ItemAt(int x, int y) const {
  for (size_t i = 0; i < rects_.size(); ++i) {
    const gfx::Rect& r = rects_[i];
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
      return static_cast<int>(i);
  }
  return -1;
}

bool MenuView::Selectable(int index) const {
  if (index < 0 || index >= static_cast<int>(items_.size()))
    return false;
  const uint32_t flags = items_[static_cast<size_t>(index)].flags;
  return !(flags & MF_SEPARATOR) && !(flags & MF_DISABLED);
}

int MenuView::NextSelectable(int from, bool down) const {
  const int n = static_cast<int>(items_.size());
  for (int step = 1; step <= n; ++step) {
    const int i = ((from < 0 ? (down ? -1 : 0) : from) + (down ? step : -step) + 2 * n) % n;
    if (Selectable(i))
      return i;
  }
  return -1;
}

void MenuView::Paint(gfx::Surface& target, int hot) const {
  gfx::Rectangle(target, gfx::Rect{0, 0, width_, height_}, kBorder, kFace);
  for (size_t i = 0; i < items_.size(); ++i) {
    const MenuItem& item = items_[i];
    const gfx::Rect r = rects_[i];
    if (item.flags & MF_SEPARATOR) {
      const int y = (r.top + r.bottom) / 2;
      gfx::Line(target, r.left + S(kGutter) - S(2), y, r.right, y, kSeparator);
      continue;
    }
    if (static_cast<int>(i) == hot && Selectable(hot))
      gfx::Rectangle(target, r, kHotBorder, kHotFill);
    const gfx::COLORREF colour = (item.flags & MF_DISABLED) ? kDisabledText : kText;
    if (look_.font) {
      const gfx::Rect text{r.left + S(kGutter), r.top, r.right - S(kArrowArea), r.bottom};
      gfx::DrawText(target, *look_.font, item.text, text,
                    gfx::DT_LEFT | gfx::DT_VCENTER | gfx::DT_SINGLELINE | gfx::DT_END_ELLIPSIS,
                    colour);
    }
    const gfx::ARGB ink = gfx::ArgbFromColorRef(colour);
    const float cy = (r.top + r.bottom) / 2.0f;
    if (item.flags & MF_CHECKED) {
      // A tick in the gutter.
      const int gutter_middle = r.left + S(kGutter) / 2;
      const float cx = static_cast<float>(gutter_middle);
      const float u = static_cast<float>(S(4));
      for (float d = 0; d < 1.5f; d += 0.5f) {
        gfx::LineArgb(target, cx - u, cy + d, cx - u / 3, cy + u * 2 / 3 + d, ink);
        gfx::LineArgb(target, cx - u / 3, cy + u * 2 / 3 + d, cx + u, cy - u + d, ink);
      }
    }
    if (item.flags & MF_POPUP) {
      // A small right-pointing arrow.
      const int ax = r.right - S(kArrowArea) / 2 - S(2);
      for (int k = 0; k <= S(4); ++k)
        gfx::Line(target, ax + k, static_cast<int>(cy) - S(4) + k, ax + k,
                  static_cast<int>(cy) + S(4) - k + 1, colour);
    }
  }
}

gfx::Surface MenuView::Picture(int hot) const {
  gfx::Surface s(width_, height_);
  Paint(s, hot);
  return s;
}

}  // namespace vesk::platform
