#pragma once

// The error-report window: the form (a text field, "보내기" and "취소", a
// close mark, the top band that drags it) and the failure popup that slides
// in at the bottom right of the work area. Both windows, of class
// "LogReportWindow", belong to the thread that runs the window, which runs
// their message loop and, on a send, the upload itself (the form is hidden
// meanwhile). A sent report ends the window and tells the host; a failed one
// brings the popup, whose "확인" returns the form with the text kept.
//
// ReportWindowThread runs one window at a time on a thread of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/window/font_manager.h"
#include "agent/window/report_form.h"
#include "agent/window/report_view.h"
#include "platform/gfx/gfx.h"
#include "platform/window/window.h"
#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace vesk::window {

inline constexpr char16_t kReportWindowClass[] = u"LogReportWindow";
inline constexpr uintptr_t kPopupSlideTimer = 12289;
inline constexpr uintptr_t kCaretBlinkTimer = 12290;
inline constexpr uint32_t kCaretBlinkMs = 530;

struct ReportWindowHost {
  // The agent window's DPI: sizes are S(v) = MulDiv(v, dpi, 96). A DPI
  // change that reaches the window (WM_DPICHANGED) takes its place.
  int dpi = 96;
  // The agent window's top-left corner on the screen, where the form is placed from.
  int anchor_left = 0, anchor_top = 0;
  // The upload, on the window's thread: the description (empty for none) and
  // a flag that turns true when the window must end. Answers the result code.
  std::function<int(const std::u16string& description, const std::atomic<bool>& cancel)> upload;
  // The report was sent (on the window's thread, as the window ends).
  std::function<void()> on_sent;
};

// What the window shows, published after every message (any thread reads it).
struct ReportWindowSnapshot {
  HWND form = nullptr, popup = nullptr;
  int state = 0;
  std::u16string field_text;
  size_t caret = 0;
  bool user_text = false;
  bool form_visible = false, popup_visible = false;
  platform::RECT form_rect, popup_rect;
  int uploads = 0;
};

class ReportWindow {
 public:
  explicit ReportWindow(ReportWindowHost host);
  ~ReportWindow();
  ReportWindow(const ReportWindow&) = delete;
  ReportWindow& operator=(const ReportWindow&) = delete;

  // Makes both windows on the calling thread and runs their loop until the
  // report is sent, cancelled or closed, or Close() is asked. Answers 1.
  int Run();
  // Any thread: ends the window as its close mark would, and cuts a running
  // upload short.
  void Close();
  ReportWindowSnapshot Snapshot() const;

  // On the window's thread: the pictures last painted.
  const gfx::Surface& form_buffer() const { return form_back_; }
  const gfx::Surface& popup_buffer() const { return popup_back_; }

 private:
  static LRESULT Proc(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
  LRESULT OnMessage(HWND hwnd, uint32_t message, WPARAM w, LPARAM l);
  LRESULT OnFormInput(uint32_t message, WPARAM w, LPARAM l);
  LRESULT OnPopupInput(uint32_t message, LPARAM l);
  void Paint(HWND hwnd);
  void OnDisplayChange();
  // The field took a key or a click: the caret shows at once and blinks on.
  void FieldChanged();
  void PlacePopup();
  // Runs the upload; true when the window ends.
  bool Send();
  void Publish();
  // Destroys both windows and forgets the back buffers.
  void CloseWindows();
  int S(int v) const { return scale_(v); }
  platform::RECT WorkArea() const;

  ReportWindowHost host_;
  int dpi_ = 96;
  std::function<int(int)> scale_;
  std::shared_ptr<FontManager> fonts_;
  ReportForm form_;
  ReportView view_;
  HWND form_hwnd_ = nullptr, popup_hwnd_ = nullptr;
  gfx::Surface form_back_{1, 1}, popup_back_{1, 1};
  bool refresh_ = true;
  bool caret_shown_ = false;
  char16_t pending_high_ = 0;  // the first half of a pair typed as two characters
  int uploads_ = 0;

  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> thread_id_{0};
  mutable rtc::Mutex snapshot_mutex_;
  ReportWindowSnapshot snapshot_ RTC_GUARDED_BY(snapshot_mutex_);
};

// One report window at a time, each on a thread of its own.
class ReportWindowThread {
 public:
  ReportWindowThread() = default;
  ~ReportWindowThread();
  ReportWindowThread(const ReportWindowThread&) = delete;
  ReportWindowThread& operator=(const ReportWindowThread&) = delete;

  // Starts a window; false (and nothing started) while one is open.
  bool Start(ReportWindowHost host);
  bool open() const { return open_.load(); }
  // Ends an open window (an upload is cut short) and waits for its thread.
  void Stop();
  // The open window's state; nothing when none is open.
  std::optional<ReportWindowSnapshot> Snapshot() const;

 private:
  std::atomic<bool> open_{false};
  mutable rtc::Mutex mutex_;
  std::shared_ptr<ReportWindow> window_ RTC_GUARDED_BY(mutex_);
  std::thread thread_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk::window
