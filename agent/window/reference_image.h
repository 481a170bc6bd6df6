#pragma once

// Test helper: a picture compared with a committed reference image.
// VESK_UPDATE_REFERENCE=1 writes the reference anew instead. A picture
// matches when no more than 0.5 % of its pixels differ by more than 48 in a
// channel and the mean channel difference is below 1.5 (text antialiasing
// may move by a level between library versions). Every picture is also
// saved under screenshots/ for a person to look at.

#include <string>

#include "platform/gfx/gfx.h"

namespace vesk::test {

// `folder` is relative to the source tree ($VESK_SOURCE_DIR), e.g.
// "agent/window/testdata"; the reference is <folder>/<name>.png.
void ExpectMatchesReference(const gfx::Surface& shot,
                            const std::string& name,
                            const std::string& folder);

}  // namespace vesk::test
