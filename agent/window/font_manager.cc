#include "agent/window/font_manager.h"

#include "agent/window/resources.h"

namespace vesk::window {

FontManager::FontManager(std::function<int(int)> scaler, std::shared_ptr<IFontResource> resource)
    : scaler_(std::move(scaler)), resource_(std::move(resource)) {}

void FontManager::LoadFaces() const {
  // The faces are large: they are read at the first font asked for (the
  // window's first paint), not while the program starts.
  if (loaded_)
    return;
  loaded_ = true;
  if (!resource_)
    return;
  if (auto bytes = FindFontResource(resource_->RegularId()))
    regular_ = gfx::FontFace::FromMemory(bytes);
  if (auto bytes = FindFontResource(resource_->BoldId()))
    bold_ = gfx::FontFace::FromMemory(bytes);
}

const gfx::FontFace* FontManager::regular_face() const {
  rtc::MutexLock lock(&mutex_);
  LoadFaces();
  return regular_.get();
}
const gfx::FontFace* FontManager::bold_face() const {
  rtc::MutexLock lock(&mutex_);
  LoadFaces();
  return bold_.get();
}

std::shared_ptr<gfx::FontFace> FontManager::SystemFace() const {
  // The system's message font: the sans-serif face every Debian desktop has.
  static std::shared_ptr<gfx::FontFace> face = gfx::FontFace::FromFile(VESK_FONT_SYSTEM);
  return face;
}

FontPtr FontManager::GetGdiFont(int weight, int size, bool refresh) {
  const int pixel = scaler_(size);
  rtc::MutexLock lock(&mutex_);
  LoadFaces();
  const auto key = std::make_pair(weight, pixel);
  if (auto it = gdi_cache_.find(key); it != gdi_cache_.end()) {
    if (!refresh)
      return it->second;
    gdi_cache_.erase(it);
  }
  std::shared_ptr<gfx::FontFace> face;
  if (resource_)
    face = weight <= 400 ? regular_ : bold_;
  if (!face)
    face = SystemFace();
  if (!face)
    return nullptr;
  auto font = std::make_shared<const gfx::Font>(face, pixel, weight);
  gdi_cache_[key] = font;
  return font;
}

FontPtr FontManager::GetGdiplusFont(bool bold, int size, bool refresh) {
  const int pixel = scaler_(size);
  rtc::MutexLock lock(&mutex_);
  LoadFaces();
  const auto key = std::make_pair(bold, pixel);
  if (auto it = gdiplus_cache_.find(key); it != gdiplus_cache_.end() && !refresh)
    return it->second;
  std::shared_ptr<gfx::FontFace> face;
  int weight = bold ? 700 : 400;
  if (resource_) {
    face = bold ? bold_ : regular_;
  } else {
    face = SystemFace();
    weight = 700;
  }
  if (!face)
    return nullptr;
  auto font = std::make_shared<const gfx::Font>(face, pixel, weight);
  gdiplus_cache_[key] = font;
  return font;
}

TextOffsets FontManager::GetTextOffsets() const {
  if (!resource_)
    return {};
  const float x = static_cast<float>(resource_->HorizontalOffset(0));
  const float y = static_cast<float>(resource_->VerticalOffset(0));
  return {x, y, x, y};
}

void FontManager::ClearCaches() {
  rtc::MutexLock lock(&mutex_);
  gdi_cache_.clear();
  gdiplus_cache_.clear();
}

std::string FontManager::regular_family() const {
  const gfx::FontFace* face = regular_face();
  return face ? face->family_name() : std::string();
}
std::string FontManager::bold_family() const {
  const gfx::FontFace* face = bold_face();
  return face ? face->family_name() : std::string();
}

}  // namespace vesk::window
