#include "capture/hook/prologue.h"

#include <Zydis/Zydis.h>

#include <cstring>

#include "capture/hook/hook.h"

namespace vesk::hook {
namespace {

constexpr uint8_t kEndbr64[] = {0xF3, 0x0F, 0x1E, 0xFA};

bool EndsFlow(ZydisMnemonic m) {
  switch (m) {
    case ZYDIS_MNEMONIC_RET:
    case ZYDIS_MNEMONIC_JMP:
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
      return true;
    default:
      return false;
  }
}

bool IsLoopForm(ZydisMnemonic m) {
  return m == ZYDIS_MNEMONIC_LOOP || m == ZYDIS_MNEMONIC_LOOPE || m == ZYDIS_MNEMONIC_LOOPNE ||
         m == ZYDIS_MNEMONIC_JRCXZ || m == ZYDIS_MNEMONIC_JECXZ;
}

void Put8(std::vector<uint8_t>* out, uint8_t b) {
  out->push_back(b);
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// rel32 from the end of an instruction of `length` bytes placed at `here`.
bool Rel32(uintptr_t here, size_t length, uintptr_t destination, int32_t* rel) {
  int64_t delta = static_cast<int64_t>(destination - (here + length));
  if (!FitsRel32(delta))
    return false;
  *rel = static_cast<int32_t>(delta);
  return true;
}

// jmp to destination from `base + out->size()`: rel32 when it reaches, else
// jmp [rip+0] followed by the 64-bit address.
void EmitJmp(std::vector<uint8_t>* out, uintptr_t base, uintptr_t destination) {
  int32_t rel;
  if (Rel32(base + out->size(), 5, destination, &rel)) {
    Put8(out, 0xE9);
    Put32(out, static_cast<uint32_t>(rel));
    return;
  }
  Put8(out, 0xFF);
  Put8(out, 0x25);
  Put32(out, 0);
  Put64(out, destination);
}

}  // namespace

long AnalyzePrologue(const uint8_t* function, size_t readable, size_t patch_size, Prologue* out) {
  *out = Prologue();
  const uint8_t* patch = function;
  if (readable >= sizeof(kEndbr64) && std::memcmp(function, kEndbr64, sizeof(kEndbr64)) == 0) {
    out->endbr64 = true;
    patch += sizeof(kEndbr64);
    readable -= sizeof(kEndbr64);
  }
  out->patch = patch;

  ZydisDecoder decoder;
  if (ZYAN_FAILED(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)))
    return kHookErrorInvalidBlock;

  size_t offset = 0;
  while (offset < patch_size) {
    if (offset >= readable)
      return kHookErrorInvalidBlock;
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(
            ZydisDecoderDecodeFull(&decoder, patch + offset, readable - offset, &insn, ops)))
      return kHookErrorInvalidBlock;

    const uintptr_t ip = reinterpret_cast<uintptr_t>(patch) + offset;
    PrologueInstruction item;
    item.offset = static_cast<uint8_t>(offset);
    item.length = insn.length;

    const bool relative_branch = insn.raw.imm[0].is_relative;
    bool rip_memory = false;
    for (int i = 0; i < insn.operand_count; ++i) {
      if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[i].mem.base == ZYDIS_REGISTER_RIP)
        rip_memory = true;
    }

    if (relative_branch) {
      item.destination = ip + insn.length + static_cast<uintptr_t>(insn.raw.imm[0].value.s);
      if (insn.mnemonic == ZYDIS_MNEMONIC_JMP) {
        item.kind = PrologueInstruction::Kind::kJmp;
      } else if (insn.mnemonic == ZYDIS_MNEMONIC_CALL) {
        item.kind = PrologueInstruction::Kind::kCall;
      } else if (IsLoopForm(insn.mnemonic)) {
        item.kind = PrologueInstruction::Kind::kLoop;
        item.field_offset = insn.raw.imm[0].offset;
      } else if (insn.meta.category == ZYDIS_CATEGORY_COND_BR &&
                 insn.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY &&
                 ((insn.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && (insn.opcode & 0xF0) == 0x70) ||
                  (insn.opcode_map == ZYDIS_OPCODE_MAP_0F && (insn.opcode & 0xF0) == 0x80))) {
        item.kind = PrologueInstruction::Kind::kJcc;
        item.condition = insn.opcode & 0x0F;
      } else {
        return kHookErrorInvalidBlock;  // xbegin and other rare relative forms
      }
    } else if (rip_memory) {
      if (insn.raw.disp.size != 32)
        return kHookErrorInvalidBlock;
      item.kind = PrologueInstruction::Kind::kRipMem;
      item.field_offset = insn.raw.disp.offset;
      item.destination = ip + insn.length + static_cast<uintptr_t>(insn.raw.disp.value);
    } else if (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) {
      return kHookErrorInvalidBlock;  // some other use of rip we do not rewrite
    }

