#include "agent/window/report_view.h"

#include <algorithm>
#include <cstdlib>

namespace vesk::window {
namespace {

using gfx::RGB;

constexpr COLORREF kHeader = RGB(0x18, 0x1D, 0x25);
constexpr COLORREF kBody = RGB(0x20, 0x25, 0x2F);
constexpr COLORREF kGreyText = RGB(0x93, 0x98, 0xAA);
constexpr COLORREF kUserText = RGB(0xF0, 0xF1, 0xFF);
constexpr COLORREF kPopupText = RGB(0xA5, 0xA5, 0xA5);
constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr uint32_t kCentred = gfx::DT_CENTER | gfx::DT_VCENTER | gfx::DT_SINGLELINE;

// The colour each look draws its button in.
gfx::ARGB LookColour(int look) {
  switch (look) {
    case ReportForm::kSendHover:
      return 0xFF88FFC3;
    case ReportForm::kSendPressed:
      return 0xFF60CA95;
    case ReportForm::kCancelNormal:
      return 0xFF9398AA;
    case ReportForm::kCancelHover:
      return 0xFFCACFE2;
    case ReportForm::kCancelPressed:
      return 0xFF636A7A;
    case ReportForm::kConfirmNormal:
      return 0x33FFFFFF;
    case ReportForm::kConfirmHover:
      return 0x4CFFFFFF;
    case ReportForm::kConfirmPressed:
      return 0x26FFFFFF;
    default:
      return 0xFF72FFB4;  // send, normal
  }
}

void FitBuffer(gfx::Surface* back, int width, int height) {
  if (back->width() != width || back->height() != height)
    *back = gfx::Surface(width, height);
}

}  // namespace

ReportView::ReportView(std::shared_ptr<FontManager> fonts, std::function<int(int)> scale)
    : fonts_(std::move(fonts)), scale_(std::move(scale)) {}

gfx::Rect ReportView::R(int x, int y, int w, int h) const {
  // The font manager's text offsets move and grow every text box.
  const TextOffsets o = fonts_ ? fonts_->GetTextOffsets() : TextOffsets{};
  return gfx::Box(S(x) + static_cast<int>(o.x), S(y) + static_cast<int>(o.y),
                  S(w) + static_cast<int>(o.width), S(h) + static_cast<int>(o.height));
}

ReportView::FieldLayout ReportView::LayOutField(const ReportForm& form, bool refresh) {
  FieldLayout layout;
  layout.font = fonts_ ? fonts_->GetGdiFont(400, 13, refresh) : nullptr;
  if (!layout.font)
    return layout;
  const gfx::Rect box = FieldBox();
  layout.lines = gfx::WrapText(*layout.font, form.field_text(), box.width(), true);
  // The caret's line: the last that starts at or before it (at a wrap the
  // caret stands at the start of the next line).
  for (size_t i = 0; i < layout.lines.size(); ++i)
    if (layout.lines[i].begin <= form.caret())
      layout.caret_line = i;
  const size_t visible =
      std::max<size_t>(1, static_cast<size_t>(box.height() / layout.font->line_height()));
  if (layout.caret_line >= visible)
    layout.first_line = layout.caret_line + 1 - visible;
  return layout;
}

void ReportView::PaintForm(const ReportForm& form,
                           bool caret_shown,
                           gfx::Surface* back,
                           bool refresh) {
  FitBuffer(back, S(kReportFormWidth), S(kReportFormHeight));
  gfx::Surface& t = *back;
  gfx::FillRect(t, gfx::Rect{0, 0, S(448), S(64)}, kHeader);
  gfx::FillRect(t, gfx::Rect{0, S(64), S(448), S(452)}, kBody);
  gfx::FillRect(t, gfx::Rect{S(24), S(88), S(424), S(308)},
                kHeader);  // the text box behind the field
  if (fonts_) {
    if (FontPtr title = fonts_->GetGdiplusFont(true, 15, refresh))
      gfx::DrawText(t, *title, u"오류 제보", R(106, 24, 159, 22), gfx::DT_WORDBREAK, kGreyText);
    if (FontPtr note = fonts_->GetGdiplusFont(false, 12, refresh))
      gfx::DrawText(t, *note, u"오류 설명과 함께 프로그램 로그가 전송됩니다.", R(24, 326, 300, 20),
                    gfx::DT_WORDBREAK, kGreyText);
  }
  gfx::LineArgb(t, static_cast<float>(S(16)), S(369) + 0.5f, static_cast<float>(S(432)),
                S(369) + 0.5f, 0x12FFFFFF);
  logo_.Draw(t, S(24), S(16), S(72), S(32), gfx::ArgbFromColorRef(kHeader));
  close_mark_.Draw(t, S(392), S(16), S(32), S(32), gfx::ArgbFromColorRef(kHeader));

  gfx::RoundedBoxArgb(t, S(16), S(386), S(203), S(50), 8, LookColour(form.send_look()));
  gfx::RoundedBoxArgb(t, S(235), S(386), S(203), S(50), 8, LookColour(form.cancel_look()));
  if (FontPtr label = fonts_ ? fonts_->GetGdiplusFont(false, 13, refresh) : nullptr) {
    gfx::DrawText(t, *label, u"보내기", R(88, 404, 66, 19), kCentred, RGB(0, 0, 0));
    gfx::DrawText(t, *label, u"취소", R(313, 404, 54, 19), kCentred, RGB(0, 0, 0));
  }

  // The text field: its text (or the placeholder) in the field's colours.
  const gfx::Rect box = FieldBox();
  const FieldLayout layout = LayOutField(form, refresh);
  if (!layout.font)
    return;
  const COLORREF colour = form.user_text() ? kUserText : kGreyText;
  const int lh = layout.font->line_height();
  const std::u16string& text = form.field_text();
  for (size_t i = layout.first_line; i < layout.lines.size(); ++i) {
    const int top = box.top + lh * static_cast<int>(i - layout.first_line);
    if (top >= box.bottom)
      break;
    const gfx::TextRun& run = layout.lines[i];
    gfx::DrawText(t, *layout.font, std::u16string_view(text).substr(run.begin, run.end - run.begin),
                  gfx::Rect{box.left, top, box.right, std::min(box.bottom, top + lh)},
                  gfx::DT_SINGLELINE, colour);
  }
  if (caret_shown && form.user_text() && form.field_visible()) {
    const gfx::TextRun& run = layout.lines[layout.caret_line];
    const int x = box.left + layout.font->TextWidth(std::u16string_view(text).substr(
                                 run.begin, form.caret() - run.begin));
    const int top = box.top + lh * static_cast<int>(layout.caret_line - layout.first_line);
    gfx::FillRect(t,
                  gfx::Rect{std::min(x, box.right - 1), top, std::min(x, box.right - 1) + 1,
                            std::min(box.bottom, top + lh)},
                  colour);
  }
}

void ReportView::PaintPopup(const ReportForm& form, gfx::Surface* back, bool refresh) {
  FitBuffer(back, S(kReportPopupWidth), S(kReportPopupHeight));
  gfx::Surface& t = *back;
  // A fresh buffer is black; the popup's see-through black goes over it.
  gfx::FillRect(t, gfx::Rect{0, 0, t.width(), t.height()}, RGB(0, 0, 0));
  gfx::FillRectArgb(t, gfx::Rect{0, 0, S(364), S(176)}, 0xB3000000);
  if (fonts_) {
    if (FontPtr f = fonts_->GetGdiplusFont(false, 16, refresh))
      gfx::DrawText(t, *f, u"오류 제보 실패", R(78, 18, 124, 21), gfx::DT_WORDBREAK, kWhite);
    // Both lines are shown whole, also where the face's line height is more
    // than half the box.
    if (FontPtr f = fonts_->GetGdiplusFont(false, 15, refresh))
      gfx::DrawText(t, *f, u"오류 제보를 보내는데 실패했습니다.\r\n다시 시도해 주세요.",
                    R(78, 39, 276, 38), gfx::DT_WORDBREAK | gfx::DT_NOCLIP, kPopupText);
    if (FontPtr f = fonts_->GetGdiplusFont(false, 13, refresh))
      gfx::DrawText(t, *f, u"ZORLI on", R(78, 82, 82, 17), gfx::DT_WORDBREAK, kPopupText);
  }
  failure_mark_.Draw(t, S(20), S(28), S(38), S(36), 0xFF000000);
  const gfx::Rect confirm = gfx::Box(S(16), S(120), S(332), S(32));
  gfx::FillRectArgb(t, confirm, LookColour(form.confirm_look()));
  if (FontPtr f = fonts_ ? fonts_->GetGdiplusFont(false, 14, refresh) : nullptr)
    gfx::DrawText(t, *f, u"확인", R(16, 120, 332, 32), kCentred, kWhite);
}

size_t ReportView::CaretAt(const ReportForm& form, int x, int y) {
  const FieldLayout layout = LayOutField(form, false);
  if (!layout.font || layout.lines.empty())
    return 0;
  const gfx::Rect box = FieldBox();
  const int row = std::max(0, (y - box.top) / layout.font->line_height());
  const size_t line =
      std::min(layout.lines.size() - 1, layout.first_line + static_cast<size_t>(row));
  const gfx::TextRun& run = layout.lines[line];
  const std::u16string_view text(form.field_text());
  // The nearest position between characters (a pair is one character).
  size_t best = run.begin;
  int best_distance = std::abs(x - box.left);
  for (size_t i = run.begin + 1; i <= run.end; ++i) {
    if (i < run.end && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
      continue;
    const int d =
        std::abs(x - box.left - layout.font->TextWidth(text.substr(run.begin, i - run.begin)));
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

size_t ReportView::LineStart(const ReportForm& form) {
  const FieldLayout layout = LayOutField(form, false);
  return layout.lines.empty() ? 0 : layout.lines[layout.caret_line].begin;
}

size_t ReportView::LineEnd(const ReportForm& form) {
  const FieldLayout layout = LayOutField(form, false);
  return layout.lines.empty() ? form.field_text().size() : layout.lines[layout.caret_line].end;
}

}  // namespace vesk::window
