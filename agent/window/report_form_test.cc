#include "agent/window/report_form.h"

#include <gtest/gtest.h>

namespace vesk::window {
namespace {

int At96(int v) {
  return v;
}
int At144(int v) {
  return v * 144 / 96;
}

TEST(ReportForm, TheFieldDropsThePlaceholderAtTheFirstFocusAndKeeps200Characters) {
  ReportForm f(At96);
  EXPECT_EQ(f.field_text(), kReportPlaceholder);
  // Typing before the field had the focus changes nothing; a send sends nothing.
  f.Type(u"x");
  EXPECT_EQ(f.field_text(), kReportPlaceholder);
  EXPECT_EQ(f.Description(), u"");
  f.FocusField();
  EXPECT_EQ(f.field_text(), u"");
  f.Type(std::u16string(201, u'가'));
  EXPECT_EQ(f.field_text(), std::u16string(200, u'가'));
  // A pair that no longer fits whole is not cut in half.
  f.Backspace();
  f.Type(u"\U0001F600");
  EXPECT_EQ(f.field_text().size(), 199u);
  // A second focus keeps the text.
  f.FocusField();
  EXPECT_EQ(f.Description(), std::u16string(199, u'가'));
  // A surrogate without its partner is no character, whatever follows it.
  ReportForm g(At96);
  g.FocusField();
  g.Type(
      u"a\xD800"
      u"b\xDC00"
      u"c\xD800");
  EXPECT_EQ(g.field_text(), u"abc");
}

TEST(ReportForm, TheReleasePointDecidesAndBoundsAreOffTheButtons) {
  struct Case {
    int down_x, down_y, up_x, up_y, state;
  } cases[] = {
      {100, 400, 100, 400, ReportForm::kSendRequested},
      {100, 400, 300, 400, ReportForm::kCloseRequested},  // pressed on send, released on cancel
      {300, 400, 300, 400, ReportForm::kCloseRequested},
      {400, 30, 400, 30, ReportForm::kCloseRequested},  // the close mark
      {100, 400, 16, 400, ReportForm::kFormShown},      // the left bound is off the button
      {100, 400, 219, 400, ReportForm::kFormShown},
      {100, 400, 227, 400, ReportForm::kFormShown},  // between the buttons
  };
  for (const auto& c : cases) {
    ReportForm f(At96);
    f.FormMouseDown(c.down_x, c.down_y);
    f.FormMouseUp(c.up_x, c.up_y);
    EXPECT_EQ(f.state(), c.state) << c.down_x << "," << c.up_x;
    EXPECT_EQ(f.send_look(), ReportForm::kSendNormal);
    EXPECT_EQ(f.cancel_look(), ReportForm::kCancelNormal);
  }
  // Scaled at 144 DPI, the send button ends at 328.
  ReportForm f(At144);
  f.FormMouseUp(320, 600);
  EXPECT_EQ(f.state(), ReportForm::kSendRequested);
}

TEST(ReportForm, LooksFollowThePointer) {
  ReportForm f(At96);
  EXPECT_TRUE(f.FormMouseMove(100, 400));
  EXPECT_EQ(f.send_look(), ReportForm::kSendHover);
  EXPECT_TRUE(f.FormMouseMove(5, 5));
  EXPECT_EQ(f.send_look(), ReportForm::kSendNormal);
  EXPECT_FALSE(f.FormMouseMove(6, 6));
  f.FormMouseDown(300, 400);
  EXPECT_EQ(f.cancel_look(), ReportForm::kCancelPressed);
  // Pressed: moving over it does not turn it to hover.
  f.FormMouseMove(300, 401);
  EXPECT_EQ(f.cancel_look(), ReportForm::kCancelPressed);
}

TEST(ReportForm, AFailureSlidesThePopupInAndConfirmReturnsTheFormWithTheText) {
  ReportForm f(At96);
  f.FocusField();
  f.Type(u"화면이 멈춰요");
  f.FormMouseUp(100, 400);
  ASSERT_EQ(f.state(), ReportForm::kSendRequested);
  f.UploadFinished(3, 1920, 1040);
  EXPECT_TRUE(f.failed());
  EXPECT_EQ(f.failure_code(), 3);
  EXPECT_FALSE(f.field_visible());
  EXPECT_EQ(f.popup_position().x, 1920);
  EXPECT_EQ(f.popup_position().y, 1040 - 176);
  int steps = 0;
  while (f.SlideStep())
    ++steps;
  EXPECT_EQ(steps, 35);
  EXPECT_EQ(f.popup_position().x, 1920 - 420);
  // Confirm: pressed elsewhere does nothing; on the button the form returns.
  EXPECT_FALSE(f.PopupMouseDown(5, 5));
  EXPECT_TRUE(f.PopupMouseDown(100, 130));
  EXPECT_EQ(f.confirm_look(), ReportForm::kConfirmPressed);
  f.PopupMouseUp(100, 130);
  EXPECT_EQ(f.state(), ReportForm::kFormShown);
  EXPECT_EQ(f.Description(), u"화면이 멈춰요");
  // A second send, and this time it goes through.
  f.FormMouseUp(100, 400);
  f.UploadFinished(0, 1920, 1040);
  EXPECT_EQ(f.state(), ReportForm::kSent);
}

TEST(ReportForm, NothingToSendIsAFailureToo) {
  ReportForm f(At96);
  f.FormMouseUp(100, 400);
  f.UploadFinished(11, 1920, 1040);
  EXPECT_TRUE(f.failed());
  EXPECT_EQ(ReportFailureReason(3), u"소켓 연결 오류");
  EXPECT_EQ(ReportFailureReason(11), u"알 수 없는 오류");
}

TEST(ReportForm, PlacementKeepsTheFormOnTheWorkArea) {
  struct Case {
    int left, top, x, y;
  } cases[] = {{100, 100, 185, 210}, {1500, 100, 1920 - 498, 210}, {100, 700, 185, 1040 - 502}};
  for (const auto& c : cases) {
    const ReportPoint p = PlaceReportForm(c.left, c.top, 1920, 1040, At96);
    EXPECT_EQ(p.x, c.x) << c.left;
    EXPECT_EQ(p.y, c.y) << c.top;
  }
}

}  // namespace
}  // namespace vesk::window

