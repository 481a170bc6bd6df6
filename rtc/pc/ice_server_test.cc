#include "rtc/pc/ice_server.h"

#include <gtest/gtest.h>

namespace rtc {
namespace {

TEST(IceServerTest, TranslatesUrlsForTheEngine) {
  IceServers servers = {
      {"", {"stun:stun.example.org", "stun:127.0.0.1:19302"}, "", ""},
      {"",
       {"turn:[::1]:3478?transport=tcp", "turns:relay.example.org"},
       "1700000000:user@x",
       "p/a+s=s:w"},
  };
  EngineIceServers out;
  std::string error;
  ASSERT_TRUE(TranslateIceServers(servers, &out, &error)) << error;
  EXPECT_EQ(out.stun_server, "stun://stun.example.org:3478");  // default port; first one wins
  EXPECT_EQ(out.ignored_stun_servers, 1);
  ASSERT_EQ(out.turn_servers.size(), 2u);
  // Credentials are percent-encoded: a ':' or '@' in them cannot change the host.
  EXPECT_EQ(out.turn_servers[0],
            "turn://1700000000%3Auser%40x:p%2Fa%2Bs%3Ds%3Aw@[::1]:3478?transport=tcp");
  EXPECT_EQ(out.turn_servers[1],
            "turns://1700000000%3Auser%40x:p%2Fa%2Bs%3Ds%3Aw@relay.example.org:5349");
}

TEST(IceServerTest, RefusesMalformedServers) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
  } cases[] = {
      {"turn:127.0.0.1", "", ""},           // TURN without credentials
      {"turn:127.0.0.1", "user", ""},       // TURN without password
      {"http://127.0.0.1", "", ""},         // bad scheme
      {"stun:", "", ""},                    // no host
      {"stun:127.0.0.1:0", "", ""},         // bad port
      {"stun:127.0.0.1:99999", "", ""},     // bad port
      {"stun:127.0.0.1:12ab", "", ""},      // bad port
      {"stun:127.0.0.1:", "", ""},          // empty port
      {"stun:host name", "", ""},           // bad host
      {"stun:[::1", "", ""},                // unterminated IPv6
      {"turn:h?transport=sctp", "u", "p"},  // bad transport
      {"stun:h?transport=udp", "", ""},     // STUN takes none
  };
  for (const auto& c : cases) {
    EngineIceServers out;
    std::string error;
    EXPECT_FALSE(TranslateIceServers({{"", {c.url}, c.user, c.pass}}, &out, &error)) << c.url;
    EXPECT_FALSE(error.empty()) << c.url;
  }
}

}  // namespace
}  // namespace rtc
