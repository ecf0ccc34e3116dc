#pragma once
// The two letter tables of the wheel. A letter travels as its 0-based index;
// its 1-based number turns the wheel. Constant: the accepted first characters
// per letter are scene data, the letters themselves are not.

#include <array>
#include <string_view>

namespace qv {

inline constexpr std::array<std::string_view, 26> kEnglishLetters{
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};

// Alef with hamza above (U+0623) stands for the alef; teh marbuta and alef
// maksura never begin a word and are left out.
inline constexpr std::array<std::string_view, 28> kArabicLetters{
    "أ", "ب", "ت", "ث", "ج", "ح", "خ", "د", "ذ", "ر", "ز", "س", "ش", "ص",
    "ض", "ط", "ظ", "ع", "غ", "ف", "ق", "ك", "ل", "م", "ن", "ه", "و", "ي"};

// 1-based position of a letter in either table, -1 when it is in neither.
inline int LetterNumber(std::string_view letter) {
  for (size_t i = 0; i < kEnglishLetters.size(); ++i)
    if (kEnglishLetters[i] == letter)
      return static_cast<int>(i) + 1;
  for (size_t i = 0; i < kArabicLetters.size(); ++i)
    if (kArabicLetters[i] == letter)
      return static_cast<int>(i) + 1;
  return -1;
}

}  // namespace qv
