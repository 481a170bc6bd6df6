#include "agent/window/report_form.h"

#include <algorithm>
#include <utility>

#include "platform/base/strconv.h"

namespace vesk::window {

ReportPoint PlaceReportForm(int window_left,
                            int window_top,
                            int work_right,
                            int work_bottom,
                            const std::function<int(int)>& scale) {
  ReportPoint p{scale(window_left + 85), scale(window_top + 110)};
  if (work_right < p.x + kReportFormWidth)
    p.x = work_right - 498;
  if (work_bottom < p.y + kReportFormHeight)
    p.y = work_bottom - 502;
  return p;
}

ReportForm::ReportForm(std::function<int(int)> scale) : scale_(std::move(scale)) {}

void ReportForm::FocusField() {
  if (user_text_)
    return;
  user_text_ = true;
  field_.clear();
  caret_ = 0;
}

bool ReportForm::InsidePair(size_t index) const {
  if (index == 0 || index >= field_.size())
    return false;
  const char16_t before = field_[index - 1], after = field_[index];
  return (platform::IsHighSurrogate(before) && platform::IsLowSurrogate(after)) ||
         (before == u'\r' && after == u'\n');
}

void ReportForm::Type(std::u16string_view text) {
  if (!user_text_ || state_ != kFormShown)
    return;
  for (size_t i = 0; i < text.size(); ++i) {
    // A pair (or a line break) goes in whole or not at all.
    const bool pair =
        i + 1 < text.size() &&
        ((platform::IsHighSurrogate(text[i]) && platform::IsLowSurrogate(text[i + 1])) ||
         (text[i] == u'\r' && text[i + 1] == u'\n'));
    const size_t n = pair ? 2 : 1;
    if (field_.size() + n > kReportTextLimit)
      break;
    // A lone surrogate is no character.
    if (!pair && platform::IsSurrogate(text[i]))
      continue;
    field_.insert(caret_, text.substr(i, n));
    caret_ += n;
    i += n - 1;
  }
}

void ReportForm::NewLine() {
  Type(u"\r\n");
}

void ReportForm::Backspace() {
  if (!user_text_ || state_ != kFormShown || caret_ == 0)
    return;
  const size_t n = InsidePair(caret_ - 1) ? 2 : 1;
  field_.erase(caret_ - n, n);
  caret_ -= n;
}

void ReportForm::Delete() {
  if (!user_text_ || state_ != kFormShown || caret_ >= field_.size())
    return;
  field_.erase(caret_, InsidePair(caret_ + 1) ? 2 : 1);
}

void ReportForm::MoveCaret(int direction) {
  if (!user_text_)
    return;
  if (direction < 0 && caret_ > 0)
    caret_ -= InsidePair(caret_ - 1) ? 2 : 1;
  else if (direction > 0 && caret_ < field_.size())
    caret_ += InsidePair(caret_ + 1) ? 2 : 1;
}

void ReportForm::SetCaret(size_t index) {
  if (!user_text_)
    return;
  caret_ = std::min(index, field_.size());
  if (InsidePair(caret_))
    --caret_;
}

bool ReportForm::FormMouseMove(int x, int y) {
  if (state_ != kFormShown)
    return false;
  if (SendBox().Holds(x, y) && !send_pressed_) {
    send_look_ = kSendHover;
    return true;
  }
  if (CancelBox().Holds(x, y) && !cancel_pressed_) {
    cancel_look_ = kCancelHover;
    return true;
  }
  if (send_look_ == kSendHover || cancel_look_ == kCancelHover) {
    send_look_ = kSendNormal;
    cancel_look_ = kCancelNormal;
    return true;
  }
  return false;
}

bool ReportForm::FormMouseDown(int x, int y) {
  if (state_ != kFormShown)
    return false;
  if (SendBox().Holds(x, y)) {
    send_pressed_ = true;
    cancel_pressed_ = false;
    send_look_ = kSendPressed;
  } else if (CancelBox().Holds(x, y)) {
    cancel_pressed_ = true;
    send_pressed_ = false;
    cancel_look_ = kCancelPressed;
  }
  return true;
}

bool ReportForm::FormMouseUp(int x, int y) {
  if (state_ != kFormShown)
    return false;
  send_pressed_ = cancel_pressed_ = false;
  send_look_ = kSendNormal;
  cancel_look_ = kCancelNormal;
  // By the release point, wherever the press was.
  if (SendBox().Holds(x, y))
    state_ = kSendRequested;
  else if (CancelBox().Holds(x, y) || CloseBox().Holds(x, y))
    state_ = kCloseRequested;
  return true;
}

void ReportForm::UploadFinished(int result, int work_right, int work_bottom) {
  if (state_ != kSendRequested)
    return;
  if (result == 0) {
    state_ = kSent;
    return;
  }
  // Every failure (also "nothing to send") shows the popup.
  state_ = result + 4 >= 5 ? result + 4 : 5;
  PlacePopup(work_right, work_bottom);
  confirm_look_ = kConfirmNormal;
  confirm_pressed_ = false;
}

void ReportForm::PlacePopup(int work_right, int work_bottom) {
  popup_target_x_ = work_right - S(kReportPopupWidth) - S(50);
  popup_x_ = work_right;
  popup_y_ = work_bottom - S(kReportPopupHeight);
}

bool ReportForm::SlideStep() {
  if (!failed() || popup_target_x_ >= popup_x_)
    return false;
  popup_x_ -= S(12);
  return true;
}

bool ReportForm::PopupMouseMove(int x, int y) {
  if (!failed())
    return false;
  if (ConfirmBox().Holds(x, y) && !confirm_pressed_) {
    confirm_look_ = kConfirmHover;
    return true;
  }
  if (confirm_look_ == kConfirmHover) {
    confirm_look_ = kConfirmNormal;
    return true;
  }
  return false;
}

bool ReportForm::PopupMouseDown(int x, int y) {
  if (!failed() || !ConfirmBox().Holds(x, y))
    return false;
  confirm_pressed_ = true;
  confirm_look_ = kConfirmPressed;
  return true;
}

bool ReportForm::PopupMouseUp(int x, int y) {
  if (!failed())
    return false;
  confirm_pressed_ = false;
  confirm_look_ = kConfirmNormal;
  if (ConfirmBox().Holds(x, y))
    state_ = kFormShown;  // the form returns with the user's text
  return true;
}

std::u16string_view ReportFailureReason(int code) {
  static constexpr std::u16string_view kReasons[] = {
      u"성공",           u"서버 주소 오류", u"소켓 생성 오류", u"소켓 연결 오류",
      u"소켓 설정 오류", u"전송 오류",      u"응답 오류",      u"연결 끊김",
      u"연결 종료 오류", u"파일 경로 오류", u"노맥 오류",
  };
  if (code >= 0 && code < static_cast<int>(std::size(kReasons)))
    return kReasons[code];
  return u"알 수 없는 오류";
}

}  // namespace vesk::window
