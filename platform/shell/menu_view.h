#pragma once

// How a popup menu looks on screen: its items in one column, drawn as the
// system draws menus (a light face with a thin border, the item under the
// pointer highlighted, grey text for disabled items, a check mark in the
// left gutter, an arrow for a submenu, thin lines for separators). The
// back ends that draw menus lay them out and paint them with this; tests
// take pictures of them with it.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gfx/gfx.h"
#include "platform/shell/shell.h"

namespace vesk::platform {

struct MenuLook {
  std::shared_ptr<const gfx::Font> font;  // the items' text; none: no text drawn
  int dpi = 96;
};
// The look menu hosts draw the next shown menus with (thread-safe).
void SetMenuLook(MenuLook look);
MenuLook CurrentMenuLook();

class MenuView {
 public:
  MenuView(HMENU menu, MenuLook look);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<MenuItem>& items() const { return items_; }
  // The item's box inside the menu.
  gfx::Rect ItemRect(int index) const;
  // The item under (x, y) (menu pixels); -1 for none (also the border).
  int ItemAt(int x, int y) const;
  // An item that can be chosen or opened (not a separator, not disabled).
  bool Selectable(int index) const;
  // The next selectable item after `from` going up or down (wrapping); -1 for none.
  int NextSelectable(int from, bool down) const;

  // Draws the whole menu at (0, 0) of `target`, item `hot` highlighted (-1 none).
  void Paint(gfx::Surface& target, int hot) const;
  gfx::Surface Picture(int hot) const;

 private:
  int S(int v) const;

  std::vector<MenuItem> items_;
  MenuLook look_;
  std::vector<gfx::Rect> rects_;
  int width_ = 0, height_ = 0;
};

}  // namespace vesk::platform