namespace vesk::window {
namespace {

// Editing at the caret: a line break and a surrogate pair are one character
// for the caret, Backspace and Delete, and go in whole or not at all.
TEST(ReportForm, TheCaretEditsInPlaceAndStepsOverPairsAndLineBreaks) {
  ReportForm f([](int v) { return v; });
  f.FocusField();
  f.Type(u"ac");
  f.MoveCaret(-1);
  f.Type(u"b");
  EXPECT_EQ(f.field_text(), u"abc");
  EXPECT_EQ(f.caret(), 2u);
  f.NewLine();
  f.Type(u"\U0001F600");
  EXPECT_EQ(f.field_text(), u"ab\r\n\U0001F600c");
  struct Step {
    void (*act)(ReportForm&);
    const char16_t* text;
    size_t caret;
  } steps[] = {
      {[](ReportForm& r) { r.MoveCaret(-1); }, u"ab\r\n\U0001F600c", 4},  // over the pair
      {[](ReportForm& r) { r.MoveCaret(-1); }, u"ab\r\n\U0001F600c", 2},  // over the line break
      {[](ReportForm& r) { r.Delete(); }, u"ab\U0001F600c", 2},
      {[](ReportForm& r) { r.SetCaret(3); }, u"ab\U0001F600c", 2},  // not inside the pair
      {[](ReportForm& r) { r.MoveCaret(1); }, u"ab\U0001F600c", 4},
      {[](ReportForm& r) { r.Backspace(); }, u"abc", 2},
      {[](ReportForm& r) { r.SetCaret(99); }, u"abc", 3},
      {[](ReportForm& r) { r.Delete(); }, u"abc", 3},  // nothing after the caret
  };
  for (const Step& s : steps) {
    s.act(f);
    EXPECT_EQ(f.field_text(), s.text);
    EXPECT_EQ(f.caret(), s.caret);
  }
  // At the limit a line break no longer fits, a single character still does.
  f.Type(std::u16string(196, u'x'));
  EXPECT_EQ(f.field_text().size(), 199u);
  f.NewLine();
  EXPECT_EQ(f.field_text().size(), 199u);
  f.SetCaret(0);
  f.Type(u"yz");
  EXPECT_EQ(f.field_text().substr(0, 2), u"ya");
  EXPECT_EQ(f.field_text().size(), 200u);
}

}  // namespace
}  // namespace vesk::window
