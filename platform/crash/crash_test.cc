#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/base/scoped_fd.h"
#include "platform/crash/minidump_writer.h"
#include "platform/test_support/scratch_dir.h"

extern char** environ;

namespace vesk::platform {
namespace {

// Tests run in <build>/tests; ctest also names the build folder.
std::string BuildDir() {
  const char* dir = getenv("VESK_BUILD_DIR");
  return dir && *dir ? dir : "..";
}

// A small reader of minidump files, written from the file format's
// description independently of the writer's own record definitions.
class DumpReader {
 public:
  explicit DumpReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  bool Has(uint64_t offset, uint64_t size) const { return offset + size <= bytes_.size(); }
  uint16_t U16(uint64_t at) const { return Read<uint16_t>(at); }
  uint32_t U32(uint64_t at) const { return Read<uint32_t>(at); }
  uint64_t U64(uint64_t at) const { return Read<uint64_t>(at); }

  // A string record: u32 byte length, UTF-16 text, NUL. ASCII only here.
  std::string String(uint32_t rva) const {
    if (!Has(rva, 4))
      return "<bad rva>";
    const uint32_t bytes = U32(rva);
    if (bytes % 2 != 0 || !Has(rva + 4, uint64_t(bytes) + 2) || U16(rva + 4 + bytes) != 0)
      return "<bad string>";
    std::string text;
    for (uint32_t i = 0; i < bytes; i += 2) {
      const uint16_t unit = U16(rva + 4 + i);
      text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
  }

  // Checks the header and reads the directory: stream type → (size, rva).
  bool ReadDirectory(std::map<uint32_t, std::pair<uint32_t, uint32_t>>* streams) const {
    if (!Has(0, 32) || memcmp(bytes_.data(), "MDMP", 4) != 0)
      return false;
    if ((U32(4) & 0xFFFF) != 0xA793)
      return false;
    const uint32_t count = U32(8);
    const uint32_t directory = U32(12);
    if (!Has(directory, uint64_t(count) * 12))
      return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t entry = directory + uint64_t(i) * 12;
      const uint32_t size = U32(entry + 4);
      const uint32_t rva = U32(entry + 8);
      if (!Has(rva, size))
        return false;
      (*streams)[U32(entry)] = {size, rva};
    }
    return true;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  template <typename T>
  T Read(uint64_t at) const {
    T value{};
    if (Has(at, sizeof(T)))
      memcpy(&value, bytes_.data() + at, sizeof(T));
    else
      ADD_FAILURE() << "read past the end at " << at;
    return value;
  }
  std::vector<uint8_t> bytes_;
};

// One thread of a dump.
struct DumpThread {
  uint32_t tid = 0;
  bool has_context = false;
  uint64_t rsp = 0;
  uint64_t stack_start = 0;
  std::string stack;
};

// What a test learns from a dump.
struct DumpFacts {
  uint32_t exception_thread = 0, exception_code = 0, exception_flags = 0;
  uint64_t exception_address = 0;
  uint64_t rip = 0, rsp = 0;
  uint64_t stack_start = 0;  // of the crashing thread
  std::string stack;
  std::vector<DumpThread> threads;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> modules;  // name, [base, end)
  std::vector<std::string> build_ids;  // per module, from its CodeView record ("" if none)
  std::string system_description;
};

enum : uint32_t {
  kThreadList = 3,
  kModuleList = 4,
  kMemoryList = 5,
  kException = 6,
  kSystemInfo = 7
};

void ParseDump(const DumpReader& dump, DumpFacts* facts) {
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;
  ASSERT_TRUE(dump.ReadDirectory(&streams));
  for (uint32_t type : {kThreadList, kModuleList, kMemoryList, kException, kSystemInfo})
    ASSERT_EQ(streams.count(type), 1u) << type;

  const uint32_t system = streams[kSystemInfo].second;
  ASSERT_GE(streams[kSystemInfo].first, 56u);
  EXPECT_EQ(dump.U16(system), 9);             // x86-64
  EXPECT_GE(dump.bytes()[system + 6], 1);     // processors
  EXPECT_EQ(dump.U32(system + 20), 0x8201u);  // Linux
  facts->system_description = dump.String(dump.U32(system + 24));

  const uint32_t exception = streams[kException].second;
  ASSERT_GE(streams[kException].first, 168u);
  facts->exception_thread = dump.U32(exception);
  facts->exception_code = dump.U32(exception + 8);
  facts->exception_flags = dump.U32(exception + 12);
  facts->exception_address = dump.U64(exception + 24);
  const uint32_t context_size = dump.U32(exception + 160);
  const uint32_t context = dump.U32(exception + 164);
  ASSERT_EQ(context_size, 1232u);
  ASSERT_TRUE(dump.Has(context, context_size));
  EXPECT_EQ(dump.U32(context + 48) & 0x00100000u, 0x00100000u);  // x86-64 context flags
  facts->rsp = dump.U64(context + 152);
  facts->rip = dump.U64(context + 248);

  // Every thread: the crashing one with the exception's context; each stack
  // also in the memory list.
  const uint32_t threads = streams[kThreadList].second;
  const uint32_t thread_count = dump.U32(threads);
  ASSERT_EQ(streams[kThreadList].first, 4 + thread_count * 48u);
  const uint32_t memory = streams[kMemoryList].second;
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> memory_ranges;  // start → (size, rva)
  for (uint32_t i = 0; i < dump.U32(memory); ++i) {
    const uint64_t entry = memory + 4 + uint64_t(i) * 16;
    memory_ranges[dump.U64(entry)] = {dump.U32(entry + 8), dump.U32(entry + 12)};
  }
  bool crashing_listed = false;
  for (uint32_t i = 0; i < thread_count; ++i) {
    const uint64_t entry = threads + 4 + uint64_t(i) * 48;
    DumpThread thread;
    thread.tid = dump.U32(entry);
    thread.stack_start = dump.U64(entry + 24);
    const uint32_t stack_size = dump.U32(entry + 32);
    const uint32_t stack_rva = dump.U32(entry + 36);
    const uint32_t thread_context_size = dump.U32(entry + 40);
    const uint32_t thread_context = dump.U32(entry + 44);
    ASSERT_TRUE(dump.Has(stack_rva, stack_size));
    thread.stack.assign(reinterpret_cast<const char*>(dump.bytes().data()) + stack_rva, stack_size);
    if (stack_size > 0) {
      EXPECT_EQ(memory_ranges[thread.stack_start], std::make_pair(stack_size, stack_rva));
    }
    thread.has_context = thread_context_size == 1232;
    if (thread.has_context) {
      ASSERT_TRUE(dump.Has(thread_context, thread_context_size));
      thread.rsp = dump.U64(thread_context + 152);
    }
    if (thread.tid == facts->exception_thread) {
      crashing_listed = true;
      EXPECT_EQ(thread_context, context);  // same context as the exception
      facts->stack_start = thread.stack_start;
      facts->stack = thread.stack;
    }
    facts->threads.push_back(thread);
  }
  EXPECT_TRUE(crashing_listed);

  const uint32_t modules = streams[kModuleList].second;
  const uint32_t module_count = dump.U32(modules);
  ASSERT_EQ(streams[kModuleList].first, 4 + module_count * 108u);
  for (uint32_t i = 0; i < module_count; ++i) {
    const uint64_t entry = modules + 4 + uint64_t(i) * 108;
    const uint64_t base = dump.U64(entry);
    const uint32_t size = dump.U32(entry + 8);
    facts->modules.push_back({dump.String(dump.U32(entry + 20)), {base, base + size}});
    // CodeView record: "LEpB" and the ELF build id.
    const uint32_t cv_size = dump.U32(entry + 76);
    const uint32_t cv_rva = dump.U32(entry + 80);
    std::string build_id;
    if (cv_size > 4 && dump.Has(cv_rva, cv_size) && dump.U32(cv_rva) == 0x4270454Cu)
      build_id.assign(reinterpret_cast<const char*>(dump.bytes().data()) + cv_rva + 4, cv_size - 4);
    facts->build_ids.push_back(build_id);
  }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk_crash_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string helper = BuildDir() + "/bin/test_helpers/crash_test_helper";
    char resolved[PATH_MAX];
    helper_ = realpath(helper.c_str(), resolved) ? resolved : helper;  // as the dump names it
  }
  void TearDown() override {
    std::error_code error;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, error);
  }
  // Runs the helper with the test's environment and a secret of its own;
  // returns its wait status, its thread id line, stderr and the environment
  // it had.
  int RunHelper(const std::string& mode,
                const std::string& dump_path,
                uint32_t* tid,
                std::string* error_text,
                std::vector<std::string>* environment = nullptr) {
    std::vector<std::string> env_text = {"VESK_CRASH_TEST_SECRET=a-password-nobody-may-see"};
    for (char** e = environ; *e; ++e)
      env_text.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (environment)
      *environment = env_text;
    ScopedFd out_read, out_write, err_read, err_write;
    EXPECT_TRUE(CreatePipe(&out_read, &out_write, O_CLOEXEC));
    EXPECT_TRUE(CreatePipe(&err_read, &err_write, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    std::vector<char*> argv = {const_cast<char*>(helper_.c_str()), const_cast<char*>(mode.c_str()),
                               const_cast<char*>(dump_path.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, helper_.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    out_write.reset();
    err_write.reset();
    std::string text, errors;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_read.get(), buffer, sizeof(buffer))) > 0)
      text.append(buffer, n);
    while ((n = read(err_read.get(), buffer, sizeof(buffer))) > 0)
      errors.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    *tid = 0;
    std::istringstream lines(text);
    others_.clear();
    for (std::string line; std::getline(lines, line);) {
      uint32_t id = 0;
      if (sscanf(line.c_str(), "tid %u", &id) == 1)
        *tid = id;
      else if (unsigned n = 0; sscanf(line.c_str(), "other %u %u", &n, &id) == 2)
        others_[n] = id;
    }
    *error_text = errors;
    return status;
  }
  // Crashes the helper and parses its dump.
  void CrashAndParse(const std::string& mode,
                     int expected_signal,
                     DumpFacts* facts,
                     uint32_t* tid,
                     bool stack_holds_sp = true) {
    const std::string dump_path = dir_ + "/vesk.dmp";
    std::string errors;
    std::vector<std::string> environment;
    const int status = RunHelper(mode, dump_path, tid, &errors, &environment);
    ASSERT_TRUE(WIFSIGNALED(status)) << mode << " status " << status << "\n" << errors;
    EXPECT_EQ(WTERMSIG(status), expected_signal) << mode;
    EXPECT_NE(errors.find("after_dump " + std::to_string(expected_signal)), std::string::npos)
        << errors;
    struct stat st;
    ASSERT_EQ(stat(dump_path.c_str(), &st), 0) << mode;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::vector<uint8_t> bytes = ReadFile(dump_path);
    ParseDump(DumpReader(bytes), facts);
    // Nothing of the program's environment or arguments is in the dump.
    const std::string all(bytes.begin(), bytes.end());
    for (const std::string& entry : environment)
      EXPECT_EQ(all.find(entry), std::string::npos)
          << mode << ": " << entry.substr(0, entry.find('='));
    EXPECT_EQ(all.find(dump_path), std::string::npos);
    EXPECT_EQ(facts->exception_thread, *tid);
    EXPECT_EQ(facts->exception_code, uint32_t(expected_signal));
    EXPECT_EQ(facts->system_description.rfind("Linux ", 0), 0u) << facts->system_description;
    if (stack_holds_sp) {
      EXPECT_GE(facts->rsp, facts->stack_start);
      EXPECT_LT(facts->rsp, facts->stack_start + facts->stack.size());
    }
    unlink(dump_path.c_str());
  }
  bool ModuleHolds(const DumpFacts& facts, const std::string& name_part, uint64_t address) {
    for (const auto& module : facts.modules) {
      if (module.first.find(name_part) != std::string::npos && address >= module.second.first &&
          address < module.second.second)
        return true;
    }
    return false;
  }
  std::string dir_;
  std::string helper_;
  std::map<uint32_t, uint32_t> others_;  // the helper's other threads: number → id
};

TEST_F(CrashTest, NullWriteIsDumpedWithContextStackAndModules) {
  DumpFacts facts;
  uint32_t tid = 0;
  CrashAndParse("segv", SIGSEGV, &facts, &tid);
  EXPECT_EQ(facts.exception_flags, uint32_t(SEGV_MAPERR));
  EXPECT_EQ(facts.exception_address, 0u);
  // The faulting instruction is in the helper itself, and the helper's marker
  // is on the dumped stack.
  EXPECT_TRUE(ModuleHolds(facts, "crash_test_helper", facts.rip)) << std::hex << facts.rip;
  EXPECT_NE(facts.stack.find("VESK-STACK-MARKER"), std::string::npos);
  bool libc = false;
  for (const auto& module : facts.modules)
    libc = libc || module.first.find("libc.so") != std::string::npos;
  EXPECT_TRUE(libc);
  // The helper's build id is the one in its file's notes.
  bool found = false;
  for (size_t i = 0; i < facts.modules.size(); ++i) {
    if (facts.modules[i].first != helper_)
      continue;
    found = true;
    ASSERT_EQ(facts.build_ids[i].size(), 20u);
    const std::vector<uint8_t> file = ReadFile(helper_);
    const std::string contents(file.begin(), file.end());
    EXPECT_NE(contents.find("GNU" + std::string(1, '\0') + facts.build_ids[i]), std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(CrashTest, OtherSignalsAreDumpedAndEndTheProcessTheSameWay) {
  const struct {
    const char* mode;
    int signal;
  } cases[] = {{"abort", SIGABRT}, {"fpe", SIGFPE}, {"ill", SIGILL}, {"thread", SIGSEGV}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    DumpFacts facts;
    uint32_t tid = 0;
    CrashAndParse(c.mode, c.signal, &facts, &tid);
    EXPECT_NE(facts.stack.find("VESK-STACK-MARKER"), std::string::npos);
    EXPECT_NE(facts.rip, 0u);
    if (c.signal == SIGABRT) {
      EXPECT_EQ(int32_t(facts.exception_flags), SI_TKILL);  // sent by abort()
    } else if (c.signal == SIGFPE) {
      EXPECT_EQ(facts.exception_flags, uint32_t(FPE_INTDIV));
    }
  }
}

TEST_F(CrashTest, EveryThreadIsDumpedWithItsRegistersAndStack) {
  DumpFacts facts;
  uint32_t tid = 0;
  CrashAndParse("three", SIGSEGV, &facts, &tid);
  ASSERT_EQ(others_.size(), 2u);
  ASSERT_EQ(facts.threads.size(), 3u);
  std::map<uint32_t, const DumpThread*> by_tid;
  for (const DumpThread& thread : facts.threads) {
    by_tid[thread.tid] = &thread;
    EXPECT_TRUE(thread.has_context) << thread.tid;
    EXPECT_GE(thread.rsp, thread.stack_start);
    EXPECT_LT(thread.rsp, thread.stack_start + thread.stack.size());
  }
  ASSERT_EQ(by_tid.count(tid), 1u);
  EXPECT_NE(by_tid[tid]->stack.find("VESK-STACK-MARKER"), std::string::npos);
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(by_tid.count(others_[i]), 1u) << i;
    const std::string marker = "VESK-OTHER-" + std::to_string(i) + "-MARKER";
    EXPECT_NE(by_tid[others_[i]]->stack.find(marker), std::string::npos) << marker;
  }
}

TEST_F(CrashTest, StackOverflowIsDumpedFromTheAlternateStack) {
  DumpFacts facts;
  uint32_t tid = 0;
  CrashAndParse("overflow", SIGSEGV, &facts, &tid, false);
  EXPECT_TRUE(ModuleHolds(facts, "crash_test_helper", facts.rip)) << std::hex << facts.rip;
  // The stack pointer ran into the guard gap; the stack above it is dumped.
  EXPECT_FALSE(facts.stack.empty());
  EXPECT_GE(facts.stack_start, facts.rsp);
  EXPECT_LT(facts.stack_start - facts.rsp, 2u << 20);
}

TEST_F(CrashTest, APlantedLinkIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  const std::string dump_path = dir_ + "/vesk.dmp";
  ASSERT_EQ(symlink(victim.c_str(), dump_path.c_str()), 0);
  uint32_t tid = 0;
  std::string errors;
  const int status = RunHelper("segv", dump_path, &tid, &errors);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  const std::vector<uint8_t> kept = ReadFile(victim);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

TEST(MinidumpWriterTest, WritesWithoutASignalContext) {
  const test::ScratchDir scratch("vesk_dump_test");
  std::string path = scratch / "dump.XXXXXX";
  ScopedFd fd(mkstemp(path.data()));
  ASSERT_TRUE(fd.is_valid());
  ASSERT_TRUE(WriteMinidump(fd.get(), SIGSEGV, nullptr, nullptr));
  fd.reset();
  DumpFacts facts;
  ParseDump(DumpReader(ReadFile(path)), &facts);
  EXPECT_EQ(facts.exception_thread, uint32_t(syscall(SYS_gettid)));
  EXPECT_EQ(facts.exception_code, uint32_t(SIGSEGV));
  EXPECT_FALSE(facts.stack.empty());
  EXPECT_FALSE(facts.modules.empty());
  unlink(path.c_str());

  EXPECT_FALSE(WriteMinidump(-1, SIGSEGV, nullptr, nullptr));
  const ScopedFd read_only(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(WriteMinidump(read_only.get(), SIGSEGV, nullptr, nullptr));
}

}  // namespace
}  // namespace vesk::platform
