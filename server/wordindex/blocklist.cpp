/*
 * Decides which words are blocked and folds spellings so that two forms of one word compare equal.
 * Both lists are folded into hash sets on first use; a query is folded the same way and looked up
 * whole, then by its parts between spaces and hyphens. A listed word is therefore found inside a
 * phrase but not inside a longer word: "ass" does not block "class". ComparableWord uses the same
 * folding after trimming outer spaces, but never consults the lists.
 */
#include "qv/server/wordindex/blocklist.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "qv/protocol/text_units.h"

namespace qv::wordindex {
namespace {

// Insults, slurs and sexual words. Ordinary words that are also used as
// insults but name a real animal, plant or thing of the game ("pig", "cow",
// "snake") stay playable; the ones whose everyday sense is the insult go.
const char* const kEnglish[] = {
    "arse",     "arsehole", "ass",      "asshole", "bastard",      "bimbo",     "bitch",
    "bollocks", "boner",    "boob",     "boobs",   "bugger",       "bullshit",  "chink",
    "clit",     "cock",     "coon",     "cretin",  "crap",         "cripple",   "cuck",
    "cum",      "cunt",     "dago",     "dick",    "dickhead",     "dildo",     "douche",
    "dyke",     "fag",      "faggot",   "fatso",   "floozy",       "fuck",      "ganja",
    "fucker",   "gook",     "gyp",      "gypsy",   "harlot",       "hooker",    "honky",
    "horny",    "idiot",    "imbecile", "jackass", "jap",          "jerk",      "jizz",
    "kike",     "lesbo",    "midget",   "moron",   "motherfucker", "negro",     "nigga",
    "nude",     "nigger",   "nympho",   "paki",    "pedo",         "pedophile", "penis",
    "pimp",     "piss",     "porn",     "prick",   "prostitute",   "pussy",     "queer",
    "raghead",  "rape",     "rapist",   "retard",  "schmuck",      "scumbag",   "shit",
    "shithead", "skank",    "slag",     "slut",    "sodomite",     "spastic",   "spaz",
    "spic",     "strumpet", "testicle", "tit",     "tits",         "tosser",    "towelhead",
    "tramp",    "tranny",   "trollop",  "turd",    "twat",         "vagina",    "wank",
    "wanker",   "wetback",  "whore",    "wog",     "wop",          "bordello",  "brothel",
    "castrate", "condom",   "pervert",
};

// Entries may stand in their usual spelling, since Blocked() normalizes them before storing. The
// one entry with a space can match only a whole query, because Parts cuts at spaces.
const char* const kArabic[] = {
    "شرموطة", "شرموط", "عاهرة", "عاهر",   "قحبة",      "قحاب",  "منيوك", "منيوكة", "نيك",   "كس",
    "كسمك",   "زب",    "زبر",   "طيز",    "خول",       "لوطي",  "شاذ",   "عرص",    "معرص",  "ديوث",
    "قواد",   "زانية", "زاني",  "زنا",    "داعر",      "داعرة", "بغي",   "مومس",   "فاجرة", "متناك",
    "متناكة", "لبوة",  "خنيث",  "مخنث",   "زنجي",      "عبد",   "كافر",  "متخلف",  "معتوه", "أهبل",
    "غبي",    "حقير",  "وسخ",   "قذر",    "ابن الكلب", "خرا",   "خراء",  "براز",   "فرج",   "قضيب",
    "مهبل",   "ثدي",   "بزاز",  "اغتصاب", "مغتصب",     "سافل",  "سافلة", "واطي",   "نجس",
};

// Units that do not change which word is meant: combining vowel signs, the superscript alef, the
// tatweel that only stretches a word, and invisible zero-width and direction characters.
bool IsArabicMark(char16_t u) {
  return (u >= 0x064B && u <= 0x065F) || u == 0x0670 || u == 0x0640 ||
         (u >= 0x200B && u <= 0x200F) || u == 0x061C;
}

// Drops marks and merges letters that are often typed for one another: hamza and madda alefs
// become bare alef, teh marbuta becomes heh, alef maksura and Farsi yeh become yeh, keheh becomes
// kaf. The result is for comparing, not for showing. Both sides of a comparison must pass through
// here.
std::u16string NormalizeArabic(std::u16string_view word) {
  std::u16string out;
  for (char16_t u : word) {
    if (IsArabicMark(u))
      continue;
    switch (u) {
      case u'\u0623':
      case u'\u0625':
      case u'\u0622':
        u = u'\u0627';
        break;
      case u'\u0629':
        u = u'\u0647';
        break;
      case u'\u0649':
      case u'\u06CC':
        u = u'\u064A';
        break;
      case u'\u06A9':
        u = u'\u0643';
        break;
      default:
        break;
    }
    out.push_back(u);
  }
  // Cuts the article (alef, lam) only if at least two units remain, so a three-unit word keeps its
  // letters. This has to follow the loop: marks no longer count toward the four, and any alef form
  // has become the bare one tested here.
  if (out.size() >= 4 && out[0] == u'\u0627' && out[1] == u'\u0644')
    out.erase(0, 2);
  return out;
}

std::string LowerAscii(std::string_view word) {
  std::string out(word);
  // Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
  // through intact.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

struct Lists {
  std::unordered_set<std::string> english;
  std::unordered_set<std::u16string> arabic;
};

const Lists& Blocked() {
  // A local static is initialized once even if several threads arrive together. The sets are const
  // afterwards, so lookups need no lock.
  static const Lists lists = [] {
    Lists l;
    for (const char* w : kEnglish)
      l.english.insert(w);
    for (const char* w : kArabic)
      if (auto units = TryUtf8ToUtf16(w))
        l.arabic.insert(NormalizeArabic(*units));
    return l;
  }();
  return lists;
}

// Returns the word itself first, then each nonempty run between separators: "a-b c" gives "a-b c",
// "a", "b" and "c".
template <typename Char>
std::vector<std::basic_string<Char>> Parts(const std::basic_string<Char>& word) {
  std::vector<std::basic_string<Char>> parts{word};
  std::basic_string<Char> current;
  for (Char c : word) {
    if (c == Char(' ') || c == Char('-')) {
      if (!current.empty())
        parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Without a separator, current equals the word, which already stands first in the list.
  if (!current.empty() && current != word)
    parts.push_back(current);
  return parts;
}

}  // namespace

std::string ComparableWord(Language language, std::string_view utf8Word) {
  while (!utf8Word.empty() && utf8Word.front() == ' ')
    utf8Word.remove_prefix(1);
  while (!utf8Word.empty() && utf8Word.back() == ' ')
    utf8Word.remove_suffix(1);
  if (language == Language::English)
    return LowerAscii(utf8Word);
  // Text that cannot be converted to UTF-16 comes back trimmed but otherwise unfolded.
  auto units = TryUtf8ToUtf16(utf8Word);
  return units ? Utf16ToUtf8(NormalizeArabic(*units)) : std::string(utf8Word);
}

bool IsBlockedWord(Language language, std::string_view utf8Word) {
  const Lists& lists = Blocked();
  if (language == Language::English) {
    for (const auto& part : Parts(LowerAscii(utf8Word)))
      if (lists.english.count(part))
        return true;
    return false;
  }
  auto units = TryUtf8ToUtf16(utf8Word);
  if (!units)
    return false;
  const std::u16string whole = NormalizeArabic(*units);
  if (lists.arabic.count(whole))
    return true;
  // The split works on the unnormalized units and each part is normalized by itself, so the
  // article is cut from every part and not just from the front of the phrase.
  for (const auto& part : Parts(*units))
    if (lists.arabic.count(NormalizeArabic(part)))
      return true;
  return false;
}

}  // namespace qv::wordindex
