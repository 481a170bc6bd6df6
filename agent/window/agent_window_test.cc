#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent/window/agent_view.h"
#include "agent/window/font_manager.h"
#include "agent/window/paint_context.h"
#include "agent/window/reference_image.h"
#include "agent/window/report_view.h"
#include "agent/window/resources.h"
#include "common/src/localized_text.h"
#include "platform/base/strconv.h"
#include "platform/gfx/gfx.h"
#include "platform/window/window.h"

namespace vesk::window {
namespace {

using gfx::RGB;

std::shared_ptr<FontManager> Fonts(int dpi = 96) {
  return std::make_shared<FontManager>([dpi](int v) { return platform::MulDiv(v, dpi, 96); },
                                       std::make_shared<VeskFontResource>());
}

// ---- drawing layer -----------------------------------------------------------------

int WriteBytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A 4 x 1 GIF of four frames: frame 0 paints all red (kept), frame 1 paints
// pixel 1 green and is restored to the background, frame 2 paints pixel 2
// blue and is restored to the previous picture, frame 3 paints nothing
// (all transparent) so it shows what the disposals left.
std::vector<uint8_t> DisposalGif() {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, &WriteBytes, &error);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, 4, 1, 2, 0, map);
  struct Frame {
    int disposal, left, width;
    GifPixelType px[4];
  } frames[] = {{DISPOSE_DO_NOT, 0, 4, {0, 0, 0, 0}},
                {DISPOSE_BACKGROUND, 1, 1, {1}},
                {DISPOSE_PREVIOUS, 2, 1, {2}},
                {DISPOSE_DO_NOT, 0, 4, {3, 3, 3, 3}}};
  for (auto& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = f.disposal;
    gcb.TransparentColor = 3;
    GifByteType ext[4];
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&gcb, ext)),
                     ext);
    EGifPutImageDesc(gif, f.left, 0, f.width, 1, false, nullptr);
    EGifPutLine(gif, f.px, f.width);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

TEST(Drawing, GifFramesFollowDisposalAndTransparencyInAnyOrder) {
  const std::vector<uint8_t> bytes = DisposalGif();
  auto pic = gfx::Picture::Decode(bytes);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->frame_count(), 4);
  const gfx::ARGB kBack = 0xFF101010, kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;
  // frame -> expected four pixels
  const std::vector<std::vector<gfx::ARGB>> expected = {
      {kRed, kRed, kRed, kRed},
      {kRed, kGreen, kRed, kRed},
      {kRed, kBack, kBlue, kRed},  // the background disposal left pixel 1 see-through
      {kRed, kBack, kRed, kRed},   // "restore to previous" took the blue back off
  };
  for (int frame : {0, 1, 2, 3, 1, 3, 0, 2}) {
    auto s = pic->ScaledFrame(frame, 4, 1, kBack);
    ASSERT_TRUE(s);
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(s->Pixel(x, 0), expected[frame][x]) << "frame " << frame << " x " << x;
  }
  EXPECT_FALSE(pic->ScaledFrame(4, 4, 1, kBack));
}

TEST(Drawing, BrokenPicturesAreRefused) {
  const std::vector<uint8_t> gif = DisposalGif();
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {'G', 'I', 'F'},
      std::vector<uint8_t>(gif.begin(), gif.begin() + 20),
      {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0}};
  for (const auto& b : bad)
    EXPECT_FALSE(gfx::Picture::Decode(b)) << b.size();
}

TEST(Drawing, ShapesKeepGdiGeometryAndAlphaFillsDim) {
  gfx::Surface s(20, 20);
  gfx::FillRect(s, gfx::Rect{0, 0, 20, 20}, RGB(0x28, 0x2F, 0x3B));
  gfx::FillRect(s, gfx::Rect{2, 2, 5, 5}, RGB(255, 0, 0));
  EXPECT_EQ(s.Pixel(4, 4), 0xFFFF0000u);
  EXPECT_EQ(s.Pixel(5, 5), 0xFF282F3Bu);  // right and bottom edges excluded
  gfx::FillRectArgb(s, gfx::Rect{10, 10, 20, 20}, 0xCC000000);
  // Black at 80 % leaves a fifth of the colour.
  const gfx::ARGB dim = s.Pixel(15, 15);
  EXPECT_NEAR((dim >> 16) & 0xFF, 0x28 / 5.0, 1);
  EXPECT_NEAR((dim >> 8) & 0xFF, 0x2F / 5.0, 1);
  EXPECT_NEAR(dim & 0xFF, 0x3B / 5.0, 1);
  gfx::Line(s, 0, 8, 20, 8, RGB(0, 0, 255));
  EXPECT_EQ(s.Pixel(0, 8), 0xFF0000FFu);
  EXPECT_EQ(s.Pixel(0, 9), 0xFF282F3Bu);
}

