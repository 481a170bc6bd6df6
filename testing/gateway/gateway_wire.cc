#include "testing/gateway/gateway_wire.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vesk::gateway {
namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Decode(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : entities) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::strlen(from), to);
  }
  return s;
}

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BigNum NewBn() {
  return BigNum(BN_new(), &BN_free);
}
BigNum FromLe(const std::vector<uint8_t>& le) {
  std::vector<uint8_t> be(le.rbegin(), le.rend());
  return BigNum(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr), &BN_free);
}
BigNum FromBe(const std::vector<uint8_t>& be) {
  return BigNum(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr), &BN_free);
}
std::vector<uint8_t> ToLe(const BIGNUM* v) {
  std::vector<uint8_t> be(BN_num_bytes(v));
  BN_bn2bin(v, be.data());
  return std::vector<uint8_t>(be.rbegin(), be.rend());
}

std::vector<uint8_t> Hash(const char* name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<const std::vector<uint8_t>*> parts) {
  std::vector<uint8_t> out;
  for (auto* p : parts)
    out.insert(out.end(), p->begin(), p->end());
  return out;
}

std::vector<uint8_t> Prf(const std::vector<uint8_t>& s,
                         const std::vector<uint8_t>& a,
                         const std::vector<uint8_t>& b,
                         size_t want) {
  std::vector<uint8_t> out;
  int i = 0;
  while (out.size() < want) {
    int reps = i % 26 + 1;
    std::vector<uint8_t> label(reps, static_cast<uint8_t>('A' + reps));
    std::vector<uint8_t> sha = Hash("SHA256", Concat({&label, &s, &a, &b}));
    std::vector<uint8_t> md5 = Hash("MD5", Concat({&s, &sha}));
    out.insert(out.end(), md5.begin(), md5.end());
    ++i;
  }
  out.resize(want);
  return out;
}

}  // namespace

bool TakeFrames(std::string* buffer, std::vector<Frame>* frames, std::string* error) {
  for (;;) {
    size_t head_end = buffer->find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = buffer->find("\n\n");
    if (lf != std::string::npos && (head_end == std::string::npos || lf < head_end)) {
      head_end = lf;
      sep = 2;
    }
    if (head_end == std::string::npos) {
      if (buffer->size() > 65536) {
        *error = "no header end in 64 KiB";
        return false;
      }
      return true;
    }
    std::string head = buffer->substr(0, head_end);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= head.size()) {
      size_t nl = head.find('\n', start);
      std::string line =
          head.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      lines.push_back(line);
      if (nl == std::string::npos)
        break;
      start = nl + 1;
    }
    Frame f;
    const std::string& first = lines[0];
    if (first.rfind("POST ", 0) == 0 || first.rfind("GET ", 0) == 0) {
      f.request = true;
      size_t a = first.find(' ');
      size_t b = first.find(' ', a + 1);
      if (b == std::string::npos || first.substr(b + 1) != "STS/1.0") {
        *error = "bad request line: " + first;
        return false;
      }
      f.method = first.substr(0, a);
      f.path = first.substr(a + 1, b - a - 1);
      size_t slash = f.path.find('/', 1);
      if (f.path.empty() || f.path[0] != '/' || slash == std::string::npos) {
        *error = "bad path: " + f.path;
        return false;
      }
      f.service = f.path.substr(1, slash - 1);
      f.command = f.path.substr(slash + 1);
    } else if (first.rfind("STS/1.0 ", 0) == 0) {
      size_t b = first.find(' ', 8);
      std::string code = first.substr(8, b == std::string::npos ? std::string::npos : b - 8);
      if (!AllDigits(code)) {
        *error = "bad status line: " + first;
        return false;
      }
      f.code = std::atoi(code.c_str());
      f.text = b == std::string::npos ? "" : first.substr(b + 1);
    } else {
      *error = "bad start line: " + first.substr(0, 40);
      return false;
    }
    for (size_t k = 1; k < lines.size(); ++k) {
      size_t colon = lines[k].find(": ");
      if (colon == std::string::npos) {
        *error = "bad header: " + lines[k];
        return false;
      }
      f.headers[lines[k].substr(0, colon)] = lines[k].substr(colon + 2);
    }
    if (!f.headers.count("l") || !AllDigits(f.headers["l"])) {
      *error = "missing or bad length header";
      return false;
    }
    size_t length = std::strtoul(f.headers["l"].c_str(), nullptr, 10);
    if (f.headers.count("s")) {
      std::string s = f.headers["s"];
      if (!s.empty() && s.back() == 'R')
        s.pop_back();
      if (!AllDigits(s)) {
        *error = "bad sequence header";
        return false;
      }
      f.seq = std::atoi(s.c_str());
    }
    size_t total = head_end + sep + length;
    if (buffer->size() < total)
      return true;
    f.body = buffer->substr(head_end + sep, length);
    buffer->erase(0, total);
    frames->push_back(std::move(f));
  }
}

std::string WriteReply(int seq, int code, const std::string& text, const std::string& body) {
  char head[256];
  std::snprintf(head, sizeof(head), "STS/1.0 %d %s\r\ns: %dR\r\nl: %zu\r\n\r\n", code, text.c_str(),
                seq, body.size());
  return head + body;
}

