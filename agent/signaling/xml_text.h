#pragma once

// XML of the gateway messages: escaping of every text put into a body, and
// the parsed body of a received message (only the root's children are read,
// whatever the root is called).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace vesk {

using XmlElement = tinyxml2::XMLElement;

// `text` with &, < and > written as entities (quotes stay, so JSON texts keep
// their bytes).
std::string XmlEscape(std::string_view text);

// Deepest element nesting a received body may have (the root counts 1).
inline constexpr int kMaxXmlDepth = 32;

class XmlBody {
 public:
  explicit XmlBody(const std::string& text);
  ~XmlBody();
  XmlBody(const XmlBody&) = delete;
  XmlBody& operator=(const XmlBody&) = delete;

  bool ok() const { return error_.empty(); }
  // The parser's description of what was wrong ("" when it parsed).
  const std::string& error() const { return error_; }
  const XmlElement* root() const;
  // Text of the root's first child `name` ("" when missing or empty).
  std::string Text(const char* name) const;
  bool Has(const char* name) const;
  // The root's attribute "code" (name in any case) as a decimal number; 0
  // when missing or not a number.
  int32_t ErrorNumber() const;
  // Texts of the child elements of the root's first child `name`, in order;
  // `found` tells whether that element exists.
  std::vector<std::string> ChildTexts(const char* name, bool* found) const;

 private:
  std::unique_ptr<tinyxml2::XMLDocument> document_;
  std::string error_;
};

// True when `text` is a list of one or more elements that hold text only
// (white space between them, no attributes), each with a name `allowed`
// takes: a fragment that may go into a message as XML; anything else goes
// in as text.
bool IsFlatXmlFragment(const std::string& text,
                       const std::function<bool(std::string_view name)>& allowed);

// Text of an element (its first text node) or "".
std::string ElementText(const XmlElement* element);
// First child element `name` of `parent`, or null.
const XmlElement* Child(const XmlElement* parent, const char* name);
// Decimal number in `text`, whole; nothing for anything else.
bool ParseDecimal(std::string_view text, int32_t* value);

}  // namespace vesk
