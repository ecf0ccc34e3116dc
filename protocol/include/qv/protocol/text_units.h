#pragma once
// The game's text rules count UTF-16 units while it stores text as UTF-8:
// conversion and the case folding of the duplicate check.

#include <string>
#include <string_view>

namespace qv {

// Malformed sequences become U+FFFD, one unit per bad byte, so a broken
// answer can never read past its end or compare equal to a real letter.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Latin capitals (ASCII and Latin-1) to small letters; every other unit,
// Arabic included, is left as it is.
std::u16string LowerLatin(std::u16string text);

}  // namespace qv
