// A process whose OpenGL library has no glXSwapBuffers (this test links no
// OpenGL): the hook is refused with its own code and error, and detaching
// afterwards touches nothing.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "capture/gl/gl_capture.h"
#include "common/src/global_code.h"

namespace vesk::capture::gl {
namespace {

TEST(GlMissingSwapTest, LibraryWithoutSwapBuffersIsRefused) {
  ASSERT_EQ(dlopen("libGLX.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
  void* library = dlopen(VESK_GL_WITHOUT_SWAP, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const InlineHookResult result = InstallSwapBuffersHook();
  EXPECT_EQ(result.status, static_cast<uint32_t>(CILE_GETPROCADDRESS_FAILED));
  EXPECT_EQ(result.status, 12004u);
  EXPECT_EQ(result.attach_code, 77u);
  EXPECT_EQ(result.error, 127u);
  DetachSwapBuffersHook();
}

}  // namespace
}  // namespace vesk::capture::gl
