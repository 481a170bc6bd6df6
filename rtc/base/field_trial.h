#pragma once

// Process-wide field trials: "Name/Group/Name/Group/...", set once at start-up
// and read by the real-time layer. A trial's group may carry parameters, as
// in "min_ms:10,max_ms:50".

#include <optional>
#include <string>

namespace rtc::field_trial {

// Replaces the trials with those of `trials` (nullptr clears them). A text
// that is not a list of name/group pairs installs nothing and returns false.
bool InitFieldTrialsFromString(const char* trials);
// The group of `name`, empty when the trial is not set.
std::string FindFullName(const std::string& name);
// The group starts with "Enabled" / "Disabled".
bool IsEnabled(const std::string& name);
bool IsDisabled(const std::string& name);
// The integer parameter `key` of a group ("key:123" among ','-separated
// parameters); nullopt when it is missing or not a number in int range.
std::optional<int> GroupParameter(const std::string& group, const std::string& key);

}  // namespace rtc::field_trial
