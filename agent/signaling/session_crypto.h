#pragma once

// The login handshake's cryptography: the gateway's key blobs, the raw RSA
// public operation, the check of the gateway's session key against the
// deployment's gateway key, the key derivation and the session cipher (RC4,
// one stream per direction).
//
// The peer fixes every one of these: unpadded RSA, an MD5 comparison as the
// key proof and RC4 without integrity check are what the gateway speaks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk {

// Largest exponent, modulus, signature, server random and RSA input.
inline constexpr size_t kMaxKeyMaterial = 512;

// A key blob: u32le e length, e (least significant byte first), u32le n
// length, n (the same).
struct KeyBlob {
  std::vector<uint8_t> e;
  std::vector<uint8_t> n;
};

// Reads a blob; nothing (and the reason in `error`) unless both lengths are
// 1..512 and the blob holds exactly the two numbers.
std::optional<KeyBlob> ParseKeyBlob(std::span<const uint8_t> bytes, std::string* error);
// True when the key's public exponent is at least 65537. Smaller ones do not
// hold with this protocol's unpadded RSA: roots of small powers can be taken.
bool HasSafeExponent(const KeyBlob& key);
// The blob bytes of a key (lengths as given).
std::vector<uint8_t> SerializeKeyBlob(const KeyBlob& key);

// The RSA public operation over base-n digits of the input (all numbers
// little-endian; for an input below n it is input^e mod n). The result has
// no high zero bytes. 0 on success; -2 for an unusable key, -3 for an
// unusable input (empty or over 512 bytes), -4 when arithmetic fails.
int RsaPublicEncrypt(const KeyBlob& key,
                     std::span<const uint8_t> input,
                     std::vector<uint8_t>* output);

// True when `signature`, raised with the gateway key, gives MD5 of
// `server_key_blob` in its low 16 bytes.
bool VerifyServerKey(std::span<const uint8_t> server_key_blob,
                     std::span<const uint8_t> signature,
                     const KeyBlob& gateway_key);

// Blocks k_i = MD5(S || SHA-256(label(i) || S || A || B)), cut to `length`;
// label(i) is (i mod 26) + 1 copies of 'A' + (i mod 26) + 1.
std::vector<uint8_t> DeriveBlocks(std::span<const uint8_t> secret,
                                  std::span<const uint8_t> a,
                                  std::span<const uint8_t> b,
                                  size_t length);

struct SessionKeys {
  std::array<uint8_t, 128> send{};
  std::array<uint8_t, 128> receive{};
};

// Master secret from the premaster (client random first), key block from the
// master (server random first); send key = bytes 32-159, receive key =
// bytes 160-287.
SessionKeys DeriveKeyMaterial(std::span<const uint8_t> server_random,
                              std::span<const uint8_t> client_random,
                              std::span<const uint8_t> premaster_secret);

// RC4 with the whole key in the schedule; the stream runs on across calls.
class Rc4 {
 public:
  void SetKey(std::span<const uint8_t> key);
  void Apply(uint8_t* data, size_t size);
  void Apply(std::string* data) { Apply(reinterpret_cast<uint8_t*>(data->data()), data->size()); }

 private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

// Random bytes from the system's generator (the handshake's randoms).
std::vector<uint8_t> RandomBytes(size_t count);

}  // namespace vesk
