#include "agent/signaling/xml_text.h"

#include <strings.h>
#include <tinyxml2.h>

#include <algorithm>
#include <charconv>

#include "platform/base/strconv.h"
#include "platform/base/xml_escape.h"

namespace vesk {
namespace {

// Deepest element nesting under `root` (the root counts 1), walked without
// recursion over the tree the parser built.
int ElementDepth(const XmlElement* root) {
  int depth = 1;
  int deepest = 1;
  const XmlElement* e = root;
  for (;;) {
    if (const XmlElement* child = e->FirstChildElement()) {
      e = child;
      deepest = std::max(deepest, ++depth);
      continue;
    }
    // Up until a parent has a next sibling; done when that climbs past the root.
    while (e != root && !e->NextSiblingElement()) {
      e = e->Parent()->ToElement();
      --depth;
    }
    if (e == root)
      return deepest;
    e = e->NextSiblingElement();
  }
}

// True when `text` is well-formed UTF-8 without NUL bytes: a gateway body
// that is not (a cut character, a stray byte, an overlong form or an encoded
// surrogate) is refused before it is parsed, so no handler ever reads a
// broken text.
bool IsCleanUtf8(const std::string& text) {
  return text.find('\0') == std::string::npos && platform::IsValidUtf8(text);
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  return platform::XmlEscape(text);
}

XmlBody::XmlBody(const std::string& text)
    // Session descriptions and JSON texts travel in element texts: their
    // white space is kept as it is.
    : document_(std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE)) {
  if (!IsCleanUtf8(text)) {
    error_ = "Text is not UTF-8";
    return;
  }
  // The parser itself refuses nesting deeper than it can recurse; the
  // tighter limit of a gateway body is counted on the tree it built.
  if (document_->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    error_ = document_->ErrorStr() ? document_->ErrorStr() : "XML error";
    if (document_->ErrorID() == tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED)
      error_ = "Elements nested deeper than " + std::to_string(kMaxXmlDepth) + " (" + error_ + ")";
  } else if (!document_->RootElement()) {
    error_ = "Document empty.";
  } else if (ElementDepth(document_->RootElement()) > kMaxXmlDepth) {
    error_ = "Elements nested deeper than " + std::to_string(kMaxXmlDepth);
  }
}

XmlBody::~XmlBody() = default;

const XmlElement* XmlBody::root() const {
  return error_.empty() ? document_->RootElement() : nullptr;
}

std::string XmlBody::Text(const char* name) const {
  return ElementText(Child(root(), name));
}

bool XmlBody::Has(const char* name) const {
  return Child(root(), name) != nullptr;
}

int32_t XmlBody::ErrorNumber() const {
  const XmlElement* r = root();
  if (!r)
    return 0;
  for (const tinyxml2::XMLAttribute* a = r->FirstAttribute(); a; a = a->Next()) {
    if (strcasecmp(a->Name(), "code") == 0) {
      int32_t value = 0;
      return ParseDecimal(a->Value(), &value) ? value : 0;
    }
  }
  return 0;
}

std::vector<std::string> XmlBody::ChildTexts(const char* name, bool* found) const {
  std::vector<std::string> texts;
  const XmlElement* parent = Child(root(), name);
  if (found)
    *found = parent != nullptr;
  if (!parent)
    return texts;
  for (const XmlElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
    texts.push_back(ElementText(e));
  return texts;
}

bool IsFlatXmlFragment(const std::string& text,
                       const std::function<bool(std::string_view name)>& allowed) {
  // The parser stops at a closing tag of the document's root and takes
  // what follows as the document's end, so a text that closes the wrapper
  // itself could hide elements behind it: it is never a fragment.
  if (!IsCleanUtf8(text) || text.find("</Value") != std::string::npos)
    return false;
  const std::string wrapped = "<Value>" + text + "</Value>";
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (document.Parse(wrapped.data(), wrapped.size()) != tinyxml2::XML_SUCCESS)
    return false;
  const XmlElement* value = document.RootElement();
  if (!value || document.FirstChild() != value || value->NextSibling() ||
      !value->FirstChildElement())
    return false;
  for (const tinyxml2::XMLNode* n = value->FirstChild(); n; n = n->NextSibling()) {
    const XmlElement* e = n->ToElement();
    if (!e || e->FirstChildElement() || e->FirstAttribute() || !allowed(e->Name()))
      return false;  // text, a comment or an instruction beside the elements, or nesting
    for (const tinyxml2::XMLNode* inner = e->FirstChild(); inner; inner = inner->NextSibling()) {
      if (!inner->ToText())
        return false;
    }
  }
  return true;
}

std::string ElementText(const XmlElement* element) {
  if (!element)
    return {};
  const char* text = element->GetText();
  return text ? text : "";
}

const XmlElement* Child(const XmlElement* parent, const char* name) {
  return parent ? parent->FirstChildElement(name) : nullptr;
}

bool ParseDecimal(std::string_view text, int32_t* value) {
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace vesk