std::string WriteRequest(const std::string& path, int seq, const std::string& body) {
  std::string out = "POST " + path + " STS/1.0\r\n";
  if (seq > 0)
    out += "s: " + std::to_string(seq) + "\r\n";
  out += "l: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

std::string ElementOf(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  size_t a = xml.find(open);
  if (a == std::string::npos)
    return "";
  a += open.size();
  size_t b = xml.find("</" + name + ">", a);
  return b == std::string::npos ? "" : Decode(xml.substr(a, b - a));
}

std::vector<std::string> ElementsOf(const std::string& xml,
                                    const std::string& parent,
                                    const std::string& name) {
  std::vector<std::string> out;
  size_t a = xml.find("<" + parent);
  if (a == std::string::npos)
    return out;
  size_t end = xml.find("</" + parent + ">", a);
  std::string inner = xml.substr(a, end == std::string::npos ? std::string::npos : end - a);
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  for (size_t p = inner.find(open); p != std::string::npos; p = inner.find(open, p + 1)) {
    size_t q = inner.find(close, p);
    if (q == std::string::npos)
      break;
    out.push_back(Decode(inner.substr(p + open.size(), q - p - open.size())));
  }
  return out;
}

std::string EscapeText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string ToBase64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::vector<uint8_t> FromBase64(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0)
    return {};
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
    ++pad;
  out.resize(n - pad);
  return out;
}

void StreamCipher::Init(const std::vector<uint8_t>& key) {
  for (int k = 0; k < 256; ++k)
    box_[k] = static_cast<uint8_t>(k);
  int j = 0;
  for (int k = 0; k < 256; ++k) {
    j = (j + box_[k] + key[k % key.size()]) & 0xFF;
    std::swap(box_[k], box_[j]);
  }
  x_ = y_ = 0;
}

void StreamCipher::Crypt(std::string* bytes) {
  for (char& c : *bytes) {
    x_ = (x_ + 1) & 0xFF;
    y_ = (y_ + box_[x_]) & 0xFF;
    std::swap(box_[x_], box_[y_]);
    c = static_cast<char>(c ^ box_[(box_[x_] + box_[y_]) & 0xFF]);
  }
}

bool KeyPair::Load(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f)
    return false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key)
    return false;
  auto get = [key](const char* name, std::vector<uint8_t>* out) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
      return false;
    out->resize(BN_num_bytes(bn));
    BN_bn2bin(bn, out->data());
    BN_free(bn);
    return true;
  };
  bool ok = get(OSSL_PKEY_PARAM_RSA_N, &n_) && get(OSSL_PKEY_PARAM_RSA_E, &e_) &&
            get(OSSL_PKEY_PARAM_RSA_D, &d_);
  EVP_PKEY_free(key);
  return ok;
}

std::vector<uint8_t> KeyPair::PublicBlob() const {
  std::vector<uint8_t> blob;
  auto put32 = [&blob](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  std::vector<uint8_t> e(4, 0);
  for (size_t i = 0; i < e_.size() && i < 4; ++i)
    e[i] = e_[e_.size() - 1 - i];
  put32(4);
  blob.insert(blob.end(), e.begin(), e.end());
  put32(static_cast<uint32_t>(n_.size()));
  blob.insert(blob.end(), n_.rbegin(), n_.rend());
  return blob;
}

std::vector<uint8_t> KeyPair::Decrypt(const std::vector<uint8_t>& cipher) const {
  BN_CTX* ctx = BN_CTX_new();
  BigNum n = FromBe(n_), d = FromBe(d_), c = FromLe(cipher);
  BigNum result = NewBn(), place = NewBn(), digit = NewBn(), plain = NewBn(), term = NewBn(),
         rest = NewBn();
  BN_zero(result.get());
  BN_one(place.get());
  // Digits of the cipher text in base n, least significant first.
  while (!BN_is_zero(c.get())) {
    BN_div(rest.get(), digit.get(), c.get(), n.get(), ctx);
    BN_mod_exp(plain.get(), digit.get(), d.get(), n.get(), ctx);
    BN_mul(term.get(), plain.get(), place.get(), ctx);
    BN_add(result.get(), result.get(), term.get());
    BN_mul(place.get(), place.get(), n.get(), ctx);
    BN_copy(c.get(), rest.get());
  }
  std::vector<uint8_t> out = ToLe(result.get());
  BN_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> KeyPair::SignMd5(const std::vector<uint8_t>& data) const {
  BN_CTX* ctx = BN_CTX_new();
  std::vector<uint8_t> md5 = Hash("MD5", data);
  BigNum m = FromLe(md5), n = FromBe(n_), d = FromBe(d_), s = NewBn();
  BN_mod_exp(s.get(), m.get(), d.get(), n.get(), ctx);
  BN_CTX_free(ctx);
  return ToLe(s.get());
}

SessionKeyPair DeriveSession(const std::vector<uint8_t>& client_random,
                             const std::vector<uint8_t>& server_random,
                             const std::vector<uint8_t>& premaster) {
  std::vector<uint8_t> master = Prf(premaster, client_random, server_random, 48);
  std::vector<uint8_t> block = Prf(master, server_random, client_random, 288);
  SessionKeyPair keys;
  keys.agent_send.assign(block.begin() + 32, block.begin() + 160);
  keys.agent_receive.assign(block.begin() + 160, block.end());
  return keys;
}

std::string TestKeyDir() {
  const char* build = std::getenv("VESK_BUILD_DIR");
  return std::string(build ? build : ".") + "/testing/gateway/";
}

}  // namespace vesk::gateway
