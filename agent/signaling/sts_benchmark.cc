// Messages per second through the gateway framing with the session cipher
// on: the writer frames and enciphers, the reader deciphers and cuts the
// stream back into messages. Beside it, a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/signaling/session_crypto.h"
#include "agent/signaling/sts_message.h"

namespace vesk {
namespace {

std::string Body(size_t size) {
  std::string body = "<Request>\n<RoomId>room-1</RoomId>\n<Messages type=\"array\">\n<Value>\n";
  body.append(size, 'c');
  return body + "</Value>\n</Messages>\n</Request>\n";
}

void BM_FramedAndEnciphered(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> key(128, 0x5A);
  Rc4 send, receive;
  send.SetKey(key);
  receive.SetKey(key);
  int32_t sequence = 0;
  std::string received;
  for (auto _ : state) {
    std::string wire = BuildStsRequest("VeskSignaling", "SendMessage", ++sequence, body);
    send.Apply(&wire);
    receive.Apply(&wire);
    received += wire;
    StsMessage message;
    StsScan scan = ScanStsMessage(received, &message);
    if (scan.result != StsScanResult::kComplete)
      state.SkipWithError("not read back");
    received.erase(0, scan.length);
    benchmark::DoNotOptimize(message.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FramedAndEnciphered)->Arg(200)->Arg(2000)->Arg(6000);

void BM_PlainCopy(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  const std::string wire = BuildStsRequest("VeskSignaling", "SendMessage", 1, body);
  std::string copy;
  for (auto _ : state) {
    copy = wire;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PlainCopy)->Arg(200)->Arg(2000)->Arg(6000);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