TEST(Drawing, TextFollowsDrawTextRules) {
  auto fonts = Fonts();
  FontPtr f = fonts->GetGdiFont(400, 13, false);
  ASSERT_TRUE(f);
  EXPECT_GT(f->line_height(), 13);
  // Line breaks and wrapping.
  EXPECT_THAT(gfx::LayoutText(*f, u"one\r\ntwo\nthree", 1000, 0),
              testing::ElementsAre(u"one", u"two", u"three"));
  EXPECT_THAT(gfx::LayoutText(*f, u"one\r\ntwo", 1000, gfx::DT_SINGLELINE),
              testing::ElementsAre(u"onetwo"));
  const int box = std::max(f->TextWidth(u"alpha beta"), f->TextWidth(u"gamma delta")) + 1;
  ASSERT_LT(box, f->TextWidth(u"alpha beta gamma"));
  const auto wrapped = gfx::LayoutText(*f, u"alpha beta gamma delta", box, gfx::DT_WORDBREAK);
  EXPECT_THAT(wrapped, testing::ElementsAre(u"alpha beta", u"gamma delta"));
  // A wide line is cut with an ellipsis that fits.
  const auto cut = gfx::LayoutText(*f, u"a very long account name here", 60,
                                   gfx::DT_SINGLELINE | gfx::DT_WORD_ELLIPSIS);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0].ends_with(u"...")) << platform::Utf16ToUtf8(cut[0]);
  EXPECT_LE(f->TextWidth(cut[0]), 60);

  // DT_VCENTER moves single lines only; several lines stay at the top.
  auto ink_top = [&](uint32_t format, std::u16string_view text) {
    gfx::Surface s(200, 100);
    gfx::FillRect(s, gfx::Rect{0, 0, 200, 100}, 0);
    gfx::DrawText(s, *f, text, gfx::Rect{0, 0, 200, 100}, format, RGB(255, 255, 255));
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 200; ++x)
        if ((s.Pixel(x, y) & 0xFF) > 128)
          return y;
    return -1;
  };
  EXPECT_GT(ink_top(gfx::DT_CENTER | gfx::DT_VCENTER | gfx::DT_SINGLELINE, u"Hello"), 30);
  EXPECT_LT(ink_top(gfx::DT_CENTER | gfx::DT_VCENTER, u"Hello\r\nWorld"), 15);
  // Clipped to the box unless DT_NOCLIP.
  gfx::Surface s(100, 40);
  gfx::FillRect(s, gfx::Rect{0, 0, 100, 40}, 0);
  gfx::DrawText(s, *f, u"WWWWWWWWWWWW", gfx::Rect{0, 0, 20, 40}, gfx::DT_SINGLELINE,
                RGB(255, 255, 255));
  for (int y = 0; y < 40; ++y)
    for (int x = 20; x < 100; ++x)
      ASSERT_EQ(s.Pixel(x, y) & 0xFF, 0u) << x << "," << y;
}

// ---- fonts ---------------------------------------------------------------------------

TEST(Fonts, WeightPicksTheFaceAndTheCacheHandsOutTheSameFont) {
  auto fonts = Fonts();
  ASSERT_FALSE(fonts->regular_family().empty());
  FontPtr regular = fonts->GetGdiFont(400, 13, false);
  FontPtr bold = fonts->GetGdiFont(401, 13, false);
  EXPECT_EQ(&regular->face(), fonts->regular_face());
  EXPECT_EQ(&bold->face(), fonts->bold_face());
  EXPECT_EQ(fonts->GetGdiFont(700, 13, false), fonts->GetGdiFont(700, 13, false));
  // A refresh makes a new font; the old one still draws.
  FontPtr again = fonts->GetGdiFont(400, 13, true);
  EXPECT_NE(again, regular);
  EXPECT_GT(regular->TextWidth(u"abc"), 0);
  fonts->ClearCaches();
  EXPECT_NE(fonts->GetGdiFont(400, 13, false), again);
  EXPECT_GT(again->TextWidth(u"abc"), 0);
  EXPECT_EQ(fonts->GetTextOffsets(), TextOffsets{});
}

