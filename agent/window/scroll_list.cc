#include "agent/window/scroll_list.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace vesk::window {
namespace {

// The wheel's remainders, one per axis, shared by every window of the process.
struct WheelAccumulators {
  rtc::Mutex lock;
  const void* window RTC_GUARDED_BY(lock) = nullptr;
  int acc[2] RTC_GUARDED_BY(lock) = {0, 0};
  int64_t last_ms[2] RTC_GUARDED_BY(lock) = {0, 0};
};

WheelAccumulators& Accumulators() {
  static WheelAccumulators a;
  return a;
}

int Trunc(double v) {
  return static_cast<int>(std::trunc(v));
}

}  // namespace

int ScrollList::S(double v) const {
  return static_cast<int>(std::lround(v * dpi / 96.0));
}

bool ScrollList::SetAccountRows(int rows) {
  count = std::max(rows, 0);
  extent = count > 0 ? count * 58 - 8 : 0;
  return KeepInside();
}

bool ScrollList::SetNoticeHeights(std::vector<int> heights) {
  notice_heights_ = std::move(heights);
  notice_tops_.clear();
  int top = 0;
  for (int h : notice_heights_) {
    notice_tops_.push_back(top);
    top += std::max(h, 0) + 1;
  }
  count = static_cast<int>(notice_heights_.size());
  extent = count > 0 ? top - 8 : 0;
  return KeepInside();
}

bool ScrollList::KeepInside() {
  if (!NeedsScroll()) {
    pos = prev_pos = 0;
    at_end = false;
    return false;
  }
  pos = std::min(pos, static_cast<double>(end()));
  at_end = pos >= end();
  return true;
}

bool ScrollList::NeedsScroll() const {
  if (accounts())
    return count >= 4;
  if (count > 3)
    return true;
  int sum = 0;
  for (int h : notice_heights_)
    sum += h;
  return sum >= 249;
}

int ScrollList::ContentHeight() const {
  if (count <= 0)
    return 0;
  if (accounts())
    return kRowPitch * (count - 1) + kRowHeight;
  return notice_tops_.back() + std::max(notice_heights_.back(), 0);
}

int ScrollList::end() const {
  return std::max(0, ContentHeight() - track_height());
}

void ScrollList::ScrollTo(double p) {
  if (!NeedsScroll())
    return;
  prev_pos = pos;
  pos = std::clamp(p, 0.0, static_cast<double>(end()));
  at_end = pos >= end();
}

void ScrollList::Scroll(int command, int distance) {
  double target = 0;
  int dir = 0;
  switch (command) {
    case kLineUp:
      target = Trunc(pos) - 12;
      dir = kDirectionUp;
      break;
    case kLineDown:
      target = Trunc(pos) + 12;
      dir = kDirectionDown;
      break;
    case kPageUp:
      target = Trunc(pos) - 36;
      dir = kDirectionUp;
      break;
    case kPageDown:
      target = Trunc(pos) + 36;
      dir = kDirectionDown;
      break;
    case kTop:
      pos = 0;
      at_end = false;
      dir = kDirectionUp;
      break;
    case kBottom:
      target = end();
      dir = kDirectionDown;
      break;
    case kDragDown:
    case kDragUp: {
      dir = command == kDragDown ? kDirectionDragDown : kDirectionDragUp;
      const int room = S(track_height()) - thumb_length;
      const double moved =
          room > 0 ? distance * static_cast<double>(S(extent) - S(track_height())) / room
                   : distance;
      target = command == kDragDown ? pos + moved : pos - moved;
      break;
    }
    default:
      return;
  }
  direction = dir;
  ScrollTo(target);
}

void ScrollList::Wheel(int delta, bool vertical, int64_t now_ms, const void* window) {
  direction = delta < 0 ? kDirectionDown : kDirectionUp;
  const int pages = extent / track_height();
  const int lines = std::clamp(kWheelLines, 1, pages + 1);
  int steps = 0;
  {
    WheelAccumulators& w = Accumulators();
    rtc::MutexLock hold(&w.lock);
    const int axis = vertical ? 0 : 1;
    if (w.window != window) {
      w.window = window;
      w.acc[0] = w.acc[1] = 0;
    } else if (now_ms - w.last_ms[axis] > kWheelPauseMs || now_ms < w.last_ms[axis] ||
               (w.acc[axis] > 0 && delta < 0) || (w.acc[axis] < 0 && delta > 0)) {
      w.acc[axis] = 0;
    }
    w.acc[axis] += delta * 12;
    steps = lines * w.acc[axis] / 120;
    w.acc[axis] -= steps * 120 / lines;
    w.last_ms[axis] = now_ms;
  }
  ScrollTo(Trunc(vertical ? pos - steps : pos + steps));
}

void ScrollList::ThumbButton(int x, int y, int phase) {
  if (phase != 0) {
    dragging = false;
    return;
  }
  if (extent <= 0 || !NeedsScroll())
    return;
  const int top = S(track_top()) + static_cast<int>(thumb_offset);
  if (x >= S(285) && x <= S(298) && y >= top && y <= top + thumb_length) {
    dragging = true;
    drag_y = y;
    grab = y - top;
  }
}

void ScrollList::ThumbDrag(int y) {
  if (!dragging)
    return;
  const int d = drag_y - y;
  if (d == 0)
    return;
  Scroll(d > 0 ? kDragUp : kDragDown, std::abs(d));
  drag_y = y;
}

int ScrollList::first_visible() const {
  if (count <= 0)
    return 0;
  if (accounts())
    return std::clamp(Trunc(pos) / kRowPitch, 0, count - 1);
  int n = 0;
  while (n + 1 < count && notice_tops_[n] + notice_heights_[n] + 1 <= Trunc(pos))
    ++n;
  return n;
}

ScrollList::Thumb ScrollList::PlaceThumb() {
  Thumb t;
  if (extent < 1 || !NeedsScroll()) {
    direction = kDirectionIdle;
    thumb_length = 0;
    thumb_offset = 0;
    return t;
  }
  const int track = track_height();
  const int pages = extent / track;
  const int share = track / (pages + 1);  // whole pixels, before scaling
  thumb_length = S(share);
  if (!accounts())
    thumb_length = std::max(3, thumb_length);
  const int room = std::max(0, S(track) - thumb_length);
  double offset;
  if (dragging)
    offset = drag_y - grab - S(track_top());  // the thumb stays under the pointer
  else if (at_end)
    offset = room;
  else
    offset = end() > 0 ? pos / end() * room : 0;
  thumb_offset = std::clamp(offset, 0.0, static_cast<double>(room));
  direction = kDirectionIdle;
  t.offset = static_cast<int>(thumb_offset);
  t.length = thumb_length;
  return t;
}

}  // namespace vesk::window
