/*
 * Checks the text helpers against tables that list inputs beside the exact outputs they must give.
 * The replacing converters always return text, while the strict ones return an empty optional as
 * soon as any part of the input is bad. Where both directions exist, the tests also go there and
 * back, so reader and writer must agree on one form. The expectations don't stop a test, so one
 * run reports every failing row. Nothing is shared between tests, and their order doesn't matter.
 */
#include "qv/protocol/text_units.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every UTF-8 reader agrees on what is valid; the replacing ones turn each
// byte that does not begin a well-formed character into one U+FFFD.
TEST(TextUnits, Utf8IsCheckedAndReplacedByOneRule) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    // Also gives the expected UTF-16 length, which is its size in units and not in characters.
    std::u16string replaced;
  };
  const std::u16string bad = u"\uFFFD";
  const std::vector<Case> cases = {
      {"empty", "", true, u""},
      {"ASCII", "Lion", true, u"Lion"},
      {"Arabic, two bytes", "\xD8\xA8", true, u"\u0628"},
      {"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
      {"overlong NUL", "\xC0\x80", false, bad + bad},
      {"overlong '/'", "\xC0\xAF", false, bad + bad},
      {"overlong three bytes", "\xE0\x80\xAF", false, bad + bad + bad},
      {"overlong four bytes", "\xF0\x80\x80\x80", false, bad + bad + bad + bad},
      {"surrogate half", "\xED\xA0\x80", false, bad + bad + bad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, bad + bad + bad + bad},
      {"never a lead byte", "\xF8\x88\x80\x80\x80", false, bad + bad + bad + bad + bad},
      {"0xFF", "a\xFF", false, u"a" + bad},
      {"cut two-byte sequence", "a\xC3", false, u"a" + bad},
      {"cut three-byte sequence", "\xE2\x80", false, bad + bad},
      {"stray continuation", "\x80z", false, bad + u"z"},
      {"lead byte before ASCII", "\xE2\x28\xA1", false, bad + u"(" + bad},
  };
  // In the last row E2 needs a continuation byte and 0x28 isn't one, so E2 alone is replaced, 0x28
  // is read afresh as "(", and A1 is replaced as a stray: three units. A reader that swallowed the
  // bytes after a bad lead would lose the "(".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    EXPECT_EQ(TryUtf8ToUtf16(c.text).has_value(), c.valid);
    EXPECT_EQ(Utf8ToUtf16(c.text), c.replaced);
    EXPECT_EQ(Utf16Length(c.text), c.replaced.size());
    // Bad input can't be compared with its own bytes, so both sides pass through the writer:
    // "a\xFF" must come out as "a" followed by EF BF BD.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.text)), Utf16ToUtf8(c.replaced));
    // Holds for the invalid rows too, because decoding has already replaced what could not be
    // written again.
    EXPECT_TRUE(IsValidUtf8(EncodeUtf8(DecodeUtf8(c.text))));
    // Only valid text comes back byte for byte, since replacement loses the bad bytes.
    if (c.valid) {
      EXPECT_EQ(*TryUtf8ToUtf16(c.text), c.replaced);
      EXPECT_EQ(Utf16ToUtf8(c.replaced), c.text);
      EXPECT_EQ(EncodeUtf8(DecodeUtf8(c.text)), c.text);
    }
  }
}

