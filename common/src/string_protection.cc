#include "common/src/string_protection.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/src/base64.h"
#include "common/src/config_values.h"
#include "common/src/logger.h"

namespace vesk {
namespace {

constexpr size_t kBlock = 16;

std::string LowBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text)
    bytes.push_back(static_cast<char>(c & 0xFF));
  return bytes;
}

// AES-128-CBC over whole blocks, without padding; key and IV are the first
// 16 characters of the GUID text.
bool Cbc(bool encrypt,
         std::string_view guid,
         const std::vector<uint8_t>& in,
         std::vector<uint8_t>* out) {
  const auto* key = reinterpret_cast<const unsigned char*>(guid.data());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  out->assign(in.size() + kBlock, 0);
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out->data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out->data() + n, &tail) != 1)
    return false;
  out->resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
  return true;
}

bool CheckGuid(std::string_view guid) {
  if (IsValidProtectionGuid(guid))
    return true;
  LOG_MAIN << "Error: string protection: setting string_protection_guid missing or malformed";
  return false;
}

}  // namespace

std::string EncryptStringWithGuid(std::u16string_view text, std::string_view guid) {
  if (!CheckGuid(guid))
    return {};
  // The base64 text, its NUL and 16 zero bytes, completed to whole blocks
  // with zeros; of the cipher text only the first n + 16 bytes are kept
  // (n: text length plus the NUL), as the stored values have it.
  std::string base64 = Base64Encode(LowBytes(text));
  size_t n = base64.size() + 1;
  size_t used = n + kBlock;
  std::vector<uint8_t> plain((used + kBlock - 1) / kBlock * kBlock, 0);
  std::copy(base64.begin(), base64.end(), plain.begin());
  std::vector<uint8_t> cipher;
  if (!Cbc(true, guid, plain, &cipher))
    return {};
  cipher.resize(used);
  return Base64Encode(cipher);
}

std::optional<std::string> DecryptStringWithGuid(std::u16string_view text, std::string_view guid) {
  if (!CheckGuid(guid))
    return std::nullopt;
  std::optional<std::vector<uint8_t>> cipher = Base64DecodeBytes(LowBytes(text), "protected text");
  // The shortest protected form (an empty text) has 17 cipher bytes.
  if (!cipher || cipher->size() < kBlock + 1) {
    LOG_MAIN << "Warning: string protection: the stored text is not a protected form";
    return std::nullopt;
  }
  // Only whole blocks decrypt; the last, cut block held nothing needed.
  size_t whole = (cipher->size() + kBlock) / kBlock * kBlock;
  cipher->resize(whole, 0);
  std::vector<uint8_t> plain;
  if (!Cbc(false, guid, *cipher, &plain))
    return std::nullopt;
  auto nul = std::find(plain.begin(), plain.end(), 0);
  if (nul == plain.end()) {
    LOG_MAIN << "Warning: string protection: the stored text does not decrypt";
    return std::nullopt;
  }
  std::optional<std::string> bytes = Base64DecodeString(
      std::string_view(reinterpret_cast<const char*>(plain.data()), nul - plain.begin()),
      "decrypted text");
  if (!bytes) {
    LOG_MAIN << "Warning: string protection: the stored text does not decrypt";
    return std::nullopt;
  }
  return bytes->substr(0, bytes->find('\0'));
}

std::string EncryptString(std::u16string_view text) {
  return EncryptStringWithGuid(text, Settings().string_protection_guid);
}

std::optional<std::string> TryDecryptString(std::u16string_view text) {
  return DecryptStringWithGuid(text, Settings().string_protection_guid);
}

std::string DecryptString(std::u16string_view text) {
  return TryDecryptString(text).value_or(std::string());
}

}  // namespace vesk
