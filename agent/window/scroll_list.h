#pragma once

// The scroll state of the window's two custom-drawn lists (the linked
// accounts of the account page and the notices of the notices page): the
// content's extent, the position in pixels, the scroll commands (also those
// of the navigation keys), the mouse wheel and the 4-pixel thumb that can be dragged. No
// drawing: the page painting reads the position and the thumb from here.
// Coordinates are 96-DPI values unless they say device pixels. UI thread
// only, except the wheel accumulators, which all windows of the process
// share under one lock.

#include <cstdint>
#include <vector>

namespace vesk::window {

inline constexpr int kAccountListId = 1000;
inline constexpr int kNoticeListId = 2000;

// Scroll commands (the low word of WM_VSCROLL), and the thumb drag's own two.
inline constexpr int kLineUp = 0;
inline constexpr int kLineDown = 1;
inline constexpr int kPageUp = 2;
inline constexpr int kPageDown = 3;
inline constexpr int kTop = 6;
inline constexpr int kBottom = 7;
inline constexpr int kDragDown = 108;
inline constexpr int kDragUp = 109;

// Last scroll direction.
inline constexpr int kDirectionUp = 1;
inline constexpr int kDirectionDown = 2;
inline constexpr int kDirectionDragUp = 4;
inline constexpr int kDirectionDragDown = 8;
inline constexpr int kDirectionIdle = 9;

class ScrollList {
 public:
  explicit ScrollList(int id) : id(id) {}

  bool accounts() const { return id == kAccountListId; }
  // List geometry: the track's top and height, and the rows' pitch.
  int track_top() const { return accounts() ? 152 : 104; }
  int track_height() const { return accounts() ? 152 : 249; }
  static constexpr int kRowPitch = 59;  // 58 apart plus one pixel per row
  static constexpr int kRowHeight = 42;

  // The content: `rows` account rows (the signed-in user's own account has
  // none), or the notices' heights in list order. The position is kept, but
  // held inside the new end, so a list that shrank never shows past its last
  // row. Answers whether the list is long enough to scroll.
  bool SetAccountRows(int rows);
  bool SetNoticeHeights(std::vector<int> heights);
  // Four or more account rows, or more than three notices or notices that
  // together are 249 pixels or taller.
  bool NeedsScroll() const;
  // The largest position: the last row's bottom at the track's bottom.
  int end() const;
  // Top of each notice in list coordinates (the first at 0).
  const std::vector<int>& notice_tops() const { return notice_tops_; }
  const std::vector<int>& notice_heights() const { return notice_heights_; }

  // Moves to `p` (held between 0 and the end); nothing while the list fits.
  void ScrollTo(double p);
  // Moves by a command; `distance` is the drag step in device pixels.
  void Scroll(int command, int distance = 0);
  // A wheel step of `delta` (120 a notch); `window` tells the windows apart
  // for the shared accumulators, `now_ms` is a steady clock.
  void Wheel(int delta, bool vertical, int64_t now_ms, const void* window);
  // The left button on the thumb (device pixels; phase 0 press, 1 release):
  // a press on the thumb starts a drag, any release ends it.
  void ThumbButton(int x, int y, int phase);
  // The pointer's y while dragging moves the content with the thumb.
  void ThumbDrag(int y);

  // The first row (account list) or notice whose bottom is not above the track.
  int first_visible() const;
  // The thumb in device pixels from the track's top, and its length; the
  // painting calls it once per paint (it ends the current direction).
  struct Thumb {
    int offset = 0;
    int length = 0;
  };
  Thumb PlaceThumb();
  bool dragging_thumb() const { return dragging; }

  // The window's DPI, for the device pixels above.
  void set_dpi(int value) { dpi = value; }

  // The state, by the names the painting and the tests read.
  int id;
  int count = 0;
  int extent = 0;  // content height: rows x 58 - 8, or the notices' (height + 1) - 8
  double pos = 0;
  double prev_pos = 0;
  bool dragging = false;
  double thumb_offset = 0;  // device pixels
  int direction = 0;
  int thumb_length = 0;  // device pixels
  int drag_y = 0;
  int grab = 0;
  bool at_end = false;
  int dpi = 96;

 private:
  int S(double v) const;
  int ContentHeight() const;
  // Holds the position inside the content after it changed (top when it fits).
  bool KeepInside();

  std::vector<int> notice_heights_;
  std::vector<int> notice_tops_;
};

// The number of pixels a wheel line scrolls per notch: the X server has no
// such setting, so three lines as the usual default.
inline constexpr int kWheelLines = 3;
// Twice the double-click time: a notch later than this starts afresh.
inline constexpr int64_t kWheelPauseMs = 1000;

}  // namespace vesk::window
