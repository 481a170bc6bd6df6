#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "json/json.h"
#include "platform/base/mutex.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/strconv.h"
#include "platform/base/temp_dir.h"
#include "platform/json/json_text.h"

namespace vesk::platform {

// Store file: one JSON object per root, its members the subkeys (spelled as
// first created), each an object of values: a JSON string for a text value, a
// JSON unsigned number for a DWORD. For example
//   { "Software\\HALVAN\\Vesk": { "NotiPopup": "0", "Lang": "en-US" } }
// Reads need no lock (a rename replaces the file whole); every change reads,
// changes and renames under an exclusive flock of "registry.lock".

namespace {

constexpr const char kStoreFile[] = "registry.json";
constexpr const char kLockFile[] = "registry.lock";
constexpr off_t kMaxStoreSize = 16 << 20;

struct RootPaths {
  std::string dir;  // no trailing '/'
  bool private_to_user = false;
};

RootPaths PathsFor(RegistryRoot root) {
  RootPaths paths;
  const bool user = root == RegistryRoot::kCurrentUser;
  paths.private_to_user = user;
  const char* test_root = getenv("VESK_REGISTRY_ROOT");
  if (test_root && *test_root) {
    paths.dir = std::string(test_root) + (user ? "/user" : "/machine");
  } else if (!user) {
    paths.dir = "/etc/vesk";
  } else if (const char* config = getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    paths.dir = std::string(config) + "/vesk";
  } else if (const char* home = getenv("HOME"); home && *home == '/') {
    paths.dir = std::string(home) + "/.config/vesk";
  }
  return paths;
}

// Where the store's troubles go (null: stderr), and what was told already.
Mutex& ReportMutex() {
  static auto* mutex = new Mutex();
  return *mutex;
}
std::function<void(const std::string&)>& Reporter() RTC_REQUIRES(ReportMutex()) {
  static auto* reporter = new std::function<void(const std::string&)>();
  return *reporter;
}

void ReportOnce(const std::string& path, const std::string& text, const char* level = "Error") {
  static std::set<std::string> reported RTC_GUARDED_BY(ReportMutex());
  std::function<void(const std::string&)> reporter;
  {
    MutexLock lock(&ReportMutex());
    if (!reported.insert(path + "\n" + text).second)
      return;
    reporter = Reporter();
  }
  const std::string line = std::string(level) + ": registry store " + path + ": " + text;
  if (reporter)
    reporter(line);
  else
    fprintf(stderr, "%s\n", line.c_str());
}

// A writer killed between writing its temporary file and renaming it leaves
// that file behind. Under the store's lock no other writer is at work, so
// every temporary file found then is such a leftover. Looked for once per
// folder and process.
void RemoveLeftTemporaries(const std::string& dir) {
  static Mutex mutex;
  static std::set<std::string> done RTC_GUARDED_BY(mutex);
  {
    MutexLock lock(&mutex);
    if (!done.insert(dir).second)
      return;
  }
  DIR* folder = opendir(dir.c_str());
  if (!folder)
    return;
  const std::string prefix = std::string(kStoreFile) + ".tmp.";
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    if (unlinkat(dirfd(folder), name.c_str(), 0) == 0)
      ReportOnce(dir + "/" + name, "left by a writer that did not finish; removed", "Info");
  }
  closedir(folder);
}

// Windows compares key and value names without regard to case.
std::string Fold(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Key paths are kept without leading or trailing backslashes.
std::string KeyName(std::u16string_view subkey) {
  std::string name = Utf16ToUtf8(subkey);
  size_t begin = 0;
  while (begin < name.size() && name[begin] == '\\')
    ++begin;
  size_t end = name.size();
  while (end > begin && name[end - 1] == '\\')
    --end;
  return name.substr(begin, end - begin);
}

enum class LoadResult { kLoaded, kMissing, kCorrupt, kError };

// Reads the store; a missing file is an empty store, a broken one is reported
// and treated as empty.
LoadResult LoadStore(const std::string& path, Json::Value* store) {
  *store = Json::Value(Json::objectValue);
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_valid()) {
    if (errno == ENOENT)
      return LoadResult::kMissing;
    ReportOnce(path, std::string("cannot be read: ") + strerror(errno));
    return LoadResult::kError;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStoreSize) {
    ReportOnce(path, "is not a plain file of a sensible size; treated as empty");
    return LoadResult::kCorrupt;
  }
  std::string text;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd.get(), buffer, sizeof(buffer))) > 0 && text.size() <= size_t(kMaxStoreSize))
    text.append(buffer, static_cast<size_t>(n));
  fd.reset();
  if (n < 0) {
    ReportOnce(path, std::string("cannot be read: ") + strerror(errno));
    return LoadResult::kError;
  }
  Json::Value parsed;
  std::string errors;
  if (!ParseJson(text, &parsed, &errors) || !parsed.isObject()) {
    ReportOnce(path, "is corrupt, treated as empty (" +
                         (errors.empty() ? std::string("not a JSON object") : errors) + ")");
    return LoadResult::kCorrupt;
  }
  *store = std::move(parsed);
  return LoadResult::kLoaded;
}

