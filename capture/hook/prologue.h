#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Decoding and relocation of a function's first instructions, for the hook
// layer: which instructions a patch of a given size overwrites, whether they
// can run elsewhere, and their copy in a trampoline at a given address.

namespace vesk::hook {

// One instruction of the patch window.
struct PrologueInstruction {
  enum class Kind {
    kPlain,   // copied as it is
    kRipMem,  // memory operand relative to rip: displacement rewritten
    kJmp,     // jmp rel8/rel32
    kJcc,     // conditional jump rel8/rel32
    kCall,    // call rel32
    kLoop,    // loop/loope/loopne/jrcxz/jecxz: rel8 only, rewritten around a jump
  };
  Kind kind = Kind::kPlain;
  uint8_t offset = 0;  // from the patch address
  uint8_t length = 0;
  uint8_t condition = 0;      // kJcc: the condition code (low nibble of the opcode)
  uint8_t field_offset = 0;   // kRipMem: the disp32; kLoop: the rel8 (within the instruction)
  uintptr_t destination = 0;  // branch destination, or the address a kRipMem operand names
};

struct Prologue {
  const uint8_t* patch = nullptr;  // where the patch goes (after a leading endbr64)
  bool endbr64 = false;            // the function starts with endbr64 (kept in place)
  size_t copied = 0;               // bytes of whole instructions covering the patch
  bool ends_function = false;      // the last copied instruction never falls through
  std::vector<PrologueInstruction> instructions;
};

constexpr size_t kNearPatchSize = 5;  // jmp rel32
constexpr size_t kFarPatchSize = 14;  // jmp [rip+0]; abs64
constexpr size_t kMaxTrampolineSize = 224;

// Decodes the instructions at function (after an endbr64, which stays) until
// they cover patch_size bytes. readable is how many bytes from function may be
// read. Returns 0, or 9 when the code cannot be moved: undecodable, the
// function ends inside the window (ret, jmp, int3, ...), a branch back into
// the window, or an instruction with no relocatable form.
long AnalyzePrologue(const uint8_t* function, size_t readable, size_t patch_size, Prologue* out);

// Writes the trampoline for prologue as if placed at address at: endbr64 when
// the function has one, the relocated instructions, and a jump back to the
// first byte after the window (none when the window ends the function).
// Branches use rel32 forms where they reach and absolute forms otherwise.
// Returns 0, or 9 when a rip-relative operand cannot reach its address from
// at, or the code would not fit kMaxTrampolineSize.
long BuildTrampoline(const Prologue& prologue, uintptr_t at, std::vector<uint8_t>* out);

// The addresses that the rip-relative operands of the window name: a
// trampoline must lie within 32-bit reach of each of them.
std::vector<uintptr_t> RipAnchors(const Prologue& prologue);

// True when value fits a signed 32-bit displacement.
inline bool FitsRel32(int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace vesk::hook
