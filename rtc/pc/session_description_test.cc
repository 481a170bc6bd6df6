#include "rtc/pc/session_description.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

const char kGoodSdp[] =
    "v=0\r\n"
    "o=- 123 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 98\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:4500\r\n"
    "a=mid:video0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:application1\r\n";

TEST(SessionDescriptionTest, AcceptsWellFormedAndReadsSections) {
  SdpParseError error;
  auto desc = CreateSessionDescription(SdpType::kAnswer, kGoodSdp, &error);
  ASSERT_TRUE(desc) << error.description;
  EXPECT_EQ(desc->type(), "answer");
  auto sections = ParseMediaSections(kGoodSdp);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].media, "video");
  EXPECT_EQ(sections[0].mid, "video0");
  EXPECT_EQ(sections[0].payload_types, (std::vector<int>{96, 98}));
  EXPECT_EQ(sections[0].bandwidth_as_kbps, 4500);
  EXPECT_EQ(sections[1].bandwidth_as_kbps, -1);
  // Payload types outside 0 to 127 name none (4294967392 once wrapped to 96).
  sections = ParseMediaSections("m=video 9 UDP/TLS/RTP/SAVPF 96 4294967392 128 127 0\r\n");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].payload_types, (std::vector<int>{96, 127, 0}));
  // LF-only line ends are accepted too.
  std::string lf = kGoodSdp;
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;)
    lf.replace(p, 2, "\n");
  EXPECT_TRUE(CreateSessionDescription(SdpType::kOffer, lf, &error));
}

TEST(SessionDescriptionTest, RefusesMalformedDescriptions) {
  const std::string good = kGoodSdp;
  struct Case {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"empty", ""},
      {"not sdp", "hello world"},
      {"no version first", good.substr(5)},
      {"missing origin", "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"short origin", "v=0\r\no=- 1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"no media", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"bad media kind",
       "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=bogus 9 RTP/AVP 0\r\n"},
      {"bad port", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 70000 RTP/AVP 96\r\n"},
      {"no formats", "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP\r\n"},
      {"bandwidth not a number",
       "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\nb=AS:fast\r\n"},
      {"bandwidth past what a reader takes",
       "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP "
       "96\r\nb=AS:4294967297\r\n"},
      {"control character", good + "a=x\x01y\r\n"},
      {"no equals", good + "abc\r\n"},
      {"too large", good + std::string(300 * 1024, 'a')},
  };
  for (const auto& c : cases) {
    SdpParseError error;
    EXPECT_FALSE(CreateSessionDescription(SdpType::kOffer, c.sdp, &error)) << c.name;
    EXPECT_FALSE(error.description.empty()) << c.name;
  }
}

TEST(SessionDescriptionTest, SdpTypeNames) {
  EXPECT_EQ(SdpTypeFromString("offer"), SdpType::kOffer);
  EXPECT_EQ(SdpTypeFromString("pranswer"), SdpType::kPrAnswer);
  EXPECT_EQ(SdpTypeFromString("answer"), SdpType::kAnswer);
  EXPECT_EQ(SdpTypeFromString("rollback"), SdpType::kRollback);
  EXPECT_FALSE(SdpTypeFromString("Offer"));
  EXPECT_FALSE(SdpTypeFromString("bye"));
}

TEST(IceCandidateTest, ParsesCandidateLines) {
  SdpParseError error;
  auto c = CreateIceCandidate(
      "video0", 0,
      "a=candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 "
      "rport 61665 generation 0 ufrag abcd network-cost 999",
      &error);
  ASSERT_TRUE(c) << error.description;
  std::string line;
  c->ToString(&line);
  EXPECT_EQ(line.rfind("candidate:842163049 ", 0), 0u);  // "a=" dropped
  EXPECT_EQ(c->candidate().protocol, "udp");
  EXPECT_EQ(c->candidate().type, "srflx");
  EXPECT_EQ(c->candidate().port, 61665);
  EXPECT_EQ(c->candidate().related_address, "10.0.0.2");
  EXPECT_EQ(c->candidate().related_port, 61665);
  EXPECT_EQ(c->sdp_mid(), "video0");
  // A related port past the port range is no port (it once wrapped to 1).
  c = CreateIceCandidate(
      "video0", 0, "candidate:1 1 udp 1 203.0.113.7 9 typ srflx raddr 10.0.0.2 rport 4294967297",
      &error);
  ASSERT_TRUE(c) << error.description;
  EXPECT_EQ(c->candidate().related_port, 0);
  // The engine's own form: upper-case transport, no extensions.
  EXPECT_TRUE(
      CreateIceCandidate("", 0, "candidate:1 1 UDP 2015363327 192.0.2.2 54165 typ host", &error));
  EXPECT_TRUE(CreateIceCandidate(
      "", 0, "candidate:2 1 TCP 1015021823 fd00::2 9 typ host tcptype active", &error));
  EXPECT_TRUE(
      CreateIceCandidate("0", 0, "candidate:3 1 udp 1 abcd-1234.local 5000 typ host", &error));
}

TEST(IceCandidateTest, RefusesMalformedCandidates) {
  const char* cases[] = {
      "",
      "candidate:",
      "foo:1 1 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ",
      "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
      "candidate:1 0 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 99999999999 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 65536 typ host",
      "candidate:1 1 udp 1 1.2.3.4 -1 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 type host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ magic",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host raddr",
      "candidate:1 1 udp 1 1.2.3.4;rm 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host\r\na=inject:1",
      "candidate:1\t1 udp 1 1.2.3.4 5 typ host",
      "candidate:bad!foundation 1 udp 1 1.2.3.4 5 typ host",
  };
  for (const char* line : cases) {
    SdpParseError error;
    EXPECT_FALSE(CreateIceCandidate("0", 0, line, &error)) << line;
    EXPECT_FALSE(error.description.empty()) << line;
  }
  SdpParseError error;
  EXPECT_FALSE(CreateIceCandidate("", -1, "candidate:1 1 udp 1 1.2.3.4 5 typ host", &error));
  EXPECT_FALSE(CreateIceCandidate(
      "0", 0, std::string("candidate:1 1 udp 1 ") + std::string(2000, 'a') + " 5 typ host",
      &error));
}

}  // namespace
}  // namespace rtc
