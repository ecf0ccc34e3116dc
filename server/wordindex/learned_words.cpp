/*
 * Keeps word lists that change while the program runs, one per language, category and letter, and
 * makes the key and display spelling of a word. One mutex guards the lists and their total:
 * changes take it exclusively, reads share it. Words are compared byte for byte here, so spellings
 * have to be made uniform before Add and Remove.
 */
#include "qv/server/wordindex/learned_words.h"

#include <algorithm>
#include <mutex>

namespace qv::wordindex {

bool LearnedWordLists::Add(Language language, Category category, int letterIndex,
                           const std::string& word) {
  if (letterIndex < 0 || letterIndex >= LetterCount(language))
    return false;
  std::unique_lock lock(mutex_);
  auto& list = lists_.At(language, category, letterIndex);
  if (std::find(list.begin(), list.end(), word) != list.end())
    return false;
  list.push_back(word);
  // size_ counts the words of all lists together, so it must change under the same lock as the
  // list.
  ++size_;
  return true;
}

bool LearnedWordLists::Remove(Language language, Category category, int letterIndex,
                              const std::string& word) {
  if (letterIndex < 0 || letterIndex >= LetterCount(language))
    return false;
  std::unique_lock lock(mutex_);
  auto& list = lists_.At(language, category, letterIndex);
  auto it = std::find(list.begin(), list.end(), word);
  if (it == list.end())
    return false;
  list.erase(it);
  --size_;
  return true;
}

std::vector<std::string> LearnedWordLists::Words(Language language, Category category,
                                                 int letterIndex) const {
  if (letterIndex < 0 || letterIndex >= LetterCount(language))
    return {};
  std::shared_lock lock(mutex_);
  // The copy is made while the lock is held, so the caller can use it while other threads change
  // the list.
  return lists_.At(language, category, letterIndex);
}

size_t LearnedWordLists::Size() const {
  std::shared_lock lock(mutex_);
  return size_;
}

namespace {

std::string Collapse(std::string_view word) {
  std::string out;
  bool space = false;
  for (char c : word) {
    if (c == ' ' || c == '\t') {
      // A space is only noted here and written before the next character, so runs shrink to one
      // and outer blanks vanish.
      space = !out.empty();
      continue;
    }
    if (space)
      out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string WordKey(Language language, std::string_view word) {
  std::string key = Collapse(word);
  if (language == Language::English)
    for (char& c : key)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Builds on WordKey, so " iCE  cream" becomes "ice cream" and then "Ice cream". Arabic only has
// its blanks collapsed.
std::string LearnedSpelling(Language language, std::string_view word) {
  std::string out = WordKey(language, word);
  if (language == Language::English && !out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace qv::wordindex
