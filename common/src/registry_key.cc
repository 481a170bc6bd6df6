#include "common/src/registry_key.h"

namespace vesk {

RegistryKey::RegistryKey(RegistryRoot root, std::u16string_view subkey)
    : root_(root), subkey_(subkey) {}

RegistryKey::~RegistryKey() {
  Close();
}

int32_t RegistryKey::Open(uint32_t /*access*/) {
  opened_ = platform::RegistryKeyExists(root_, subkey_);
  return opened_ ? kRegistrySuccess : kRegistryFileNotFound;
}

int32_t RegistryKey::OpenOrCreate() {
  int32_t status = Open(kKeyAllAccess);
  if (status != kRegistryFileNotFound)
    return status;
  opened_ = platform::RegistryCreateKey(root_, subkey_);
  return opened_ ? kRegistrySuccess : kRegistryAccessDenied;
}

void RegistryKey::Close() {
  opened_ = false;
}

bool RegistryKey::ReadString(std::u16string_view name, std::u16string* out) const {
  return opened_ && platform::RegistryReadString(root_, subkey_, name, out);
}

bool RegistryKey::WriteString(std::u16string_view name, std::u16string_view value) const {
  return opened_ && platform::RegistryWriteString(root_, subkey_, name, value);
}

bool RegistryKey::ReadDword(std::u16string_view name, uint32_t* out) const {
  return opened_ && platform::RegistryReadDword(root_, subkey_, name, out);
}

bool RegistryKey::WriteDword(std::u16string_view name, uint32_t value) const {
  return opened_ && platform::RegistryWriteDword(root_, subkey_, name, value);
}

bool RegistryKey::DeleteValue(std::u16string_view name) const {
  return opened_ && platform::RegistryDeleteValue(root_, subkey_, name);
}

bool ReadRegistryString(std::u16string_view subkey, std::u16string_view name, std::u16string* out) {
  return ReadRegistryString(RegistryRoot::kCurrentUser, subkey, name, out);
}

bool ReadRegistryString(RegistryRoot root,
                        std::u16string_view subkey,
                        std::u16string_view name,
                        std::u16string* out) {
  RegistryKey key(root, subkey);
  if (key.Open(kKeyRead) != kRegistrySuccess)
    return false;
  std::u16string value;
  if (!key.ReadString(name, &value))
    return false;
  // A value stored with its terminator (or padding) ends at the first NUL.
  size_t nul = value.find(u'\0');
  if (nul != std::u16string::npos)
    value.resize(nul);
  *out = std::move(value);
  return true;
}

bool WriteRegistryString(std::u16string_view subkey,
                         std::u16string_view name,
                         std::u16string_view value) {
  RegistryKey key(RegistryRoot::kCurrentUser, subkey);
  if (key.OpenOrCreate() != kRegistrySuccess)
    return false;
  return key.WriteString(name, value);
}

void DeleteRegistryValue(std::u16string_view subkey, std::u16string_view name) {
  RegistryKey key(RegistryRoot::kCurrentUser, subkey);
  if (key.Open(kKeyAllAccess) == kRegistrySuccess)
    key.DeleteValue(name);
}

}  // namespace vesk
