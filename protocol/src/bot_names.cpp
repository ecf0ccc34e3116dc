/*
 * Tells bot accounts from others by the shape of the account name and uses that name's characters
 * as indexes into tables of levels and display names. Both lookups index only after IsBotAccount
 * has passed; other names get level 1 or come back unchanged. ImitatesBot folds a free text and
 * each display name alike before comparing them.
 */
#include "qv/protocol/bot_names.h"

namespace qv::bots {

namespace {

// Lower-cased ASCII with every run of blanks made one space and none at
// either end: "  NOUR   talabi " and "Nour Talabi" compare equal.
std::string Folded(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so trailing blanks
      // vanish; while out is empty nothing is noted, which drops leading ones.
      blank = !out.empty();
      continue;
    }
    if (blank)
      out.push_back(' ');
    blank = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

namespace {

// "bot" + letter + language digit + number 1..9
bool IsBotAccount(const std::string& accountName) {
  if (accountName.size() != 6 || accountName.compare(0, 3, "bot") != 0)
    return false;
  const char letter = accountName[3], digit = accountName[4], number = accountName[5];
  return letter >= 'A' && letter <= 'C' && (digit == '0' || digit == '1') && number >= '1' &&
         number < '1' + kAccountsPerGroup;
}

}  // namespace

int LevelOf(const std::string& accountName) {
  if (!IsBotAccount(accountName))
    return 1;
  // "botB03" reads row 1, column 2; the language digit plays no part in the level.
  return kLevels[static_cast<size_t>(accountName[3] - 'A')]
                [static_cast<size_t>(accountName[5] - '1')];
}

std::string DisplayNameOf(const std::string& accountName) {
  if (!IsBotAccount(accountName))
    return accountName;
  const char letter = accountName[3], digit = accountName[4], number = accountName[5];
  return std::string(kDisplayNames[static_cast<size_t>(digit - '0')][static_cast<size_t>(
      letter - 'A')][static_cast<size_t>(number - '1')]);
}

bool ImitatesBot(std::string_view name) {
  const std::string folded = Folded(name);
  // The prefix alone is enough, so "Bottle" counts as well.
  if (folded.compare(0, 3, "bot") == 0)
    return true;
  for (const auto& script : kDisplayNames)
    for (const auto& letter : script)
      for (std::string_view display : letter)
        if (folded == Folded(display))
          return true;
  return false;
}

}  // namespace qv::bots
