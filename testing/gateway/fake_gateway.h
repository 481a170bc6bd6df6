#pragma once

// A stand-in for the gateway on 127.0.0.1, on a thread of its own: the
// server side of the login handshake (its session key signed by the test
// gateway key, the premaster and token decrypted, RC4 both ways right after
// the TokenKeyData reply), scripted replies for registration and rooms
// (room groups with several rooms, Join, ICE servers, leave, unregister),
// requests of its own to the agent (UserJoin, Answer, Candidate, LeaveRoom,
// logout notices ...), and bad input on demand: split and merged writes,
// garbage, oversize bodies, missing headers, wrong sequence numbers,
// dropped replies and connection resets. Thread-safe.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scoped_fd.h"
#include "platform/test_support/wait.h"
#include "rtc/base/mutex.h"
#include "testing/gateway/gateway_wire.h"

namespace vesk::gateway {

struct Reply {
  int code = 200;
  std::string text = "OK";
  std::string body;
  bool drop = false;      // send nothing
  std::string raw;        // sent as it is (through the cipher) instead
  std::string root_attr;  // e.g. code="25796"
};

class FakeGateway {
 public:
  // Returns the reply to a request; nothing takes the built-in answer.
  using Handler = std::function<std::optional<Reply>(const Frame& request)>;

  struct Options {
    // PEM files; defaults are the build's test keys.
    std::string gateway_key_pem;
    std::string session_key_pem;
    int port = 0;  // 0: the system chooses
    bool verbose = false;
  };

  FakeGateway();
  explicit FakeGateway(Options options);
  ~FakeGateway();

  // Listens; returns the port, 0 on failure (keys missing, bind failed:
  // start_error() says which).
  int Start();
  const std::string& start_error() const { return start_error_; }
  void Stop();
  int port() const { return port_; }
  // The base64 key blob of the gateway key (the agent's gateway_public_key).
  std::string GatewayKeyText() const;

  void On(const std::string& command, Handler handler);
  // Every frame the agent sent on any connection (deciphered), in order.
  std::vector<Frame> Received() const;
  int Count(const std::string& command) const;
  // Waits (at most `limit`) until the agent has sent `count` requests of
  // `command`; the last one in `out`. For an agent on another thread: one on
  // the test's own thread needs its loop pumped instead.
  bool WaitFor(const std::string& command,
               int count,
               Frame* out = nullptr,
               std::chrono::milliseconds limit = test::kHangBound);
  bool connected() const { return connected_; }
  int connections() const { return connections_; }
  bool cipher_on() const { return cipher_on_; }
  // The agent's token as the gateway decrypted it.
  std::string last_token() const;
  // The last bytes the stand-in could not frame ("" when none).
  std::string framing_error() const;

  // Gateway → agent.
  // Each returns the request's sequence number.
  int SendRequest(const std::string& path, const std::string& body, int seq = -1);
  int SendNotify(const std::string& command,
                 const std::string& room_id,
                 const std::vector<std::string>& messages);
  // The agent's reply to the request numbered `seq`, once it has come.
  std::optional<Frame> ReplyTo(int seq) const;

  // A room the built-in answers made (CreateRoomGroup, Join, AddRoom) that
  // the agent has not left, removed or deleted since, in the order made.
  // The rooms go with the connection and with UnregisterUser.
  struct Room {
    std::string room_id;
    std::string group_id;  // "" for a single room
    int type = 0;          // the agent's room type (0 phone app, 4 web, ...)
  };
  std::vector<Room> Rooms() const;
  // Bytes as they are (enciphered when the session cipher is on).
  void SendRaw(const std::string& bytes);
  // The next writes are cut into pieces of `chunk` bytes (0: whole), `pause_ms` apart.
  void SetSplitWrites(size_t chunk, int pause_ms = 5);
  // Collects writes until Flush() sends them as one.
  void HoldWrites();
  void Flush();
  void CloseConnection();
  // While paused, nothing the agent sends is read (a slow gateway: the
  // agent's bytes wait in the socket buffers).
  void PauseReading(bool paused);
  // Closes with RST (the agent sees a reset).
  void ResetConnection();
  // Stop accepting (connections are refused while closed).
  void StopListening();

  // Identities the built-in answers hand out.
  std::string user_id = "user-1000";
  std::string peer_id = "peer-77";
  std::string country = "KR";
  std::string ice_servers = "[]";
  // A request sent right behind the TokenKeyData reply, in the same write and
  // already under the session cipher ("" for none).
  std::string request_after_key_exchange;

 private:
  void Run();
  // Runs `task` on the gateway thread.
  void Post(std::function<void()> task);
  void HandleFrame(const Frame& frame);
  std::optional<Reply> BuiltIn(const Frame& frame);
  void Write(std::string bytes, bool cipher = true);
  void WriteNow(const std::string& bytes);

  Options options_;
  std::string start_error_;
  KeyPair gateway_key_;
  KeyPair session_key_;
  platform::ScopedFd listen_fd_;
  platform::ScopedFd conn_fd_;
  platform::ScopedFd wake_read_, wake_write_;
  std::atomic<int> port_{0};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> cipher_on_{false};

  mutable rtc::Mutex mutex_;
  std::map<std::string, Handler> handlers_ RTC_GUARDED_BY(mutex_);
  std::vector<Frame> received_ RTC_GUARDED_BY(mutex_);
  // Run on the gateway thread.
  std::vector<std::function<void()>> tasks_ RTC_GUARDED_BY(mutex_);
  std::string framing_error_ RTC_GUARDED_BY(mutex_);
  std::string token_ RTC_GUARDED_BY(mutex_);
  std::vector<Room> rooms_ RTC_GUARDED_BY(mutex_);

  // Gateway thread only.
  std::string inbound_;
  StreamCipher to_agent_;
  StreamCipher from_agent_;
  std::vector<uint8_t> client_random_;
  std::vector<uint8_t> server_random_;
  size_t split_ = 0;
  int split_pause_ms_ = 5;
  bool holding_ = false;
  bool reading_paused_ = false;
  std::string held_;
  int next_room_ = 1;
  // Taken by any thread that sends the agent a request.
  std::atomic<int> next_seq_{5000};
};

}  // namespace vesk::gateway
