#pragma once

// The parts of the minidump file format that our writer produces, as packed
// little-endian records (the format packs to 4 bytes; every record here is
// laid out so that no padding is needed). Offsets in the file are "RVAs".

#include <cstdint>

namespace vesk::platform::minidump {

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 42899;         // 0xA793

constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;

constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

#pragma pack(push, 4)

struct Location {
  uint32_t data_size;
  uint32_t rva;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t stream_count;
  uint32_t stream_directory_rva;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint64_t flags;
};

struct Directory {
  uint32_t stream_type;
  Location location;
};

struct SystemInfo {
  uint16_t processor_architecture;
  uint16_t processor_level;
  uint16_t processor_revision;
  uint8_t processor_count;
  uint8_t product_type;
  uint32_t major_version;
  uint32_t minor_version;
  uint32_t build_number;
  uint32_t platform_id;
  uint32_t csd_version_rva;  // a String: the full kernel description
  uint16_t suite_mask;
  uint16_t reserved;
  uint32_t cpu_vendor[3];
  uint32_t cpu_version_information;
  uint32_t cpu_feature_information;
  uint32_t cpu_amd_extended_features;
};

struct Exception {
  uint32_t code;   // the signal number
  uint32_t flags;  // si_code
  uint64_t record;
  uint64_t address;  // the fault address (si_addr), else the instruction
  uint32_t parameter_count;
  uint32_t unused_alignment;
  uint64_t information[15];
};

struct ExceptionStream {
  uint32_t thread_id;
  uint32_t alignment;
  Exception exception;
  Location thread_context;
};

struct MemoryDescriptor {
  uint64_t start;
  Location memory;
};

struct Thread {
  uint32_t thread_id;
  uint32_t suspend_count;
  uint32_t priority_class;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  Location thread_context;
};

struct FixedFileInfo {
  uint32_t words[13];
};

struct Module {
  uint64_t base_of_image;
  uint32_t size_of_image;
  uint32_t checksum;
  uint32_t time_date_stamp;
  uint32_t module_name_rva;  // a String: the file's path
  FixedFileInfo version_info;
  Location cv_record;
  Location misc_record;
  uint64_t reserved0;
  uint64_t reserved1;
};

// The x86-64 register context.
struct ContextAmd64 {
  uint64_t home[6];
  uint32_t context_flags;
  uint32_t mx_csr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t float_save[512];  // FXSAVE layout
  uint8_t vector_register[26 * 16];
  uint64_t vector_control;
  uint64_t debug_control;
  uint64_t last_branch_to_rip;
  uint64_t last_branch_from_rip;
  uint64_t last_exception_to_rip;
  uint64_t last_exception_from_rip;
};

#pragma pack(pop)

static_assert(sizeof(Location) == 8);
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(Exception) == 152);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(__builtin_offsetof(ContextAmd64, rax) == 120);
static_assert(__builtin_offsetof(ContextAmd64, rip) == 248);
static_assert(__builtin_offsetof(ContextAmd64, float_save) == 256);

}  // namespace vesk::platform::minidump