TEST(Fonts, SizesFollowTheScalerAndTheFallbackIsBold) {
  EXPECT_EQ(Fonts(144)->GetGdiplusFont(true, 15, false)->pixel_size(), 23);
  EXPECT_EQ(Fonts(96)->GetGdiplusFont(true, 15, false)->pixel_size(), 15);
  FontManager no_resource([](int v) { return v; }, nullptr);
  EXPECT_EQ(no_resource.GetGdiplusFont(false, 13, false)->weight(), 700);
  EXPECT_EQ(no_resource.GetGdiFont(400, 13, false)->weight(), 400);
  EXPECT_TRUE(no_resource.GetGdiFont(400, 13, false)->face().HasGlyph(U'A'));
}

TEST(Fonts, BothFacesCoverEveryTextTheWindowShows) {
  auto fonts = Fonts();
  std::vector<std::u16string> texts;
  for (int lang = 0; lang < kLanguageCount; ++lang)
    for (int id = 0; id < kLocalizedTextCount; ++id)
      texts.emplace_back(GetLocalizedText(id, lang));
  // The window's own Korean texts.
  for (const char16_t* t :
       {u"실행 중인 런처/게임이 없습니다.", u"확인 후 다시 시도해 주세요.",
        u"베스크에 연결하시겠습니까?", u"연결한 계정의 게임을 실행하고 스트리밍할 수 있습니다.",
        u"새로운 계정을 찾았어요!", u"계정을 연결하면 게임을 실행하고 스트리밍할 수 있습니다.",
        u"로그인 상태를 유지합니다.", u"개인정보 보호를 위해 개인 PC에서만 이용하세요.", u"연결",
        u"취소", u"개인정보 보호를 위해 PC방 IP에서는 로그인 상태 유지 기능을 사용할 수 없어요."})
    texts.emplace_back(t);
  for (const auto& text : texts)
    for (char16_t c : text) {
      if (c < 0x20)
        continue;
      ASSERT_TRUE(fonts->regular_face()->HasGlyph(c)) << std::hex << int(c);
      ASSERT_TRUE(fonts->bold_face()->HasGlyph(c)) << std::hex << int(c);
    }
}

