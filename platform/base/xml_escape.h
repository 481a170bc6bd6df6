#pragma once

#include <string>
#include <string_view>

namespace vesk::platform {

// The one XML escaper: '&', '<' and '>' become references, so a text put
// into an element reads back as itself; with kEscape the quotes too, for a
// text that may also stand in an attribute value.
// With XmlControls::kReplace the control characters XML 1.0 has no place
// for (below U+0020 but tab, line feed and carriage return; not even as a
// reference) become U+FFFD, so the text keeps any document well formed.
enum class XmlQuotes { kKeep, kEscape };
enum class XmlControls { kKeep, kReplace };
std::string XmlEscape(std::string_view text,
                      XmlQuotes quotes = XmlQuotes::kKeep,
                      XmlControls controls = XmlControls::kKeep);

}  // namespace vesk::platform