// The member name of `key` in `store` (its stored spelling), or "".
std::string FindMember(const Json::Value& object, const std::string& name) {
  if (!object.isObject())
    return {};
  const std::string folded = Fold(name);
  for (const std::string& member : object.getMemberNames()) {
    if (Fold(member) == folded)
      return member;
  }
  return {};
}

bool FindKey(const Json::Value& store, const std::string& key, const Json::Value** out) {
  const std::string member = FindMember(store, key);
  if (member.empty() || !store[member].isObject())
    return false;
  *out = &store[member];
  return true;
}

// Reads the store of `root` for a lookup of `subkey` (its normalised name in
// *key); false when there is no store location or no key name.
bool LoadForLookup(RegistryRoot root,
                   std::u16string_view subkey,
                   Json::Value* store,
                   std::string* key) {
  const RootPaths paths = PathsFor(root);
  *key = KeyName(subkey);
  if (paths.dir.empty() || key->empty())
    return false;
  LoadStore(paths.dir + "/" + kStoreFile, store);
  return true;
}

bool FindValue(RegistryRoot root,
               std::u16string_view subkey,
               std::u16string_view name,
               Json::Value* out) {
  Json::Value store;
  std::string key;
  if (!LoadForLookup(root, subkey, &store, &key))
    return false;
  const Json::Value* values = nullptr;
  if (!FindKey(store, key, &values))
    return false;
  const std::string value_name = Utf16ToUtf8(name);
  if (value_name.empty() && !name.empty())
    return false;
  std::string member = FindMember(*values, value_name);
  if (member.empty()) {
    // The default value has the empty name, which FindMember cannot tell from
    // "absent".
    if (!value_name.empty() || !values->isMember(""))
      return false;
  }
  *out = (*values)[member];
  return true;
}

