#include "common/src/static_tables.h"

#include <optional>

#include "common/src/base64.h"

namespace vesk {
namespace {

// The names are spelled as the viewers send them ("openbracke",
// "closebracke" and "opensinglequoto" included); ids 37 and 38 are unused.
constexpr std::array<KeyNameEntry, kKeyNameCount> kKeyNames = {{
    {"tab", 1},
    {"esc", 2},
    {"up", 3},
    {"left", 4},
    {"right", 5},
    {"down", 6},
    {"printscreen", 7},
    {"scrolllock", 8},
    {"pausebreak", 9},
    {"insert", 10},
    {"delete", 11},
    {"home", 12},
    {"end", 13},
    {"pageup", 14},
    {"pagedown", 15},
    {"capslock", 16},
    {"backspace", 17},
    {"enter", 18},
    {"shift", 19},
    {"ctrl", 20},
    {"alt", 21},
    {"space", 22},
    {"spacebar", 23},
    {"apostrophe", 24},
    {"minus", 25},
    {"equals", 26},
    {"openbracke", 27},
    {"backslash", 28},
    {"closebracke", 29},
    {"semicolon", 30},
    {"opensinglequoto", 31},
    {"comma", 32},
    {"period", 33},
    {"slash", 34},
    {"ime", 35},
    {"hanja", 36},
    {"f1", 39},
    {"f2", 40},
    {"f3", 41},
    {"f4", 42},
    {"f5", 43},
    {"f6", 44},
    {"f7", 45},
    {"f8", 46},
    {"f9", 47},
    {"f10", 48},
    {"f11", 49},
    {"f12", 50},
    {"a", 51},
    {"s", 52},
    {"w", 53},
    {"d", 54},
}};

constexpr std::array<ReportResultText, 12> kReportResults = {{
    {3, u"알 수 없는 오류"},
    {4, u"성공"},
    {5, u"서버 주소 오류"},
    {6, u"소켓 생성 오류"},
    {7, u"소켓 연결 오류"},
    {8, u"소켓 설정 오류"},
    {9, u"전송 오류"},
    {10, u"응답 오류"},
    {11, u"연결 끊김"},
    {12, u"연결 종료 오류"},
    {13, u"파일 경로 오류"},
    {14, u"노맥 오류"},
}};

uint32_t ReadLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

const std::array<KeyNameEntry, kKeyNameCount>& KeyNameTable() {
  return kKeyNames;
}

const std::array<ReportResultText, 12>& ReportResultTexts() {
  return kReportResults;
}

const char16_t* ReportResultTextOf(int32_t result) {
  for (const ReportResultText& entry : kReportResults) {
    if (entry.result == result)
      return entry.text;
  }
  return u"";
}

bool LoginFlagIsSet(std::string_view field, std::string_view true_word) {
  return field == true_word;
}

bool ParseGatewayPublicKey(std::string_view base64_text,
                           GatewayPublicKey* key,
                           std::string* error) {
  constexpr size_t kBlobSize = 4 + 4 + 4 + 256;
  if (base64_text.empty()) {
    *error = "setting gateway_public_key is missing";
    return false;
  }
  std::optional<std::vector<uint8_t>> blob = Base64DecodeBytes(base64_text, "gateway_public_key");
  if (!blob) {
    *error = "setting gateway_public_key is not base64";
    return false;
  }
  if (blob->size() != kBlobSize || ReadLe32(blob->data()) != 4 ||
      ReadLe32(blob->data() + 8) != 256) {
    *error = "setting gateway_public_key is not a 2048-bit key blob";
    return false;
  }
  key->exponent_le.assign(blob->begin() + 4, blob->begin() + 8);
  key->modulus_le.assign(blob->begin() + 12, blob->end());
  return true;
}

}  // namespace vesk
