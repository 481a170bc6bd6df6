#pragma once

// The agent window's resources by id: the pictures drawn at build time by
// make_resources, and the two font faces (ids 199 regular, 200 bold) read
// from the font files found at build time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vesk::window {

struct ResourceBlob {
  int id;
  const uint8_t* data;
  size_t size;
};
extern const ResourceBlob kBuiltInResources[];
extern const size_t kBuiltInResourceCount;

inline constexpr int kRegularFontResource = 199;
inline constexpr int kBoldFontResource = 200;

// The bytes of resource `id`; empty when there is none.
std::span<const uint8_t> FindResource(int id);
// The bytes of a font resource, read once and kept; null when missing.
std::shared_ptr<const std::vector<uint8_t>> FindFontResource(int id);

// Tests put other bytes (or none) in place of a resource; a null answer
// leaves the built-in one. An empty function restores them all.
using ResourceOverride = std::function<std::optional<std::span<const uint8_t>>(int id)>;
void SetResourceOverride(ResourceOverride override_fn);

}  // namespace vesk::window
