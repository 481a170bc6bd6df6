#include "agent/signaling/session_crypto.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vesk {
namespace {

std::string Hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::vector<uint8_t> Range(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SessionCryptoTest, Rc4KnownStream) {
  // RFC 6229, 40-bit key 0102030405, first 16 bytes of the key stream.
  Rc4 rc4;
  const uint8_t key[] = {1, 2, 3, 4, 5};
  rc4.SetKey(key);
  uint8_t zero[16] = {};
  rc4.Apply(zero, 8);
  rc4.Apply(zero + 8, 8);  // the stream runs on across calls
  EXPECT_EQ(Hex(zero, 16), "b2396305f03dc027ccc3524a0a1118a8");
}

TEST(SessionCryptoTest, KeyDerivationVector) {
  const std::vector<uint8_t> client = Range(0x00, 32);
  const std::vector<uint8_t> server = Range(0x40, 32);
  std::vector<uint8_t> premaster = {3, 3};
  std::vector<uint8_t> tail = Range(0x80, 46);
  premaster.insert(premaster.end(), tail.begin(), tail.end());
  std::vector<uint8_t> master = DeriveBlocks(premaster, client, server, 48);
  EXPECT_EQ(Hex(master.data(), 48),
            "330907014cadc76c1506651dbbac46b3bec7cabdc174d280fa6d3dbaf9b3020e07c0fec25efd048352"
            "867fbf84847ac7");
  SessionKeys keys = DeriveKeyMaterial(server, client, premaster);
  EXPECT_EQ(Hex(keys.send.data(), 16), "a9d37c945f700d0723448c76e17f6186");
  EXPECT_EQ(Hex(keys.receive.data(), 16), "0be8e0ad994752dedebcf15272b68f64");
  Rc4 send, receive;
  send.SetKey(keys.send);
  receive.SetKey(keys.receive);
  uint8_t a[16] = {}, b[16] = {};
  send.Apply(a, 16);
  receive.Apply(b, 16);
  EXPECT_EQ(Hex(a, 16), "2a5cce966daf354312317b2baaef7784");
  EXPECT_EQ(Hex(b, 16), "851af6364f4d11d184a161c7fd5af18e");
}

TEST(SessionCryptoTest, KeyBlobChecks) {
  KeyBlob key{{1, 0, 1, 0}, std::vector<uint8_t>(256, 0xAB)};
  std::vector<uint8_t> blob = SerializeKeyBlob(key);
  ASSERT_EQ(blob.size(), 268u);
  std::string error;
  ASSERT_TRUE(ParseKeyBlob(blob, &error));
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> long_n = blob;
  long_n[8] = 0x01;
  long_n[9] = 0x02;  // modulus length 513
  std::vector<uint8_t> trailing = blob;
  trailing.push_back(0);
  const Bad bad[] = {{"empty", {}},
                     {"zero exponent", {0, 0, 0, 0, 1, 0, 0, 0, 5}},
                     {"modulus over 512 bytes", long_n},
                     {"extra bytes", trailing},
                     {"cut", std::vector<uint8_t>(blob.begin(), blob.begin() + 100)}};
  for (const Bad& b : bad)
    EXPECT_FALSE(ParseKeyBlob(b.bytes, &error)) << b.name;
  // Exponents: 65537 and up are taken, however many bytes they are written in.
  const struct {
    std::vector<uint8_t> e;
    bool safe;
  } exponents[] = {{{1, 0, 1, 0}, true},  {{1, 0, 1}, true},
                   {{0, 0, 0, 1}, true},  {{1, 0, 1, 0, 0, 0}, true},
                   {{3, 0, 0, 0}, false}, {{0xFF, 0xFF, 0, 0}, false},
                   {{15}, false}};
  for (const auto& x : exponents)
    EXPECT_EQ(HasSafeExponent(KeyBlob{x.e, key.n}), x.safe) << int(x.e[0]) << "/" << x.e.size();
}

TEST(SessionCryptoTest, RsaDigitsAndLimits) {
  // n = 187 (11 x 17), e = 3: one digit, and an input of two base-n digits.
  KeyBlob key{{3}, {187}};
  std::vector<uint8_t> out;
  const uint8_t small[] = {2};
  ASSERT_EQ(RsaPublicEncrypt(key, small, &out), 0);
  EXPECT_EQ(out, std::vector<uint8_t>{8});
  // 400 = 2 * 187 + 26: 26^3 mod 187 = 185, 2^3 = 8 → 185 + 8 * 187 = 1681.
  const uint8_t two_digits[] = {400 & 0xFF, 400 >> 8};
  ASSERT_EQ(RsaPublicEncrypt(key, two_digits, &out), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{1681 & 0xFF, 1681 >> 8}));
  std::vector<uint8_t> too_long(513, 1);
  EXPECT_EQ(RsaPublicEncrypt(key, too_long, &out), -3);
  EXPECT_EQ(RsaPublicEncrypt(key, {}, &out), -3);
  EXPECT_EQ(RsaPublicEncrypt(KeyBlob{{3}, {1}}, small, &out), -2);
}

}  // namespace
}  // namespace vesk
