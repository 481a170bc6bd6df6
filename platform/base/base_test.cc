#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "gtest/gtest.h"
#include "platform/base/base64.h"
#include "platform/base/errno_text.h"
#include "platform/base/last_error.h"
#include "platform/base/mutex.h"
#include "platform/base/names.h"
#include "platform/base/paths.h"
#include "platform/base/process_info.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/scoped_ptr.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/base/tick.h"
#include "platform/base/win_types.h"
#include "platform/test_support/scratch_dir.h"
#include "platform/test_support/wait.h"

namespace vesk::platform {
namespace {

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1);
static_assert(sizeof(FILETIME) == 8 && sizeof(GUID) == 16);
static_assert(SUCCEEDED(S_OK) && FAILED(E_FAIL));

TEST(LastErrorTest, IsPerThread) {
  SetLastError(kErrorAlreadyExists);
  uint32_t seen_in_thread = 1;
  std::thread([&] { seen_in_thread = GetLastError(); }).join();
  EXPECT_EQ(seen_in_thread, 0u);
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  const uint8_t bytes[] = {0xFB, 0xFF, 0x00, 'a', 'b'};
  EXPECT_EQ(Base64Encode(bytes, 0), "");
  EXPECT_EQ(Base64Encode(bytes, 1), "+w==");
  EXPECT_EQ(Base64Encode(bytes, 2), "+/8=");
  EXPECT_EQ(Base64Encode(bytes, 3), "+/8A");
  EXPECT_EQ(Base64Encode(bytes, 5), "+/8AYWI=");
  EXPECT_EQ(Base64Length(5), 8u);
}

TEST(ErrnoTextTest, NumberAndText) {
  EXPECT_EQ(ErrnoText(ENOENT), "2 (No such file or directory)");
  EXPECT_EQ(ErrnoText(-5).rfind("-5 (", 0), 0u);
}

// The holder is known after a lock, a pair lock and a wait that another
// thread's lock fell into.
TEST(MutexTest, AssertHeldKnowsTheHolder) {
  Mutex a, b;
  ConditionVariable cv;
  bool ready = false;
  {
    MutexLockPair both(&a, &b);
    a.AssertHeld();
    b.AssertHeld();
  }
  std::thread other([&] {
    MutexLock lock(&a);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(&a);
    while (!ready)
      cv.Wait(&a);
    a.AssertHeld();
  }
  other.join();
#ifndef NDEBUG
  EXPECT_DEATH(a.AssertHeld(), "does not hold the lock");
#endif
}

TEST(NamesTest, EscapesEverythingButPlainBytes) {
  EXPECT_EQ(EscapeName("HVWQPIMM_DATA-1"), "HVWQPIMM_DATA-1");
  EXPECT_EQ(EscapeName("a/b\\c.d%e f"), "a%2Fb%5Cc%2Ed%25e%20f");
  EXPECT_EQ(EscapeName(std::string("\0\xFF", 2)), "%00%FF");
  EXPECT_EQ(EscapeName(".."), "%2E%2E");
  EXPECT_EQ(EscapeName(""), "");
}

TEST(StrconvTest, RoundTripsValidText) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Vesk 1.0", u"Vesk 1.0"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xEC\x97\x85\xEB\x8D\xB0\xEC\x9D\xB4\xED\x8A\xB8", u"\uC5C5\uB370\uC774\uD2B8"},
      {"\xF0\x9F\x8E\xAE!", u"\U0001F3AE!"},  // surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(AnsiToWide(c.utf8), c.utf16);
    EXPECT_EQ(WideToAnsi(c.utf16), c.utf8);
  }
}

