#pragma once

// The gateway stand-in's own STS/1.0 framing, element reading and session
// cryptography, written apart from the agent's so that a mistake shared by
// both cannot pass the tests.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk::gateway {

struct Frame {
  bool request = false;
  std::string method;
  std::string path;  // "/Service/Command"
  std::string service;
  std::string command;
  int code = 0;
  std::string text;
  std::map<std::string, std::string> headers;
  int seq = 0;  // header "s" (digits only)
  std::string body;
};

// Cuts frames off the front of `buffer`. Returns false on bytes that can
// never be a frame (then `error` says why).
bool TakeFrames(std::string* buffer, std::vector<Frame>* frames, std::string* error);

std::string WriteReply(int seq, int code, const std::string& text, const std::string& body);
std::string WriteRequest(const std::string& path, int seq, const std::string& body);

// Text of the first <name>...</name> in `xml`, entities decoded; "" when absent.
std::string ElementOf(const std::string& xml, const std::string& name);
// Every <name>...</name> inside the first <parent> element.
std::vector<std::string> ElementsOf(const std::string& xml,
                                    const std::string& parent,
                                    const std::string& name);
std::string EscapeText(const std::string& text);

std::string ToBase64(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromBase64(const std::string& text);

class StreamCipher {
 public:
  void Init(const std::vector<uint8_t>& key);
  void Crypt(std::string* bytes);

 private:
  uint8_t box_[256] = {};
  int x_ = 0;
  int y_ = 0;
};

// One RSA key pair read from a PEM file, with the raw operations the
// gateway needs (numbers as little-endian byte strings).
class KeyPair {
 public:
  bool Load(const std::string& pem_path);
  // u32 4 | e (4 bytes) | u32 n length | n, little-endian.
  std::vector<uint8_t> PublicBlob() const;
  // The inverse of the agent's digit-wise public operation.
  std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& cipher) const;
  // (MD5 of `data`)^d mod n.
  std::vector<uint8_t> SignMd5(const std::vector<uint8_t>& data) const;

 private:
  std::vector<uint8_t> n_, e_, d_;  // big-endian
};

// The two RC4 keys of a session, as the agent derives them.
struct SessionKeyPair {
  std::vector<uint8_t> agent_send;
  std::vector<uint8_t> agent_receive;
};
SessionKeyPair DeriveSession(const std::vector<uint8_t>& client_random,
                             const std::vector<uint8_t>& server_random,
                             const std::vector<uint8_t>& premaster);

// Where the build put the test key files (VESK_BUILD_DIR/testing/gateway).
std::string TestKeyDir();

}  // namespace vesk::gateway
