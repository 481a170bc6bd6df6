// libFuzzer target: the gateway stream as the signaling client reads it. The
// first byte chooses plain or enciphered (the rest passes an RC4 stream
// first, as the session cipher does) and the size of the reads; messages are
// cut off the front, and each body is parsed as the handlers parse it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/signaling/session_crypto.h"
#include "agent/signaling/sts_message.h"
#include "agent/signaling/xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const bool enciphered = data[0] & 1;
  const size_t read_size = 1 + (data[0] >> 1) * 37;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  if (enciphered) {
    // The fuzzer's bytes are the gateway's clear text; they arrive enciphered
    // and are deciphered in reads of `read_size` bytes.
    static const uint8_t kKey[128] = {7, 1, 2, 3};
    vesk::Rc4 gateway;
    gateway.SetKey(kKey);
    gateway.Apply(&stream);
    vesk::Rc4 agent;
    agent.SetKey(kKey);
    std::string clear;
    for (size_t at = 0; at < stream.size(); at += read_size) {
      std::string block = stream.substr(at, read_size);
      agent.Apply(&block);
      clear += block;
    }
    if (clear != std::string(reinterpret_cast<const char*>(data + 1), size - 1))
      __builtin_trap();
    stream = clear;
  }
  std::string received;
  for (size_t at = 0; at < stream.size(); at += read_size) {
    received.append(stream, at, read_size);
    for (;;) {
      vesk::StsMessage message;
      vesk::StsScan scan = vesk::ScanStsMessage(received, &message);
      if (scan.result == vesk::StsScanResult::kMalformed)
        return 0;  // the connection would end here
      if (scan.result == vesk::StsScanResult::kIncomplete)
        break;
      if (scan.length == 0 || scan.length > received.size() ||
          scan.length > vesk::kMaxStsMessageSize)
        __builtin_trap();
      received.erase(0, scan.length);
      vesk::XmlBody body(message.body);
      (void)body.Text("RoomId");
      (void)body.ErrorNumber();
      bool found = false;
      (void)body.ChildTexts("Messages", &found);
    }
  }
  return 0;
}