TEST(StrconvTest, InvalidInputGivesEmpty) {
  const char* bad_utf8[] = {
      "ab\x80",            // lone continuation byte
      "\xC3",              // truncated sequence
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",              // never valid
      "ok\xE2\x82",        // truncated at the end
  };
  for (const char* text : bad_utf8)
    EXPECT_TRUE(Utf8ToUtf16(text).empty()) << text;
  const std::u16string bad_utf16[] = {
      std::u16string(1, char16_t(0xD800)),
      std::u16string(u"a") + char16_t(0xDC00) + u"b",
      std::u16string(1, char16_t(0xD83C)) + u"x",
  };
  for (const auto& text : bad_utf16)
    EXPECT_TRUE(Utf16ToUtf8(text).empty());
}

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(ScopedFdTest, ClosesOnceWhicheverWayItsOwnerEnds) {
  ScopedFd read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, O_CLOEXEC));
  const int r = read_end.get(), w = write_end.get();
  {
    ScopedFd moved = std::move(read_end);
    EXPECT_FALSE(read_end.is_valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.get(), r);
    errno = EAGAIN;
  }
  EXPECT_EQ(errno, EAGAIN) << "closing must not change errno";
  EXPECT_FALSE(IsOpen(r));

  const int kept = write_end.release();
  write_end.reset();
  EXPECT_TRUE(IsOpen(kept));
  write_end.reset(kept);
  write_end.reset(kept);  // taking the same descriptor again keeps it open
  EXPECT_TRUE(IsOpen(w));
  EXPECT_EQ(write_end.Close(), 0);
  EXPECT_FALSE(IsOpen(w));
  EXPECT_EQ(write_end.Close(), 0);
}

int g_freed = 0;
void CountFree(int* p) {
  ++g_freed;
  delete p;
}

TEST(ScopedPtrTest, FreesOnceAndFillsOutArguments) {
  g_freed = 0;
  {
    ScopedPtr<int, CountFree> a(new int(1));
    ScopedPtr<int, CountFree> b = std::move(a);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(*b, 1);
    a = std::move(b);
    EXPECT_EQ(g_freed, 0);
    *a.Receive() = new int(2);  // frees the first, as a call filling an int** would replace it
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(*a, 2);
    int* raw = a.release();
    EXPECT_FALSE(a);
    a.reset(raw);
  }
  EXPECT_EQ(g_freed, 2);
}

