#pragma once

// The error-report form and its failure popup, as the report thread sees
// them: the text field with its placeholder and 200-character limit, the
// send, cancel and close marks of the form, the popup's confirm button, the
// button looks, the report state and the popup's slide. Drawing and the
// windows themselves stay with the caller; every size is a 96-DPI value
// scaled with the given function at each use.

#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace vesk::window {

inline constexpr std::u16string_view kReportPlaceholder =
    u"스트리밍 오류 사항을 작성해 주세요.(최대 200자)";
inline constexpr size_t kReportTextLimit = 200;
inline constexpr int kReportFormWidth = 448, kReportFormHeight = 452;
inline constexpr int kReportPopupWidth = 364, kReportPopupHeight = 176;

struct ReportBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  // Strictly inside: the bounds are not on the box.
  bool Holds(int x, int y) const { return x > left && x < right && y > top && y < bottom; }
};

struct ReportPoint {
  int x = 0, y = 0;
};

// The form's top-left corner on the screen: the agent window's corner plus
// (85, 110), scaled, and pulled back in from the work area's right and
// bottom edges with the unscaled sizes.
ReportPoint PlaceReportForm(int window_left,
                            int window_top,
                            int work_right,
                            int work_bottom,
                            const std::function<int(int)>& scale);

class ReportForm {
 public:
  enum State : int { kCloseRequested = -1, kFormShown = 0, kSendRequested = 1, kSent = 4 };
  // Looks (the colour a button is drawn in).
  enum Look : int {
    kSendNormal = 3,
    kSendHover = 4,
    kSendPressed = 5,
    kCancelNormal = 6,
    kCancelHover = 7,
    kCancelPressed = 8,
    kConfirmNormal = 10,
    kConfirmHover = 11,
    kConfirmPressed = 12,
  };

  explicit ReportForm(std::function<int(int)> scale);

  // The text field. The first focus into it removes the placeholder; typed
  // text goes in at the caret, and what passes the limit is dropped. A line
  // break ("\r\n") and a surrogate pair go in, come out and are stepped
  // over whole.
  void FocusField();
  void Type(std::u16string_view text);
  void NewLine();
  void Backspace();
  void Delete();
  // Moves the caret one character left (-1) or right (+1), or to `index`
  // (taken back to the start of a pair it would split).
  void MoveCaret(int direction);
  void SetCaret(size_t index);
  size_t caret() const { return caret_; }
  const std::u16string& field_text() const { return field_; }
  bool user_text() const { return user_text_; }
  // What a send uploads: the user's text, or nothing for the placeholder.
  std::u16string Description() const { return user_text_ ? field_ : std::u16string(); }

  // Pointer on the form (client coordinates). Answers whether it repaints.
  bool FormMouseMove(int x, int y);
  bool FormMouseDown(int x, int y);
  bool FormMouseUp(int x, int y);
  // The top band that drags the form (device pixels, unscaled).
  static bool InDragBand(int x, int y) { return x >= 1 && x <= 391 && y >= 1 && y <= 63; }

  // The upload's result: 0 ends the form; any other code shows the popup,
  // starting just right of the work area.
  void UploadFinished(int result, int work_right, int work_bottom);
  // Places the popup's slide for a work area: it starts again just right of
  // the area's right edge and ends 50 units in from it, on the area's bottom.
  void PlacePopup(int work_right, int work_bottom);
  // The window's close (from outside the form): as the close mark.
  void RequestClose() {
    if (state_ == kFormShown)
      state_ = kCloseRequested;
  }
  bool failed() const { return state_ >= 5; }
  int failure_code() const { return failed() ? state_ - 4 : 0; }

  // Pointer on the popup.
  bool PopupMouseMove(int x, int y);
  bool PopupMouseDown(int x, int y);
  bool PopupMouseUp(int x, int y);
  // One tick of the slide; false once it has stopped.
  bool SlideStep();
  ReportPoint popup_position() const { return {popup_x_, popup_y_}; }
  int popup_target_x() const { return popup_target_x_; }

  int state() const { return state_; }
  int send_look() const { return send_look_; }
  int cancel_look() const { return cancel_look_; }
  int confirm_look() const { return confirm_look_; }
  bool field_visible() const { return state_ == kFormShown; }

  ReportBox SendBox() const { return Box(16, 386, 219, 436); }
  ReportBox CancelBox() const { return Box(235, 386, 438, 436); }
  ReportBox CloseBox() const { return Box(392, 16, 424, 48); }
  ReportBox ConfirmBox() const { return Box(16, 120, 348, 152); }

 private:
  ReportBox Box(int l, int t, int r, int b) const { return {S(l), S(t), S(r), S(b)}; }
  int S(int v) const { return scale_(v); }

  std::function<int(int)> scale_;
  // Whether a caret between `index` - 1 and `index` would split a pair.
  bool InsidePair(size_t index) const;

  std::u16string field_{kReportPlaceholder};
  size_t caret_ = 0;
  bool user_text_ = false;
  int state_ = kFormShown;
  int send_look_ = kSendNormal, cancel_look_ = kCancelNormal, confirm_look_ = kConfirmNormal;
  bool send_pressed_ = false, cancel_pressed_ = false, confirm_pressed_ = false;
  int popup_x_ = 0, popup_y_ = 0, popup_target_x_ = 0;
};

// The reason text for a failure code (logged with the failure; the popup
// shows the same texts for every code).
std::u16string_view ReportFailureReason(int code);

}  // namespace vesk::window
