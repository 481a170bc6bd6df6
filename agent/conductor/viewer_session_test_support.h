#pragma once

// Carries a Conductor's signaling to the in-process webrtcbin viewer, as the
// gateway would: the offer and candidates the fake client recorded go to the
// viewer, the viewer's answer and candidates come back through OnRTCMessage.
// Call Relay() from the UI thread's loop (never from inside a Conductor call).

#include <deque>
#include <string>
#include <utility>

#include "agent/conductor/conductor.h"
#include "agent/conductor/conductor_messages.h"
#include "agent/conductor/conductor_test_support.h"
#include "platform/base/mutex.h"
#include "testing/viewer/webrtcbin_viewer.h"

namespace vesk::test {

class ViewerRelay {
 public:
  ViewerRelay(FakeClient* client, viewer::WebrtcbinViewer* viewer, Conductor* conductor)
      : client_(client), viewer_(viewer), conductor_(conductor) {
    viewer_->SetCandidateCallback([this](int mline, const std::string& line) {
      platform::MutexLock lock(&mutex_);
      viewer_candidates_.push_back({mline, line});
    });
  }
  ~ViewerRelay() { viewer_->SetCandidateCallback(nullptr); }

  // False when a text could not be relayed (no answer, unknown command).
  bool Relay() {
    bool ok = true;
    for (; relayed_ < client_->sent.size(); ++relayed_) {
      const auto& [command, json] = client_->sent[relayed_];
      Json::Value msg;
      if (!platform::ParseJson(json, &msg, nullptr))
        return false;
      if (command == "Offer") {
        const std::string answer = viewer_->AcceptOffer(msg["sdp"].asString());
        ok = ok && msg["type"].asString() == "offer" && !answer.empty();
        conductor_->OnRTCMessage(SessionDescriptionMessage("answer", answer));
      } else if (command == "Candidate") {
        viewer_->AddCandidate(msg["label"].asInt(), msg["candidate"].asString());
      } else {
        ok = false;
      }
    }
    std::deque<std::pair<int, std::string>> pending;
    {
      platform::MutexLock lock(&mutex_);
      pending.swap(viewer_candidates_);
    }
    for (auto& [mline, line] : pending)
      conductor_->OnRTCMessage(CandidateMessage("", mline, line));
    return ok;
  }

 private:
  FakeClient* client_;
  viewer::WebrtcbinViewer* viewer_;
  Conductor* conductor_;
  size_t relayed_ = 0;
  platform::Mutex mutex_;
  std::deque<std::pair<int, std::string>> viewer_candidates_ RTC_GUARDED_BY(mutex_);
};

}  // namespace vesk::test
