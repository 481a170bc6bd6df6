#pragma once

namespace vesk {

class Conductor;

// What a Conductor tells the main window: a viewer's peer connection became
// connected, or a session's peer connection was dropped. UI thread.
class IMWforConductor {
 public:
  virtual ~IMWforConductor() = default;
  virtual void OnStreamingStarted(Conductor* conductor) = 0;
  virtual void OnStreamingEnded(Conductor* conductor) = 0;
};

}  // namespace vesk
