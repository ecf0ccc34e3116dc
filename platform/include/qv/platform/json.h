#pragma once
// How the game reads JSON that comes from outside: objects by key, arrays by
// index, counts, and every scalar by its text form. Services are loose about
// types (a count may come as 15 or as "15"), so the game never trusts the JSON
// type of a scalar: it takes the text form and parses that. Nothing here
// throws; a missing or mistyped step of a path reads as null.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace qv {

using Json = nlohmann::json;

namespace json_detail {

inline const Json& Null() {
  static const Json kNull;
  return kNull;
}

inline const Json& Step(const Json& v, std::string_view key) {
  if (!v.is_object())
    return Null();
  auto it = v.find(key);
  return it == v.end() ? Null() : *it;
}

template <typename I>
requires std::is_integral_v<I>
const Json& Step(const Json& v, I index) {
  if (!v.is_array() || index < 0 || static_cast<size_t>(index) >= v.size())
    return Null();
  return v[static_cast<size_t>(index)];
}

}  // namespace json_detail

// Follows a path of keys (text) and indices (whole numbers); a step that does
// not exist yields null, and null stays null to the end of the path.
inline const Json& JsonAt(const Json& v) {
  return v;
}
template <typename First, typename... Rest>
const Json& JsonAt(const Json& v, const First& first, const Rest&... rest) {
  if constexpr (std::is_integral_v<First>) {
    return JsonAt(json_detail::Step(v, first), rest...);
  } else {
    return JsonAt(json_detail::Step(v, std::string_view(first)), rest...);
  }
}

// Whether an object holds key (with any value, null included).
inline bool JsonHas(const Json& v, std::string_view key) {
  return v.is_object() && v.find(key) != v.end();
}

// Entries of an array or an object; 0 for anything else.
inline size_t JsonCount(const Json& v) {
  return v.is_array() || v.is_object() ? v.size() : 0;
}

// The text form: a string is itself, a whole number its decimal digits, a
// number with a fraction its shortest round-trip digits, a bool "True" or
// "False" (the game compares those texts), null the empty text. Objects and
// arrays give their compact JSON, so they never pass for a number.
inline std::string JsonText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // 15.0 reads as "15", as the number it is.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return v.dump();
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    default:
      return v.dump();
  }
}

// Parses a text as a 32-bit signed whole number: an optional sign and
// decimal digits, nothing else (no spaces, no fraction, no exponent).
inline std::optional<int32_t> ParseInt32(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+'))
    negative = s[i++] == '-';
  if (i == s.size())
    return std::nullopt;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      return std::nullopt;
    value = value * 10 + (s[i] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      return std::nullopt;
  }
  if (negative)
    value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// The text form of v read as a 32-bit signed whole number.
inline std::optional<int32_t> JsonInt32(const Json& v) {
  if (!v.is_primitive() || v.is_null() || v.is_boolean())
    return std::nullopt;
  return ParseInt32(JsonText(v));
}

// Parses outside text; anything that is not JSON reads as null, and nesting
// is bounded so a hostile document cannot exhaust the stack.
inline Json JsonParse(std::string_view text, size_t maxDepth = 64) {
  size_t depth = 0;
  bool tooDeep = false;
  Json::parser_callback_t guard = [&](int d, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      depth = static_cast<size_t>(d) + 1;
      if (depth > maxDepth)
        tooDeep = true;
    }
    return !tooDeep;
  };
  Json v = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (tooDeep || v.is_discarded())
    return Json();
  return v;
}

}  // namespace qv
