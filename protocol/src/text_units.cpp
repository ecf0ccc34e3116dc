/*
 * Converts text between UTF-8, UTF-16 and code points, measures and cuts it, and handles percent
 * escapes, query strings and unpadded base64url. Decoding of UTF-8 goes through NextCodePoint,
 * which has SequenceLength check one sequence and then moves the caller's position, so the loops
 * advance even over malformed bytes. The strict functions report bad input as false or an empty
 * optional, while the lenient converters put U+FFFD in its place. No state is kept between calls.
 */
#include "qv/protocol/text_units.h"

namespace qv {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool Continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The bytes the character beginning at text[pos] takes, 0 when malformed.
std::size_t SequenceLength(std::string_view text, std::size_t pos, char32_t& cp) {
  // The caller keeps pos below text.size(), as this byte is read without a check. When the result
  // is 0, cp may hold a half-built value and must not be used.
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1Fu, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0Fu, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed, and stopping here keeps the reads of
  // text[pos + k] in range.
  if (text.size() - pos < len)
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[pos + k]);
    if (!Continuation(c))
      return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates must go too,
  // because AppendUtf16 would write them out unpaired.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Checks nothing itself, so cp must be a decoded character or U+FFFD. U+1F600 less 0x10000 is
// 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kBase64Url. Padding with '=' and the '+' and '/' of ordinary base64 give -1, so
// Base64UrlDecode refuses them.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-')
    return 62;
  if (c == '_')
    return 63;
  return -1;
}

}  // namespace

// Needs pos below text.size(). A malformed sequence costs one byte, and the bytes after it are
// tried afresh: E2 82 41 gives two empty results and then 'A'.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t len = SequenceLength(text, pos, cp);
  if (len == 0) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;  // the common case, without the call
    } else if (!NextCodePoint(text, i)) {
      return false;
    }
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a byte yields at most one UTF-16 unit, and four-byte characters yield
  // two.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();)
    AppendUtf16(out, NextCodePoint(utf8, i).value_or(kReplacement));
  return out;
}

std::u32string DecodeUtf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();)
    out.push_back(NextCodePoint(utf8, i).value_or(kReplacement));
  return out;
}

std::optional<std::u16string> TryUtf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto cp = NextCodePoint(utf8, i);
    if (!cp)
      return std::nullopt;
    AppendUtf16(out, *cp);
  }
  return out;
}

// Replacing surrogates and values past 0x10FFFF first keeps the output valid UTF-8. U+00E9 takes
// the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string EncodeUtf8(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t cp : codePoints)
    AppendUtf8(out, cp);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Undoes AppendUtf16: for D83D DE00, 0x3D << 10 is 0xF400, and adding 0x200 and 0x10000
      // gives U+1F600. The extra ++i then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);  // a lone surrogate is replaced there
  }
  return out;
}

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    auto cp = NextCodePoint(utf8, i);
    // A malformed byte counts as one unit, matching the single U+FFFD that Utf8ToUtf16 writes for
    // it.
    units += cp && *cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string CutToUtf16Units(std::string_view utf8, std::size_t maxUnits) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    auto cp = NextCodePoint(utf8, i);
    units += cp && *cp >= 0x10000 ? 2 : 1;
    // A surrogate pair that would cross the limit is left out whole: 'a' followed by U+1F600, cut
    // to 2 units, counts to 3 and returns just "a".
    if (units > maxUnits)
      return std::string(utf8.substr(0, start));
  }
  return std::string(utf8);
}

std::string CutToBytes(std::string_view utf8, std::size_t maxBytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    NextCodePoint(utf8, i);
    // end still marks the last character that fitted, so no character is split: 'a' followed by a
    // two-byte character, cut to 2 bytes, keeps only 'a'.
    if (i > maxBytes)
      break;
    end = i;
  }
  return std::string(utf8.substr(0, end));
}

std::u16string LowerLatin(std::u16string text) {
  for (auto& c : text) {
    // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
    // Letters outside these two ranges stay as they are.
    if ((c >= u'A' && c <= u'Z') || (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7))
      c = static_cast<char16_t>(c + 0x20);
  }
  return text;
}

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // A space becomes %20 and a plus sign %2B, so PercentDecode, which reads a bare '+' as a
    // space, gives back the original bytes.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Catches an escape cut short, such as a final "%4", before the two digits are read.
      if (text.size() - i < 3)
        return std::nullopt;
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so %26 and %3D inside a value stay part of it. Repeated keys are kept in
// order, "b" without '=' gets an empty value, and one broken escape refuses the whole query.
std::optional<std::vector<QueryParam>> ParseQuery(std::string_view query) {
  std::vector<QueryParam> out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    // One past the end stops the loop after the last pair; after a trailing '&' pos equals the
    // size, and the empty pair found there is skipped.
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq));
    auto value =
        PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value)
      return std::nullopt;
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(acc >> bits) & 63]);
    }
    acc &= (1u << bits) - 1;
  }
  // The 2 or 4 bits left over are filled with zeros on the right: the byte FF gives 63 and then 3
  // << 4 = 48, written "_w".
  if (bits > 0)
    out.push_back(kBase64Url[(acc << (6 - bits)) & 63]);
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  return Base64UrlEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
  // A single character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Sextet(c);
    if (v < 0)
      return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, as the encoder writes them, so each byte string has one accepted
  // spelling: "_w" decodes to FF and "_x" is refused.
  if (acc != 0)
    return std::nullopt;
  return out;
}

}  // namespace qv
