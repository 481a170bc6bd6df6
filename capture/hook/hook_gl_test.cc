// Hooks on the system OpenGL library: the entry points a capture module
// hooks are real, rip-relative dispatch stubs of the library.

#include <Zydis/Zydis.h>
#include <dlfcn.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "capture/hook/hook.h"

namespace vesk::hook {
namespace {

using GetErrorFn = unsigned (*)();

std::array<uint8_t, 16> BytesAt(const void* p) {
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), p, bytes.size());
  return bytes;
}

// The first instruction at code, and the absolute address its memory operand
// names (0 when it has none relative to rip).
uintptr_t RipTarget(const void* code) {
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder, code, 15, &insn, ops)))
    return 0;
  for (int i = 0; i < insn.operand_count; ++i) {
    ZyanU64 address;
    if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[i].mem.base == ZYDIS_REGISTER_RIP &&
        ZYAN_SUCCESS(
            ZydisCalcAbsoluteAddress(&insn, &ops[i], reinterpret_cast<uintptr_t>(code), &address)))
      return address;
  }
  return 0;
}

void* g_get_error_real = nullptr;
int g_get_error_calls = 0;
unsigned GetErrorDetour() {
  ++g_get_error_calls;
  return reinterpret_cast<GetErrorFn>(g_get_error_real)();
}
int SwapBuffersDetour(void*, unsigned long) {
  return 0;
}  // never called: no display

TEST(HookGlTest, SwapBuffersAndGetErrorOfTheSystemLibrary) {
  void* gl = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!gl)
    GTEST_SKIP() << "no libGL.so.1: " << dlerror();
  void* swap = dlsym(gl, "glXSwapBuffers");
  void* get_error = dlsym(gl, "glGetError");
  ASSERT_NE(swap, nullptr);
  ASSERT_NE(get_error, nullptr);
  const auto swap_before = BytesAt(swap), get_error_before = BytesAt(get_error);
  const uintptr_t swap_rip = RipTarget(swap), get_error_rip = RipTarget(get_error);
  // Without a context glGetError answers from the library's no-op table.
  const unsigned unhooked = reinterpret_cast<GetErrorFn>(get_error)();

  void* swap_real = swap;
  g_get_error_real = get_error;
  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(UpdateThread(nullptr), 0);
  ASSERT_EQ(Attach(&swap_real, reinterpret_cast<void*>(&SwapBuffersDetour)), 0);
  ASSERT_EQ(Attach(&g_get_error_real, reinterpret_cast<void*>(&GetErrorDetour)), 0);
  ASSERT_EQ(TransactionCommit(), 0);

  EXPECT_NE(BytesAt(swap), swap_before);
  EXPECT_NE(BytesAt(get_error), get_error_before);
  // The trampolines reload the same dispatch pointers from their new place.
  EXPECT_NE(swap_rip, 0u);
  EXPECT_EQ(RipTarget(swap_real), swap_rip);
  EXPECT_EQ(RipTarget(g_get_error_real), get_error_rip);

  g_get_error_calls = 0;
  EXPECT_EQ(reinterpret_cast<GetErrorFn>(get_error)(), unhooked);
  EXPECT_EQ(g_get_error_calls, 1);
  EXPECT_EQ(reinterpret_cast<GetErrorFn>(g_get_error_real)(), unhooked);
  EXPECT_EQ(g_get_error_calls, 1);

  ASSERT_EQ(TransactionBegin(), 0);
  ASSERT_EQ(Detach(&swap_real, reinterpret_cast<void*>(&SwapBuffersDetour)), 0);
  ASSERT_EQ(Detach(&g_get_error_real, reinterpret_cast<void*>(&GetErrorDetour)), 0);
  ASSERT_EQ(TransactionCommit(), 0);
  EXPECT_EQ(swap_real, swap);
  EXPECT_EQ(g_get_error_real, get_error);
  EXPECT_EQ(BytesAt(swap), swap_before);
  EXPECT_EQ(BytesAt(get_error), get_error_before);
  EXPECT_EQ(reinterpret_cast<GetErrorFn>(get_error)(), unhooked);
  EXPECT_EQ(g_get_error_calls, 1);
  // The library stays loaded: other tests of the process may hook it again.
}

}  // namespace
}  // namespace vesk::hook
