#include "agent/window/account_store.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/src/config_values.h"
#include "common/src/localized_text.h"
#include "platform/base/strconv.h"
#include "platform/json/json_text.h"

namespace vesk::window {
namespace {

void PutString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          *out += buf;
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Members read leniently by type: what is missing or of another type reads
// as empty, false or 0.
std::string Text(const Json::Value& v, const char* key) {
  const Json::Value& m = v[key];
  return m.isString() ? m.asString() : std::string();
}
bool Flag(const Json::Value& v, const char* key) {
  const Json::Value& m = v[key];
  return m.isBool() && m.asBool();
}
int64_t Number(const Json::Value& v, const char* key) {
  const Json::Value& m = v[key];
  return m.isInt64() ? m.asInt64() : 0;
}

}  // namespace

AccountDisplayList SortedDisplayList(const AccountMap& map) {
  AccountDisplayList list(map.begin(), map.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.second.time_stamp_msec != b.second.time_stamp_msec)
      return a.second.time_stamp_msec > b.second.time_stamp_msec;
    return a.first > b.first;
  });
  return list;
}

AccountDomains DefaultAccountDomains() {
  return {GetConfigString("account_domain_master", "@halvan.example"),
          GetConfigString("account_domain_korr", "@korr.example"),
          GetConfigString("account_domain_korr2", "@korr2.example"),
          GetConfigString("account_domain_master_alt", "@members.halvan.example")};
}

std::u16string AccountDisplayName(int type,
                                  std::string_view login,
                                  std::u16string_view name,
                                  bool with_tag,
                                  int language,
                                  const AccountDomains& domains) {
  const size_t at = login.find('@');
  const std::string_view local = login.substr(0, at);
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : login.substr(at);
  auto wide = [](std::string_view t) {
    std::u16string w = platform::Utf8ToUtf16(t);
    if (w.size() > 255)
      w.resize(255);
    return w;
  };
  static const char16_t* kSocialTags[] = {u"[Google] ",  u"[Facebook] ", u"[Apple] ",
                                          u"[Twitter] ", u"[LINE] ",     u"[VK] "};
  std::u16string out;
  if (type >= 2 && type <= 7) {
    if (with_tag)
      out += kSocialTags[type - 2];
    out += name;
    if (domain != domains.master_alt && !login.empty())
      out += u" " + wide(login);
  } else if (type == 8 || type == 9) {
    if (with_tag)
      out += type == 8 ? u"[코르] " : u"[코르2] ";
    out += wide(domain == (type == 8 ? domains.korr : domains.korr2) ? local : login);
  } else if (type == 1 || type == 10) {
    if (with_tag)
      out += std::u16string(GetLocalizedText(54, language)) + u" ";
    out += wide(domain == domains.master ? local : login);
  } else {
    out = name;
  }
  return out;
}

std::string AccountListJson(const AccountDisplayList& list) {
  std::string out = "{\"accountInfos\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& [id, a] = list[i];
    if (i)
      out += ",";
    out += "{\"first\":";
    PutString(&out, id);
    out += ",\"is_launcher\":";
    out += a.is_launcher ? "true" : "false";
    out += ",\"type\":" + std::to_string(a.type);
    out += ",\"name\":";
    PutString(&out, platform::Utf16ToUtf8(a.name));
    out += ",\"email\":";
    PutString(&out, a.email);
    out += ",\"maskedEmail\":";
    PutString(&out, a.maskedEmail);
    out += ",\"time\":";
    PutString(&out, a.time);
    out += ",\"enabled\":";
    out += a.enabled ? "true" : "false";
    out += ",\"isHead\":";
    out += a.isHead ? "true" : "false";
    out += ",\"isTail\":";
    out += a.isTail ? "true" : "false";
    out += ",\"time_stamp\":" + std::to_string(a.time_stamp);
    out += ",\"time_stamp_msec\":" + std::to_string(a.time_stamp_msec);
    out += ",\"display_name\":";
    PutString(&out, a.display_name);
    out += "}";
  }
  out += "]}";
  return out;
}

bool ParseAccountList(std::string_view json, ParsedAccounts* out, std::string* reason) {
  // The reader that answers (never throws) also for a list nested deeper
  // than it reads: a stored list may have been written by anyone.
  Json::Value root;
  std::string errors;
  if (!platform::ParseJson(json, &root, &errors, /*whole_text=*/true)) {
    *reason = "not JSON: " + errors.substr(0, errors.find('\n'));
    return false;
  }
  if (!root.isObject()) {
    *reason = "not a JSON object";
    return false;
  }
  const Json::Value& infos = root["accountInfos"];
  if (!infos.isArray())
    return true;  // no accounts
  for (Json::ArrayIndex i = 0; i < infos.size(); ++i) {
    const Json::Value& e = infos[i];
    ++out->elements;
    if (!e.isObject() || !e["first"].isString()) {
      out->log.push_back("InitAccountMap - element " + std::to_string(i) +
                         " is no account, left out");
      continue;
    }
    AccountInfo a;
    a.is_launcher = Flag(e, "is_launcher");
    a.type = static_cast<int32_t>(std::clamp<int64_t>(Number(e, "type"), INT32_MIN, INT32_MAX));
    a.name = platform::Utf8ToUtf16(Text(e, "name"));
    a.email = Text(e, "email");
    a.maskedEmail = Text(e, "maskedEmail");
    a.time = Text(e, "time");
    a.enabled = Flag(e, "enabled");
    a.isHead = Flag(e, "isHead");
    a.isTail = Flag(e, "isTail");
    // Both read back as the signed 64-bit numbers they were written as.
    a.time_stamp = Number(e, "time_stamp");
    a.time_stamp_msec = Number(e, "time_stamp_msec");
    a.display_name = Text(e, "display_name");
    out->map.emplace(e["first"].asString(), std::move(a));
  }
  return true;
}

}  // namespace vesk::window
