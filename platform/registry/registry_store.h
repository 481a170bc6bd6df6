#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vesk::platform {

enum class RegistryRoot { kCurrentUser, kLocalMachine };

// A file store in place of the Windows registry. Current user:
// $XDG_CONFIG_HOME/vesk/ (else ~/.config/vesk/), the file 0600 in a 0700
// folder; local machine: /etc/vesk/. Both are $VESK_REGISTRY_ROOT/{user,machine}/
// when that variable is set (tests). Each root is one JSON file "registry.json".
// Writes are atomic (temporary file, then rename) and serialized across
// processes and threads by a lock file. Values are strings (UTF-16) or DWORDs.
// Subkeys are compared case-insensitively like Windows (u"Software\\HALVAN\\Vesk");
// value names too. A store file that cannot be parsed is reported and treated
// as empty (the next write replaces it); the temporary file of a writer that
// was killed before its rename is removed by the next change. All calls are
// thread-safe and return false on failure (missing key or value, wrong type,
// I/O error).

// Where the store's troubles are reported, each once per process (a broken
// or unwritable file, a full disk, a leftover removed): one line each,
// starting with its level word ("Error: ", "Info: "). Without a reporter, and
// after SetRegistryErrorReporter(nullptr), they go to stderr.
void SetRegistryErrorReporter(std::function<void(const std::string& text)> reporter);

bool RegistryKeyExists(RegistryRoot root, std::u16string_view subkey);
bool RegistryCreateKey(RegistryRoot root, std::u16string_view subkey);
bool RegistryReadString(RegistryRoot root,
                        std::u16string_view subkey,
                        std::u16string_view name,
                        std::u16string* out);
bool RegistryWriteString(RegistryRoot root,
                         std::u16string_view subkey,
                         std::u16string_view name,
                         std::u16string_view value);
bool RegistryReadDword(RegistryRoot root,
                       std::u16string_view subkey,
                       std::u16string_view name,
                       uint32_t* out);
bool RegistryWriteDword(RegistryRoot root,
                        std::u16string_view subkey,
                        std::u16string_view name,
                        uint32_t value);
bool RegistryDeleteValue(RegistryRoot root, std::u16string_view subkey, std::u16string_view name);

}  // namespace vesk::platform
