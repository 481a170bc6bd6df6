// Secrets never reach a log: the traffic log gets signaling messages with
// their secret values replaced.
#include <algorithm>
#include <array>
#include <cctype>

#include "common/src/logger.h"

namespace vesk {
namespace {

constexpr std::string_view kMask = "***";

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Element and member names whose values are secrets, compared in lower case:
// a name containing one of the first group, or equal to one of the second.
constexpr std::array<std::string_view, 6> kSecretParts = {"token",      "secret",       "password",
                                                          "credential", "securitycode", "ssec"};
constexpr std::array<std::string_view, 3> kSecretNames = {"user_name", "username", "pwd"};

bool IsSecretName(std::string_view name) {
  std::string lower = Lower(name);
  for (std::string_view part : kSecretParts) {
    if (lower.find(part) != std::string::npos)
      return true;
  }
  return std::find(kSecretNames.begin(), kSecretNames.end(), lower) != kSecretNames.end();
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':';
}

// <Name>secret</Name> and <Name attr="...">secret</Name>.
void RedactXmlElements(std::string* text) {
  size_t position = 0;
  while ((position = text->find('<', position)) != std::string::npos) {
    size_t name_start = position + 1;
    size_t name_end = name_start;
    while (name_end < text->size() && IsNameChar((*text)[name_end]))
      ++name_end;
    size_t tag_end = text->find('>', name_end);
    if (name_end == name_start || tag_end == std::string::npos) {
      position = name_start;
      continue;
    }
    std::string name = text->substr(name_start, name_end - name_start);
    if ((*text)[tag_end - 1] == '/' || !IsSecretName(name)) {
      position = tag_end + 1;
      continue;
    }
    size_t close = text->find("</" + name, tag_end + 1);
    if (close == std::string::npos) {
      // No end tag (a cut message): mask up to the next tag or the end.
      close = text->find('<', tag_end + 1);
      if (close == std::string::npos)
        close = text->size();
    }
    text->replace(tag_end + 1, close - tag_end - 1, kMask);
    position = tag_end + 1 + kMask.size();
  }
}

// "name":"secret" or "name":123, also with the quotes written as &quot;.
void RedactJsonMembers(std::string* text, std::string_view quote) {
  size_t position = 0;
  while ((position = text->find(quote, position)) != std::string::npos) {
    size_t name_start = position + quote.size();
    size_t name_end = text->find(quote, name_start);
    if (name_end == std::string::npos)
      return;
    std::string_view name(text->data() + name_start, name_end - name_start);
    size_t after = name_end + quote.size();
    while (after < text->size() && (*text)[after] == ' ')
      ++after;
    if (after >= text->size() || (*text)[after] != ':' || !IsSecretName(name)) {
      position = name_end;
      continue;
    }
    size_t value_start = after + 1;
    while (value_start < text->size() && (*text)[value_start] == ' ')
      ++value_start;
    size_t value_end;
    if (text->compare(value_start, quote.size(), quote) == 0) {
      value_start += quote.size();
      value_end = text->find(quote, value_start);
      if (value_end == std::string::npos)
        value_end = text->size();
    } else {
      value_end = text->find_first_of(",}]\r\n", value_start);
      if (value_end == std::string::npos)
        value_end = text->size();
    }
    text->replace(value_start, value_end - value_start, kMask);
    position = value_start + kMask.size();
  }
}

// SDP attribute lines: "a=ice-pwd:<secret>".
void RedactIcePasswords(std::string* text) {
  constexpr std::string_view kAttribute = "a=ice-pwd:";
  size_t position = 0;
  while ((position = text->find(kAttribute, position)) != std::string::npos) {
    size_t value_start = position + kAttribute.size();
    size_t value_end = text->find_first_of(" \t\r\n\\\"<&", value_start);
    if (value_end == std::string::npos)
      value_end = text->size();
    text->replace(value_start, value_end - value_start, kMask);
    position = value_start + kMask.size();
  }
}

}  // namespace

std::string RedactSecrets(std::string_view message) {
  std::string text(message);
  RedactXmlElements(&text);
  RedactJsonMembers(&text, "\"");
  RedactJsonMembers(&text, "&quot;");
  RedactJsonMembers(&text, "\\\"");
  RedactIcePasswords(&text);
  return text;
}

}  // namespace vesk
