#pragma once
// The two letter wheels and the first-character rule the word index is built
// and checked with. Clients score an answer by its first UTF-16 unit as typed,
// so a bot word that starts with anything else would score nothing: every word
// we hand out has to pass BeginsWithLetter for its letter.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::wordindex {

enum class Language : int { English = 0, Arabic = 1 };
inline constexpr int kLanguageCount = 2;

// Parses the language code of the word service ("0" or "1").
std::optional<Language> ParseLanguage(std::string_view code);

// 26 English capitals A..Z; 28 Arabic letters from U+0623 to U+064A.
int LetterCount(Language language);
// The letter as written on the wheel (UTF-8).
std::string LetterText(Language language, int letterIndex);
// The letter's index when `letter` is exactly one wheel letter. English small
// letters are taken as their capitals; nothing else is (Arabic alef forms and
// Persian shapes count as first characters of words, not as wheel letters).
std::optional<int> LetterIndex(Language language, std::string_view letter);

// The UTF-16 units that count as a word's first character for the letter.
std::span<const char16_t> AcceptedFirstUnits(Language language, int letterIndex);

// The index of the letter whose accepted first characters include `unit`.
std::optional<int> LetterOfFirstUnit(Language language, char16_t unit);

// The scoring rule of the game: at least two UTF-16 units, and the first unit
// exactly one of the letter's accepted first characters.
bool BeginsWithLetter(Language language, int letterIndex, std::string_view utf8Word);

}  // namespace qv::wordindex
