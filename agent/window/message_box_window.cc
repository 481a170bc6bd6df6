#include "agent/window/message_box_window.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>

#include "agent/window/paint_context.h"
#include "agent/window/x11_display.h"
#include "common/src/localized_text.h"
#include "rtc/base/ui_loop.h"

namespace vesk::window {
namespace {

using gfx::RGB;

constexpr int kWidth = 320;
constexpr int kTextTop = 56;
constexpr int kLineHeight = 19;
constexpr int kButtonWidth = 115, kButtonHeight = 40;
constexpr uint32_t kVkReturn = 0x0D, kVkEscape = 0x1B, kVkSpace = 0x20;

int Scale(int v, int dpi) {
  return platform::MulDiv(v, dpi, 96);
}

struct Box {
  std::u16string caption, text;
  std::shared_ptr<FontManager> fonts;
  int dpi = 96;
  MessageBoxLayout layout;
  gfx::Surface back{1, 1};
  int button_state = 0;  // 0 normal, 1 under the pointer, 2 pressed
  bool pressed = false;
  bool closed = false;
};

int16_t XOf(LPARAM l) {
  return static_cast<int16_t>(l & 0xFFFF);
}
int16_t YOf(LPARAM l) {
  return static_cast<int16_t>((l >> 16) & 0xFFFF);
}

bool OnButton(const Box& box, int x, int y) {
  const Rect& b = box.layout.button;
  return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
}

void SetButtonState(HWND hwnd, Box* box, int state) {
  if (box->button_state == state)
    return;
  box->button_state = state;
  platform::InvalidateRect(hwnd, nullptr, false);
}

LRESULT BoxProc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l) {
  auto* box = reinterpret_cast<Box*>(platform::GetWindowLongPtr(hwnd, platform::GWL_USERDATA));
  if (!box) {
    if (message == WM_CREATE && l) {
      auto* cs = reinterpret_cast<platform::CREATESTRUCT*>(l);
      platform::SetWindowLongPtr(hwnd, platform::GWL_USERDATA,
                                 reinterpret_cast<intptr_t>(cs->lpCreateParams));
    }
    return platform::DefWindowProc(hwnd, message, w, l);
  }
  switch (message) {
    case WM_PAINT: {
      platform::PAINTSTRUCT ps;
      auto* target = static_cast<gfx::Surface*>(platform::BeginPaint(hwnd, &ps));
      PaintMessageBox(&box->back, box->fonts, box->caption, box->text, box->dpi, box->button_state);
      if (target)
        gfx::Blit(*target, 0, 0, box->back);
      platform::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_NCHITTEST: {
      // The caption band moves the box.
      LRESULT hit = platform::DefWindowProc(hwnd, message, w, l);
      platform::POINT p{XOf(l), YOf(l)};
      if (hit == platform::HTCLIENT && platform::ScreenToClient(hwnd, &p) &&
          p.y < Scale(kTextTop - 8, box->dpi))
        hit = platform::HTCAPTION;
      return hit;
    }
    case WM_MOUSEMOVE:
      SetButtonState(hwnd, box, OnButton(*box, XOf(l), YOf(l)) ? (box->pressed ? 2 : 1) : 0);
      return 0;
    case WM_MOUSELEAVE:
      SetButtonState(hwnd, box, 0);
      return 0;
    case WM_LBUTTONDOWN:
      box->pressed = OnButton(*box, XOf(l), YOf(l));
      SetButtonState(hwnd, box, box->pressed ? 2 : 0);
      return 0;
    case WM_LBUTTONUP:
      // A press and a release on the button, as with any button.
      if (box->pressed && OnButton(*box, XOf(l), YOf(l)))
        box->closed = true;
      box->pressed = false;
      SetButtonState(hwnd, box, OnButton(*box, XOf(l), YOf(l)) ? 1 : 0);
      return 0;
    case WM_KEYDOWN:
      if (w == kVkReturn || w == kVkEscape || w == kVkSpace)
        box->closed = true;
      return 0;
    case WM_CLOSE:
      box->closed = true;
      return 0;
    default:
      return platform::DefWindowProc(hwnd, message, w, l);
  }
}

}  // namespace

MessageBoxLayout LayoutMessageBox(FontManager* fonts, std::u16string_view text, int dpi) {
  const int lines = NoticeTextLines(fonts, text, Scale(kWidth - 40, dpi));
  MessageBoxLayout layout;
  layout.width = Scale(kWidth, dpi);
  const int button_top = kTextTop + lines * kLineHeight + 24;
  layout.height = Scale(button_top + kButtonHeight + 20, dpi);
  const int left = (kWidth - kButtonWidth) / 2;
  layout.button = Rect{Scale(left, dpi), Scale(button_top, dpi), Scale(left + kButtonWidth, dpi),
                       Scale(button_top + kButtonHeight, dpi)};
  return layout;
}

void PaintMessageBox(gfx::Surface* back,
                     const std::shared_ptr<FontManager>& fonts,
                     std::u16string_view caption,
                     std::u16string_view text,
                     int dpi,
                     int button_state) {
  const MessageBoxLayout layout = LayoutMessageBox(fonts.get(), text, dpi);
  if (back->width() != layout.width || back->height() != layout.height || !back->ok())
    *back = gfx::Surface(layout.width, layout.height);
  auto S = [dpi](int v) { return Scale(v, dpi); };
  gfx::FillRect(*back, Rect{0, 0, layout.width, layout.height}, RGB(0x28, 0x2F, 0x3B));
  gfx::Rectangle(*back, Rect{0, 0, layout.width, layout.height}, RGB(0x33, 0x3C, 0x4C),
                 std::nullopt);
  PaintContext pc(*back, fonts);
  pc.DrawLabel(15, 700, caption, RGB(0xFF, 0xFF, 0xFF), gfx::DT_SINGLELINE | gfx::DT_WORD_ELLIPSIS,
               false, Rect{S(20), S(18), S(kWidth - 20), S(40)});
  pc.DrawLabel(13, 400, text, RGB(0x93, 0x98, 0xAA), gfx::DT_WORDBREAK | gfx::DT_NOCLIP, false,
               Rect{S(20), S(kTextTop), S(kWidth - 20), layout.button.top});
  const uint32_t centred = gfx::DT_CENTER | gfx::DT_VCENTER | gfx::DT_SINGLELINE | gfx::DT_NOCLIP;
  pc.DrawButton({GetLocalizedText(11), layout.button, 13, 400, RGB(0, 0, 0), centred}, button_state,
                layout.button, S(10), S(10), false);
}

bool RunModalMessageBox(std::u16string_view text, std::u16string_view caption) {
  // Nobody could answer a box that is not on a display.
  if (!UsingX11Display())
    return false;
  platform::WNDCLASSEX existing;
  if (!platform::GetClassInfoEx(nullptr, kMessageBoxClass, &existing)) {
    platform::WNDCLASSEX wc;
    wc.lpfnWndProc = &BoxProc;
    wc.hCursor = platform::IDC_ARROW;
    wc.lpszClassName = kMessageBoxClass;
    platform::RegisterClassEx(&wc);
  }
  Box box;
  box.caption = caption;
  box.text = text;
  box.dpi = static_cast<int>(platform::GetDpiForWindow(nullptr));
  box.fonts = std::make_shared<FontManager>([dpi = box.dpi](int v) { return Scale(v, dpi); },
                                            std::make_shared<VeskFontResource>());
  box.layout = LayoutMessageBox(box.fonts.get(), text, box.dpi);
  const platform::POINT at = platform::CenterOnPrimaryMonitor(box.layout.width, box.layout.height);
  HWND hwnd = platform::CreateWindowEx(platform::WS_EX_TOPMOST, kMessageBoxClass,
                                       std::u16string(caption).c_str(), platform::WS_POPUP, at.x,
                                       at.y, box.layout.width, box.layout.height, nullptr, nullptr,
                                       nullptr, &box);
  if (!hwnd)
    return false;
  platform::ShowWindow(hwnd, platform::SW_SHOW);
  platform::SetForegroundWindow(hwnd);
  platform::UpdateWindow(hwnd);

  // Thread messages (results of other work of the thread) wait for the box.
  std::deque<rtc::Msg> held;
  const bool answered = rtc::PumpMessagesUntil(
      std::chrono::steady_clock::time_point::max(), [&] { return !box.closed; },
      [&](rtc::Msg* msg) {
        if (msg->hwnd == nullptr) {
          held.push_back(*msg);
          return;
        }
        rtc::TranslateMessage(msg);
        rtc::DispatchMessage(msg);
      });
  platform::DestroyWindow(hwnd);
  for (const rtc::Msg& msg : held)
    rtc::PostThreadMessage(rtc::GetCurrentThreadId(), msg.message, msg.wParam, msg.lParam);
  if (!answered)
    rtc::PostQuitMessage(rtc::UiLoop::Current()->quit_code());  // for the loop outside
  return answered;
}

}  // namespace vesk::window
