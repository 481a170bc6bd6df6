#pragma once

// Every text the agent shows to its user, in four languages: 0 English,
// 1 Korean, 2 Simplified Chinese, 3 Traditional Chinese. The language is set
// once at start-up from the registry value Lang. Log and protocol texts are
// never localized.

#include <string_view>

namespace vesk {

inline constexpr int kLocalizedTextCount = 67;
inline constexpr int kLanguageCount = 4;

// The text of `id` in the current language; an empty text for an id out of
// range.
const char16_t* GetLocalizedText(int id);
// The text of `id` in language `language` (0-3); empty when out of range.
const char16_t* GetLocalizedText(int id, int language);

// The language index of a Lang value, ignoring letter case: "en-US" 0,
// "ko-KR" 1, "zh-CN" 2, "zh-TW" 3, anything else 0.
int LanguageIndexFromLang(std::u16string_view lang);

// The process-wide language index (written once at start-up).
int LanguageIndex();
void SetLanguageIndex(int language);

}  // namespace vesk
