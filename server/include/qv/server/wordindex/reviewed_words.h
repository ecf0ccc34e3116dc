#pragma once
// Arabic words read and judged by hand, for what the lexical data cannot
// tell: words the builder's rules let into a class they do not name, and
// everyday nouns the data lacks. Kept beside the blocklist, and like it
// applied when the index is built.

#include <span>

#include "qv/server/wordindex/word_index.h"

namespace qv::wordindex {

struct ReviewedWord {
  Category category;
  const char* word;  // UTF-8, without marks and without the article
};

// Words that are no noun of the class although a translation says so: a
// sense the English word has and the Arabic word has not (pug the dog, صلصال
// the clay), an adjective, an abstract noun.
std::span<const ReviewedWord> ArabicWordsNotOfTheirClass();

// Everyday nouns players write that no translation gives. Each is still
// checked against the Arabic word list and the blocklist when the index is
// built, and left out with a line in the build log when it fails.
std::span<const ReviewedWord> ArabicEverydayWords();

}  // namespace qv::wordindex
