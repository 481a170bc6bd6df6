#include "agent/window/reference_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vesk::test {
namespace {

constexpr double kMaxOffPixels = 0.005;
constexpr int kChannelSlack = 48;
constexpr double kMaxMeanDiff = 1.5;

}  // namespace

void ExpectMatchesReference(const gfx::Surface& shot,
                            const std::string& name,
                            const std::string& folder) {
  const char* src = std::getenv("VESK_SOURCE_DIR");
  const std::filesystem::path ref =
      std::filesystem::path(src ? src : ".") / folder / (name + ".png");
  std::filesystem::create_directories("screenshots");
  shot.SavePng("screenshots/" + name + ".png");
  if (std::getenv("VESK_UPDATE_REFERENCE")) {
    ASSERT_TRUE(shot.SavePng(ref.string()));
    return;
  }
  std::ifstream f(ref, std::ios::binary);
  ASSERT_TRUE(f) << "no reference image " << ref;
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f),
                                   std::istreambuf_iterator<char>()};
  auto want = gfx::DecodePng(bytes);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->width(), shot.width()) << name;
  ASSERT_EQ(want->height(), shot.height()) << name;
  long off = 0;
  double sum = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const gfx::ARGB a = shot.Pixel(x, y), b = want->Pixel(x, y);
      int worst = 0;
      for (int sh = 0; sh < 32; sh += 8) {
        const int d =
            std::abs(static_cast<int>((a >> sh) & 0xFF) - static_cast<int>((b >> sh) & 0xFF));
        worst = std::max(worst, d);
        sum += d;
      }
      off += worst > kChannelSlack;
    }
  const double pixels = static_cast<double>(shot.width()) * shot.height();
  EXPECT_LE(off / pixels, kMaxOffPixels)
      << name << ": " << off << " pixels differ (see screenshots/" << name << ".png)";
  EXPECT_LE(sum / (pixels * 4), kMaxMeanDiff) << name;
}

}  // namespace vesk::test
