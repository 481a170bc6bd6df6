#pragma once

// Test helper for the fake hardware runtimes: a real H.264 stream from
// OpenH264, so that what a fake "hardware" session returns decodes.

#include <cstdint>
#include <vector>

class ISVCEncoder;

namespace vesk::fake {

class FakeH264Source {
 public:
  // Every picture at this QP.
  explicit FakeH264Source(int qp = 30) : qp_(qp) {}
  ~FakeH264Source();
  FakeH264Source(const FakeH264Source&) = delete;
  FakeH264Source& operator=(const FakeH264Source&) = delete;

  // Encodes one I420 picture (planes without padding); the first picture
  // after a size change, and every `key`, is an IDR with parameter sets.
  std::vector<uint8_t> Encode(const uint8_t* i420, int width, int height, bool key);

 private:
  void Close();
  ISVCEncoder* encoder_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int qp_;
};

}  // namespace vesk::fake
