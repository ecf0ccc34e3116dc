#pragma once
// Text as both sides handle it: UTF-8 decoding and validation, UTF-16
// counting (the game's text rules count UTF-16 units while it stores UTF-8),
// percent-encoding and query decoding, Base64url. Every part of the game and
// the servers uses these and nothing of its own.
//
// What happens to invalid input, everywhere:
// - UTF-8 is well formed as RFC 3629 says: shortest forms only, no surrogate
//   code points, nothing above U+10FFFF, no stray or missing continuation
//   bytes. Whatever checks input from outside (the relay, the servers,
//   storage, the word service) rejects anything else whole, through
//   IsValidUtf8 or TryUtf8ToUtf16. What only shows or scores text (a
//   screen, a client's scoring of an answer) replaces each byte that does
//   not begin a well-formed character with U+FFFD and goes on: a broken
//   answer can never read past its end or compare equal to a real letter.
// - A percent escape is '%' and two hex digits, either case; a '%' that is
//   not (the "%zz" or a "%4" at the end) makes the whole query invalid, never
//   passed through as it is. '+' is a space, as forms write it. The decoded
//   bytes are not checked for UTF-8 here: whoever keeps the text does.
// - Base64url is written without padding and read only in that form: '='
//   padding, characters outside the alphabet, a length no byte string has
//   and non-zero spare bits are rejected, so every byte string has exactly
//   one text form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// --- UTF-8 and UTF-16

bool IsValidUtf8(std::string_view text);

// Decodes the character that begins at text[pos] and moves pos past it.
// Malformed: nullopt, and pos moves on by one byte. pos < text.size().
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& pos);

// Replacing conversions (U+FFFD per bad byte), for text that is shown or scored.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::u32string DecodeUtf8(std::string_view utf8);
// Rejecting conversion, for text that is checked: nullopt when malformed.
std::optional<std::u16string> TryUtf8ToUtf16(std::string_view utf8);

// Writing UTF-8: a lone surrogate or a value above U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t codePoint);
std::string EncodeUtf8(std::u32string_view codePoints);
std::string Utf16ToUtf8(std::u16string_view units);

// UTF-16 units of the text as Utf8ToUtf16 makes them.
std::size_t Utf16Length(std::string_view utf8);
// The longest start of the text within the limit that splits no character
// (a malformed byte counts as one unit, as it becomes one U+FFFD).
std::string CutToUtf16Units(std::string_view utf8, std::size_t maxUnits);
std::string CutToBytes(std::string_view utf8, std::size_t maxBytes);

// Latin capitals (ASCII and Latin-1) to small letters; every other unit,
// Arabic included, is left as it is.
std::u16string LowerLatin(std::u16string text);

// --- Percent-encoding and queries

// Every byte outside the unreserved characters of RFC 3986 (letters, digits,
// "-._~") as %XX, so UTF-8 letters and reserved characters travel as data.
std::string PercentEncode(std::string_view bytes);
// One key or value of a query or form: nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text);

struct QueryParam {
  std::string key;
  std::string value;
  bool operator==(const QueryParam&) const = default;
};
// A query (without its '?') or a form body, in order: pairs split at '&',
// each at its first '=' (no '=' means an empty value), empty pairs skipped,
// repeated keys kept. nullopt when any key or value holds a broken escape.
std::optional<std::vector<QueryParam>> ParseQuery(std::string_view query);

// --- Base64url (RFC 4648, section 5, unpadded)

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace qv
