#include "qv/server/wordindex/blocklist.h"

#include <array>
#include <string>

namespace qv::wordindex {
namespace {

// Matched anywhere in the word: "fuckwit" is as unwelcome as the root.
constexpr std::array<std::string_view, 16> kEnglish = {
    "fuck",   "shit",   "cunt",    "bitch", "whore", "slut",  "nigger", "nigga",
    "faggot", "retard", "bastard", "dick",  "cock",  "pussy", "wanker", "twat"};
// Arabic insults, matched as the whole word or its start.
constexpr std::array<std::string_view, 10> kArabic = {"كس",  "زب",  "شرموط", "عاهر", "منيوك",
                                                      "قحب", "خول", "طيز",   "لوطي", "زاني"};

}  // namespace

bool IsBlockedWord(Language language, std::string_view utf8Word) {
  if (language == Language::English) {
    std::string lower(utf8Word);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    for (auto bad : kEnglish)
      if (lower.find(bad) != std::string::npos)
        return true;
    return false;
  }
  for (auto bad : kArabic) {
    if (utf8Word.substr(0, bad.size()) == bad)
      return true;
    // An article in front changes nothing.
    if (utf8Word.substr(0, 4) == "ال" && utf8Word.substr(4, bad.size()) == bad)
      return true;
  }
  return false;
}

}  // namespace qv::wordindex
