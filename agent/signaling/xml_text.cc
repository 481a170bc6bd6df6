#include "agent/signaling/xml_text.h"

#include <tinyxml.h>

#include <strings.h>
#include <charconv>

namespace vesk {
namespace {

// Element depth of `text` without parsing it; stops counting once over the
// limit.
int NestingDepth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '<')
      continue;
    const char next = text[i + 1];
    if (next == '/') {
      --depth;
      continue;
    }
    if (next == '?' || next == '!')
      continue;
    size_t close = text.find('>', i + 1);
    if (close == std::string::npos)
      break;
    if (text[close - 1] != '/')
      deepest = std::max(deepest, ++depth);
    if (deepest > kMaxXmlDepth)
      break;
    i = close;
  }
  return deepest;
}

// True when `text` is well-formed UTF-8 without NUL bytes. The XML parser
// steps over a multi-byte character by its lead byte alone, so a cut
// character would carry it past the end of the text.
bool IsCleanUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c == 0)
      return false;
    if (c < 0x80)
      extra = 0;
    else if (c >= 0xC2 && c <= 0xDF)
      extra = 1;
    else if (c >= 0xE0 && c <= 0xEF)
      extra = 2;
    else if (c >= 0xF0 && c <= 0xF4)
      extra = 3;
    else
      return false;
    if (i + extra >= text.size())
      return false;  // cut at the end
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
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
      default:
        out += c;
    }
  }
  return out;
}

XmlBody::XmlBody(const std::string& text) : document_(std::make_unique<TiXmlDocument>()) {
  // Session descriptions and JSON texts travel in element texts: their white
  // space is kept as it is.
  TiXmlBase::SetCondenseWhiteSpace(false);
  if (!IsCleanUtf8(text)) {
    error_ = "Text is not UTF-8";
    return;
  }
  if (NestingDepth(text) > kMaxXmlDepth) {
    error_ = "Elements nested deeper than " + std::to_string(kMaxXmlDepth);
    return;
  }
  document_->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document_->Error()) {
    error_ = document_->ErrorDesc() ? document_->ErrorDesc() : "XML error";
  } else if (!document_->RootElement()) {
    error_ = "Document empty.";
  }
}

XmlBody::~XmlBody() = default;

const TiXmlElement* XmlBody::root() const {
  return error_.empty() ? document_->RootElement() : nullptr;
}

std::string XmlBody::Text(const char* name) const {
  return ElementText(Child(root(), name));
}

bool XmlBody::Has(const char* name) const {
  return Child(root(), name) != nullptr;
}

int32_t XmlBody::ErrorNumber() const {
  const TiXmlElement* r = root();
  if (!r)
    return 0;
  for (const TiXmlAttribute* a = r->FirstAttribute(); a; a = a->Next()) {
    if (strcasecmp(a->Name(), "code") == 0) {
      int32_t value = 0;
      return ParseDecimal(a->Value(), &value) ? value : 0;
    }
  }
  return 0;
}

std::vector<std::string> XmlBody::ChildTexts(const char* name, bool* found) const {
  std::vector<std::string> texts;
  const TiXmlElement* parent = Child(root(), name);
  if (found)
    *found = parent != nullptr;
  if (!parent)
    return texts;
  for (const TiXmlElement* e = parent->FirstChildElement(); e; e = e->NextSiblingElement())
    texts.push_back(ElementText(e));
  return texts;
}

std::string ElementText(const TiXmlElement* element) {
  if (!element)
    return {};
  const char* text = element->GetText();
  return text ? text : "";
}

const TiXmlElement* Child(const TiXmlElement* parent, const char* name) {
  return parent ? parent->FirstChildElement(name) : nullptr;
}

bool ParseDecimal(std::string_view text, int32_t* value) {
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace vesk
