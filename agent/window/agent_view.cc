#include "agent/window/agent_view.h"

#include <algorithm>

#include "common/src/localized_text.h"
#include "platform/base/strconv.h"
#include "platform/window/window.h"

namespace vesk::window {
namespace {

using gfx::RGB;

constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kGrey = RGB(0x93, 0x98, 0xAA);
constexpr COLORREF kDim = RGB(0x5F, 0x64, 0x71);
constexpr COLORREF kBackground = RGB(0x28, 0x2F, 0x3B);
constexpr COLORREF kHeaderLine = RGB(0x23, 0x2A, 0x35);
constexpr COLORREF kDivider = RGB(0x38, 0x3D, 0x47);
constexpr uint32_t kCentred =
    gfx::DT_CENTER | gfx::DT_VCENTER | gfx::DT_SINGLELINE | gfx::DT_NOCLIP;
// "Centred over several lines": DT_VCENTER does nothing without DT_SINGLELINE.
constexpr uint32_t kCentredLines = gfx::DT_CENTER | gfx::DT_VCENTER | gfx::DT_NOCLIP;

// Resource of each image slot (0: none).
constexpr int kSlotResource[47] = {
    158, 159, 0,   161, 162, 193, 194, 195, 0,   163,  // 0-9
    164, 165, 166, 164, 165, 166, 167, 168, 169, 186,  // 10-19
    187, 188, 0,   0,   0,   170, 171, 172, 173, 174,  // 20-29
    175, 176, 177, 178, 179, 192, 0,   180, 181, 182,  // 30-39
    183, 204, 205, 206, 203, 184, 185,                 // 40-46
};

struct StatusLook {
  int text_id;
  COLORREF colour;
};
StatusLook StatusLine(int status) {
  switch (status) {
    case 0:
      return {4, RGB(0xBF, 0xE2, 0xFF)};
    case 1:
      return {5, RGB(0x88, 0xFF, 0xC0)};
    case 3:
      return {7, kGrey};
    case 5:
    case 6:
    case 7:
      return {6, RGB(0x88, 0xFF, 0xC0)};
    default:
      return {-1, 0};
  }
}

}  // namespace

int ProviderIconIndex(int provider) {
  if (provider >= 1 && provider <= 7)
    return provider;
  return provider == 10 ? 8 : 0;
}

std::u16string VersionLine(std::string_view version_marking, std::string_view product_version) {
  constexpr std::string_view kDefault = "Ver 1.0.0.0";
  std::u16string line;
  if (!version_marking.empty() && version_marking != kDefault)
    line = platform::Utf8ToUtf16(version_marking);
  else if (!product_version.empty())
    line = u"Ver " + platform::Utf8ToUtf16(product_version);
  else
    line = u"Ver 1.0.0.0";
  if (line.size() > 63) {
    size_t keep = 63;
    if (line[keep - 1] >= 0xD800 && line[keep - 1] < 0xDC00)
      --keep;
    line.resize(keep);
  }
  return line;
}

bool PointInRect(int x, int y, int left, int top, int width, int height) {
  return x >= left && x <= left + width && y >= top && y <= top + height;
}

AgentView::AgentView(std::shared_ptr<FontManager> fonts) : fonts_(std::move(fonts)) {
  for (int i = 0; i < 47; ++i)
    slots_[i] = ResourceImage(kSlotResource[i]);
}

int AgentView::S(int v) const {
  return platform::MulDiv(v, state_.dpi, 96);
}

int AgentView::ButtonImage(int kind, int hover) {
  switch (kind) {
    case 0:
      return hover == 1 ? 11 : hover == 15 ? 12 : 10;
    case 1:
      return hover == 2 ? 32 : hover == 16 ? 33 : 31;
    case 2:
      return hover == 3 ? 17 : hover == 17 ? 18 : 16;
    case 3:
      return hover == 4 ? 20 : hover == 18 ? 21 : 19;
    case 5:
      return hover == 6 ? 29 : hover == 20 ? 30 : 28;
    case 6:
      return hover == 7 ? 11 : hover == 21 ? 12 : 10;
    case 9:
      return hover == 11 ? 14 : hover == 25 ? 15 : 13;
    default:
      return -1;
  }
}

bool AgentView::SlideStep() {
  int& o = state_.slide_offset;
  const int d = o <= 150 ? o : 300 - o;
  const int step = d / 6 + 2;
  switch (state_.page) {
    case kPageToNotices:
    case kPageToAccounts:
      o -= step;
      if (o <= 0) {
        o = 0;
        state_.page = state_.page == kPageToNotices ? kPageNotices : kPageAccounts;
        return false;
      }
      return true;
    case kPageFromNotices:
    case kPageFromAccounts:
      o += step;
      if (o >= 300) {
        o = 300;
        state_.page = kPageMain;
        return false;
      }
      return true;
    default:
      return false;
  }
}

void AgentView::AdvanceStatusFrame() {
  ResourceImage& img = slots_[std::clamp(state_.status_image, 0, 8)];
  int frame = img.current_frame() + 1;
  if (frame >= img.frame_count() || frame >= 256)
    frame = 0;
  img.set_current_frame(frame);
}

int AgentView::ButtonState(int id, int pressed_index) const {
  if (state_.hover_button == id + 14)
    return 2;
  if (state_.hover_button == id && !state_.pressed[pressed_index])
    return 1;
  return 0;
}

int AgentView::HitTestButton(int x, int y) const {
  const ViewState& s = state_;
  auto in = [&](int l, int t, int w, int h) { return PointInRect(x, y, S(l), S(t), S(w), S(h)); };
  auto answer = [&](int id, int pressed_index) { return s.pressed[pressed_index] ? id + 14 : id; };
  const int overlay = s.shown_overlay();
  const int sub_page = s.shown_sub_page();
  if (overlay == 301 || overlay == 302 || overlay == 303) {
    const int close_y = overlay == 301 ? 112 : 129;
    if (in(252, close_y, 28, 28))
      return answer(11, 11);
    if (overlay == 301) {
      if (in(32, 229, 115, 40))
        return answer(12, 12);
      if (in(153, 229, 115, 40))
        return answer(13, 13);
    } else if (in(93, overlay == 302 ? 246 : 219, 115, 40)) {
      return answer(14, 14);
    }
    return 0;
  }
  if (sub_page == 102) {
    if (in(252, 112, 28, 28))
      return answer(7, 1);
    if (in(93, 229, 115, 40))
      return answer(8, 8);
    return 0;
  }
  switch (s.page) {
    case kPageMain:
      if (in(258, 10, 28, 28))
        return answer(1, 0);
      if (y >= S(277) && y <= S(313)) {
        if (in(87, 277, 36, 36))
          return answer(3, 3);
        if (in(132, 277, 36, 36))
          return answer(4, 4);
        if (in(177, 277, 36, 36))
          return answer(6, 6);
      }
      return 0;
    case kPageAccounts:
      if (sub_page == 100 || sub_page == 101) {
        if (in(252, sub_page == 100 ? 110 : 92, 28, 28))
          return answer(7, 1);
        if (sub_page == 100)
          return in(93, 230, 115, 40) ? answer(8, 8) : 0;
        if (in(33, 238, 115, 40))
          return answer(8, 8);
        if (in(154, 238, 115, 40))
          return answer(9, 9);
        return 0;
      }
      [[fallthrough]];
    case kPageNotices:
      if (in(258, 10, 28, 28))
        return 1;
      if (in(18, 61, 43, 19))
        return 2;
      return 0;
    default:
      return 0;
  }
}

void AgentView::Paint(gfx::Surface* back, bool refresh) {
  const ViewState& s = state_;
  if (s.page == kPageSignedOut || s.minimized)
    return;
  if (back->width() != client_width() || back->height() != client_height() || !back->ok())
    *back = gfx::Surface(client_width(), client_height());
  PaintContext pc(*back, fonts_);
  gfx::FillRect(*back, Rect{0, 0, back->width(), back->height()}, kBackground);
  // Header.
  pc.DrawImage(&slots_[9], S(14), S(10), S(46), S(28));
  pc.DrawImage(&slots_[ButtonImage(0, s.hover_button)], S(258), S(10), S(28), S(28));
  gfx::Line(*back, 0, S(48), S(300), S(48), kHeaderLine);

  if (s.page != kPageNotices && s.page != kPageAccounts)
    PaintMain(pc, refresh);
  const int ox = s.slide_offset;
  if (s.page != kPageMain) {
    pc.DrawImage(&slots_[ButtonImage(1, s.hover_button)], S(ox + 18), S(64), S(14), S(14));
    pc.DrawLabel(13, 400, GetLocalizedText(9, s.language),
                 s.hover_button == 2 ? RGB(0xEA, 0xEB, 0xEC) : kGrey, kCentred, refresh,
                 R(ox + 37, 61, ox + 61, 80));
  }
  const int dx = s.slide_offset - 300;
  const std::u16string version = s.version_text.empty() ? u"Ver 1.0.0.0" : s.version_text;
  pc.DrawLabel(11, 400, version, kDim, kCentred, refresh, R(dx + 124, 352, dx + 177, 369));
  pc.DrawLabel(10, 400, s.legal_text, kDim, kCentred, refresh, R(dx + 24, 375, dx + 276, 390));
  if (s.page == kPageNotices || s.page == kPageToNotices || s.page == kPageFromNotices)
    PaintNotices(pc, refresh);
  if (s.page == kPageAccounts || s.page == kPageToAccounts || s.page == kPageFromAccounts)
    PaintAccounts(pc, refresh);
  PaintDialogs(pc, refresh);
}

int NoticeTextLines(FontManager* fonts, std::u16string_view text, int box_width, bool refresh) {
  size_t lines = 0;
  if (const FontPtr font = fonts ? fonts->GetGdiFont(400, 13, refresh) : nullptr) {
    lines = gfx::LayoutText(*font, text, box_width, gfx::DT_WORDBREAK).size();
  } else {
    lines = 1;
    for (size_t at = text.find(u"\r\n"); at != std::u16string_view::npos;
         at = text.find(u"\r\n", at + 2))
      ++lines;
  }
  return static_cast<int>(std::max<size_t>(lines, 1));
}

void AgentView::PaintMain(PaintContext& pc, bool refresh) {
  const ViewState& s = state_;
  gfx::Surface& back = pc.target();
  const int dx = s.slide_offset - 300;
  const int status = std::clamp(s.status_image, 0, 8);
  if (kSlotResource[status])
    pc.DrawImage(&slots_[status], S(dx + 50), S(54), S(200), S(166));
  const StatusLook look = StatusLine(status);
  if (look.text_id >= 0)
    pc.DrawLabel(20, 900, GetLocalizedText(look.text_id, s.language), look.colour, kCentred,
                 refresh, R(dx + 101, 230, dx + 198, 259));
  gfx::RoundRect(back, R(dx + 60, 274, dx + 240, 316), S(42), S(42), std::nullopt,
                 GetCachedBrush(0, 0, 18));
  pc.DrawImage(&slots_[ButtonImage(2, s.hover_button)], S(dx + 87), S(277), S(36), S(36),
               kButtonBarArgb);
  pc.DrawImage(&slots_[ButtonImage(3, s.hover_button)], S(dx + 132), S(277), S(36), S(36),
               kButtonBarArgb);
  pc.DrawImage(&slots_[ButtonImage(5, s.hover_button)], S(dx + 177), S(277), S(36), S(36),
               kButtonBarArgb);
  if (s.notice_badge)
    pc.DrawImage(&slots_[35], S(dx + 113), S(284), S(3), S(3), kButtonBarArgb);
}

void AgentView::PaintNotices(PaintContext& pc, bool refresh) {
  ViewState& s = state_;
  const int ox = s.slide_offset;
  pc.DrawLabel(15, 700, GetLocalizedText(21, s.language), kWhite, kCentred, refresh,
               R(ox + 136, 60, ox + 164, 82));
  if (s.notices.empty()) {
    pc.DrawLabel(13, 400, GetLocalizedText(22, s.language), kGrey, kCentred, refresh,
                 R(ox + 18, 208, ox + 282, 227));
    return;
  }
  // At most five notices from the first one still in sight, each at its own
  // place in the list, clipped to the list's rectangle.
  ScrollList& list = s.notice_list;
  const Rect rect = R(ox + 18, 104, ox + 282, 353);
  gfx::Surface area = ListArea(rect);
  PaintContext lc(area, fonts_);
  const int right = rect.width();
  const int scrolled = static_cast<int>(list.pos);
  const int first = list.first_visible();
  for (int n = first; n < static_cast<int>(s.notices.size()) && n < first + 5; ++n) {
    const NoticeRow& row = s.notices[n];
    const int top = n < static_cast<int>(list.notice_tops().size()) ? list.notice_tops()[n] : 0;
    int y = S(top - scrolled);
    if (y >= area.height())
      break;
    if (!row.title.empty()) {
      lc.DrawLabel(14, 700, row.title, kGrey,
                   gfx::DT_SINGLELINE | gfx::DT_WORDBREAK | gfx::DT_WORD_ELLIPSIS, refresh,
                   Rect{0, y, right, y + S(19)});
      y += S(19) + S(2);
    }
    if (row.body.size() > 1) {
      lc.DrawLabel(13, 400, row.body, kDim, gfx::DT_WORDBREAK | gfx::DT_NOCLIP, refresh,
                   Rect{0, y, right, y + S(40)});
      // As many lines as the text takes, wrapped ones included, so the next
      // part of the notice never lands on the body's last line.
      y += S(19) * NoticeTextLines(fonts_.get(), row.body, S(264), refresh) + S(2);
    }
    int x = 0;
    if (row.value != 0) {
      // The notice carries the icon index already (provider 10 is index 8).
      if (row.value >= 1 && row.value <= 8)
        lc.DrawImage(&slots_[36 + row.value], S(5) - 5, y - 1, S(16), S(17));
      x = S(16) + 4;
    }
    if (row.extra.size() > 1) {
      lc.DrawLabel(13, 400, row.extra, kDim,
                   gfx::DT_WORDBREAK | gfx::DT_NOCLIP | gfx::DT_WORD_ELLIPSIS, refresh,
                   Rect{x, y, right, y + S(19)});
      y += S(19) + S(2);
    }
    if (!row.time.empty()) {
      lc.DrawLabel(11, 400, row.time, kDim, gfx::DT_WORDBREAK | gfx::DT_NOCLIP, refresh,
                   Rect{0, y, right, y + S(17)});
      y += S(17);
    }
    if (n + 1 < static_cast<int>(s.notices.size())) {
      y += S(10);
      gfx::Line(area, 0, y, right, y, kDivider);
    }
  }
  PaintThumb(area, list, ox);
  gfx::Blit(pc.target(), rect.left, rect.top, area);
}

gfx::Surface AgentView::ListArea(const Rect& rect) const {
  // The list's rectangle widened by 9 pixels to the right, for the thumb.
  gfx::Surface area(rect.width() + S(9), rect.height());
  gfx::FillRect(area, Rect{0, 0, area.width(), area.height()}, kBackground);
  return area;
}

void AgentView::PaintThumb(gfx::Surface& area, ScrollList& list, int ox) {
  list.set_dpi(state_.dpi);
  const ScrollList::Thumb thumb = list.PlaceThumb();
  if (thumb.length <= 0)
    return;
  const int left = S(ox + 287) - S(ox + 18);
  gfx::FillRect(area, Rect{left, thumb.offset, left + S(4), thumb.offset + thumb.length}, kDivider);
}

void AgentView::PaintAccounts(PaintContext& pc, bool refresh) {
  ViewState& s = state_;
  gfx::Surface& back = pc.target();
  const int ox = s.slide_offset;
  pc.DrawLabel(15, 700, GetLocalizedText(14, s.language), kWhite, kCentred, refresh,
               R(ox + 107, 60, ox + 194, 82));
  pc.DrawLabel(11, 400, GetLocalizedText(15, s.language), kGrey, kCentredLines, refresh,
               R(ox + 79, 322, ox + 221, 390));
  gfx::RoundRect(back, R(ox + 18, 93, ox + 282, 144), S(10), S(10), GetCachedPen(0, 0, 15),
                 GetCachedBrush(0, 0, 19));
  // The signed-in line: icon and text centred together, or cut from x 23.
  const int p = ProviderIconIndex(s.signed_in_provider);
  FontPtr measure = pc.TextFont(13, 700, refresh);
  const int w = measure ? measure->TextWidth(s.signed_in_line) : 0;
  const int iw = p ? S(16) : 0;
  const bool cut = 4 + w + iw >= S(264);
  const int x = cut ? S(ox + 23) : S(ox + 18) + (S(264) - (4 + w + iw)) / 2;
  if (p)
    pc.DrawImage(&slots_[36 + p], x, S(110), S(16), S(17));
  const int left = x + iw + 4;
  const int right = cut ? left + S(236) : left + w + S(30);
  pc.DrawLabel(14, 700, s.signed_in_line, RGB(0x88, 0xFF, 0xC0),
               gfx::DT_SINGLELINE | gfx::DT_WORDBREAK | (cut ? gfx::DT_WORD_ELLIPSIS : 0), refresh,
               Rect{left, S(110), right, S(144)});
  // The account rows from the first one in sight, 59 pixels apart, clipped
  // to the list's rectangle; row coordinates are the area's.
  ScrollList& list = s.account_list;
  const Rect rect = R(ox + 18, 152, ox + 282, 304);
  gfx::Surface area = ListArea(rect);
  PaintContext lc(area, fonts_);
  const int scrolled = static_cast<int>(list.pos);
  const int first = list.first_visible();
  auto ax = [&](int v) { return S(ox + v) - rect.left; };
  s.first_account_top = S(152 + first * ScrollList::kRowPitch - scrolled);
  for (int i = first; i < static_cast<int>(s.accounts.size()); ++i) {
    const AccountRow& row = s.accounts[i];
    const int t = S(i * ScrollList::kRowPitch - scrolled);
    if (t >= area.height())
      break;
    const int b = t + S(ScrollList::kRowHeight);
    const int pi = ProviderIconIndex(row.type);
    if (pi)
      lc.DrawImage(&slots_[36 + pi], ax(23), t - 1, S(16), S(17));
    const bool named = (row.type >= 1 && row.type <= 7) || row.type == 10;
    const int text_left = named ? ax(43) : ax(23);
    const std::u16string& first_line =
        (named || row.type == 8 || row.type == 9) ? row.display_name : row.masked_email;
    lc.DrawLabel(13, 400, first_line, kGrey,
                 gfx::DT_SINGLELINE | gfx::DT_WORDBREAK | gfx::DT_WORD_ELLIPSIS, refresh,
                 Rect{text_left, t, ax(230), b});
    lc.DrawLabel(13, 400, row.time, kDim, gfx::DT_SINGLELINE, refresh,
                 Rect{ax(23), t + S(21), ax(230), b});
    lc.DrawImage(&slots_[row.enabled ? 45 : 46], ax(240), t + S(11), S(37), S(20));
    if (i + 1 < static_cast<int>(s.accounts.size()))
      gfx::Line(area, ax(23), t + S(50), ax(277), t + S(50), kDivider);
  }
  PaintThumb(area, list, ox);
  gfx::Blit(back, rect.left, rect.top, area);
  if (s.no_linked_account)
    pc.DrawLabel(14, 400, GetLocalizedText(24, s.language), kGrey, kCentred, refresh,
                 R(ox + 18, 224, ox + 282, 243));
  if (s.dialogs_enabled && (s.sub_page == 100 || s.sub_page == 101))
    PaintDialog(pc, s.sub_page, refresh);
}

int AgentView::AccountSwitchAt(int x, int y) const {
  const ViewState& s = state_;
  // The switch column over the whole list; one band per row in sight.
  if (s.accounts.empty() || !PointInRect(x, y, S(240), S(152), S(37), S(152)))
    return -1;
  const int first = s.account_list.first_visible();
  for (int r = 0; r < 5; ++r) {
    const int top = s.first_account_top + S(ScrollList::kRowPitch * r) + S(11);
    if (y >= top && y <= top + S(20)) {
      const int row = first + r;
      return row < static_cast<int>(s.accounts.size()) ? row : -1;
    }
  }
  return -1;
}

void AgentView::PaintDialogs(PaintContext& pc, bool refresh) {
  const ViewState& s = state_;
  if (!s.dialogs_enabled)
    return;
  if (s.sub_page == 102)
    PaintDialog(pc, 102, refresh);
  if (s.overlay == 301 || s.overlay == 302 || s.overlay == 303)
    PaintDialog(pc, s.overlay, refresh);
}

struct AgentView::DialogLayout {
  Rect box, title_rect;
  int title_weight;
  std::u16string title;
  Rect body_rect;
  bool body_lines;
  std::u16string body;
  int close_id, close_kind, close_y;
};

AgentView::DialogLayout AgentView::LayoutOfDialog(int which) const {
  const ViewState& s = state_;
  auto text = [&](int id) { return std::u16string(GetLocalizedText(id, s.language)); };
  DialogLayout d;
  switch (which) {
    case 100:
      d = {R(15, 105, 285, 305),
           R(30, 140, 270, 162),
           400,
           u"실행 중인 런처/게임이 없습니다.",
           R(30, 189, 270, 208),
           false,
           u"확인 후 다시 시도해 주세요.",
           7,
           6,
           110};
      break;
    case 101:
      d = {R(15, 87, 285, 313),
           R(30, 122, 270, 144),
           700,
           u"베스크에 연결하시겠습니까?",
           R(30, 149, 270, 187),
           true,
           u"연결한 계정의 게임을 실행하고\r\n스트리밍할 수 있습니다.",
           7,
           6,
           92};
      break;
    case 102:
      d = {R(15, 107, 285, 304),
           R(30, 142, 270, 164),
           700,
           u"새로운 계정을 찾았어요!",
           R(30, 169, 270, 207),
           true,
           u"계정을 연결하면\r\n게임을 실행하고 스트리밍할 수 있습니다.",
           7,
           6,
           112};
      break;
    case 301:
      d = {R(15, 107, 285, 304),
           R(30, 142, 270, 164),
           400,
           text(30),
           R(30, 169, 270, 207),
           true,
           text(31),
           11,
           9,
           112};
      break;
    case 302:
      d = {R(15, 124, 285, 321),
           R(30, 159, 270, 181),
           700,
           u"로그인 상태를 유지합니다.",
           R(30, 186, 270, 224),
           true,
           u"개인정보 보호를 위해\r\n개인 PC에서만 이용하세요.",
           11,
           9,
           129};
      break;
    default:  // 303
      d = {R(15, 124, 285, 294),
           Rect{},
           400,
           u"",
           R(30, 159, 270, 197),
           true,
           u"개인정보 보호를 위해 PC방 IP에서는\r\n로그인 상태 유지 기능을 사용할 수 없어요.",
           11,
           9,
           129};
      break;
  }
  return d;
}

void AgentView::PaintDialog(PaintContext& pc, int which, bool refresh) {
  const ViewState& s = state_;
  const DialogLayout d = LayoutOfDialog(which);
  gfx::Surface& back = pc.target();
  pc.DrawDialog(Rect{0, 0, back.width(), back.height()}, d.box, S(10), S(10),
                {d.title, d.title_rect, 15, d.title_weight, kWhite, kCentred},
                {d.body, d.body_rect, 13, 400, kGrey, d.body_lines ? kCentredLines : kCentred},
                refresh);
  pc.DrawImage(&slots_[ButtonImage(d.close_kind, s.hover_button)], S(252), S(d.close_y), S(28),
               S(28));
  PaintDialogButtons(pc, which, refresh);
}

void AgentView::PaintDialogButtons(PaintContext& pc, int which, bool refresh) {
  auto text = [&](int id) { return std::u16string(GetLocalizedText(id, state_.language)); };
  auto label = [&](std::u16string_view t, Rect r) {
    return PaintContext::Label{t, r, 13, 400, kBlack, kCentred};
  };
  const std::u16string confirm = text(11);
  switch (which) {
    case 100:
      pc.DrawButton(label(confirm, R(93, 230, 208, 270)), ButtonState(8, 8), R(93, 230, 208, 270),
                    S(10), S(10), refresh);
      break;
    case 101: {
      PaintDialogAccount(pc, refresh);
      pc.DrawButtonPair(label(u"연결", R(33, 238, 148, 278)), label(u"취소", R(154, 238, 269, 278)),
                        ButtonState(8, 8), ButtonState(9, 9), R(33, 238, 148, 278),
                        R(154, 238, 269, 278), S(10), S(10), refresh);
      break;
    }
    case 102:
      pc.DrawButton(label(confirm, R(93, 229, 208, 269)), ButtonState(8, 8), R(93, 229, 208, 269),
                    S(10), S(10), refresh);
      break;
    case 301:
      pc.DrawButtonPair(label(text(32), R(32, 229, 147, 269)),
                        label(text(33), R(153, 229, 268, 269)), ButtonState(12, 12),
                        ButtonState(13, 13), R(32, 229, 147, 269), R(153, 229, 268, 269), S(10),
                        S(10), refresh);
      break;
    case 302:
      pc.DrawButton(label(confirm, R(93, 246, 208, 286)), ButtonState(14, 14), R(93, 246, 208, 286),
                    S(10), S(10), refresh);
      break;
    default:
      pc.DrawButton(label(confirm, R(93, 219, 208, 259)), ButtonState(14, 14), R(93, 219, 208, 259),
                    S(10), S(10), refresh);
      break;
  }
}

void AgentView::PaintDialogAccount(PaintContext& pc, bool refresh) {
  const ViewState& s = state_;
  const AccountRow& a = s.dialog_account;
  const int p = ProviderIconIndex(a.type);
  FontPtr f = pc.TextFont(13, 400, refresh);
  const int w = f ? f->TextWidth(a.display_name) : 0;
  const int iw = p ? S(16) : 0;
  const bool cut = 2 + iw + w >= S(233);
  const int x = cut ? S(30) : S(15) + (S(270) - (2 + iw + w)) / 2;
  if (p)
    pc.DrawImage(&slots_[36 + p], x, S(197), S(16), S(16));
  const int left = p ? x + iw + 2 : x;
  const int right = cut ? left + S(215) : left + w + S(30);
  pc.DrawLabel(13, 400, a.display_name, kGrey,
               gfx::DT_SINGLELINE | gfx::DT_WORDBREAK | (cut ? gfx::DT_WORD_ELLIPSIS : 0), refresh,
               Rect{left, S(197), right, S(218)});
}

}  // namespace vesk::window