TEST(TextUnits, WritingUtf8ReplacesWhatItCannotWrite) {
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");  // lone high surrogate
  EXPECT_EQ(Utf16ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");      // lone low surrogate
  // One past the largest code point, U+10FFFF, so it has no UTF-8 form.
  EXPECT_EQ(EncodeUtf8(U"\x110000"), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeUtf8(std::u32string{0xD800}), "\xEF\xBF\xBD");
}

TEST(TextUnits, CutsNeverSplitACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string byUnits, byBytes;
  };
  const std::string emoji = "\xF0\x9F\x98\x80", beh = "\xD8\xA8";
  const std::vector<Case> cases = {
      {"abc", 0, "", ""},
      {"abc", 5, "abc", "abc"},
      {"a" + emoji + "b", 2, "a", "a"},  // the emoji is two units and four bytes
      {"a" + emoji + "b", 3, "a" + emoji, "a"},
      {"a" + emoji + "b", 5, "a" + emoji + "b", "a" + emoji},
      {"a" + beh, 2, "a" + beh, "a"},
      {"a\xFF\xFF", 2, "a\xFF", "a\xFF"},  // a bad byte is one unit, one byte
  };
  for (const auto& c : cases) {
    // The same text appears with several limits, so the trace needs both to tell the rows apart.
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    // One limit is counted in two ways. For "a" and the two-byte letter with limit 2, the units
    // are 1 + 1 = 2 and both fit, but the bytes are 1 + 2 = 3, so the byte cut keeps only "a".
    EXPECT_EQ(CutToUtf16Units(c.text, c.limit), c.byUnits);
    EXPECT_EQ(CutToBytes(c.text, c.limit), c.byBytes);
  }
}

TEST(TextUnits, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("Az09-._~"), "Az09-._~");
  // A space is written as %20 and a real plus as %2B, because the decoder reads a bare "+" as a
  // space.
  EXPECT_EQ(PercentEncode("a b&c=d+e%/?#"), "a%20b%26c%3Dd%2Be%25%2F%3F%23");
  EXPECT_EQ(PercentEncode("\xD8\xA8"), "%D8%A8");
  // Every byte value, including NUL and bytes that are not UTF-8: the escapes work on bytes and
  // don't care about characters.
  std::string all;
  for (int b = 0; b < 256; ++b)
    all.push_back(static_cast<char>(b));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

TEST(TextUnits, ABrokenEscapeRejectsTheWholeValue) {
  // An empty result is a value and nullopt is a refusal. In "%%41" the first percent sign is
  // followed by "%4", which is not two hex digits, so the valid %41 behind it doesn't save the
  // text.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%41%6a%6A", "Ajj"},
      {"%D8%A8", "\xD8\xA8"},
      {"%00", std::string(1, '\0')},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"a%4g", std::nullopt},
      {"100%", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(PercentDecode(text), want) << text;
}

TEST(TextUnits, QueriesSplitAtAmpersandsAndTheFirstEquals) {
  using Params = std::vector<QueryParam>;
  // Splitting must come before decoding: in "na%6De=a+b%26c" the escaped ampersand stays inside
  // the value, giving "a b&c". Empty pieces between ampersands are skipped, repeated names are
  // kept in order, and one broken escape in a name or a value rejects the whole query.
  const std::vector<std::pair<std::string, std::optional<Params>>> cases = {
      {"", Params{}},
      {"word=%D8%A8&round=A", Params{{"word", "\xD8\xA8"}, {"round", "A"}}},
      {"a&&b=", Params{{"a", ""}, {"b", ""}}},
      {"x=1&x=2", Params{{"x", "1"}, {"x", "2"}}},
      {"=v&k=a=b", Params{{"", "v"}, {"k", "a=b"}}},
      {"na%6De=a+b%26c", Params{{"name", "a b&c"}}},
      {"ok=1&k=%zz", std::nullopt},
      {"%4=1", std::nullopt},
  };
  for (const auto& [query, want] : cases)
    EXPECT_EQ(ParseQuery(query), want) << query;
}

TEST(TextUnits, Base64UrlHasOneTextFormPerByteString) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base64UrlEncode(bytes), text);
    EXPECT_EQ(Base64UrlDecode(text), Bytes(bytes.begin(), bytes.end())) << text;
  }
  // "Zh" carries the same eight bits as "Zg" but leaves 0001 in the four spare bits. Accepting it
  // would give the byte "f" two texts, so spare bits must be zero. A single leftover character, as
  // in "Z", holds only six bits and can't make a byte.
  for (const char* text : {"Zg==", "Zm8=", "Zm9v+", "Zm9v/", "Zm 9v", "Z", "Zm9vY", "Zh", "Zm9"})
    EXPECT_FALSE(Base64UrlDecode(text).has_value()) << text;
}

}  // namespace
}  // namespace qv
