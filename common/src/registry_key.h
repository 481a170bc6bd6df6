#pragma once

// The agent's registry helpers over the platform's registry store. Status
// numbers keep their Windows values, since callers branch on them.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/registry_store.h"

namespace vesk {

using platform::RegistryRoot;

inline constexpr int32_t kRegistrySuccess = 0;       // ERROR_SUCCESS
inline constexpr int32_t kRegistryFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr int32_t kRegistryAccessDenied = 5;  // ERROR_ACCESS_DENIED

// Access rights, kept for the callers' sake; the store has one access level.
inline constexpr uint32_t kKeyRead = 0x20019;       // KEY_READ
inline constexpr uint32_t kKeyAllAccess = 0xF003F;  // KEY_ALL_ACCESS

// The agent's own key under either root.
inline constexpr std::u16string_view kAgentRegistryKey = u"Software\\HALVAN\\Vesk";

// A registry key held open for a scope.
class RegistryKey {
 public:
  RegistryKey(RegistryRoot root, std::u16string_view subkey);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens an existing key; kRegistryFileNotFound when there is none.
  int32_t Open(uint32_t access = kKeyRead);
  // Opens the key, creating it when it does not exist.
  int32_t OpenOrCreate();
  void Close();

  bool opened() const { return opened_; }
  RegistryRoot root() const { return root_; }
  const std::u16string& subkey() const { return subkey_; }

  // Value access on the opened key; false when not opened or on failure.
  bool ReadString(std::u16string_view name, std::u16string* out) const;
  bool WriteString(std::u16string_view name, std::u16string_view value) const;
  bool ReadDword(std::u16string_view name, uint32_t* out) const;
  bool WriteDword(std::u16string_view name, uint32_t value) const;
  bool DeleteValue(std::u16string_view name) const;

 private:
  RegistryRoot root_;
  std::u16string subkey_;
  bool opened_ = false;
};

// Text values under the current user. Read: true when the value was found
// (an empty value gives an empty text). Write: creates the key when missing.
// Delete: failures are silent.
bool ReadRegistryString(std::u16string_view subkey, std::u16string_view name, std::u16string* out);
// The same under either root.
bool ReadRegistryString(RegistryRoot root,
                        std::u16string_view subkey,
                        std::u16string_view name,
                        std::u16string* out);
bool WriteRegistryString(std::u16string_view subkey,
                         std::u16string_view name,
                         std::u16string_view value);
void DeleteRegistryValue(std::u16string_view subkey, std::u16string_view name);

}  // namespace vesk
