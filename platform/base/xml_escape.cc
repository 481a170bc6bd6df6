#include "platform/base/xml_escape.h"

namespace vesk::platform {

std::string XmlEscape(std::string_view text, XmlQuotes quotes, XmlControls controls) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes == XmlQuotes::kEscape ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes == XmlQuotes::kEscape ? "&apos;" : "'";
        break;
      default:
        if (controls == XmlControls::kReplace && static_cast<unsigned char>(c) < 0x20 &&
            c != '\t' && c != '\n' && c != '\r')
          out += "\xEF\xBF\xBD";
        else
          out.push_back(c);
    }
  }
  return out;
}

}  // namespace vesk::platform
