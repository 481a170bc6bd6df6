#include "common/src/log_decoder.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/src/base64.h"

namespace vesk {

std::optional<std::string> DecodeLogLine(const LogKey& key, std::string_view base64_line) {
  while (!base64_line.empty() && (base64_line.back() == '\n' || base64_line.back() == '\r'))
    base64_line.remove_suffix(1);
  if (base64_line.empty())
    return std::nullopt;
  std::optional<std::vector<uint8_t>> cipher = Base64DecodeBytes(base64_line, "log line");
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0)
    return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
    return std::nullopt;
  std::vector<uint8_t> plain(cipher->size() + 16);
  int n = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher->data(),
                        static_cast<int>(cipher->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1)
    return std::nullopt;
  size_t size = static_cast<size_t>(n) + static_cast<size_t>(tail);
  // The line was written with one NUL after it.
  if (size == 0 || plain[size - 1] != 0)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(plain.data()), size - 1);
}

}  // namespace vesk
