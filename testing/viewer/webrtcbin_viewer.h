#pragma once

// An in-process viewer on its own webrtcbin, for tests: it answers an offer,
// trickles its candidates, decodes the video it receives (H.264 with
// avdec_h264, VP8 with vp8dec) and the Opus audio, opens a data channel of its
// own and records what arrives on every channel. Written apart from the
// product's peer connection, so that one mistake cannot hide in both (it
// shares only the owners of the engine's objects).
// Thread-safe; every wait is bounded.

#include <gst/gst.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/glib/glib_ptr.h"
#include "platform/test_support/wait.h"
#include "rtc/pc/gst_ptr.h"

namespace vesk::viewer {

class WebrtcbinViewer {
 public:
  struct Options {
    // Gather only on these addresses (loopback keeps tests on the machine).
    std::vector<std::string> local_addresses = {"127.0.0.1"};
  };

  WebrtcbinViewer();
  explicit WebrtcbinViewer(Options options);
  ~WebrtcbinViewer();

  bool Start();
  void Stop();

  // Called on a GStreamer thread for each local candidate.
  void SetCandidateCallback(std::function<void(int mline, const std::string& line)> callback);

  // Applies the offer and returns the answer (empty on failure).
  std::string AcceptOffer(const std::string& offer_sdp);
  void AddCandidate(int mline, const std::string& line);

  // Opens a channel of the viewer's own (call after AcceptOffer).
  bool OpenDataChannel(const std::string& label);
  bool SendText(const std::string& text);          // on the viewer's own channel
  bool SendTextOnRemote(const std::string& text);  // on the first channel the agent opened
  bool SendBinaryOnRemote(const std::string& bytes);

  // Each waits at most `limit` (by default the bound on a hang); true when
  // what it waits for came.
  using Limit = std::chrono::milliseconds;
  bool WaitForConnected(Limit limit = test::kHangBound);
  bool WaitForVideoFrames(int count, Limit limit = test::kHangBound);
  bool WaitForAudioBuffers(int count, Limit limit = test::kHangBound);
  bool WaitForChannelOpen(Limit limit = test::kHangBound);    // the viewer's own channel
  bool WaitForRemoteChannel(Limit limit = test::kHangBound);  // a channel the agent opened
  bool WaitForMessages(size_t count, Limit limit = test::kHangBound);
  // Asks the sender for a key frame (an upstream force-key-unit, which the
  // RTP session sends as a picture-loss indication).
  void RequestKeyFrame();

  int video_frames() const;
  int video_width() const;
  int video_height() const;
  int audio_buffers() const;
  // The loudest sample of the last 25 audio buffers (16-bit scale).
  int recent_audio_peak() const;
  std::string video_codec() const;
  // Text messages as they are; binary ones as "[binary <hex>]".
  std::vector<std::string> messages() const;
  std::vector<std::string> remote_channel_labels() const;
  int connection_state() const;

 private:
  static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void OnPadAdded(GstElement*, GstPad* pad, gpointer self);
  static void OnDataChannel(GstElement*, GObject* channel, gpointer self);
  static void OnMessageString(GObject*, gchar* text, gpointer self);
  static void OnMessageData(GObject*, GBytes* bytes, gpointer self);
  static void OnConnectionState(GObject*, GParamSpec*, gpointer self);
  static GstFlowReturn OnVideoSample(GstElement* sink, gpointer self);
  static GstFlowReturn OnAudioSample(GstElement* sink, gpointer self);
  // The first channel the agent opened, or null.
  GObject* FirstRemoteChannel() const;
  bool WaitFor(Limit limit, const std::function<bool()>& done);
  void Notify();

  Options options_;
  rtc::GstElementPtr pipeline_;
  GstElement* webrtc_ = nullptr;  // the pipeline's

  mutable platform::Mutex mutex_;
  platform::ConditionVariable cv_;
  rtc::GstPadPtr video_depay_sink_ RTC_GUARDED_BY(mutex_);
  platform::GObjectPtr<GObject> own_channel_ RTC_GUARDED_BY(mutex_);
  std::vector<platform::GObjectPtr<GObject>> remote_channels_ RTC_GUARDED_BY(mutex_);
  std::function<void(int, const std::string&)> candidate_callback_ RTC_GUARDED_BY(mutex_);
  int video_frames_ RTC_GUARDED_BY(mutex_) = 0;
  int width_ RTC_GUARDED_BY(mutex_) = 0;
  int height_ RTC_GUARDED_BY(mutex_) = 0;
  int audio_buffers_ RTC_GUARDED_BY(mutex_) = 0;
  std::deque<int> audio_peaks_ RTC_GUARDED_BY(mutex_);
  std::string codec_ RTC_GUARDED_BY(mutex_);
  std::vector<std::string> messages_ RTC_GUARDED_BY(mutex_);
  std::vector<std::string> remote_labels_ RTC_GUARDED_BY(mutex_);
  int connection_state_ RTC_GUARDED_BY(mutex_) = 0;
};

}  // namespace vesk::viewer
