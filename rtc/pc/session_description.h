#pragma once

// Session descriptions and ICE candidates as texts, with the strict checks
// that decide whether a text from a viewer is handed to the engine at all.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

enum class SdpType { kOffer, kPrAnswer, kAnswer, kRollback };

const char* SdpTypeToString(SdpType type);
// "offer", "pranswer", "answer", "rollback"; nullopt for anything else.
std::optional<SdpType> SdpTypeFromString(const std::string& type_str);

struct SdpParseError {
  std::string line;         // the offending line, when one is at fault
  std::string description;  // why the text was refused
};

class SessionDescription {
 public:
  SessionDescription(SdpType type, std::string sdp) : type_(type), sdp_(std::move(sdp)) {}
  SdpType GetType() const { return type_; }
  std::string type() const { return SdpTypeToString(type_); }
  bool ToString(std::string* out) const {
    if (!out)
      return false;
    *out = sdp_;
    return true;
  }
  const std::string& sdp() const { return sdp_; }

 private:
  SdpType type_;
  std::string sdp_;
};

// Checks `sdp` (lines v=, o=, s=, t= present, every m= line well formed, no
// control characters, bounded size) and makes a description of `type`;
// nullptr and `error` filled when it is refused.
std::unique_ptr<SessionDescription> CreateSessionDescription(SdpType type,
                                                             const std::string& sdp,
                                                             SdpParseError* error);

// One parsed candidate line ("candidate:..." with an optional "a=" prefix).
struct Candidate {
  std::string foundation;
  int component = 0;
  std::string protocol;  // "udp" or "tcp", lower case
  uint32_t priority = 0;
  std::string address;
  int port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string related_address;
  int related_port = 0;
  std::string tcp_type;
};

class IceCandidate {
 public:
  IceCandidate(std::string sdp_mid, int sdp_mline_index, std::string line, Candidate candidate)
      : sdp_mid_(std::move(sdp_mid)),
        sdp_mline_index_(sdp_mline_index),
        line_(std::move(line)),
        candidate_(std::move(candidate)) {}
  const std::string& sdp_mid() const { return sdp_mid_; }
  int sdp_mline_index() const { return sdp_mline_index_; }
  const Candidate& candidate() const { return candidate_; }
  // The candidate line without "a=" ("candidate:...").
  bool ToString(std::string* out) const {
    if (!out)
      return false;
    *out = line_;
    return true;
  }

 private:
  std::string sdp_mid_;
  int sdp_mline_index_;
  std::string line_;
  Candidate candidate_;
};

// Parses a candidate line strictly (RFC 8839 grammar); nullopt and `error`
// filled when it is refused.
std::optional<Candidate> ParseCandidateLine(const std::string& line, SdpParseError* error);

std::unique_ptr<IceCandidate> CreateIceCandidate(const std::string& sdp_mid,
                                                 int sdp_mline_index,
                                                 const std::string& line,
                                                 SdpParseError* error);

// Small SDP helpers used by the peer connection.
struct SdpMediaSection {
  std::string media;  // "audio", "video", "application"
  std::string mid;
  std::vector<int> payload_types;
  int bandwidth_as_kbps = -1;  // b=AS, -1 when absent
};
// The media sections of a description's text, parsed by the engine for the
// purpose (MediaSectionsOf in session_description_engine.h reads a parse
// that is there already).
std::vector<SdpMediaSection> ParseMediaSections(const std::string& sdp);

}  // namespace rtc
