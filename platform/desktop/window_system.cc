#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/desktop/window_system.h"

namespace vesk::platform::desktop {

uint16_t MapVkToScan(uint16_t vk) {
  // Set-1 make codes of a US keyboard (the scan code alone, without the
  // extended prefix).
  struct Entry {
    uint16_t vk;
    uint16_t scan;
  };
  static constexpr Entry kTable[] = {
      {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38},
      {0x13, 0x45}, {0x14, 0x3A}, {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51},
      {0x23, 0x4F}, {0x24, 0x47}, {0x25, 0x4B}, {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50},
      {0x2C, 0x54}, {0x2D, 0x52}, {0x2E, 0x53}, {0x30, 0x0B}, {0x31, 0x02}, {0x32, 0x03},
      {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07}, {0x37, 0x08}, {0x38, 0x09},
      {0x39, 0x0A}, {0x41, 0x1E}, {0x42, 0x30}, {0x43, 0x2E}, {0x44, 0x20}, {0x45, 0x12},
      {0x46, 0x21}, {0x47, 0x22}, {0x48, 0x23}, {0x49, 0x17}, {0x4A, 0x24}, {0x4B, 0x25},
      {0x4C, 0x26}, {0x4D, 0x32}, {0x4E, 0x31}, {0x4F, 0x18}, {0x50, 0x19}, {0x51, 0x10},
      {0x52, 0x13}, {0x53, 0x1F}, {0x54, 0x14}, {0x55, 0x16}, {0x56, 0x2F}, {0x57, 0x11},
      {0x58, 0x2D}, {0x59, 0x15}, {0x5A, 0x2C}, {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D},
      {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41}, {0x77, 0x42}, {0x78, 0x43},
      {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58}, {0x7C, 0x64}, {0x7D, 0x65}, {0x7E, 0x66},
      {0x7F, 0x67}, {0x80, 0x68}, {0x81, 0x69}, {0x82, 0x6A}, {0x83, 0x6B}, {0x84, 0x6C},
      {0x85, 0x6D}, {0x86, 0x6E}, {0x87, 0x76}, {0x91, 0x46}, {0xBA, 0x27}, {0xBB, 0x0D},
      {0xBC, 0x33}, {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xDB, 0x1A},
      {0xDC, 0x2B}, {0xDD, 0x1B}, {0xDE, 0x28},
  };
  for (const Entry& e : kTable)
    if (e.vk == vk)
      return e.scan;
  return 0;
}

const Monitor& NearestMonitor(const std::vector<Monitor>& monitors, const Rect& rect) {
  const Monitor* best = &monitors.front();
  int64_t best_overlap = -1;
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (const Monitor& m : monitors) {
    const int64_t w =
        int64_t{std::min(rect.right, m.bounds.right)} - std::max(rect.left, m.bounds.left);
    const int64_t h =
        int64_t{std::min(rect.bottom, m.bounds.bottom)} - std::max(rect.top, m.bounds.top);
    if (w > 0 && h > 0) {
      if (w * h > best_overlap) {
        best_overlap = w * h;
        best = &m;
      }
      continue;
    }
    if (best_overlap >= 0)
      continue;
    const int64_t dx = std::max<int64_t>(
        {0, int64_t{m.bounds.left} - rect.right, int64_t{rect.left} - m.bounds.right});
    const int64_t dy = std::max<int64_t>(
        {0, int64_t{m.bounds.top} - rect.bottom, int64_t{rect.top} - m.bounds.bottom});
    if (dx + dy < best_distance) {
      best_distance = dx + dy;
      best = &m;
    }
  }
  return *best;
}

namespace {

// A desktop without windows (no display): every window is gone.
class HeadlessWindowSystem : public WindowSystem {
 public:
  WindowId FindProcessWindow(uint32_t) override { return 0; }
  bool IsWindow(WindowId) override { return false; }
  bool IsVisible(WindowId) override { return false; }
  bool IsIconic(WindowId) override { return false; }
  uint32_t OwnerPid(WindowId) override { return 0; }
  bool ShowWindow(WindowId, ShowCmd) override { return false; }
  bool GetWindowRect(WindowId, Rect*) override { return false; }
  bool GetClientRectOnScreen(WindowId, Rect*) override { return false; }
  bool MoveWindow(WindowId, int32_t, int32_t, int32_t, int32_t) override { return false; }
  std::vector<Monitor> Monitors() override { return {}; }
  WindowId Foreground() override { return 0; }
  void SetForeground(WindowId) override {}
  void BringToTop(WindowId) override {}
  void SetFocus(WindowId) override {}
  void SetActive(WindowId) override {}
  void Enable(WindowId) override {}
  void AttachInput(WindowId, WindowId, bool) override {}
  void SendInput(std::span<const KeyInput>) override {}
  KeyboardTarget GetKeyboardTarget() override { return {}; }
};

}  // namespace

std::unique_ptr<WindowSystem> CreateHeadlessWindowSystem() {
  return std::make_unique<HeadlessWindowSystem>();
}

}  // namespace vesk::platform::desktop
