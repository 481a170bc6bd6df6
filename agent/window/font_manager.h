#pragma once

// The window's fonts: the regular and the bold face of one family carried as
// resources, handed out by (weight, size) and cached. Sizes are logical
// pixels turned into device pixels by the owner's scaler. Fonts are
// ref-counted, so one that leaves the cache (a refresh, ClearCaches) stays
// usable by whoever holds it, and the caches are guarded by one lock: the
// agent window and the error-report window call from their own threads.

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/gfx/gfx.h"
#include "rtc/base/mutex.h"
#include "rtc/base/thread_annotations.h"

namespace vesk::window {

// Names the font resources (ids and text offsets).
class IFontResource {
 public:
  virtual ~IFontResource() = default;
  virtual int RegularId() const = 0;
  virtual int BoldId() const = 0;
  virtual int ThirdId() const = 0;
  virtual int HorizontalOffset(int) const = 0;
  virtual int VerticalOffset(int) const = 0;
};

class VeskFontResource : public IFontResource {
 public:
  int RegularId() const override { return 199; }
  int BoldId() const override { return 200; }
  int ThirdId() const override { return 202; }
  int HorizontalOffset(int) const override { return 0; }
  int VerticalOffset(int) const override { return 0; }
};

struct TextOffsets {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TextOffsets&) const = default;
};

using FontPtr = std::shared_ptr<const gfx::Font>;

class FontManager {
 public:
  FontManager(std::function<int(int)> scaler, std::shared_ptr<IFontResource> resource);

  // The font of `weight` (<= 400 regular face, else bold) at scaler(size)
  // pixels; refresh makes it anew.
  FontPtr GetGdiFont(int weight, int size, bool refresh);
  // The regular or bold face at scaler(size) pixels; without a font resource
  // always the bold system face.
  FontPtr GetGdiplusFont(bool bold, int size, bool refresh);
  TextOffsets GetTextOffsets() const;
  void ClearCaches();

  // The family names the two font files declare (empty when missing).
  std::string regular_family() const;
  std::string bold_family() const;
  const gfx::FontFace* regular_face() const;
  const gfx::FontFace* bold_face() const;

 private:
  std::shared_ptr<gfx::FontFace> SystemFace() const;
  void LoadFaces() const RTC_REQUIRES(mutex_);

  std::function<int(int)> scaler_;
  std::shared_ptr<IFontResource> resource_;
  mutable rtc::Mutex mutex_;
  mutable bool loaded_ RTC_GUARDED_BY(mutex_) = false;
  mutable std::shared_ptr<gfx::FontFace> regular_ RTC_GUARDED_BY(mutex_);
  mutable std::shared_ptr<gfx::FontFace> bold_ RTC_GUARDED_BY(mutex_);
  std::map<std::pair<int, int>, FontPtr> gdi_cache_ RTC_GUARDED_BY(mutex_);
  std::map<std::pair<bool, int>, FontPtr> gdiplus_cache_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk::window
