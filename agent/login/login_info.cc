#include "agent/login/login_info.h"

namespace vesk {

bool SplitFields(std::string_view text,
                 const std::function<bool(size_t index, std::string_view field)>& callback,
                 std::string_view separator) {
  size_t pos = 0;
  for (size_t index = 0;; ++index) {
    size_t hit = separator.empty() ? std::string_view::npos : text.find(separator, pos);
    if (hit == std::string_view::npos) {
      callback(index, text.substr(pos));
      return true;
    }
    if (!callback(index, text.substr(pos, hit - pos)))
      return false;
    pos = hit + separator.size();
    if (pos >= text.size())
      return callback(index + 1, std::string_view());
  }
}

bool StoreLoginField(LoginInfo* info, size_t index, std::string_view field) {
  if (index >= info->size())
    return false;
  (*info)[index].assign(field);
  return true;
}

void FillLoginInfo(std::string_view text, LoginInfo* info) {
  SplitFields(text, [info](size_t index, std::string_view field) {
    return StoreLoginField(info, index, field);
  });
}

}  // namespace vesk
