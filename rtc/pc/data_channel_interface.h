#pragma once

// A data channel of a peer connection, as the caller sees it. Its observer
// is called on the signaling thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace rtc {

struct DataChannelInit {
  bool ordered = true;
  int maxRetransmitTime = -1;
  int maxRetransmits = -1;
  std::string protocol;
  bool negotiated = false;
  int id = -1;
};

struct DataBuffer {
  explicit DataBuffer(const std::string& text) : data(text), binary(false) {}
  DataBuffer(std::string bytes, bool is_binary) : data(std::move(bytes)), binary(is_binary) {}
  size_t size() const { return data.size(); }
  std::string data;
  bool binary;
};

class DataChannelObserver {
 public:
  virtual void OnStateChange() = 0;
  virtual void OnMessage(const DataBuffer& buffer) = 0;
  virtual void OnBufferedAmountChange(uint64_t /*sent_data_size*/) {}

 protected:
  virtual ~DataChannelObserver() = default;
};

class DataChannel {
 public:
  enum DataState { kConnecting, kOpen, kClosing, kClosed };
  static const char* DataStateString(DataState state);

  virtual ~DataChannel() = default;
  virtual void RegisterObserver(DataChannelObserver* observer) = 0;
  virtual void UnregisterObserver() = 0;
  virtual std::string label() const = 0;
  virtual int id() const = 0;
  virtual DataState state() const = 0;
  virtual uint64_t buffered_amount() const = 0;
  // Sends one message; false when the channel is not open or refuses it.
  virtual bool Send(const DataBuffer& buffer) = 0;
  virtual void Close() = 0;
};

}  // namespace rtc