bool EnsureFolder(const RootPaths& paths) {
  // Parents first (e.g. ~/.config), then the store's own folder.
  std::string partial;
  std::stringstream parts(paths.dir);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty())
      continue;
    partial += "/" + part;
    if (partial == paths.dir)
      break;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  if (paths.private_to_user) {
    std::string error;
    if (PreparePrivateDir(paths.dir, &error).empty()) {
      ReportOnce(paths.dir, "unusable folder: " + error);
      return false;
    }
    return true;
  }
  if (mkdir(paths.dir.c_str(), 0755) != 0 && errno != EEXIST)
    return false;
  struct stat st;
  return lstat(paths.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteStore(const RootPaths& paths, const Json::Value& store) {
  const std::string path = paths.dir + "/" + kStoreFile;
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  const mode_t mode = paths.private_to_user ? 0600 : 0644;
  unlink(temp.c_str());
  ScopedFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.is_valid()) {
    ReportOnce(path, std::string("cannot be written: ") + strerror(errno));
    return false;
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, store) + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == text.size() && fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
  fd.reset();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    ReportOnce(path, std::string("cannot be written: ") + strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Runs `change` on the store under the store's lock and writes the result
// when `change` answers true.
template <typename Change>
bool ModifyStore(RegistryRoot root, Change change) {
  const RootPaths paths = PathsFor(root);
  if (paths.dir.empty() || !EnsureFolder(paths))
    return false;
  const std::string lock_path = paths.dir + "/" + kLockFile;
  const ScopedFd lock_fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                              paths.private_to_user ? 0600 : 0644));
  if (!lock_fd.is_valid()) {
    ReportOnce(lock_path, std::string("cannot be opened: ") + strerror(errno));
    return false;
  }
  int rc;
  do {
    rc = flock(lock_fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  RemoveLeftTemporaries(paths.dir);
  const std::string path = paths.dir + "/" + kStoreFile;
  Json::Value store;
  const LoadResult loaded = LoadStore(path, &store);
  bool ok = false;
  if (loaded != LoadResult::kError) {
    bool write = false;
    ok = change(&store, &write);
    if (ok && write) {
      // A corrupt store is kept aside for a look before it is replaced.
      if (loaded == LoadResult::kCorrupt)
        rename(path.c_str(), (path + ".corrupt").c_str());
      ok = WriteStore(paths, store);
    }
  }
  return ok;  // closing lock_fd drops the lock
}

Json::Value* KeyForWrite(Json::Value* store, const std::string& key) {
  std::string member = FindMember(*store, key);
  if (member.empty())
    member = key;
  Json::Value& values = (*store)[member];
  if (!values.isObject())
    values = Json::Value(Json::objectValue);
  return &values;
}

bool WriteValue(RegistryRoot root,
                std::u16string_view subkey,
                std::u16string_view name,
                const Json::Value& value) {
  const std::string key = KeyName(subkey);
  const std::string value_name = Utf16ToUtf8(name);
  if (key.empty() || (value_name.empty() && !name.empty()))
    return false;
  return ModifyStore(root, [&](Json::Value* store, bool* write) {
    Json::Value* values = KeyForWrite(store, key);
    std::string member = FindMember(*values, value_name);
    if (member.empty())
      member = value_name;
    (*values)[member] = value;
    *write = true;
    return true;
  });
}

}  // namespace

void SetRegistryErrorReporter(std::function<void(const std::string& text)> reporter) {
  MutexLock lock(&ReportMutex());
  Reporter() = std::move(reporter);
}

bool RegistryKeyExists(RegistryRoot root, std::u16string_view subkey) {
  Json::Value store;
  std::string key;
  if (!LoadForLookup(root, subkey, &store, &key))
    return false;
  // A key exists when it was created or when a key below it was.
  const std::string folded = Fold(key);
  for (const std::string& member : store.getMemberNames()) {
    if (!store[member].isObject())
      continue;
    const std::string name = Fold(member);
    if (name == folded ||
        (name.size() > folded.size() && name.compare(0, folded.size(), folded) == 0 &&
         name[folded.size()] == '\\'))
      return true;
  }
  return false;
}

bool RegistryCreateKey(RegistryRoot root, std::u16string_view subkey) {
  const std::string key = KeyName(subkey);
  if (key.empty())
    return false;
  return ModifyStore(root, [&](Json::Value* store, bool* write) {
    const Json::Value* existing = nullptr;
    if (!FindKey(*store, key, &existing)) {
      KeyForWrite(store, key);
      *write = true;
    }
    return true;
  });
}

bool RegistryReadString(RegistryRoot root,
                        std::u16string_view subkey,
                        std::u16string_view name,
                        std::u16string* out) {
  Json::Value value;
  if (!FindValue(root, subkey, name, &value) || !value.isString())
    return false;
  const std::string text = value.asString();
  std::u16string wide = Utf8ToUtf16(text);
  if (wide.empty() && !text.empty())
    return false;
  if (out)
    *out = std::move(wide);
  return true;
}

bool RegistryWriteString(RegistryRoot root,
                         std::u16string_view subkey,
                         std::u16string_view name,
                         std::u16string_view value) {
  const std::string text = Utf16ToUtf8(value);
  if (text.empty() && !value.empty())
    return false;  // unpaired surrogates cannot be stored
  return WriteValue(root, subkey, name, Json::Value(text));
}

bool RegistryReadDword(RegistryRoot root,
                       std::u16string_view subkey,
                       std::u16string_view name,
                       uint32_t* out) {
  Json::Value value;
  if (!FindValue(root, subkey, name, &value) || !value.isUInt() || value.isString())
    return false;
  if (out)
    *out = value.asUInt();
  return true;
}

bool RegistryWriteDword(RegistryRoot root,
                        std::u16string_view subkey,
                        std::u16string_view name,
                        uint32_t value) {
  return WriteValue(root, subkey, name, Json::Value(static_cast<Json::UInt>(value)));
}

bool RegistryDeleteValue(RegistryRoot root, std::u16string_view subkey, std::u16string_view name) {
  const std::string key = KeyName(subkey);
  const std::string value_name = Utf16ToUtf8(name);
  if (key.empty())
    return false;
  {
    // Nothing to delete: no need to take the lock or create anything.
    Json::Value existing;
    if (!FindValue(root, subkey, name, &existing))
      return false;
  }
  return ModifyStore(root, [&](Json::Value* store, bool* write) {
    const std::string key_member = FindMember(*store, key);
    if (key_member.empty() || !(*store)[key_member].isObject())
      return false;
    Json::Value& values = (*store)[key_member];
    std::string member = FindMember(values, value_name);
    if (member.empty() && !(value_name.empty() && values.isMember("")))
      return false;
    values.removeMember(member);
    *write = true;
    return true;
  });
}

}  // namespace vesk::platform
