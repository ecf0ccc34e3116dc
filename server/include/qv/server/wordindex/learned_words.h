#pragma once
// Words the players taught the bots: uploads voted true often enough by
// enough accounts. Kept beside the read-only index and picked from together
// with it. Written by the upload service, read by every word request, from
// any thread.

#include <array>
#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qv/server/wordindex/word_index.h"

namespace qv::wordindex {

class LearnedWordLists {
 public:
  // False when the word was there already.
  bool Add(Language language, Category category, int letterIndex, const std::string& word);
  bool Remove(Language language, Category category, int letterIndex, const std::string& word);
  // A copy of one list (usually empty or short).
  std::vector<std::string> Words(Language language, Category category, int letterIndex) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mutex_;
  WordLists lists_;
  size_t size_ = 0;
};

// The key every spelling of a word shares: surrounding spaces gone, inner
// runs of spaces made one, English letters small. "  lion " and "LION" are
// one word; Arabic is kept as typed.
std::string WordKey(Language language, std::string_view word);
// How a learned word is shown to players: English capitalised like the
// index's words ("Lion"), Arabic as typed without the outer spaces.
std::string LearnedSpelling(Language language, std::string_view word);

}  // namespace qv::wordindex
