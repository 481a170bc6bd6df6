#include "agent/signaling/session_crypto.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vesk {
namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct CtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromLittleEndian(std::span<const uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

uint32_t ReadU32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void AppendU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Digest(const EVP_MD* md, std::span<const std::span<const uint8_t>> parts, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto part : parts)
    EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
}

}  // namespace

std::optional<KeyBlob> ParseKeyBlob(std::span<const uint8_t> bytes, std::string* error) {
  auto fail = [error](const char* why) {
    if (error)
      *error = why;
    return std::nullopt;
  };
  if (bytes.size() < 4)
    return fail("key blob shorter than its exponent length");
  const uint32_t e_length = ReadU32(bytes.data());
  if (e_length == 0 || e_length > kMaxKeyMaterial)
    return fail("key exponent length out of range");
  if (bytes.size() < 8 + size_t{e_length})
    return fail("key blob shorter than its exponent");
  const uint32_t n_length = ReadU32(bytes.data() + 4 + e_length);
  if (n_length == 0 || n_length > kMaxKeyMaterial)
    return fail("key modulus length out of range");
  if (bytes.size() != 8 + size_t{e_length} + n_length)
    return fail("key blob size does not match its lengths");
  KeyBlob key;
  key.e.assign(bytes.begin() + 4, bytes.begin() + 4 + e_length);
  key.n.assign(bytes.begin() + 8 + e_length, bytes.end());
  return key;
}

bool HasSafeExponent(const KeyBlob& key) {
  size_t length = key.e.size();
  while (length > 0 && key.e[length - 1] == 0)
    --length;  // high zero bytes
  if (length > 3)
    return true;
  uint32_t e = 0;
  for (size_t i = length; i-- > 0;)
    e = e << 8 | key.e[i];
  return e >= 65537;
}

std::vector<uint8_t> SerializeKeyBlob(const KeyBlob& key) {
  std::vector<uint8_t> out;
  AppendU32(&out, static_cast<uint32_t>(key.e.size()));
  out.insert(out.end(), key.e.begin(), key.e.end());
  AppendU32(&out, static_cast<uint32_t>(key.n.size()));
  out.insert(out.end(), key.n.begin(), key.n.end());
  return out;
}

int RsaPublicEncrypt(const KeyBlob& key,
                     std::span<const uint8_t> input,
                     std::vector<uint8_t>* output) {
  if (!output)
    return 1;
  if (key.e.empty() || key.n.empty() || key.e.size() > kMaxKeyMaterial ||
      key.n.size() > kMaxKeyMaterial)
    return -2;
  if (input.empty() || input.size() > kMaxKeyMaterial)
    return -3;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn e = FromLittleEndian(key.e);
  Bn n = FromLittleEndian(key.n);
  Bn x = FromLittleEndian(input);
  Bn acc(BN_new()), w(BN_new()), d(BN_new()), q(BN_new()), r(BN_new()), t(BN_new());
  if (!ctx || !e || !n || !x || !acc || !w || !d || !q || !r || !t)
    return -4;
  // A modulus below 2 has no digits.
  if (BN_is_zero(n.get()) || BN_is_one(n.get()))
    return -2;
  BN_zero(acc.get());
  BN_one(w.get());
  while (!BN_is_zero(x.get())) {
    if (!BN_div(q.get(), d.get(), x.get(), n.get(), ctx.get()) ||
        !BN_mod_exp(r.get(), d.get(), e.get(), n.get(), ctx.get()) ||
        !BN_mul(t.get(), r.get(), w.get(), ctx.get()) || !BN_add(acc.get(), acc.get(), t.get()) ||
        !BN_mul(w.get(), w.get(), n.get(), ctx.get()))
      return -4;
    std::swap(x, q);
  }
  const int size = BN_num_bytes(acc.get());
  output->assign(static_cast<size_t>(size), 0);
  if (size > 0 && BN_bn2lebinpad(acc.get(), output->data(), size) != size)
    return -4;
  return 0;
}

bool VerifyServerKey(std::span<const uint8_t> server_key_blob,
                     std::span<const uint8_t> signature,
                     const KeyBlob& gateway_key) {
  std::vector<uint8_t> proof;
  if (RsaPublicEncrypt(gateway_key, signature, &proof) != 0)
    return false;
  proof.resize(std::max<size_t>(proof.size(), 16), 0);  // high zero bytes were left out
  uint8_t md5[16];
  std::span<const uint8_t> parts[] = {server_key_blob};
  Digest(EVP_md5(), parts, md5);
  return std::memcmp(proof.data(), md5, 16) == 0;
}

std::vector<uint8_t> DeriveBlocks(std::span<const uint8_t> secret,
                                  std::span<const uint8_t> a,
                                  std::span<const uint8_t> b,
                                  size_t length) {
  std::vector<uint8_t> out;
  for (size_t i = 0; out.size() < length; ++i) {
    const size_t count = i % 26 + 1;
    std::vector<uint8_t> label(count, static_cast<uint8_t>('A' + count));
    uint8_t sha[32];
    std::span<const uint8_t> inner[] = {label, secret, a, b};
    Digest(EVP_sha256(), inner, sha);
    uint8_t md5[16];
    std::span<const uint8_t> outer[] = {secret, std::span<const uint8_t>(sha, 32)};
    Digest(EVP_md5(), outer, md5);
    out.insert(out.end(), md5, md5 + 16);
  }
  out.resize(length);
  return out;
}

SessionKeys DeriveKeyMaterial(std::span<const uint8_t> server_random,
                              std::span<const uint8_t> client_random,
                              std::span<const uint8_t> premaster_secret) {
  std::vector<uint8_t> master = DeriveBlocks(premaster_secret, client_random, server_random, 48);
  std::vector<uint8_t> block = DeriveBlocks(master, server_random, client_random, 288);
  SessionKeys keys;
  std::copy(block.begin() + 32, block.begin() + 160, keys.send.begin());
  std::copy(block.begin() + 160, block.begin() + 288, keys.receive.begin());
  return keys;
}

void Rc4::SetKey(std::span<const uint8_t> key) {
  for (int i = 0; i < 256; ++i)
    s_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256 && !key.empty(); ++i) {
    j = static_cast<uint8_t>(j + s_[i] + key[i % key.size()]);
    std::swap(s_[i], s_[j]);
  }
  i_ = j_ = 0;
}

void Rc4::Apply(uint8_t* data, size_t size) {
  for (size_t k = 0; k < size; ++k) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    data[k] ^= s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
  }
}

std::vector<uint8_t> RandomBytes(size_t count) {
  std::vector<uint8_t> out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    // The system generator is gone: nothing safe to hand out.
    std::abort();
  }
  return out;
}

}  // namespace vesk
