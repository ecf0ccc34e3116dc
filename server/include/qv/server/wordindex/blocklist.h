#pragma once
// Words no bot ever says: what the players' uploads teach the bots passes
// through here first. A small list of the plainest insults of both languages;
// the word lists built from the lexical data leave out what the data itself
// marks as offensive.

#include <string_view>

#include "qv/server/wordindex/letters.h"

namespace qv::wordindex {

// True when the word, or a word inside it, is on the blocklist of its
// language. English is compared without regard to case.
bool IsBlockedWord(Language language, std::string_view utf8Word);

}  // namespace qv::wordindex