// The replacing mode: each byte that starts no character becomes U+FFFD; a
// cut never splits a character.
TEST(StrconvTest, ReplacesWhatIsNotText) {
  EXPECT_EQ(ToValidUtf8("plain"), "plain");
  EXPECT_EQ(ToValidUtf8("\xC3\xA9t\xC3"), "\xC3\xA9t\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(ToValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  EXPECT_EQ(ToValidUtf8("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(ToValidUtf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  EXPECT_TRUE(IsValidUtf8("ab\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("ab\xE2\x82"));
  EXPECT_EQ(Utf8ToUtf16("a\xC3"
                        "b",
                        InvalidText::kReplace),
            u"a\uFFFDb");
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800"
                        u"b\xDC00",
                        InvalidText::kReplace),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(u"\xD83D\xDE00", InvalidText::kReplace), "\xF0\x9F\x98\x80");
}

TEST(TickTest, FollowsTheMonotonicClock) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t before = uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  const uint64_t tick = GetTickCount64();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t after = uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  // No offset is set for this test program.
  EXPECT_GE(tick, before);
  EXPECT_LE(tick, after);
  EXPECT_EQ(static_cast<uint32_t>(GetTickCount64()) - GetTickCount(), 0u);
  const uint64_t start = GetTickCount64();
  SleepMs(20);
  EXPECT_GE(GetTickCount64() - start, 20u);
}

TEST(PrivateDirTest, CreatesAndChecksFolders) {
  const test::ScratchDir scratch_dir("vesk_base_test");
  const std::string scratch = scratch_dir.path();
  ASSERT_FALSE(scratch.empty());
  std::string error;

  // New folder: made with 0700.
  const std::string fresh = scratch + "/fresh";
  EXPECT_EQ(PreparePrivateDir(fresh, &error), fresh + "/");
  struct stat st;
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder of ours that others may read is restricted.
  const std::string open_dir = scratch + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  chmod(open_dir.c_str(), 0755);
  EXPECT_EQ(PreparePrivateDir(open_dir + "/", &error), open_dir + "/");
  ASSERT_EQ(lstat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link, even to a good folder, is refused; so is a plain file.
  const std::string link = scratch + "/link";
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_EQ(PreparePrivateDir(link, &error), "");
  EXPECT_FALSE(error.empty());
  const std::string file = scratch + "/file";
  std::ofstream(file) << "x";
  EXPECT_EQ(PreparePrivateDir(file, &error), "");

  // A folder of another user is refused.
  std::string foreign = "/";
  if (geteuid() == 0) {
    foreign = scratch + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  error.clear();
  EXPECT_EQ(PreparePrivateDir(foreign, &error), "");
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST(PrivateDirTest, UsesTestFolderAndOpensFilesPrivately) {
  const test::ScratchDir scratch_dir("vesk_base_test");
  const std::string scratch = scratch_dir.path();
  ASSERT_FALSE(scratch.empty());
  const std::string dir = scratch + "/tmp";
  setenv("VESK_TEMP_DIR", dir.c_str(), 1);
  EXPECT_EQ(PrivateTempDir(), dir + "/");
  EXPECT_EQ(&PrivateTempDir(), &PrivateTempDir());

  const std::string path = PrivateTempDir() + "vesk.dmp";
  const ScopedFd fd(OpenPrivateFile(path, O_CREAT | O_WRONLY | O_TRUNC));
  ASSERT_TRUE(fd.is_valid());
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

  // A planted link is not followed, and its target is left alone.
  const std::string victim = scratch + "/victim";
  std::ofstream(victim) << "keep";
  const std::string planted = PrivateTempDir() + "planted";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  errno = 0;
  EXPECT_EQ(OpenPrivateFile(planted, O_CREAT | O_WRONLY | O_TRUNC), -1);
  EXPECT_EQ(errno, ELOOP);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST(PathsTest, FindsOwnProgram) {
  const std::string exe = ExecutablePath();
  EXPECT_NE(exe.find("base_test"), std::string::npos);
  EXPECT_EQ(ExecutableDir() + "/base_test", exe);
  EXPECT_TRUE(FileExists(exe));
  EXPECT_FALSE(FileExists(exe + ".missing"));
  EXPECT_FALSE(FileExists(""));
}

uint64_t StartTimeFromProc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    fields >> field;
  return std::stoull(field);
}

TEST(ProcessInfoTest, CreationTimeAndLiveness) {
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
  uint64_t own = 0;
  ASSERT_TRUE(GetProcessCreationTime(CurrentProcessId(), &own));
  EXPECT_EQ(own, StartTimeFromProc(getpid()));
  EXPECT_TRUE(ProcessIsAlive(CurrentProcessId()));

  ScopedFd read_end, write_end;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, 0));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    write_end.reset();
    ssize_t ignored = read(read_end.get(), &c, 1);
    (void)ignored;
    _exit(0);
  }
  read_end.reset();
  uint64_t child_start = 0;
  EXPECT_TRUE(ProcessIsAlive(child));
  EXPECT_TRUE(GetProcessCreationTime(child, &child_start));
  EXPECT_GE(child_start, own);

  write_end.reset();  // lets the child end; until reaped it is a zombie
  EXPECT_TRUE(test::WaitUntil([&] { return !ProcessIsAlive(child); }));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(ProcessIsAlive(child));
  EXPECT_FALSE(GetProcessCreationTime(child, &child_start));
  EXPECT_FALSE(ProcessIsAlive(0));
  EXPECT_FALSE(GetProcessCreationTime(0, &child_start));
}

TEST(ProcessInfoTest, SeesATracer) {
  EXPECT_FALSE(IsDebuggerAttached());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      _exit(2);
    _exit(IsDebuggerAttached() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "ptrace is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace vesk::platform