    out->instructions.push_back(item);
    offset += insn.length;
    if (EndsFlow(insn.mnemonic)) {
      // Code after an unconditional end may be another function or padding:
      // overwriting it is only safe when the window ends here.
      if (offset < patch_size)
        return kHookErrorInvalidBlock;
      out->ends_function = true;
    }
  }
  out->copied = offset;

  // A branch into the window would land in the middle of the patch.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(patch);
  for (const auto& item : out->instructions) {
    if (item.kind == PrologueInstruction::Kind::kPlain ||
        item.kind == PrologueInstruction::Kind::kRipMem)
      continue;
    if (item.destination > begin && item.destination < begin + out->copied)
      return kHookErrorInvalidBlock;
    // A jump to the function's own start would now enter the detour.
    if (item.destination == begin && item.kind != PrologueInstruction::Kind::kCall)
      return kHookErrorInvalidBlock;
  }
  return 0;
}

std::vector<uintptr_t> RipAnchors(const Prologue& prologue) {
  std::vector<uintptr_t> anchors;
  for (const auto& item : prologue.instructions) {
    if (item.kind == PrologueInstruction::Kind::kRipMem)
      anchors.push_back(item.destination);
  }
  return anchors;
}

long BuildTrampoline(const Prologue& prologue, uintptr_t at, std::vector<uint8_t>* out) {
  out->clear();
  if (prologue.endbr64)
    out->insert(out->end(), std::begin(kEndbr64), std::end(kEndbr64));

  for (const auto& item : prologue.instructions) {
    const uint8_t* original = prologue.patch + item.offset;
    const uintptr_t here = at + out->size();
    int32_t rel;
    switch (item.kind) {
      case PrologueInstruction::Kind::kPlain:
        out->insert(out->end(), original, original + item.length);
        break;

      case PrologueInstruction::Kind::kRipMem: {
        if (!Rel32(here, item.length, item.destination, &rel))
          return kHookErrorInvalidBlock;
        size_t start = out->size();
        out->insert(out->end(), original, original + item.length);
        std::memcpy(out->data() + start + item.field_offset, &rel, sizeof(rel));
        break;
      }

      case PrologueInstruction::Kind::kJmp:
        EmitJmp(out, at, item.destination);
        break;

      case PrologueInstruction::Kind::kJcc:
        if (Rel32(here, 6, item.destination, &rel)) {
          Put8(out, 0x0F);
          Put8(out, static_cast<uint8_t>(0x80 | item.condition));
          Put32(out, static_cast<uint32_t>(rel));
        } else {
          // The inverted condition skips the jump that follows.
          Put8(out, static_cast<uint8_t>(0x70 | (item.condition ^ 1)));
          size_t skip_at = out->size();
          Put8(out, 0);
          EmitJmp(out, at, item.destination);
          (*out)[skip_at] = static_cast<uint8_t>(out->size() - skip_at - 1);
        }
        break;

      case PrologueInstruction::Kind::kCall:
        if (Rel32(here, 5, item.destination, &rel)) {
          Put8(out, 0xE8);
          Put32(out, static_cast<uint32_t>(rel));
        } else {
          // call [rip+2]; jmp +8; abs64: returns to the instruction after.
          Put8(out, 0xFF);
          Put8(out, 0x15);
          Put32(out, 2);
          Put8(out, 0xEB);
          Put8(out, 8);
          Put64(out, item.destination);
        }
        break;

      case PrologueInstruction::Kind::kLoop: {
        // loop +2 (taken: onto the jump to the destination); jmp over it.
        size_t start = out->size();
        out->insert(out->end(), original, original + item.length);
        (*out)[start + item.field_offset] = 2;
        Put8(out, 0xEB);
        size_t skip_at = out->size();
        Put8(out, 0);
        EmitJmp(out, at, item.destination);
        (*out)[skip_at] = static_cast<uint8_t>(out->size() - skip_at - 1);
        break;
      }
    }
  }

  if (!prologue.ends_function)
    EmitJmp(out, at, reinterpret_cast<uintptr_t>(prologue.patch) + prologue.copied);

  if (out->size() > kMaxTrampolineSize)
    return kHookErrorInvalidBlock;
  return 0;
}

}  // namespace vesk::hook
