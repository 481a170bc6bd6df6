#pragma once

// What the agent window shows: its pages (main, notices, linked accounts)
// with their slides and the status animation, the account dialogs and the
// overlays, the two lists, the hit test of its buttons, and the painting of
// all of it into a back buffer. The controller owns one AgentView and feeds
// it the state it reads; everything runs on the UI thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/window/font_manager.h"
#include "agent/window/paint_context.h"
#include "agent/window/scroll_list.h"
#include "platform/gfx/gfx.h"

namespace vesk::window {

// Page states.
inline constexpr int kPageSignedOut = 1;
inline constexpr int kPageMain = 2;
inline constexpr int kPageNotices = 3;
inline constexpr int kPageToNotices = 4;
inline constexpr int kPageFromNotices = 5;
inline constexpr int kPageAccounts = 6;
inline constexpr int kPageToAccounts = 7;
inline constexpr int kPageFromAccounts = 8;
// Overlays and account dialogs.
inline constexpr int kOverlayNone = 300;
inline constexpr int kNoButton = 24;

struct NoticeRow {
  std::u16string title, body, extra, time;
  int value = 0;   // provider icon index, 0 none
  int height = 0;  // its height in the list (made with the notice)
};
struct AccountRow {
  std::u16string display_name;  // made by the controller's display-name rule
  std::u16string masked_email;
  std::u16string time;
  int type = 0;  // provider number
  bool enabled = false;
};

// Provider icon index 0-8 of a provider number: 1-7 the same, 10 is 8, others 0.
int ProviderIconIndex(int provider);
// Inclusive point test of a (x, y, width, height) box.
bool PointInRect(int x, int y, int left, int top, int width, int height);

// How many lines a notice's body takes in the notice list, wrapped lines
// included: drawn in the body's font (13, 400) over `box_width` device pixels
// (S(264) in the list); without fonts, its explicit line breaks. At least 1.
int NoticeTextLines(FontManager* fonts,
                    std::u16string_view text,
                    int box_width,
                    bool refresh = false);

// The window's version line: the `VersionMarking` setting when it is not
// the default "Ver 1.0.0.0", else "Ver " + the program's product version
// when it carries one, else "Ver 1.0.0.0"; at most 63 UTF-16 units, never
// half a character.
std::u16string VersionLine(std::string_view version_marking, std::string_view product_version);

struct ViewState {
  int page = kPageSignedOut;
  int slide_offset = 300;
  int status_image = 0;
  int sub_page = 1;
  int overlay = kOverlayNone;
  int hover_button = kNoButton;
  std::array<bool, 17> pressed{};
  bool notice_badge = false;
  bool dialogs_enabled = true;
  bool minimized = false;
  int dpi = 96;
  int language = 0;
  std::u16string version_text;    // "Ver 1.0.0.0" when empty
  std::u16string legal_text;      // the one-line notice under the version
  std::u16string signed_in_line;  // the signed-in account's display line
  int signed_in_provider = 0;     // its provider number
  // The signed-in user's own account is not among `accounts` (it has no row).
  std::vector<AccountRow> accounts;
  bool no_linked_account = true;
  std::vector<NoticeRow> notices;
  // Dialog 101: the account about to be connected.
  AccountRow dialog_account;
  // The two lists' scroll states, and the top of the first account row the
  // last paint drew (device pixels; the link switches are found from it).
  ScrollList account_list{kAccountListId};
  ScrollList notice_list{kNoticeListId};
  int first_account_top = 0;

  // The overlay and the account dialog as they are shown: none while the
  // dialogs are off (after a log-out until the next sign-out page), so what
  // is not painted takes no click either.
  int shown_overlay() const { return dialogs_enabled ? overlay : kOverlayNone; }
  int shown_sub_page() const { return dialogs_enabled ? sub_page : 1; }
};

class AgentView {
 public:
  explicit AgentView(std::shared_ptr<FontManager> fonts);

  ViewState& state() { return state_; }
  const ViewState& state() const { return state_; }

  int S(int v) const;
  int client_width() const { return S(300); }
  int client_height() const { return S(410); }

  // Paints the whole client area into `back` (made again when the size is
  // not the client size). Nothing on page 1 or while minimised.
  void Paint(gfx::Surface* back, bool refresh);
  // The button under (x, y) (client pixels), 0 for none; id + 14 while the
  // button's pressed flag is set.
  int HitTestButton(int x, int y) const;
  // The account row whose link switch lies under (x, y) (client pixels),
  // counted among the shown rows; -1 for none.
  int AccountSwitchAt(int x, int y) const;
  // Image slot of a button kind in the hover state; -1 for none.
  static int ButtonImage(int kind, int hover);

  // One slide step (the 10 ms timer); false when the timer should stop.
  bool SlideStep();
  // Advances the current status animation by one frame.
  void AdvanceStatusFrame();

  ResourceImage& slot(int index) { return slots_[index]; }

 private:
  void PaintMain(PaintContext& pc, bool refresh);
  void PaintNotices(PaintContext& pc, bool refresh);
  void PaintAccounts(PaintContext& pc, bool refresh);
  gfx::Surface ListArea(const Rect& rect) const;
  void PaintThumb(gfx::Surface& area, ScrollList& list, int ox);
  void PaintDialogs(PaintContext& pc, bool refresh);
  // One dialog (100-102) or overlay (301-303): its box, title, body and
  // close box from its layout, then its buttons.
  void PaintDialog(PaintContext& pc, int which, bool refresh);
  struct DialogLayout;
  DialogLayout LayoutOfDialog(int which) const;
  void PaintDialogButtons(PaintContext& pc, int which, bool refresh);
  // Dialog 101's account line: its provider icon and name, centred between
  // the text and the buttons, cut with an ellipsis when too wide.
  void PaintDialogAccount(PaintContext& pc, bool refresh);
  int ButtonState(int id, int pressed_index) const;
  Rect R(int l, int t, int r, int b) const { return Rect{S(l), S(t), S(r), S(b)}; }

  std::shared_ptr<FontManager> fonts_;
  ViewState state_;
  std::array<ResourceImage, 47> slots_;
};

}  // namespace vesk::window