TEST(Fonts, TwoThreadsShareTheManager) {
  auto fonts = Fonts();
  std::thread other([&] {
    for (int i = 0; i < 200; ++i)
      EXPECT_GT(fonts->GetGdiplusFont(i % 2, 13 + i % 3, i % 7 == 0)->TextWidth(u"x"), 0);
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_GT(fonts->GetGdiFont(400 + 300 * (i % 2), 11 + i % 5, false)->TextWidth(u"y"), 0);
    if (i % 50 == 0)
      fonts->ClearCaches();
  }
  other.join();
}

// ---- primitives ----------------------------------------------------------------------

TEST(Primitives, TextFontMapsSizesAndWeights) {
  gfx::Surface s(10, 10);
  PaintContext pc(s, Fonts());
  struct Case {
    int size, weight, want_pixel, want_weight;
  } cases[] = {{14, 700, 13, 400}, {11, 700, 11, 400}, {10, 900, 10, 400}, {20, 900, 20, 900},
               {15, 700, 15, 700}, {13, 400, 13, 400}, {12, 700, 13, 400}};
  for (const auto& c : cases) {
    FontPtr f = pc.TextFont(c.size, c.weight, false);
    EXPECT_EQ(f->pixel_size(), c.want_pixel) << c.size;
    EXPECT_EQ(f->weight(), c.want_weight) << c.size;
  }
  EXPECT_FALSE(PaintContext(s, nullptr).TextFont(13, 400, false));
}

TEST(Primitives, PaletteKinds) {
  EXPECT_EQ(GetCachedPen(1, 0, 10), RGB(0x88, 0xFF, 0xC3));
  EXPECT_EQ(GetCachedPen(2, 0, 11), RGB(0x60, 0xCA, 0x95));
  EXPECT_EQ(GetCachedPen(0, 0, 10), RGB(0x72, 0xFF, 0xB4));
  EXPECT_EQ(GetCachedPen(1, 1, 12), GetCachedPen(2, 1, 12));  // kind 12 follows the second state
  EXPECT_EQ(GetCachedPen(0, 2, 12), RGB(0x63, 0x6A, 0x7A));
  EXPECT_FALSE(GetCachedPen(0, 0, 17));
  EXPECT_FALSE(GetCachedBrush(0, 0, 13));
  EXPECT_EQ(GetCachedBrush(0, 0, 19), RGB(0x20, 0x25, 0x2F));
}

TEST(Primitives, ImagesScaleOncePerSizeAndMissingOnesDrawNothing) {
  ResourceImage gif(158);
  gfx::Surface s(600, 498);
  gif.Draw(s, 0, 0, 300, 249, kBackgroundArgb);
  ASSERT_TRUE(gif.loaded());
  ASSERT_GT(gif.frame_count(), 1);
  for (int f = 0; f < gif.frame_count(); ++f) {
    gif.set_current_frame(f);
    gif.Draw(s, 0, 0, 300, 249, kBackgroundArgb);
  }
  EXPECT_EQ(gif.scale_count(), gif.frame_count());
  for (int f = 0; f < gif.frame_count(); ++f) {
    gif.set_current_frame(f);
    gif.Draw(s, 0, 0, 600, 498, kBackgroundArgb);
  }
  for (int f = 0; f < gif.frame_count(); ++f) {
    gif.set_current_frame(f);
    gif.Draw(s, 0, 0, 600, 498, kBackgroundArgb);
  }
  EXPECT_EQ(gif.scale_count(), 2 * gif.frame_count());
  // Transparent parts are composed over the backdrop.
  EXPECT_EQ(s.Pixel(1, 1), kBackgroundArgb);

  gfx::Surface t(10, 10);
  gfx::FillRect(t, gfx::Rect{0, 0, 10, 10}, RGB(1, 2, 3));
  ResourceImage missing(999);
  missing.Draw(t, 0, 0, 10, 10, kBackgroundArgb);
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(t.Pixel(5, 5), 0xFF010203u);
  // A broken resource likewise, and it is tried again next time.
  static const uint8_t kBroken[] = {'G', 'I', 'F', '8', '9', 'a'};
  SetResourceOverride([](int id) -> std::optional<std::span<const uint8_t>> {
    if (id == 158)
      return std::span<const uint8_t>(kBroken);
    return std::nullopt;
  });
  ResourceImage broken(158);
  broken.Draw(t, 0, 0, 10, 10, kBackgroundArgb);
  EXPECT_FALSE(broken.loaded());
  EXPECT_EQ(t.Pixel(5, 5), 0xFF010203u);
  SetResourceOverride(nullptr);
  broken.Draw(t, 0, 0, 10, 10, kBackgroundArgb);
  EXPECT_TRUE(broken.loaded());
}

// ---- pages ---------------------------------------------------------------------------

TEST(Pages, SlidesTakeThirtyFourStepsEachWay) {
  AgentView view(Fonts());
  view.state().page = kPageToNotices;
  view.state().slide_offset = 300;
  std::vector<int> offsets;
  while (view.SlideStep())
    offsets.push_back(view.state().slide_offset);
  offsets.push_back(view.state().slide_offset);
  EXPECT_EQ(offsets.size(), 34u);
  EXPECT_THAT(std::vector<int>(offsets.begin(), offsets.begin() + 5),
              testing::ElementsAre(298, 296, 294, 291, 288));
  EXPECT_THAT(std::vector<int>(offsets.end() - 5, offsets.end()),
              testing::ElementsAre(8, 5, 3, 1, 0));
  int biggest = 0, prev = 300;
  for (int o : offsets) {
    biggest = std::max(biggest, prev - o);
    prev = o;
  }
  EXPECT_EQ(biggest, 26);
  EXPECT_EQ(view.state().page, kPageNotices);
  view.state().page = kPageFromAccounts;
  int steps = 1;
  while (view.SlideStep())
    ++steps;
  EXPECT_EQ(steps, 34);
  EXPECT_EQ(view.state().page, kPageMain);
  EXPECT_EQ(view.state().slide_offset, 300);
}

TEST(Pages, HitTestFollowsOverlayDialogAndPage) {
  AgentView view(Fonts());
  ViewState& s = view.state();
  struct Case {
    int page, sub_page, overlay, x, y, want;
  } cases[] = {
      {2, 1, 300, 260, 12, 1},    {2, 1, 300, 286, 38, 1},    {2, 1, 300, 287, 38, 0},
      {2, 1, 300, 100, 290, 3},   {2, 1, 300, 150, 290, 4},   {2, 1, 300, 190, 290, 6},
      {2, 1, 300, 100, 276, 0},   {3, 1, 300, 30, 70, 2},     {3, 1, 300, 260, 12, 1},
      {3, 1, 300, 100, 290, 0},   {6, 1, 300, 30, 70, 2},     {6, 100, 300, 260, 115, 7},
      {6, 100, 300, 100, 240, 8}, {6, 101, 300, 260, 95, 7},  {6, 101, 300, 160, 240, 9},
      {2, 102, 300, 100, 240, 8}, {2, 102, 300, 100, 290, 0}, {2, 1, 301, 100, 290, 0},
      {2, 1, 301, 40, 240, 12},   {2, 1, 301, 160, 240, 13},  {2, 1, 302, 100, 250, 14},
      {2, 1, 303, 100, 225, 14},  {2, 1, 303, 255, 130, 11},  {1, 1, 300, 260, 12, 0},
  };
  for (const auto& c : cases) {
    s.page = c.page;
    s.sub_page = c.sub_page;
    s.overlay = c.overlay;
    EXPECT_EQ(view.HitTestButton(c.x, c.y), c.want)
        << c.page << "/" << c.sub_page << "/" << c.overlay << " at " << c.x << "," << c.y;
  }
  // Pressed forms (+14), except the back button and the page's own close box off page 2.
  s = ViewState{};
  s.page = 2;
  s.pressed[0] = true;
  EXPECT_EQ(view.HitTestButton(260, 12), 15);
  s.page = 3;
  s.pressed[7] = true;
  EXPECT_EQ(view.HitTestButton(30, 70), 2);
  // 144 DPI: the close box grows to 387-429 x 15-57.
  s = ViewState{};
  s.page = 2;
  s.dpi = 144;
  EXPECT_EQ(view.HitTestButton(387, 15), 1);
  EXPECT_EQ(view.HitTestButton(429, 57), 1);
  EXPECT_EQ(view.HitTestButton(430, 57), 0);
  EXPECT_EQ(view.client_width(), 450);
  s.dpi = 120;
  EXPECT_EQ(view.client_height(), 513);  // MulDiv rounds 512.5 up
}

TEST(Pages, VersionLineFromTheSettingOrTheProgram) {
  const struct {
    const char* marking;
    const char* product;
    std::u16string line;
  } cases[] = {
      {"Ver 1.0.0.0", "", u"Ver 1.0.0.0"},
      {"", "", u"Ver 1.0.0.0"},
      {"Ver 1.0.0.0", "2.3.4.5", u"Ver 2.3.4.5"},
      {"Ver 3.1.0.7 beta", "2.3.4.5", u"Ver 3.1.0.7 beta"},
      {"버전 3", "", u"버전 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionLine(c.marking, c.product), c.line) << c.marking;
  // A long setting is cut to 63 units, never inside a pair.
  const std::string long_marking = std::string(62, 'v') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(VersionLine(long_marking, "").size(), 62u);
}

TEST(Pages, ButtonImageSlots) {
  struct Case {
    int kind, hover, slot;
  } cases[] = {{0, 1, 11}, {0, 15, 12}, {0, 24, 10}, {1, 2, 32},  {1, 16, 33}, {1, 0, 31},
               {2, 3, 17}, {2, 17, 18}, {3, 4, 20},  {3, 18, 21}, {5, 6, 29},  {5, 20, 30},
               {6, 7, 11}, {6, 21, 12}, {9, 11, 14}, {9, 25, 15}, {9, 1, 13},  {4, 1, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(AgentView::ButtonImage(c.kind, c.hover), c.slot) << c.kind << "/" << c.hover;
}

// ---- screenshots against the committed reference images ----------------------------

// Reference images sit in testdata/ (see reference_image.h).
void ExpectMatchesReference(const gfx::Surface& shot, const std::string& name) {
  test::ExpectMatchesReference(shot, name, "agent/window/testdata");
}

struct Screen {
  const char* name;
  bool all_languages;
  void (*set_up)(ViewState&);
};

void SignedInState(ViewState& s, int language) {
  s = ViewState{};
  s.language = language;
  s.page = kPageMain;
  s.version_text = u"Ver 1.2.3.4";
  s.legal_text = u"© Vesk. All rights reserved.";
  s.signed_in_line = u"[Master Account] pl***@example.com";
  s.signed_in_provider = 1;
}

const Screen kScreens[] = {
    {"main", true, [](ViewState& s) { s.notice_badge = true; }},
    {"main_streaming", false,
     [](ViewState& s) {
       s.status_image = 5;
       s.hover_button = 4;
     }},
    {"notices_empty", true,
     [](ViewState& s) {
       s.page = kPageNotices;
       s.slide_offset = 0;
     }},
    {"notices", true,
     [](ViewState& s) {
       s.page = kPageNotices;
       s.slide_offset = 0;
       s.notices = {
           {u"Streaming has begun.", u"Lumen Quest\r\n- PLAYER1", u"", u"2026-12-26 21:04", 0, 103},
           {u"Account linked", u"[Master Account] pl***@example.com", u"", u"2026-12-26 20:58", 0,
            84},
           {u"Connection lost.", u"", u"", u"2026-12-26 20:51", 0, 65}};
       s.notice_list.SetNoticeHeights({103, 84, 65});
     }},
    {"notices_long_scrolled", false,
     [](ViewState& s) {
       s.page = kPageNotices;
       s.slide_offset = 0;
       std::vector<int> heights;
       auto fonts = Fonts();
       for (int i = 0; i < 12; ++i) {
         const std::u16string n = platform::Utf8ToUtf16(std::to_string(i + 1));
         // The unlink notice's real body wraps onto a second line; every
         // second one is of a phone-number account (provider 10, icon 8).
         const bool unlinked = i % 3 == 1;
         const std::u16string body =
             unlinked ? std::u16string(GetLocalizedText(58, 0)) : u"Lumen Quest\r\n- PLAYER" + n;
         const int lines = NoticeTextLines(fonts.get(), body, 264);
         s.notices.push_back({unlinked ? GetLocalizedText(56, 0) : u"Streaming has begun.", body,
                              unlinked ? u"ga***@example.com" : u"", u"12-26 21:" + n,
                              unlinked ? (i % 2 ? 2 : 8) : 0,
                              19 + 29 + 19 * lines + (unlinked ? 19 : 0) + 17});
         heights.push_back(s.notices.back().height);
       }
       EXPECT_EQ(heights[1], 19 + 29 + 2 * 19 + 19 + 17);
       s.notice_list.SetNoticeHeights(heights);
       s.notice_list.ScrollTo(300);  // the fourth notice's middle at the top
     }},
    {"accounts", true,
     [](ViewState& s) {
       s.page = kPageAccounts;
       s.slide_offset = 0;
       s.no_linked_account = false;
       s.accounts = {
           {u"[Google] ga***@example.com", u"ga***@example.com", u"2026-12-26 20:40", 2, true},
           {u"[Korr] Ranger", u"", u"2026-12-25 11:02", 8, false}};
     }},
    {"accounts_long_scrolled", false,
     [](ViewState& s) {
       s.page = kPageAccounts;
       s.slide_offset = 0;
       s.no_linked_account = false;
       const char16_t* names[] = {u"[Google] ga***@example.com", u"[Korr] Ranger",
                                  u"[Master Account] mi***",     u"[LINE] li***@example.net",
                                  u"[Korr2] Sentinel",           u"[VK] vk***@example.org",
                                  u"[Apple] ap***@example.com",  u"[Facebook] fb***@example.com"};
       const int types[] = {2, 8, 1, 6, 9, 7, 4, 3};
       for (int i = 0; i < 8; ++i)
         s.accounts.push_back({names[i], u"",
                               u"2026-12-2" + platform::Utf8ToUtf16(std::to_string(i)) + u" 10:00",
                               types[i], i % 2 == 0});
       s.account_list.SetAccountRows(8);
       s.account_list.ScrollTo(100);  // the second row half out of sight
     }},
    {"accounts_empty", false,
     [](ViewState& s) {
       s.page = kPageAccounts;
       s.slide_offset = 0;
     }},
    {"slide_to_accounts", false,
     [](ViewState& s) {
       s.page = kPageToAccounts;
       s.slide_offset = 150;
     }},
    {"dialog_100", false,
     [](ViewState& s) {
       s.page = kPageAccounts;
       s.slide_offset = 0;
       s.sub_page = 100;
     }},
    {"dialog_101", true,
     [](ViewState& s) {
       s.page = kPageAccounts;
       s.slide_offset = 0;
       s.sub_page = 101;
       s.hover_button = 8;
       s.dialog_account = {u"[Google] ga***@example.com", u"", u"", 2, false};
     }},
    {"dialog_102", false, [](ViewState& s) { s.sub_page = 102; }},
    {"overlay_301", true,
     [](ViewState& s) {
       s.overlay = 301;
       s.hover_button = 13 + 14;
     }},
    {"overlay_302", false, [](ViewState& s) { s.overlay = 302; }},
    {"overlay_303", false, [](ViewState& s) { s.overlay = 303; }},
};

TEST(Screenshots, EveryPageInEveryLanguageMatchesItsReference) {
  AgentView view(Fonts());
  const char* kLang[] = {"en", "ko", "zh_cn", "zh_tw"};
  for (const Screen& screen : kScreens) {
    for (int lang = 0; lang < (screen.all_languages ? kLanguageCount : 1); ++lang) {
      SignedInState(view.state(), lang);
      screen.set_up(view.state());
      gfx::Surface back(1, 1);
      view.Paint(&back, true);
      ExpectMatchesReference(back, std::string(screen.name) + "_" + kLang[lang]);
    }
  }
}

TEST(Screenshots, PixelsOfTheMainPage) {
  AgentView view(Fonts());
  SignedInState(view.state(), 0);
  gfx::Surface back(1, 1);
  view.Paint(&back, true);
  ASSERT_EQ(back.width(), 300);
  EXPECT_EQ(back.Pixel(5, 100), 0xFF282F3Bu);   // background
  EXPECT_EQ(back.Pixel(150, 48), 0xFF232A35u);  // header line
  EXPECT_EQ(back.Pixel(75, 295), 0xFF313A47u);  // button bar
  view.state().overlay = 302;
  view.Paint(&back, false);
  const gfx::ARGB dim = back.Pixel(5, 100);  // dimmed to a fifth
  EXPECT_NEAR((dim >> 16) & 0xFF, 0x28 / 5.0, 1);
  // Page 1 paints nothing.
  gfx::FillRect(back, gfx::Rect{0, 0, 300, 410}, RGB(1, 2, 3));
  view.state().page = kPageSignedOut;
  view.Paint(&back, false);
  EXPECT_EQ(back.Pixel(150, 200), 0xFF010203u);
  // At 144 DPI the buffer is 450 x 615.
  view.state().page = kPageMain;
  view.state().dpi = 144;
  view.Paint(&back, true);
  EXPECT_EQ(back.width(), 450);
  EXPECT_EQ(back.height(), 615);
}

// ---- the error-report window -------------------------------------------------------

TEST(Drawing, WrappedLinesAreRangesOfTheText) {
  auto fonts = Fonts();
  FontPtr f = fonts->GetGdiFont(400, 13, false);
  const std::u16string text = u"alpha beta gamma delta\r\nsecond";
  const int box = std::max(f->TextWidth(u"alpha beta"), f->TextWidth(u"gamma delta")) + 1;
  const auto runs = gfx::WrapText(*f, text, box, true);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(text.substr(runs[0].begin, runs[0].end - runs[0].begin),
            u"alpha beta ");  // its blank stays with it
  EXPECT_EQ(runs[1].begin, runs[0].end);
  EXPECT_EQ(text.substr(runs[1].begin, runs[1].end - runs[1].begin), u"gamma delta");
  EXPECT_EQ(runs[2].begin, runs[1].end + 2);  // after the line break
  EXPECT_FALSE(runs[2].wrapped);
  EXPECT_THAT(gfx::LayoutText(*f, text, box, gfx::DT_WORDBREAK),
              testing::ElementsAre(u"alpha beta", u"gamma delta", u"second"));
}

// The form and its failure popup. Their texts are the same in every
// language, so each state has one reference image for all four.
TEST(Screenshots, TheErrorReportFormAndPopupMatchTheirReferences) {
  struct Case {
    const char* name;
    int dpi;
    void (*set_up)(ReportForm&);
  } cases[] = {
      {"report_form_empty", 96, [](ReportForm&) {}},
      {"report_form_text", 96,
       [](ReportForm& f) {
         f.FocusField();
         f.Type(u"Streaming stops after a minute.");
         f.NewLine();
         f.Type(
             u"화면이 멈춰요, and the sound goes on for a while after the picture has stopped "
             u"moving");
         f.FormMouseMove(100, 400);  // send in its hover look
       }},
      {"report_popup", 96,
       [](ReportForm& f) {
         f.FormMouseUp(100, 400);
         f.UploadFinished(7, 1920, 1040);
         f.PopupMouseMove(100, 130);
       }},
      {"report_form_144", 144, [](ReportForm& f) { f.FormMouseDown(450, 600); }},  // cancel pressed
  };
  const char* kLang[] = {"en", "ko", "zh_cn", "zh_tw"};
  for (const Case& c : cases) {
    auto scale = [dpi = c.dpi](int v) { return platform::MulDiv(v, dpi, 96); };
    for (int lang = 0; lang < kLanguageCount; ++lang) {
      SetLanguageIndex(lang);
      ReportForm form(scale);
      c.set_up(form);
      ReportView view(Fonts(c.dpi), scale);
      gfx::Surface back(1, 1);
      if (form.failed())
        view.PaintPopup(form, &back, true);
      else
        view.PaintForm(form, true, &back, true);
      SCOPED_TRACE(kLang[lang]);
      ExpectMatchesReference(back, c.name);
      if (HasFailure())
        return;
    }
  }
  SetLanguageIndex(0);
}

TEST(Screenshots, PixelsOfTheErrorReportForm) {
  ReportForm form([](int v) { return v; });
  ReportView view(Fonts(), [](int v) { return v; });
  gfx::Surface back(1, 1);
  view.PaintForm(form, true, &back, true);
  ASSERT_EQ(back.width(), 448);
  ASSERT_EQ(back.height(), 452);
  EXPECT_EQ(back.Pixel(200, 5), 0xFF181D25u);    // header
  EXPECT_EQ(back.Pixel(10, 200), 0xFF20252Fu);   // body
  EXPECT_EQ(back.Pixel(30, 300), 0xFF181D25u);   // the text box
  EXPECT_EQ(back.Pixel(30, 420), 0xFF72FFB4u);   // send, normal
  EXPECT_EQ(back.Pixel(250, 420), 0xFF9398AAu);  // cancel, normal
  // The placeholder in its grey, and no caret before the first click.
  // Pixels of about that colour (text is antialiased).
  auto count = [&](gfx::ARGB colour, const gfx::Rect& r) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        bool near = true;
        for (int sh = 0; sh < 24; sh += 8)
          near = near && std::abs(static_cast<int>((back.Pixel(x, y) >> sh) & 0xFF) -
                                  static_cast<int>((colour >> sh) & 0xFF)) <= 24;
        n += near;
      }
    return n;
  };
  const int placeholder = count(0xFF9398AA, view.FieldBox());
  EXPECT_GT(placeholder, 100);
  // Typed text is drawn in the user's colour and the caret follows it.
  form.FocusField();
  form.Type(u"abc");
  view.PaintForm(form, true, &back, false);
  EXPECT_LT(count(0xFF9398AA, view.FieldBox()), placeholder / 4);  // at most the edges of the text
  EXPECT_GT(count(0xFFF0F1FF, view.FieldBox()), 20);
  const gfx::Rect box = view.FieldBox();
  const int caret_x = box.left + Fonts()->GetGdiFont(400, 13, false)->TextWidth(u"abc");
  EXPECT_EQ(back.Pixel(caret_x, box.top + 2), 0xFFF0F1FFu);
  view.PaintForm(form, false, &back, false);
  EXPECT_EQ(back.Pixel(caret_x, box.top + 2), 0xFF181D25u);
  // A click puts the caret between the characters nearest to it; Home and
  // End go to the ends of the caret's line.
  EXPECT_EQ(view.CaretAt(form, box.left, box.top + 5), 0u);
  EXPECT_EQ(view.CaretAt(form, box.left + 300, box.top + 5), 3u);
  form.SetCaret(1);
  EXPECT_EQ(view.LineStart(form), 0u);
  EXPECT_EQ(view.LineEnd(form), 3u);
  // Many lines scroll so the caret's line stays in view.
  for (int i = 0; i < 30; ++i)
    form.NewLine();
  view.PaintForm(form, true, &back, false);
  EXPECT_EQ(count(0xFFF0F1FF, gfx::Rect{box.left, box.top, box.right, box.top + 15}),
            0);  // "abc" scrolled away
}

}  // namespace
}  // namespace vesk::window
