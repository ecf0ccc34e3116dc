#include "qv/server/wordindex/letters.h"

#include <array>

namespace qv::wordindex {
namespace {

// Index 0 accepts the alef forms players really type; kaf and yeh accept the
// Persian-keyboard shapes, which look the same on screen.
struct ArabicLetter {
  char16_t letter;
  std::array<char16_t, 4> accepted;
  int acceptedCount;
};

constexpr std::array<ArabicLetter, 28> kArabic = {{
    {u'\u0623', {u'\u0623', u'\u0627', u'\u0625', u'\u0622'}, 4},
    {u'\u0628', {u'\u0628'}, 1},
    {u'\u062A', {u'\u062A'}, 1},
    {u'\u062B', {u'\u062B'}, 1},
    {u'\u062C', {u'\u062C'}, 1},
    {u'\u062D', {u'\u062D'}, 1},
    {u'\u062E', {u'\u062E'}, 1},
    {u'\u062F', {u'\u062F'}, 1},
    {u'\u0630', {u'\u0630'}, 1},
    {u'\u0631', {u'\u0631'}, 1},
    {u'\u0632', {u'\u0632'}, 1},
    {u'\u0633', {u'\u0633'}, 1},
    {u'\u0634', {u'\u0634'}, 1},
    {u'\u0635', {u'\u0635'}, 1},
    {u'\u0636', {u'\u0636'}, 1},
    {u'\u0637', {u'\u0637'}, 1},
    {u'\u0638', {u'\u0638'}, 1},
    {u'\u0639', {u'\u0639'}, 1},
    {u'\u063A', {u'\u063A'}, 1},
    {u'\u0641', {u'\u0641'}, 1},
    {u'\u0642', {u'\u0642'}, 1},
    {u'\u0643', {u'\u0643', u'\u06A9'}, 2},
    {u'\u0644', {u'\u0644'}, 1},
    {u'\u0645', {u'\u0645'}, 1},
    {u'\u0646', {u'\u0646'}, 1},
    {u'\u0647', {u'\u0647'}, 1},
    {u'\u0648', {u'\u0648'}, 1},
    {u'\u064A', {u'\u064A', u'\u06CC'}, 2},
}};

struct EnglishTable {
  std::array<std::array<char16_t, 2>, 26> accepted{};
  constexpr EnglishTable() {
    for (int i = 0; i < 26; ++i) {
      accepted[i] = {static_cast<char16_t>(u'A' + i), static_cast<char16_t>(u'a' + i)};
    }
  }
};
constexpr EnglishTable kEnglish;

}  // namespace

std::optional<Language> ParseLanguage(std::string_view code) {
  if (code == "0") {
    return Language::English;
  }
  if (code == "1") {
    return Language::Arabic;
  }
  return std::nullopt;
}

int LetterCount(Language language) {
  return language == Language::English ? 26 : 28;
}

std::string LetterText(Language language, int letterIndex) {
  if (letterIndex < 0 || letterIndex >= LetterCount(language)) {
    return {};
  }
  if (language == Language::English) {
    return std::string(1, static_cast<char>('A' + letterIndex));
  }
  return Utf16ToUtf8(std::u16string_view(&kArabic[letterIndex].letter, 1));
}

std::optional<int> LetterIndex(Language language, std::string_view letter) {
  if (language == Language::English) {
    if (letter.size() != 1) {
      return std::nullopt;
    }
    char c = letter[0];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c < 'A' || c > 'Z') {
      return std::nullopt;
    }
    return c - 'A';
  }
  auto units = Utf8ToUtf16(letter);
  if (!units || units->size() != 1) {
    return std::nullopt;
  }
  for (int i = 0; i < static_cast<int>(kArabic.size()); ++i) {
    if (kArabic[i].letter == (*units)[0]) {
      return i;
    }
  }
  return std::nullopt;
}

std::span<const char16_t> AcceptedFirstUnits(Language language, int letterIndex) {
  if (letterIndex < 0 || letterIndex >= LetterCount(language)) {
    return {};
  }
  if (language == Language::English) {
    return {kEnglish.accepted[letterIndex].data(), 2};
  }
  const ArabicLetter& entry = kArabic[letterIndex];
  return {entry.accepted.data(), static_cast<size_t>(entry.acceptedCount)};
}

std::optional<int> LetterOfFirstUnit(Language language, char16_t unit) {
  for (int i = 0; i < LetterCount(language); ++i) {
    for (char16_t accepted : AcceptedFirstUnits(language, i)) {
      if (accepted == unit) {
        return i;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    int extra = 0;
    if (byte < 0x80) {
      cp = byte;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      cp = byte & 0x1F;
      extra = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      cp = byte & 0x0F;
      extra = 2;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      cp = byte & 0x07;
      extra = 3;
    } else {
      return std::nullopt;
    }
    if (i + extra >= text.size()) {
      return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return std::nullopt;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate cannot be written as UTF-8
    }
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
  return out;
}

bool BeginsWithLetter(Language language, int letterIndex, std::string_view utf8Word) {
  auto units = Utf8ToUtf16(utf8Word);
  if (!units || units->size() < 2) {
    return false;
  }
  for (char16_t accepted : AcceptedFirstUnits(language, letterIndex)) {
    if (accepted == (*units)[0]) {
      return true;
    }
  }
  return false;
}

}  // namespace qv::wordindex
