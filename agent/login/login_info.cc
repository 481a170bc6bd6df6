#include "agent/login/login_info.h"

namespace vesk {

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
