#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/base/last_error.h"
#include "platform/base/names.h"
#include "platform/base/scoped_fd.h"
#include "platform/shm/named_mutex.h"
#include "platform/shm/shared_access.h"
#include "platform/shm/shared_memory.h"
#include "platform/shm/shared_wait.h"
#include "platform/test_support/wait.h"

extern char** environ;

namespace vesk::platform {
namespace {

// Tests run in <build>/tests; ctest also names the build folder.
std::string BuildDir() {
  const char* dir = getenv("VESK_BUILD_DIR");
  return dir && *dir ? dir : "..";
}

// A helper process with a pipe to its stdin (closing it makes the helper let
// go) and one from its stdout.
class Helper {
 public:
  // `env` entries ("NAME=value") are added to the helper's environment;
  // `prefix` runs the helper through another program (its arguments follow).
  explicit Helper(std::vector<std::string> args,
                  std::vector<std::string> env = {},
                  std::vector<std::string> prefix = {}) {
    ScopedFd in_read, out_write;
    EXPECT_TRUE(CreatePipe(&in_read, &stdin_, O_CLOEXEC));
    EXPECT_TRUE(CreatePipe(&stdout_, &out_write, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    std::string path = BuildDir() + "/bin/test_helpers/shm_test_helper";
    args.insert(args.begin(), path);
    if (!prefix.empty()) {
      args.insert(args.begin(), prefix.begin(), prefix.end());
      path = prefix.front();
    }
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    for (char** e = environ; *e; ++e)
      envp.push_back(*e);
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_.get(), &c, 1) == 1 && c != '\n')
      line.push_back(c);
    return line;
  }
  // Lets the helper release what it holds and end; returns its exit code.
  int Finish() {
    stdin_.reset();
    return Wait();
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  ScopedFd stdin_;
  ScopedFd stdout_;
};

// A name of its own per test, so parallel test runs never meet.
std::string UniqueName(const char* base) {
  return std::string(base) + "/" + std::to_string(getpid()) + "/" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string ObjectPath(const std::string& win_name) {
  return SharedMemoryFolder() + ObjectNameFor(win_name);
}

bool ObjectFileExists(const std::string& win_name) {
  struct stat st;
  return stat(ObjectPath(win_name).c_str(), &st) == 0;
}

// Makes the object file `file` (in the object folder) `size` bytes long, as
// another holder of it can at any time.
void ShrinkObjectFile(const std::string& file, off_t size) {
  const ScopedFd fd(open((SharedMemoryFolder() + file).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.is_valid()) << file;
  EXPECT_EQ(ftruncate(fd.get(), size), 0);
}

// A private folder under $TMPDIR, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/shm_test_XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempFolder() {
    if (!path_.empty())
      std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ObjectNameTest, EscapesEverythingThatCouldFormAPath) {
  const struct {
    std::string win_name;
    std::string expected;
  } cases[] = {
      {"HVWQPIMM_DATA", "HVWQPIMM_DATA"},
      {"lol/u1/x/1_CI", "lol%2Fu1%2Fx%2F1_CI"},
      {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
      {"a\\b%c d", "a%5Cb%25c%20d"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ObjectNameFor(c.win_name), c.expected) << c.win_name;
  EXPECT_EQ(ObjectNameFor(std::string(200, '/')), "");
  EXPECT_NE(ObjectNameFor(std::string(255, 'a')), "");
  EXPECT_EQ(ObjectNameFor(std::string(256, 'a')), "");
}

// The objects live in a folder only this user reaches: the runtime folder's
// "vesk-shm" when there is one, else a folder of ours in /dev/shm.
TEST(ObjectFolderTest, IsPrivateToTheUser) {
  const std::string& folder = SharedMemoryFolder();
  ASSERT_FALSE(folder.empty()) << SharedMemoryFailure();
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const std::string root = runtime && *runtime ? std::string(runtime) + "/vesk-shm/"
                                               : "/dev/shm/vesk-" + std::to_string(geteuid()) + "/";
  EXPECT_EQ(folder.rfind(root, 0), 0u) << folder;
  for (const std::string& dir : {root, folder}) {
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(SharedMemoryTest, LivesWhileHeldInOneProcess) {
  const std::string name = UniqueName("game/u1/x/1_CI");
  EXPECT_EQ(SharedMemory::Open(name), nullptr);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);

  bool existed = true;
  auto first = SharedMemory::Create(name, 1092, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(first->size(), 1092u);
  for (uint32_t i = 0; i < first->size(); ++i)
    ASSERT_EQ(first->data()[i], 0) << i;
  first->data()[7] = 42;

  auto second = SharedMemory::Create(name, 1092, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  EXPECT_EQ(second->data()[7], 42);
  auto opened = SharedMemory::Open(name);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->size(), 1092u);

  struct stat st;
  ASSERT_EQ(stat(ObjectPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Moving keeps the hold.
  SharedMemory moved(std::move(*first));
  first.reset();
  second.reset();
  opened.reset();
  EXPECT_EQ(moved.data()[7], 42);
  EXPECT_TRUE(ObjectFileExists(name));
  moved = SharedMemory(std::move(moved));  // self-contained move, still held
  EXPECT_TRUE(ObjectFileExists(name));
  { SharedMemory last(std::move(moved)); }
  EXPECT_FALSE(ObjectFileExists(name));
  EXPECT_EQ(SharedMemory::Open(name), nullptr);
}

// The folder named by the environment is one escaped component inside the
// private folder: a name like "../x" cannot lead out of it.
TEST(ObjectFolderTest, TheNamespaceFromTheEnvironmentStaysInside) {
  TempFolder runtime;
  ASSERT_FALSE(runtime.path().empty());
  Helper helper({"folder"}, {"VESK_SHM_NAMESPACE=../x", "XDG_RUNTIME_DIR=" + runtime.path()});
  EXPECT_EQ(helper.ReadLine(), runtime.path() + "/vesk-shm/" + EscapeName("../x") + "/");
  EXPECT_EQ(helper.Wait(), 0);
  struct stat st;
  EXPECT_NE(stat((runtime.path() + "/x").c_str(), &st), 0);
}

// On a file system without room for an object, making it fails with the
// reason; nobody who writes into it later gets a signal.
TEST(SharedMemoryTest, AFullFileSystemRefusesTheObjectInsteadOfKillingItsWriter) {
  static constexpr char kMountThenRun[] =
      "mount -t tmpfs -o size=64k,mode=0700 none \"$0\" && XDG_RUNTIME_DIR=\"$0\" exec \"$@\"";
  if (std::system("unshare -Urm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and mount namespaces here for a small file system";
  TempFolder runtime;
  ASSERT_FALSE(runtime.path().empty());
  // A 64 KiB file system as the runtime folder, in a namespace of its own.
  Helper helper({"fill", "HVWQPIMM_DATA", "1048576"}, {},
                {"/usr/bin/unshare", "-Urm", "sh", "-c", kMountThenRun, runtime.path()});
  const std::string line = helper.ReadLine();
  EXPECT_EQ(line.rfind("failed 8 ", 0), 0u) << line;
  EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
  EXPECT_EQ(helper.Wait(), 1);
}

TEST(SharedMemoryTest, SizesAreCheckedAgainstTheRealObject) {
  const std::string name = UniqueName("sized");
  auto memory = SharedMemory::Create(name, 4096, nullptr);
  ASSERT_NE(memory, nullptr);
  bool existed = false;
  // A smaller request maps the whole existing object.
  auto smaller = SharedMemory::Create(name, 100, &existed);
  ASSERT_NE(smaller, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(smaller->size(), 4096u);
  // A larger one would reach past its end: refused.
  EXPECT_EQ(SharedMemory::Create(name, 8192, &existed), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
  EXPECT_EQ(SharedMemory::Create(UniqueName("zero"), 0, nullptr), nullptr);
  EXPECT_EQ(SharedMemory::Create(std::string(300, 'n'), 16, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST(SharedMemoryTest, SharedWithAnotherProcessUntilTheLastHolderLeaves) {
  const std::string name = UniqueName("HVWQPIMM_DATA");
  Helper helper({"hold", name, "4096", "7"});
  ASSERT_EQ(helper.ReadLine(), "ready 0");

  auto opened = SharedMemory::Open(name);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->size(), 4096u);
  EXPECT_EQ(opened->data()[4095], 7);
  bool existed = false;
  auto created = SharedMemory::Create(name, 4096, &existed);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(existed);

  // The helper leaves; we still hold it, so it stays.
  EXPECT_EQ(helper.Finish(), 0);
  EXPECT_EQ(opened->data()[0], 7);
  EXPECT_NE(SharedMemory::Open(name), nullptr);
  opened.reset();
  created.reset();
  EXPECT_EQ(SharedMemory::Open(name), nullptr);
  EXPECT_FALSE(ObjectFileExists(name));
}

// A word of a shared object: a waiter sleeps while it holds the value it saw
// and is woken by a writer in another process, through its own mapping.
TEST(SharedWaitTest, AnotherProcessWakesTheWaiter) {
  const std::string name = UniqueName("wait");
  bool existed = false;
  auto memory = SharedMemory::Create(name, 4096, &existed);
  ASSERT_NE(memory, nullptr);
  const auto* word = reinterpret_cast<const uint32_t*>(memory->data());
  EXPECT_EQ(WaitWhileWordIs(word, 0, 20), WordWait::kTimedOut);
  EXPECT_EQ(WaitWhileWordIs(word, 5, test::kHangBoundMs), WordWait::kChanged);  // holds 0, not 5

  Helper helper({"wake", name});
  ASSERT_EQ(helper.ReadLine(), "ready");
  const WordWait result = WaitWhileWordIs(word, 0, test::kHangBoundMs);
  EXPECT_NE(result, WordWait::kTimedOut);
  EXPECT_EQ(std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word)).load(), 1u);
  EXPECT_EQ(helper.Finish(), 0);
}

TEST(SharedMemoryTest, ACrashedHolderLeavesNoLiveObject) {
  const std::string name = UniqueName("crash_CI");
  {
    Helper helper({"hold", name, "1092", "9"});
    ASSERT_EQ(helper.ReadLine(), "ready 0");
    helper.Kill();
  }
  // The killed holder left the object file behind, but nobody holds it.
  EXPECT_TRUE(ObjectFileExists(name));
  bool existed = true;
  auto fresh = SharedMemory::Create(name, 1092, &existed);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(GetLastError(), 0u);
  for (uint32_t i = 0; i < fresh->size(); ++i)
    ASSERT_EQ(fresh->data()[i], 0) << i;
  fresh.reset();

  {
    Helper helper({"hold", name, "1092", "9"});
    ASSERT_EQ(helper.ReadLine(), "ready 0");
    helper.Kill();
  }
  // Opening a leftover fails as "not found" and clears it away.
  EXPECT_EQ(SharedMemory::Open(name), nullptr);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_FALSE(ObjectFileExists(name));
}

TEST(SharedMemoryTest, RefusesAnObjectOthersCanReach) {
  const std::string name = UniqueName("planted");
  const std::string path = ObjectPath(name);
  ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666));
  ASSERT_TRUE(fd.is_valid());
  fchmod(fd.get(), 0666);
  ASSERT_EQ(ftruncate(fd.get(), 4096), 0);
  EXPECT_EQ(SharedMemory::Create(name, 4096, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_EQ(std::string(SharedMemoryFailure()).rfind(path + ": not a private object", 0), 0u)
      << SharedMemoryFailure();
  fd.reset();
  unlink(path.c_str());
  // A link in its place is not followed.
  ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
  EXPECT_EQ(SharedMemory::Create(name, 4096, nullptr), nullptr);
  EXPECT_NE(std::string(SharedMemoryFailure()).find(path), std::string::npos);
  unlink(path.c_str());
  ASSERT_NE(SharedMemory::Create(name, 4096, nullptr), nullptr);
  EXPECT_STREQ(SharedMemoryFailure(), "");
}

// Objects whose last holder was killed are swept; held ones stay.
TEST(SharedMemoryTest, SweepRemovesOnlyWhatNobodyHolds) {
  const std::string killed = UniqueName("killed_CI_AUDIO");
  const std::string alive = UniqueName("alive_CI");
  const std::string ours = UniqueName("ours_CI");
  {
    Helper helper({"hold", killed, "65536", "1"});
    ASSERT_EQ(helper.ReadLine(), "ready 0");
    helper.Kill();
  }
  Helper holder({"hold", alive, "4096", "2"});
  ASSERT_EQ(holder.ReadLine(), "ready 0");
  auto held = SharedMemory::Create(ours, 4096, nullptr);
  ASSERT_NE(held, nullptr);
  auto mutex = NamedMutex::Create(ours, nullptr);
  ASSERT_NE(mutex, nullptr);
  ASSERT_TRUE(ObjectFileExists(killed));

  EXPECT_GE(SweepUnheldObjects(), 1);
  EXPECT_FALSE(ObjectFileExists(killed));
  EXPECT_TRUE(ObjectFileExists(alive));
  EXPECT_TRUE(ObjectFileExists(ours));
  EXPECT_EQ(mutex->Wait(0), WaitResult::kAcquired);
  mutex->Release();
  auto opened = SharedMemory::Open(alive);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->data()[0], 2);
  EXPECT_EQ(SweepUnheldObjects(), 0);
}

// A folder for the objects that another user made, or a link in its place:
// nothing is created, and the reason names the object and the folder.
TEST(ObjectFolderTest, APlantedFolderIsRefusedWithItsReason) {
  ASSERT_FALSE(SharedMemoryFolder().empty());  // this process's own is settled
  const std::string runtime = BuildDir() + "/tests/shm_test_runtime." + std::to_string(getpid());
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> plant;
    const char* reason;
  } cases[] = {
      {"a link", [](const std::string& dir) { return symlink("/tmp", dir.c_str()) == 0; },
       "is not a folder of its own"},
      {"another user's folder",
       [](const std::string& dir) {
         return geteuid() == 0 && mkdir(dir.c_str(), 0700) == 0 &&
                chown(dir.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mkdir(runtime.c_str(), 0700);
    const std::string dir = runtime + "/vesk-shm";
    if (!c.plant(dir)) {
      rmdir(dir.c_str());
      continue;  // another user's folder needs root to make
    }
    const char* was = getenv("XDG_RUNTIME_DIR");
    const std::string saved = was ? was : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Helper helper({"hold", "HVWQPIMM_DATA", "4096", "0"});
    if (was)
      setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    const std::string line = helper.ReadLine();
    EXPECT_EQ(line.rfind("failed 5 HVWQPIMM_DATA: no private folder for shared memory (", 0), 0u)
        << line;
    EXPECT_NE(line.find(dir + " " + c.reason), std::string::npos) << line;
    unlink(dir.c_str());
    rmdir(dir.c_str());
    rmdir(runtime.c_str());
  }
}

TEST(SharedMemoryTest, ProcessesRacingOverOneNameNeverSplitIt) {
  const std::string name = UniqueName("race");
  const std::string referee_name = UniqueName("referee");
  auto referee = SharedMemory::Create(referee_name, 64, nullptr);
  ASSERT_NE(referee, nullptr);
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < 4; ++i)
    helpers.push_back(
        std::make_unique<Helper>(std::vector<std::string>{"stress", name, referee_name, "300"}));
  for (auto& helper : helpers)
    EXPECT_EQ(helper->Wait(), 0);
  EXPECT_FALSE(ObjectFileExists(name));
}

// Another holder cuts an object short under our mapping: a protected
// mapping turns into zeros and counts as lost; the guarded accessors say
// no; the process lives on.
TEST(SharedMemoryTest, AShrunkObjectIsLostNotFatal) {
  const std::string name = UniqueName("shrunk_MSG");
  auto guarded = SharedMemory::Create(name, 3 * 4096, nullptr);
  ASSERT_NE(guarded, nullptr);
  auto protected_view = SharedMemory::Open(name);
  ASSERT_NE(protected_view, nullptr);
  protected_view->ProtectFromShrinking();
  guarded->data()[2 * 4096] = 5;
  EXPECT_FALSE(protected_view->lost());

  ShrinkObjectFile(ObjectNameFor(name), 4096);
  uint32_t word = 0;
  EXPECT_TRUE(SharedLoad32(guarded->data(), &word));  // the first page is still there
  EXPECT_FALSE(SharedLoad32(guarded->data() + 2 * 4096, &word));
  uint8_t copy[16];
  EXPECT_FALSE(SharedRead(copy, guarded->data() + 4096, sizeof(copy)));
  EXPECT_FALSE(SharedStore32(guarded->data() + 2 * 4096, 1));

  volatile uint8_t* bytes = protected_view->data();
  EXPECT_EQ(bytes[2 * 4096], 0);  // would have been SIGBUS
  EXPECT_TRUE(protected_view->lost());
  bytes[2 * 4096] = 9;  // private now: the object never sees it
  EXPECT_FALSE(guarded->lost());
}

// A mutex object cut short by another holder, while nobody holds the mutex
// and while we hold it: every later wait fails, and the process's other
// process-shared mutexes keep working.
TEST(NamedMutexTest, AShrunkMutexFailsItsWaits) {
  const std::string name = UniqueName("HVWQPIMM_MUTEX");
  const std::string file = ObjectNameFor(name) + ".mutex";
  auto mutex = NamedMutex::Create(name, nullptr);
  ASSERT_NE(mutex, nullptr);
  ShrinkObjectFile(file, 0);
  EXPECT_EQ(mutex->Wait(500), WaitResult::kFailed);
  EXPECT_TRUE(mutex->lost());
  mutex->Release();  // harmless
  mutex.reset();

  const std::string held_name = UniqueName("m_MUTEX_GV");
  auto other = NamedMutex::Create(UniqueName("m_MUTEX_VG"), nullptr);
  auto held = NamedMutex::Create(held_name, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(other->Wait(500), WaitResult::kAcquired);
  ASSERT_EQ(held->Wait(500), WaitResult::kAcquired);
  ShrinkObjectFile(ObjectNameFor(held_name) + ".mutex", 0);
  held->Release();
  EXPECT_EQ(held->Wait(0), WaitResult::kFailed);
  held.reset();
  other->Release();
  for (int i = 0; i < 3; ++i) {
    auto fresh = NamedMutex::Create(UniqueName("fresh_MUTEX") + std::to_string(i), nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->Wait(500), WaitResult::kAcquired);
    EXPECT_EQ(other->Wait(500), WaitResult::kAcquired);
    other->Release();
    fresh->Release();
  }
}

TEST(NamedMutexTest, WaitsTimesOutAndIsRecursive) {
  const std::string name = UniqueName("HVWQPIMM_MUTEX");
  EXPECT_EQ(NamedMutex::Open(name), nullptr);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  bool existed = true;
  auto mutex = NamedMutex::Create(name, &existed);
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(existed);
  // A mapping of the same name is a different object.
  EXPECT_EQ(SharedMemory::Open(name), nullptr);

  EXPECT_EQ(mutex->Wait(500), WaitResult::kAcquired);
  EXPECT_EQ(mutex->Wait(0), WaitResult::kAcquired);  // the owner may wait again

  auto other = NamedMutex::Open(name);
  ASSERT_NE(other, nullptr);
  WaitResult from_thread = WaitResult::kFailed;
  std::thread([&] { from_thread = other->Wait(50); }).join();
  EXPECT_EQ(from_thread, WaitResult::kTimeout);

  mutex->Release();
  std::thread([&] { from_thread = other->Wait(0); }).join();
  EXPECT_EQ(from_thread, WaitResult::kTimeout);  // still held once
  mutex->Release();
  std::thread([&] {
    from_thread = other->Wait(500);
    other->Release();
  }).join();
  EXPECT_EQ(from_thread, WaitResult::kAcquired);
}

TEST(NamedMutexTest, OwnerInAnotherProcess) {
  const std::string name = UniqueName("m1_MUTEX_VG");
  {
    Helper helper({"lock", name});
    ASSERT_EQ(helper.ReadLine(), "locked");
    bool existed = false;
    auto mutex = NamedMutex::Create(name, &existed);
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(existed);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex->Wait(150), WaitResult::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(GetLastError(), kErrorTimeout);

    // The owner lets go normally: a plain acquisition.
    std::thread finisher([&] { helper.Finish(); });
    EXPECT_EQ(mutex->Wait(test::kHangBoundMs), WaitResult::kAcquired);
    finisher.join();
    mutex->Release();
  }
  {
    auto mutex = NamedMutex::Create(name, nullptr);
    ASSERT_NE(mutex, nullptr);
    Helper helper({"lock", name});
    ASSERT_EQ(helper.ReadLine(), "locked");
    helper.Kill();
    // The owner died holding it: acquired, and reported as abandoned once.
    EXPECT_EQ(mutex->Wait(test::kHangBoundMs), WaitResult::kAbandoned);
    mutex->Release();
    EXPECT_EQ(mutex->Wait(0), WaitResult::kAcquired);
    mutex->Release();
  }
}

}  // namespace
}  // namespace vesk::platform
