#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "rtc/base/location.h"

namespace rtc {

class MessageHandler;

// Matches every message id in Thread::Clear.
inline constexpr uint32_t kMqIdAny = 0xFFFFFFFFu;

struct MessageData {
  virtual ~MessageData() = default;
};

// A MessageData that carries one value.
template <class T>
struct TypedMessageData : MessageData {
  explicit TypedMessageData(T v) : value(std::move(v)) {}
  T value;
};

struct Message {
  MessageHandler* handler = nullptr;
  uint32_t message_id = 0;
  std::unique_ptr<MessageData> data;
  Location posted_from;
};

// Receives messages posted with Thread::Post/PostDelayed. The destructor removes
// every message still pending for this handler from every thread of the
// process, so a handler may be destroyed while its messages are in flight.
class MessageHandler {
 public:
  virtual void OnMessage(Message* msg) = 0;

  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;

 protected:
  MessageHandler() = default;
  virtual ~MessageHandler();
};

}  // namespace rtc
