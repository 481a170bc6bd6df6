#include "agent/window/scroll_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::window {
namespace {

ScrollList Accounts(int rows) {
  ScrollList list(kAccountListId);
  list.SetAccountRows(rows);
  return list;
}

TEST(ScrollList, OnlyLongListsScroll) {
  struct Case {
    int id;
    int rows;
    std::vector<int> heights;
    bool scrolls;
  } cases[] = {
      {kAccountListId, 3, {}, false},  // three linked accounts besides the user's own: no thumb
      {kAccountListId, 4, {}, true},
      {kNoticeListId, 0, {84, 84, 80}, false},     // three notices below 249 pixels
      {kNoticeListId, 0, {84, 84, 81}, true},      // ... and at 249
      {kNoticeListId, 0, {70, 70, 70, 70}, true},  // more than three
  };
  for (const Case& c : cases) {
    ScrollList list(c.id);
    if (c.id == kAccountListId)
      EXPECT_EQ(list.SetAccountRows(c.rows), c.scrolls) << c.rows;
    else
      EXPECT_EQ(list.SetNoticeHeights(c.heights), c.scrolls) << c.heights.size();
    // A list that fits ignores the wheel, the keys and the commands.
    list.Wheel(-120, true, 0, &c);
    list.Scroll(kBottom);
    list.Scroll(kPageDown);
    EXPECT_EQ(list.pos > 0, c.scrolls);
  }
}

TEST(ScrollList, CommandsMoveAndStopAtBothEnds) {
  ScrollList list = Accounts(8);
  EXPECT_EQ(list.extent, 8 * 58 - 8);
  // The last of eight rows (59 apart, 42 high) ends at the track's bottom.
  EXPECT_EQ(list.end(), 59 * 7 + 42 - 152);
  struct Step {
    int command;
    double want;
  } steps[] = {{kLineDown, 12}, {kPageDown, 48},  {kLineUp, 36},
               {kPageUp, 0},    {kLineUp, 0},      // never below 0
               {kBottom, 303},  {kLineDown, 303},  // nor past the end
               {kTop, 0}};
  for (const Step& s : steps) {
    list.Scroll(s.command);
    EXPECT_EQ(list.pos, s.want) << "command " << s.command;
  }
  // A target past the end stops at the end; one below 0 at exactly 0.
  list.ScrollTo(290);
  list.Scroll(kPageDown);
  EXPECT_EQ(list.pos, 303);
  EXPECT_TRUE(list.at_end);
  list.ScrollTo(-40);
  EXPECT_EQ(list.pos, 0);
  EXPECT_FALSE(list.at_end);

  // Home goes to the top at once, End to the end.
  list.ScrollTo(100);
  list.Scroll(kTop);
  EXPECT_EQ(list.pos, 0);
  list.Scroll(kBottom);
  EXPECT_EQ(list.pos, 303);
}

TEST(ScrollList, ShrinkingKeepsThePositionInsideTheList) {
  ScrollList list = Accounts(20);
  list.Scroll(kBottom);
  EXPECT_EQ(list.pos, list.end());
  // Fewer rows: the position is held at the new end, not past it.
  list.SetAccountRows(6);
  EXPECT_EQ(list.pos, 59 * 5 + 42 - 152);
  EXPECT_TRUE(list.at_end);
  // More rows keep it where it is.
  list.SetAccountRows(30);
  EXPECT_EQ(list.pos, 59 * 5 + 42 - 152);
  EXPECT_FALSE(list.at_end);
  // A list that fits again goes back to the top; so does an empty one.
  list.SetAccountRows(2);
  EXPECT_EQ(list.pos, 0);
  list.SetAccountRows(0);
  EXPECT_EQ(list.first_visible(), 0);

  ScrollList notices(kNoticeListId);
  notices.SetNoticeHeights(std::vector<int>(10, 84));
  notices.Scroll(kBottom);
  EXPECT_EQ(notices.pos, 10 * 85 - 1 - 249);
  notices.SetNoticeHeights(std::vector<int>(4, 84));
  EXPECT_EQ(notices.pos, 4 * 85 - 1 - 249);
  EXPECT_EQ(notices.first_visible(), 1);  // the first notice's bottom lies above the track
}

TEST(ScrollList, WheelNotchesAddUpOnlyInOneDirectionAndWhileQuick) {
  const int window = 0, other = 0;
  ScrollList list = Accounts(30);
  // One notch of 120 with three lines is 36 pixels.
  list.Wheel(-120, true, 10'000, &window);
  EXPECT_EQ(list.pos, 36);
  // Half notches: the remainder carries over to the next one.
  list.Wheel(-60, true, 10'100, &window);
  EXPECT_EQ(list.pos, 54);
  list.Wheel(-60, true, 10'200, &window);
  EXPECT_EQ(list.pos, 72);
  // A small step leaves a remainder that the next one completes...
  list.Wheel(-5, true, 10'300, &window);
  EXPECT_EQ(list.pos, 73);
  list.Wheel(-5, true, 10'400, &window);
  EXPECT_EQ(list.pos, 75);
  list.Wheel(-5, true, 10'500, &window);
  EXPECT_EQ(list.pos, 76);
  // ...unless more than twice the double-click time has passed,
  list.Wheel(-5, true, 10'500 + kWheelPauseMs + 1, &window);
  EXPECT_EQ(list.pos, 77);
  // or the wheel turns the other way (the rest is dropped: 3 pixels, not 2),
  list.Wheel(10, true, 11'600, &window);
  EXPECT_EQ(list.pos, 74);
  // or the step comes from another window.
  list.Wheel(-5, true, 11'700, &window);
  EXPECT_EQ(list.pos, 75);
  list.Wheel(-5, true, 11'800, &other);
  EXPECT_EQ(list.pos, 76);
  // Up moves up; a horizontal wheel moves the other way round.
  list.Wheel(120, true, 11'900, &other);
  EXPECT_EQ(list.pos, 40);
  list.Wheel(120, false, 12'000, &other);
  EXPECT_EQ(list.pos, 76);
}

TEST(ScrollList, DraggingTheThumbMovesTheContentByTheTrackRatio) {
  ScrollList list = Accounts(8);  // extent 456, thumb 152 / (3 + 1) = 38
  ScrollList::Thumb thumb = list.PlaceThumb();
  EXPECT_EQ(thumb.length, 38);
  EXPECT_EQ(thumb.offset, 0);
  // A press beside the thumb or below it does not grab it.
  list.ThumbButton(280, 160, 0);
  EXPECT_FALSE(list.dragging_thumb());
  list.ThumbButton(289, 152 + 39, 0);
  EXPECT_FALSE(list.dragging_thumb());
  list.ThumbButton(289, 160, 0);
  ASSERT_TRUE(list.dragging_thumb());
  list.ThumbDrag(170);  // 10 pixels down
  EXPECT_NEAR(list.pos, 10.0 * (456 - 152) / (152 - 38), 1e-9);
  EXPECT_EQ(list.direction, kDirectionDragDown);
  // The thumb stays under the pointer.
  EXPECT_EQ(list.PlaceThumb().offset, 10);
  list.ThumbDrag(165);
  EXPECT_NEAR(list.pos, 5.0 * (456 - 152) / (152 - 38), 1e-9);
  // Far past the track: the content stops at its end, the thumb at the bottom.
  list.ThumbDrag(900);
  EXPECT_EQ(list.pos, list.end());
  EXPECT_EQ(list.PlaceThumb().offset, 152 - 38);
  list.ThumbButton(0, 0, 1);
  EXPECT_FALSE(list.dragging_thumb());
  list.ThumbDrag(100);
  EXPECT_EQ(list.pos, list.end());
  // Released at the end, the thumb sits at the bottom of the track.
  EXPECT_EQ(list.PlaceThumb().offset, 152 - 38);
  list.Scroll(kTop);
  EXPECT_EQ(list.PlaceThumb().offset, 0);

  // At 144 DPI the thumb and the track are in device pixels.
  ScrollList wide = Accounts(8);
  wide.set_dpi(144);
  EXPECT_EQ(wide.PlaceThumb().length, 57);
  wide.ThumbButton(289 * 3 / 2, 152 * 3 / 2 + 5, 0);
  EXPECT_TRUE(wide.dragging_thumb());
}

}  // namespace
}  // namespace vesk::window
