#pragma once

// Printable enumerations. Each printable enumeration keeps its declaration as
// one text ("NAME = value, NAME, NAME,"); the text is parsed into a
// value-to-name map on first use and values print as "Type::NAME (value)", or
// as the bare number when the value has no name.
//
// The enumeration and its text come from one list macro so they cannot drift:
//
//   #define VESK_FRUIT_LIST(E, V) V(kApple, 1) E(kPear) V(kPlum, 0x10)
//   enum Fruit : int32_t { VESK_FRUIT_LIST(VESK_ENUM_ENTRY, VESK_ENUM_VALUE) };
//   VESK_PRINTABLE_ENUM(Fruit, VESK_FRUIT_LIST(VESK_ENUM_TEXT, VESK_ENUM_VALUE_TEXT))
//
// and then EnumToString(kPear) == "Fruit::kPear (2)". The macro must be used
// in the namespace of the enumeration. Thread-safe; maps are built once.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

using EnumNameMap = std::unordered_map<int32_t, std::string>;

// Parses a declaration text: pieces separated by ',', each NAME or
// NAME = value (decimal, or hexadecimal when the value text contains "0x";
// a leading sign allowed; the low 32 bits of the 64-bit number). A NAME
// without a value takes the previous value plus one (0 at the start). Pieces
// that are empty, have more than one '=' or a value that is not a number are
// skipped and leave the counter unchanged. A later name of the same value
// replaces the earlier one.
EnumNameMap ParseEnumDeclaration(std::string_view declaration);

// The name of `value` in `names`, or an empty text.
std::string EnumNameOf(const EnumNameMap& names, int32_t value);

// "<type_name>::<NAME> (<value>)" when `value` has a name, else "<value>".
std::string FormatEnumValue(std::string_view type_name, const EnumNameMap& names, int32_t value);

// What VESK_PRINTABLE_ENUM declares for an enumeration; found through
// argument-dependent lookup, so printable enumerations may live in any
// namespace.
struct EnumInfo {
  const char* type_name;
  const char* declaration;
};

// The map of enumeration E, built from its declaration text on first use.
template <class E>
const EnumNameMap& EnumNames() {
  static const EnumNameMap* const names =
      new EnumNameMap(ParseEnumDeclaration(VeskEnumInfo(static_cast<E*>(nullptr)).declaration));
  return *names;
}

// Name of `value`, or an empty text when it has none.
template <class E>
std::string EnumName(E value) {
  return EnumNameOf(EnumNames<E>(), static_cast<int32_t>(value));
}

// "Type::NAME (value)", or the bare number when the value has no name.
template <class E>
std::string EnumToString(E value) {
  return FormatEnumValue(VeskEnumInfo(static_cast<E*>(nullptr)).type_name, EnumNames<E>(),
                         static_cast<int32_t>(value));
}

// Same for a raw number read from outside (shared memory, a socket).
template <class E>
std::string EnumToString(int32_t value) {
  return EnumToString(static_cast<E>(value));
}

}  // namespace vesk

// Expansions of a list macro into the enumeration body...
#define VESK_ENUM_ENTRY(name) name,
#define VESK_ENUM_VALUE(name, value) name = (value),
// ...and into its declaration text.
#define VESK_ENUM_TEXT(name) #name ", "
#define VESK_ENUM_VALUE_TEXT(name, value) #name " = " #value ", "

// Declares `Type` printable with the declaration text `declaration`; use it
// in the namespace of the enumeration.
#define VESK_PRINTABLE_ENUM(Type, declaration)            \
  inline constexpr ::vesk::EnumInfo VeskEnumInfo(Type*) { \
    return {#Type, declaration};                          \
  }
