#include "platform/json/json_text.h"

#include <string>

#include "gtest/gtest.h"

namespace vesk {
namespace {

TEST(ParseJsonTest, EveryReaderFailureIsAnAnswerNotAThrow) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"command":"keyInput","key":[1,2]})", true},
      {"[" + std::string(200, '[') + std::string(201, ']'), true},
      {"{\"command\":" + std::string(5000, '['), false},  // past the nesting limit
      {[] {
         std::string t;
         for (int i = 0; i < 3000; ++i)
           t += "{\"a\":";
         return t + "1" + std::string(3000, '}');
       }(),
       false},
      {"{\"a\":1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    Json::Value root(7);
    std::string errors;
    EXPECT_EQ(platform::ParseJson(c.text, &root, &errors), c.ok);
    EXPECT_EQ(errors.empty(), c.ok) << errors;
    if (!c.ok) {
      EXPECT_TRUE(root.isNull());
    }
  }
}

}  // namespace
}  // namespace vesk
