#pragma once

// String protection for texts the agent keeps in the registry (the saved
// account list): the text's bytes in base64, encrypted with AES-128-CBC under
// key and IV taken from the first 16 characters of the configured
// `string_protection_guid`, and the result in base64 again. The stored form
// must stay readable: never change the recipe. Stateless; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// A wide text is treated as a byte string: the low 8 bits of each unit.
// Empty when no valid GUID is configured (nothing is then written by callers).
std::string EncryptString(std::u16string_view text);
// The inverse of EncryptString; empty when the text is not a protected form
// (a warning goes to the main log) or no valid GUID is configured.
std::string DecryptString(std::u16string_view text);
// Same, telling a refused text (nothing) from an empty plain text.
std::optional<std::string> TryDecryptString(std::u16string_view text);

// The same with an explicit GUID text (36 characters, 8-4-4-4-12 hex).
std::string EncryptStringWithGuid(std::u16string_view text, std::string_view guid);
std::optional<std::string> DecryptStringWithGuid(std::u16string_view text, std::string_view guid);

}  // namespace vesk
