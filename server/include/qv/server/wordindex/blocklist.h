#pragma once
// Words no bot may answer with and the service never hands out or learns:
// slurs, obscenities and insults, in English and in Arabic. The builder
// leaves them out of the index, the index drops them again when it loads,
// and learned words are checked with the same function. A person who types
// one is scored as usual; the word just goes no further.

#include <string>
#include <string_view>

#include "qv/server/wordindex/letters.h"

namespace qv::wordindex {

// True when the word, or any word of it (split at spaces and hyphens), is on
// the language's list. English is compared without letter case; Arabic
// without marks and tatweel, with the article taken off and the alef, teh
// marbuta, yeh and kaf shapes made one.
bool IsBlockedWord(Language language, std::string_view utf8Word);

// The form two spellings of one word share, as above: English in small
// letters without surrounding spaces; Arabic without marks, tatweel or
// article, alef, teh marbuta, yeh and kaf each in one shape.
std::string ComparableWord(Language language, std::string_view utf8Word);

}  // namespace qv::wordindex
