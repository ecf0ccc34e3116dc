#include "qv/server/wordindex/word_index_builder.h"

#include "qv/protocol/text_units.h"
#include "qv/server/wordindex/blocklist.h"
#include "qv/server/wordindex/reviewed_words.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv::wordindex {
namespace {

// WordNet lexicographer file numbers of the classes we take words from.
constexpr int kLexPerson = 18;
constexpr int kLexAnimal = 5;
constexpr int kLexPlant = 20;
constexpr int kLexArtifact = 6;

std::optional<Category> CategoryOfLexFile(int lexFile) {
  switch (lexFile) {
    case kLexPerson:
      return Category::Human;
    case kLexAnimal:
      return Category::Animal;
    case kLexPlant:
      return Category::Plant;
    case kLexArtifact:
      return Category::Thing;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads gzip (dictzip is gzip with a seek table) and, transparently, plain files.
std::optional<std::string> ReadMaybeGzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) {
    return std::nullopt;
  }
  std::string out;
  std::vector<char> buffer(1 << 16);
  while (true) {
    int n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      gzclose(file);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  gzclose(file);
  return out;
}

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    f(line);
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
}

std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') {
      ++pos;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) {
      end = line.size();
    }
    if (end > pos) {
      out.push_back(line.substr(pos, end - pos));
    }
    pos = end;
  }
  return out;
}

std::optional<long> ParseNumber(std::string_view text, int base) {
  if (text.empty() || text.size() > 12) {
    return std::nullopt;
  }
  long value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsLowerAsciiWord(std::string_view lemma) {
  return lemma.size() >= 2 &&
         std::all_of(lemma.begin(), lemma.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool IsArabicLetter(char16_t u) {
  // Hamza to ghain and feh to yeh, without tatweel; plus the Persian shapes
  // some keyboards type (peh, tcheh, jeh, keheh, gaf, farsi yeh).
  return (u >= 0x0621 && u <= 0x063A) || (u >= 0x0641 && u <= 0x064A) || u == 0x067E ||
         u == 0x0686 || u == 0x0698 || u == 0x06A9 || u == 0x06AF || u == 0x06CC;
}

bool IsArabicMark(char16_t u) {
  return (u >= 0x064B && u <= 0x065F) || u == 0x0670 || u == 0x0640 ||
         (u >= 0x06D6 && u <= 0x06ED) || (u >= 0x200B && u <= 0x200F) || u == 0x061C;
}

// Whether the first word of a dictionary entry's translation has the shape
// of a craft's name, fa''aal with the doubled middle letter written (the
// baker, the hunter, the smith): a person's word, although the dictionary
// translates it back only to the word it came from.
bool IsCraftShape(std::string_view entryText) {
  std::optional<std::u16string> line;
  bool first = true;
  ForEachLine(entryText, [&](std::string_view text) {
    if (first || line) {
      first = false;  // the English headword and its sound
      return;
    }
    auto units = TryUtf8ToUtf16(text);
    if (units && std::any_of(units->begin(), units->end(), IsArabicLetter)) {
      line = std::move(units);
    }
  });
  if (!line) {
    return false;
  }
  std::u16string_view rest(*line);
  while (!rest.empty() && (rest.front() == u' ' || (rest.front() >= u'0' && rest.front() <= u'9') ||
                           rest.front() == u'.')) {
    rest.remove_prefix(1);
  }
  std::u16string letters;
  std::vector<bool> doubled;
  for (char16_t u : rest) {
    if (IsArabicLetter(u)) {
      letters.push_back(u);
      doubled.push_back(false);
    } else if (u == u'\u0651' && !doubled.empty()) {
      doubled.back() = true;  // shadda
    } else if (!IsArabicMark(u)) {
      break;
    }
  }
  if (letters.size() >= 6 && letters[0] == u'\u0627' && letters[1] == u'\u0644') {
    letters.erase(0, 2);
    doubled.erase(doubled.begin(), doubled.begin() + 2);
  }
  // The shadda sits on the middle letter, or after the alef of a lam-alef.
  return letters.size() == 4 && letters[2] == u'\u0627' && (doubled[1] || doubled[2]);
}

// Whether an Arabic word has the shape of the verbal noun of a derived verb
// (تخطيط, تشابك, إنزال, اختيار, انحناء, استقبال): the act, not a thing, an
// animal or a plant, although the dictionary gives them for the things made
// or done ("engraving", "quartering"). People are left alone: تلميذ has the
// shape too.
bool HasVerbalNounShape(std::string_view utf8) {
  auto units = TryUtf8ToUtf16(utf8);
  if (!units) {
    return false;
  }
  const std::u16string& w = *units;
  const size_t n = w.size();
  // The verbal noun ends in its last root letter: not تفاحة, not تركيا.
  if (n == 0 || w.back() == u'\u0629' || w.back() == u'\u0627' || w.back() == u'\u0649') {
    return false;
  }
  constexpr char16_t kTeh = u'\u062A', kYeh = u'\u064A', kAlef = u'\u0627',
                     kAlefHamzaBelow = u'\u0625', kNoon = u'\u0646', kSeen = u'\u0633';
  return (n == 5 && w[0] == kTeh && (w[3] == kYeh || w[2] == kAlef)) ||  // taf'iil, tafaa'ul
         (n == 5 && w[0] == kAlefHamzaBelow && w[3] == kAlef) ||         // if'aal
         (n == 6 && w[0] == kAlef && w[2] == kTeh && w[4] == kAlef) ||   // ifti'aal
         (n == 6 && w[0] == kAlef && w[1] == kNoon && w[4] == kAlef) ||  // infi'aal
         (n == 7 && w[0] == kAlef && w[1] == kSeen && w[2] == kTeh && w[5] == kAlef);  // istif'aal
}

// A candidate English word and what tells us how common it is.
struct Candidate {
  std::string lemma;
  long taggedUses = 0;   // sense-tagged corpus occurrences of its senses in this class
  long senses = 0;       // noun senses of the lemma overall
  bool primary = false;  // the lemma's most frequent noun sense is in this class
  // Of the lemma's senses in the four classes, the most frequent is in this
  // one (a quail is a bird before it is a dish of the table).
  bool leading = false;
  bool inDictionary = false;
  // In the graded English word list that decides for untagged words, when
  // one is given.
  std::optional<bool> listed;
  // WordNet knows the lemma more often as a named individual than as a noun
  // ("John" the apostle and the king before the toilet).
  bool nameFirst = false;
  bool everyday = false;  // in the list of the most common words
  bool guessedMain = false;
  long nounUses = 0;         // tagged uses of the lemma as any noun
  long otherUses = 0;        // ... as a verb, or as an adjective, whichever is more
  bool agentTagged = false;  // the uses of a person's main sense as an agent are counted
};

bool MoreCommon(const Candidate& a, const Candidate& b) {
  if (a.primary != b.primary) {
    return a.primary;
  }
  if (a.taggedUses != b.taggedUses) {
    return a.taggedUses > b.taggedUses;
  }
  if (a.listed != b.listed) {
    return a.listed.value_or(false);
  }
  if (a.inDictionary != b.inDictionary) {
    return a.inDictionary;
  }
  if (a.senses != b.senses) {
    return a.senses > b.senses;
  }
  if (a.lemma.size() != b.lemma.size()) {
    return a.lemma.size() < b.lemma.size();
  }
  return a.lemma < b.lemma;
}

struct Dictionary {
  // Every entry of each headword, in the order of the index: a word written
  // the same with other vowels ("the hunter", "the angler") has one of its own.
  std::unordered_map<std::string, std::vector<std::pair<size_t, size_t>>> entries;
  std::string data;

  // The headword's first entry.
  std::optional<std::string_view> Lookup(const std::string& headword) const {
    auto it = entries.find(headword);
    if (it == entries.end()) {
      return std::nullopt;
    }
    return Text(it->second.front());
  }
  std::string_view Text(std::pair<size_t, size_t> at) const {
    return std::string_view(data).substr(at.first, at.second);
  }
};

bool LoadDictionary(const WordSources& sources, Dictionary& dict, std::string& error) {
  auto index = ReadFile(sources.dictIndexFile);
  if (!index) {
    error = "cannot read " + sources.dictIndexFile;
    return false;
  }
  auto data = ReadMaybeGzip(sources.dictDataFile);
  if (!data) {
    error = "cannot read " + sources.dictDataFile;
    return false;
  }
  dict.data = std::move(*data);
  ForEachLine(*index, [&](std::string_view line) {
    size_t tab1 = line.find('\t');
    size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) {
      return;
    }
    auto offset = DecodeDictNumber(line.substr(tab1 + 1, tab2 - tab1 - 1));
    auto length = DecodeDictNumber(line.substr(tab2 + 1));
    if (!offset || !length || *offset > dict.data.size() || *length > dict.data.size() - *offset) {
      return;  // an entry that points outside the data is skipped, not trusted
    }
    std::string headword(line.substr(0, tab1));
    std::transform(headword.begin(), headword.end(), headword.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    dict.entries[std::move(headword)].emplace_back(*offset, *length);
  });
  return true;
}

struct WordNetClasses {
  std::array<std::map<std::string, Candidate>, 4> byCategory;  // Human..Thing
  // Tagged uses per lemma and part of speech (1 noun, 2 verb, 3 adjective).
  std::unordered_map<std::string, std::array<long, 4>> usesByPos;
  std::set<std::string> offensive;             // lemmas with an insulting or obscene sense
  std::unordered_set<std::string> nouns;       // every noun lemma
  std::unordered_set<std::string> adjectives;  // every adjective lemma
  // The synset of each noun lemma's main sense: the
  // sense met most often in the tagged texts. WordNet lists untagged senses
  // in no telling order ("chess" the grass before chess the game): of those
  // the one with the most links to other synsets is the main sense (chess
  // has moves, pieces and a board). A fruit or vegetable eaten more often
  // than grown is still the plant's ("apple", "onion").
  std::unordered_map<std::string, std::string> mainSense;  // lemma -> synset offset
  // Noun lemma -> its synsets, most frequent first; the synsets kept, by class.
  std::unordered_map<std::string, std::vector<std::string>> senseOrder;
  std::unordered_map<std::string, int> classOfSynset;
  // Names of countries (instances of a country, directly or of a kind of
  // country such as "Asian country"), as WordNet writes them ("Turkey").
  // Also the first lemma of every synset, its head word.
  std::vector<std::string> countryNames;
  std::unordered_map<std::string, std::string> headOf;
  // Lemmas with more senses that are named individuals than common ones.
  std::unordered_set<std::string> namesFirst;
  // Untagged lemmas whose main sense only narrowly has the most links: right
  // for the class, but maybe not what the word is known for.
  std::unordered_set<std::string> guessedMain;
};

// Usage domains whose words no bot should ever answer with.
bool IsOffensiveDomain(std::string_view lemma) {
  return lemma == "disparagement" || lemma == "ethnic_slur" || lemma == "obscenity" ||
         lemma == "profanity" || lemma == "vulgarism";
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

bool LoadWordNet(const std::string& dir, WordNetClasses& classes, std::string& error) {
  auto data = ReadFile(dir + "/data.noun");
  auto index = ReadFile(dir + "/index.noun");
  if (!data || !index) {
    error = "cannot read data.noun and index.noun in " + dir;
    return false;
  }
  std::unordered_map<std::string, long> tagCounts;
  if (auto counts = ReadFile(dir + "/cntlist.rev")) {
    ForEachLine(*counts, [&](std::string_view line) {
      auto fields = SplitSpaces(line);
      if (fields.size() == 3) {
        if (auto n = ParseNumber(fields[2], 10)) {
          tagCounts[std::string(fields[0])] += *n;
          // lemma%pos:...; adjective satellites (5) count as adjectives.
          size_t percent = fields[0].find('%');
          if (percent != std::string_view::npos && percent + 1 < fields[0].size()) {
            int pos = fields[0][percent + 1] - '0';
            if (pos == 5) {
              pos = 3;
            }
            if (pos >= 1 && pos <= 3) {
              classes.usesByPos[Lowered(fields[0].substr(0, percent))][static_cast<size_t>(pos)] +=
                  *n;
            }
          }
        }
      }
    });
  }
  // lemma pos synset_cnt p_cnt ptr* sense_cnt tagsense_cnt offset+, offsets
  // most frequent sense first.
  std::unordered_map<std::string, std::pair<long, std::string>> senses;
  auto& senseOrder = classes.senseOrder;
  std::unordered_set<std::string> untagged;  // lemmas none of whose senses was tagged
  ForEachLine(*index, [&](std::string_view line) {
    if (line.empty() || line[0] == ' ') {
      return;  // the licence header is indented
    }
    auto fields = SplitSpaces(line);
    if (fields.size() < 4 || fields[1] != "n") {
      return;
    }
    auto synsets = ParseNumber(fields[2], 10);
    auto pointers = ParseNumber(fields[3], 10);
    if (!synsets || !pointers || *synsets < 1) {
      return;
    }
    size_t firstOffset = 4 + static_cast<size_t>(*pointers) + 2;
    if (firstOffset + static_cast<size_t>(*synsets) != fields.size()) {
      return;
    }
    classes.nouns.emplace(fields[0]);
    if (fields[firstOffset - 1] == "0") {
      untagged.emplace(fields[0]);
    }
    senses[std::string(fields[0])] = {*synsets, std::string(fields[firstOffset])};
    auto& order = senseOrder[std::string(fields[0])];
    for (size_t i = firstOffset; i < fields.size(); ++i) {
      order.emplace_back(fields[i]);
    }
  });
  if (auto adjectives = ReadFile(dir + "/index.adj")) {
    ForEachLine(*adjectives, [&](std::string_view line) {
      if (!line.empty() && line[0] != ' ') {
        classes.adjectives.emplace(line.substr(0, line.find(' ')));
      }
    });
  }
  // Each synset's hypernyms, to keep only the synsets that really are kinds
  // of people, animals, plants or artifacts: the animal file also holds eggs,
  // feathers and beaks, the plant file leaves and buds.
  std::unordered_map<std::string, std::vector<std::string>> hypernyms;
  std::unordered_map<std::string, int> lexFileOf;  // synset offset -> lexicographer file
  std::unordered_map<std::string, long> linksOf;   // synset offset -> pointer count
  std::unordered_map<std::string, std::vector<std::string>> instanceOf;  // named individuals
  std::unordered_map<std::string, std::vector<std::string>> lemmasOf;
  ForEachLine(*data, [&](std::string_view line) {
    if (line.empty() || line[0] == ' ') {
      return;
    }
    auto fields = SplitSpaces(line.substr(0, line.find(" | ")));
    if (fields.size() < 4) {
      return;
    }
    auto wordCount = ParseNumber(fields[3], 16);
    if (!wordCount) {
      return;
    }
    if (auto lexFile = ParseNumber(fields[1], 10)) {
      lexFileOf[std::string(fields[0])] = static_cast<int>(*lexFile);
    }
    if (size_t at = 4 + 2 * static_cast<size_t>(*wordCount); at < fields.size()) {
      if (auto links = ParseNumber(fields[at], 10)) {
        linksOf[std::string(fields[0])] = *links;
      }
    }
    size_t pointerAt = 4 + 2 * static_cast<size_t>(*wordCount);
    if (pointerAt >= fields.size()) {
      return;
    }
    auto pointerCount = ParseNumber(fields[pointerAt], 10);
    if (!pointerCount || pointerAt + 1 + 4 * static_cast<size_t>(*pointerCount) > fields.size()) {
      return;
    }
    auto& up = hypernyms[std::string(fields[0])];
    for (long p = 0; p < *pointerCount; ++p) {
      size_t at = pointerAt + 1 + 4 * static_cast<size_t>(p);
      if (fields[at] == "@" || fields[at] == "@i") {
        up.emplace_back(fields[at + 1]);
      }
      if (fields[at] == "@i") {
        instanceOf[std::string(fields[0])].emplace_back(fields[at + 1]);
      }
    }
    if (*wordCount > 0) {
      classes.headOf[std::string(fields[0])] = Lowered(fields[4]);
    }
    if (instanceOf.count(std::string(fields[0]))) {
      auto& lemmas = lemmasOf[std::string(fields[0])];
      for (long w = 0; w < *wordCount; ++w) {
        lemmas.emplace_back(fields[4 + 2 * static_cast<size_t>(w)]);
      }
    }
  });
  // The fewest hypernym steps from a synset up to root, or -1.
  std::unordered_map<std::string, int> depthMemo;
  auto depthUnder = [&](const std::string& offset, const std::string& root) {
    std::vector<std::string> level{offset};
    std::set<std::string> seen{offset};
    for (int depth = 0; depth < 32 && !level.empty(); ++depth) {
      std::vector<std::string> next;
      for (const auto& o : level) {
        if (o == root) {
          return depth;
        }
        if (auto it = hypernyms.find(o); it != hypernyms.end()) {
          for (const auto& h : it->second) {
            if (seen.insert(h).second) {
              next.push_back(h);
            }
          }
        }
      }
      level = std::move(next);
    }
    return -1;
  };
  auto isKindOf = [&](const std::string& offset, Category category) {
    // person, animal, plant (flora), artifact; a direct kind of animal or
    // plant is a grouping ("female", "giant"), not one a player names.
    static const char* const kRoots[] = {"00007846", "00015388", "00017222", "00021939"};
    static const int kMinDepth[] = {1, 2, 2, 1};
    const size_t c = static_cast<size_t>(category);
    const std::string key = offset + static_cast<char>('0' + c);
    auto it = depthMemo.find(key);
    if (it == depthMemo.end()) {
      it = depthMemo.emplace(key, depthUnder(offset, kRoots[c])).first;
    }
    return it->second >= kMinDepth[c];
  };
  constexpr int kLexFood = 13;
  // Fruit, vegetables, nuts, grain and herbs, as the grocer has them.
  auto isProduce = [&](const std::string& offset) {
    for (const char* root : {"07705711", "07737081", "07802417", "07811416"}) {
      if (depthUnder(offset, root) >= 0) {
        return true;
      }
    }
    return false;
  };
  auto lexFileOfSynset = [&](const std::string& offset) {
    auto it = lexFileOf.find(offset);
    return it == lexFileOf.end() ? -1 : it->second;
  };
  for (const auto& [lemma, order] : senseOrder) {
    const auto names = std::count_if(order.begin(), order.end(),
                                     [&](const std::string& o) { return instanceOf.count(o) > 0; });
    if (2 * static_cast<size_t>(names) > order.size()) {
      classes.namesFirst.insert(lemma);
    }
  }
  auto produceAsPlant = [&](std::string& main, const std::vector<std::string>& order) {
    if (lexFileOfSynset(main) == kLexFood && isProduce(main)) {
      for (const auto& o : order) {
        if (lexFileOfSynset(o) == kLexPlant) {
          main = o;
          break;
        }
      }
    }
  };
  for (const auto& [lemma, order] : senseOrder) {
    std::string main = order.front();
    const bool oneKind = std::all_of(order.begin(), order.end(), [&](const std::string& o) {
      return lexFileOfSynset(o) == lexFileOfSynset(main);
    });
    const bool neverTagged = untagged.count(lemma) > 0;
    if (neverTagged) {
      // A named individual ("Barber" the composer) is not what the noun means.
      auto common = std::find_if(order.begin(), order.end(),
                                 [&](const std::string& o) { return !instanceOf.count(o); });
      if (common != order.end()) {
        main = *common;
      }
    }
    produceAsPlant(main, order);
    if (!oneKind && neverTagged) {
      // The untagged senses come in no telling order: the one with the most
      // links to other synsets is the one the word is known for (the donkey
      // before the party's symbol, chess the game before the grass).
      // Only a clear lead tells: a comma is a mark before it is a butterfly,
      // a fluke luck before it is a flatworm. Abstract words have artifact
      // and person senses of every kind (a turnout is also an outfit), so a
      // lead towards those is never clear.
      std::string richest = main;
      for (const auto& o : order) {
        if (linksOf[o] > linksOf[richest] && !instanceOf.count(o) &&
            !(lexFileOfSynset(main) == kLexPlant && lexFileOfSynset(o) == kLexFood)) {
          richest = o;
        }
      }
      if (lexFileOfSynset(richest) != lexFileOfSynset(main) &&
          (linksOf[richest] < 4 || linksOf[richest] < 3 * linksOf[main] ||
           lexFileOfSynset(richest) == kLexArtifact || lexFileOfSynset(richest) == kLexPerson)) {
        classes.guessedMain.insert(lemma);
      }
      main = richest;
      produceAsPlant(main, order);
    }
    if (lexFileOfSynset(main) >= 0) {
      classes.mainSense[lemma] = main;
    }
  }
  // "country, state, land"; a named country is an instance of it or of one
  // of its direct kinds ("European country"), not of a state of a federation.
  static const std::string kCountry = "08544813";
  for (const auto& [offset, kinds] : instanceOf) {
    const bool country = std::any_of(kinds.begin(), kinds.end(), [&](const std::string& k) {
      int depth = depthUnder(k, kCountry);
      return depth == 0 || depth == 1;
    });
    if (country && !lemmasOf[offset].empty()) {
      // The first word is the name; the others include a people's name
      // ("Uzbek") and the long form ("Republic of Turkey").
      std::string name = lemmasOf[offset].front();
      std::replace(name.begin(), name.end(), '_', ' ');
      classes.countryNames.push_back(std::move(name));
    }
  }
  std::sort(classes.countryNames.begin(), classes.countryNames.end());
  auto& classOfSynset = classes.classOfSynset;
  std::unordered_map<std::string, std::set<std::string>> offensiveSenses;  // lemma -> synsets
  std::set<std::string, std::less<>> offensiveDomains;
  ForEachLine(*data, [&](std::string_view line) {
    auto fields = SplitSpaces(line.substr(0, std::min(line.size(), size_t{64})));
    if (fields.size() >= 5 && fields[0][0] != ' ' && IsOffensiveDomain(fields[4])) {
      offensiveDomains.emplace(fields[0]);
    }
  });
  ForEachLine(*data, [&](std::string_view line) {
    if (line.empty() || line[0] == ' ') {
      return;
    }
    // offset lex_filenum ss_type w_cnt (word lex_id)* p_cnt (ptr offset pos st)* ... | gloss
    size_t bar = line.find(" | ");
    auto fields = SplitSpaces(line.substr(0, bar));
    if (fields.size() < 4) {
      return;
    }
    auto lexFile = ParseNumber(fields[1], 10);
    auto wordCount = ParseNumber(fields[3], 16);
    if (!lexFile || !wordCount || fields[2] != "n") {
      return;
    }
    auto category = CategoryOfLexFile(static_cast<int>(*lexFile));
    size_t pointerAt = 4 + 2 * static_cast<size_t>(*wordCount);
    if (pointerAt >= fields.size()) {
      return;
    }
    auto pointerCount = ParseNumber(fields[pointerAt], 10);
    if (!pointerCount || pointerAt + 1 + 4 * static_cast<size_t>(*pointerCount) > fields.size()) {
      return;
    }
    // A usage pointer marks the whole synset (source 00) or one of its words.
    for (long p = 0; p < *pointerCount; ++p) {
      size_t at = pointerAt + 1 + 4 * static_cast<size_t>(p);
      if (fields[at] != ";u" || !offensiveDomains.count(fields[at + 1])) {
        continue;
      }
      auto sourceTarget = ParseNumber(fields[at + 3], 16);
      long source = sourceTarget ? *sourceTarget >> 8 : 0;
      for (long w = 0; w < *wordCount; ++w) {
        if (source == 0 || source == w + 1) {
          offensiveSenses[Lowered(fields[4 + 2 * w])].insert(std::string(fields[0]));
        }
      }
    }
    if (!category || !isKindOf(std::string(fields[0]), *category)) {
      return;
    }
    // Instances are named individuals (a composer, a river): bots answer with
    // common nouns, which every player recognises.
    for (long p = 0; p < *pointerCount; ++p) {
      if (fields[pointerAt + 1 + 4 * p] == "@i") {
        return;
      }
    }
    classOfSynset[std::string(fields[0])] = static_cast<int>(*category);
    auto& candidates = classes.byCategory[static_cast<size_t>(*category)];
    for (long w = 0; w < *wordCount; ++w) {
      std::string_view lemma = fields[4 + 2 * w];
      auto lexId = ParseNumber(fields[5 + 2 * w], 16);
      if (!lexId || !IsLowerAsciiWord(lemma)) {
        continue;
      }
      char senseKey[160];
      std::snprintf(senseKey, sizeof senseKey,
                    "%.*s%%1:%02ld:%02ld::", static_cast<int>(std::min<size_t>(lemma.size(), 100)),
                    lemma.data(), *lexFile, *lexId);
      auto& candidate = candidates[std::string(lemma)];
      if (candidate.lemma.empty()) {
        candidate.lemma = std::string(lemma);
      }
      if (auto s = senses.find(candidate.lemma); s != senses.end()) {
        candidate.senses = s->second.first;
        auto main = classes.mainSense.find(candidate.lemma);
        // A person's main sense can be filed with the people yet hang below
        // "causal agent" rather than "person" (a driver operates a vehicle):
        // the lemma is still first a person. Spirits and monsters are not.
        static const std::string kCausalAgent = "00007347";
        const bool agent = main != classes.mainSense.end() && *category == Category::Human &&
                           lexFileOfSynset(main->second) == kLexPerson &&
                           !isKindOf(main->second, Category::Human) &&
                           depthUnder(main->second, kCausalAgent) > 0;
        candidate.primary = candidate.primary ||
                            (main != classes.mainSense.end() && main->second == fields[0]) || agent;
        if (agent && !candidate.agentTagged) {
          // Its tagged uses are those of that main sense.
          candidate.agentTagged = true;
          for (int id = 0; id < 16; ++id) {
            char key[160];
            std::snprintf(key, sizeof key,
                          "%s%%1:18:%02d::", candidate.lemma.substr(0, 100).c_str(), id);
            if (auto t = tagCounts.find(key); t != tagCounts.end() && id != *lexId) {
              candidate.taggedUses += t->second;
            }
          }
        }
      }
      if (auto t = tagCounts.find(senseKey); t != tagCounts.end()) {
        candidate.taggedUses += t->second;
      }
      if (auto u = classes.usesByPos.find(candidate.lemma); u != classes.usesByPos.end()) {
        candidate.nounUses = u->second[1];
        candidate.otherUses = std::max(u->second[2], u->second[3]);
      }
    }
  });
  for (size_t c = 0; c < classes.byCategory.size(); ++c) {
    for (auto& [lemma, candidate] : classes.byCategory[c]) {
      if (auto o = senseOrder.find(lemma); o != senseOrder.end()) {
        for (const auto& offset : o->second) {
          if (auto k = classOfSynset.find(offset); k != classOfSynset.end()) {
            candidate.leading = k->second == static_cast<int>(c);
            break;
          }
        }
      }
    }
  }
  // A word is an insult when that is what it is known for. One met in the
  // tagged texts in another main sense keeps that sense ("boy" the child);
  // for one never met there is no telling, and it goes.
  for (const auto& [lemma, synsets] : offensiveSenses) {
    auto main = classes.mainSense.find(lemma);
    if (untagged.count(lemma) || !senses.count(lemma) || main == classes.mainSense.end() ||
        synsets.count(main->second)) {
      classes.offensive.insert(lemma);
    }
  }
  for (auto& candidates : classes.byCategory) {
    for (const auto& lemma : classes.offensive) {
      candidates.erase(lemma);
    }
  }
  return true;
}

std::string Capitalised(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') {
    word[0] = static_cast<char>(word[0] - 32);
  }
  return word;
}

void Drop(BuildReport& report, Language language, Category category, const std::string& word,
          std::string_view why) {
  report.dropped.push_back(std::string(language == Language::English ? "English" : "Arabic") + " " +
                           std::string(CategoryName(category)) + " " + word + ": " +
                           std::string(why));
}

// Why an English candidate is no word for a bot, or nullptr when it is one;
// without the graded word lists, as the word a translation comes from.
const char* EnglishRefusal(const Candidate& c, const BuildOptions& options, bool graded) {
  if (!c.primary) {
    return "its most common sense is of another class";
  }
  if (c.nounUses < c.otherUses) {
    return "mostly a verb or an adjective";
  }
  // Familiar: met in WordNet's tagged texts, or in the graded word list
  // (without one: common enough for the English-Arabic dictionary to have
  // it, which also holds "intervenor" and "inciter").
  if (c.taggedUses < options.minTaggedUses && !(graded && c.listed ? *c.listed : c.inDictionary)) {
    return "rare";
  }
  if (graded && c.nameFirst && !c.everyday && c.taggedUses < options.trustedTaggedUses) {
    return "first a name";
  }
  if (c.guessedMain) {
    return "maybe known for another sense";
  }
  return nullptr;
}

// Adds a word to its letter's list when it passes the scoring rule and is new.
class ListFiller {
 public:
  ListFiller(WordLists& lists, const BuildOptions& options, BuildReport& report)
      : lists_(lists), options_(options), report_(report) {
    for (const auto& reviewed : options.arabicNotOfTheirClass) {
      notOfClass_[static_cast<size_t>(reviewed.category)].insert(
          ComparableWord(Language::Arabic, reviewed.word));
    }
  }

  // Words the dictionary gives for insults. A country's own name is never
  // one of them ("Guinea" is also a slur in English, غينيا is only the country).
  void Block(const std::string& word) { blocked_.insert(word); }
  // ... unless it is also this class's own word for something else: ديك is
  // "cock" the insult, and the rooster too.
  void Allow(const std::string& word, Category category) { allowed_[word].insert(category); }

  // A word bots serve; one past the list's length is only accepted.
  void Add(Language language, Category category, const std::string& word) {
    Put(language, category, word, false);
  }
  // A word bots know when they vote but never answer with.
  void Accept(Language language, Category category, const std::string& word) {
    Put(language, category, word, true);
  }

 private:
  void Put(Language language, Category category, const std::string& word, bool acceptOnly) {
    const bool allowed =
        language == Language::Arabic && allowed_.count(word) && allowed_.at(word).count(category);
    if ((blocked_.count(word) && category != Category::Country && !allowed) ||
        IsBlockedWord(language, word)) {
      if (!acceptOnly) {
        Drop(report_, language, category, word, "offensive");
      }
      return;
    }
    if (language == Language::Arabic && category != Category::Country) {
      const char* why = nullptr;
      if (notOfClass_[static_cast<size_t>(category)].count(ComparableWord(language, word))) {
        why = "read as no word of its class";
      } else if (category != Category::Human && HasVerbalNounShape(word)) {
        why = "the shape of a verbal noun";
      }
      if (why) {
        if (!acceptOnly) {
          Drop(report_, language, category, word, why);
        }
        return;
      }
    }
    auto units = TryUtf8ToUtf16(word);
    std::optional<int> letter;
    if (units && !units->empty()) {
      letter = LetterOfFirstUnit(language, (*units)[0]);
    }
    if (!letter || !BeginsWithLetter(language, *letter, word)) {
      report_.droppedByFirstCharacter += acceptOnly ? 0 : 1;
      return;
    }
    auto& words = lists_.At(language, category, *letter);
    auto& seen = seen_[static_cast<size_t>(language)][static_cast<size_t>(category)];
    if (!seen.insert(word).second) {
      // Accepted first for a rarer English word, served now for a common one.
      auto& accepted = lists_.Accepted(language, category, *letter);
      auto it = std::find(accepted.begin(), accepted.end(), word);
      if (!acceptOnly && it != accepted.end() && words.size() < options_.maxWordsPerList) {
        accepted.erase(it);
        words.push_back(word);
      }
      return;
    }
    if (acceptOnly || words.size() >= options_.maxWordsPerList) {
      lists_.Accepted(language, category, *letter).push_back(word);
    } else {
      words.push_back(word);
    }
  }

 public:
 private:
  WordLists& lists_;
  const BuildOptions& options_;
  BuildReport& report_;
  std::array<std::array<std::set<std::string>, kCategoryCount>, kLanguageCount> seen_;
  std::set<std::string> blocked_;
  std::map<std::string, std::set<Category>> allowed_;
  std::array<std::set<std::string>, kCategoryCount> notOfClass_;  // compared forms
};

bool AddCountries(const WordSources& sources, ListFiller& filler, std::string& error) {
  auto json = ReadFile(sources.countriesJson);
  if (!json) {
    error = "cannot read " + sources.countriesJson;
    return false;
  }
  auto doc = nlohmann::json::parse(*json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("3166-1") || !doc["3166-1"].is_array()) {
    error = sources.countriesJson + " is not the ISO 3166-1 list";
    return false;
  }
  std::map<std::string, std::string> arabic;
  if (auto mo = ReadFile(sources.arabicCountriesMo)) {
    std::string moError;
    auto catalogue = ParseMoCatalogue(*mo, &moError);
    if (!catalogue) {
      error = sources.arabicCountriesMo + ": " + moError;
      return false;
    }
    arabic = std::move(*catalogue);
  } else {
    error = "cannot read " + sources.arabicCountriesMo;
    return false;
  }
  auto text = [](const nlohmann::json& entry, const char* key) -> std::string {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The short form players write: the common name where one exists, else the
  // name up to its comma ("Micronesia, Federated States of").
  auto shortName = [](std::string_view name, std::string_view comma) {
    size_t cut = name.find(comma);
    return std::string(Trim(name.substr(0, cut)));
  };
  std::vector<std::string> english;
  std::vector<std::string> arabicNames;
  for (const auto& entry : doc["3166-1"]) {
    if (!entry.is_object()) {
      continue;
    }
    std::string common = text(entry, "common_name");
    std::string name = text(entry, "name");
    std::string chosen = common.empty() ? name : common;
    if (chosen.empty()) {
      continue;
    }
    std::string en = shortName(chosen, ",");
    if (en.find('(') == std::string::npos) {
      english.push_back(en);
    }
    for (const std::string& key : {common, name}) {
      auto it = key.empty() ? arabic.end() : arabic.find(key);
      if (it == arabic.end() || it->second.empty()) {
        continue;
      }
      std::string ar = StripArabicMarks(it->second);
      ar = shortName(ar, "\xD8\x8C");  // Arabic comma
      ar = shortName(ar, ",");
      auto units = TryUtf8ToUtf16(ar);
      bool clean = units && !units->empty() &&
                   std::all_of(units->begin(), units->end(),
                               [](char16_t u) { return u == u' ' || IsArabicLetter(u); });
      if (clean) {
        arabicNames.push_back(ar);
        break;
      }
    }
  }
  std::sort(english.begin(), english.end());
  std::sort(arabicNames.begin(), arabicNames.end());
  for (const auto& en : english) {
    filler.Add(Language::English, Category::Country, en);
  }
  for (const auto& ar : arabicNames) {
    filler.Add(Language::Arabic, Category::Country, ar);
  }
  // A country is named with its article (الدنمارك), which puts it under alef;
  // players write it without for its own letter too (دنمارك), and bots
  // accept that when they vote.
  for (const auto& ar : arabicNames) {
    if (ar.size() > 8 && ar.starts_with("\xD8\xA7\xD9\x84") && ar.find(' ') == std::string::npos) {
      filler.Accept(Language::Arabic, Category::Country, ar.substr(4));
    }
  }
  return true;
}

uint32_t ReadU32(std::string_view bytes, size_t at, bool bigEndian) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return bigEndian ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)
                   : (b(3) << 24) | (b(2) << 16) | (b(1) << 8) | b(0);
}

}  // namespace

WordSources WordSources::Debian() {
  return {"/usr/share/wordnet",
          "/usr/share/dictd/freedict-eng-ara.index",
          "/usr/share/dictd/freedict-eng-ara.dict.dz",
          "/usr/share/iso-codes/json/iso_3166-1.json",
          "/usr/share/locale/ar/LC_MESSAGES/iso_3166-1.mo",
          "/usr/share/hunspell/ar.dic",
          "/usr/share/dictd/freedict-ara-eng.index",
          "/usr/share/dictd/freedict-ara-eng.dict.dz",
          "/usr/share/dict/american-english",
          "/usr/share/dict/american-english-small"};
}

std::optional<std::map<std::string, std::string>> ParseMoCatalogue(std::string_view bytes,
                                                                   std::string* error) {
  auto fail = [&](const char* why) -> std::optional<std::map<std::string, std::string>> {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  };
  if (bytes.size() < 20) {
    return fail("too short for a .mo header");
  }
  bool bigEndian;
  if (ReadU32(bytes, 0, false) == 0x950412deu) {
    bigEndian = false;
  } else if (ReadU32(bytes, 0, true) == 0x950412deu) {
    bigEndian = true;
  } else {
    return fail("not a .mo file (magic)");
  }
  if ((ReadU32(bytes, 4, bigEndian) >> 16) > 1) {
    return fail("unknown .mo major revision");
  }
  uint64_t count = ReadU32(bytes, 8, bigEndian);
  uint64_t originals = ReadU32(bytes, 12, bigEndian);
  uint64_t translations = ReadU32(bytes, 16, bigEndian);
  if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size()) {
    return fail("string tables outside the file");
  }
  auto stringAt = [&](uint64_t table, uint64_t i) -> std::optional<std::string_view> {
    uint64_t length = ReadU32(bytes, table + 8 * i, bigEndian);
    uint64_t offset = ReadU32(bytes, table + 8 * i + 4, bigEndian);
    if (offset > bytes.size() || length > bytes.size() - offset) {
      return std::nullopt;
    }
    return bytes.substr(offset, length);
  };
  std::map<std::string, std::string> out;
  for (uint64_t i = 0; i < count; ++i) {
    auto original = stringAt(originals, i);
    auto translation = stringAt(translations, i);
    if (!original || !translation) {
      return fail("string outside the file");
    }
    if (original->empty() || original->find('\x04') != std::string_view::npos) {
      continue;  // the header, or an entry with a context
    }
    out.emplace(std::string(original->substr(0, original->find('\0'))),
                std::string(translation->substr(0, translation->find('\0'))));
  }
  return out;
}

std::optional<size_t> DecodeDictNumber(std::string_view text) {
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  size_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') {
      digit = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0' + 52;
    } else if (c == '+') {
      digit = 62;
    } else if (c == '/') {
      digit = 63;
    } else {
      return std::nullopt;
    }
    value = value * 64 + static_cast<size_t>(digit);
  }
  return value;
}

std::string StripArabicMarks(std::string_view utf8) {
  auto units = TryUtf8ToUtf16(utf8);
  if (!units) {
    return {};
  }
  std::u16string kept;
  for (char16_t u : *units) {
    if (!IsArabicMark(u)) {
      kept.push_back(u);
    }
  }
  return Utf16ToUtf8(kept);
}

std::optional<std::string> FirstArabicWord(std::string_view entryText, bool* compound) {
  if (compound) {
    *compound = false;
  }
  std::optional<std::u16string> line;
  bool first = true;
  ForEachLine(entryText, [&](std::string_view text) {
    if (first || line) {
      first = false;  // the first line is the English headword and its sound
      return;
    }
    auto units = TryUtf8ToUtf16(text);
    if (units && std::any_of(units->begin(), units->end(), IsArabicLetter)) {
      line = std::move(units);
    }
  });
  if (!line) {
    return std::nullopt;
  }
  std::u16string_view rest(*line);
  while (!rest.empty() && (rest.front() == u' ' || (rest.front() >= u'0' && rest.front() <= u'9') ||
                           rest.front() == u'.')) {
    rest.remove_prefix(1);  // "1. " numbers the senses
  }
  std::u16string word;
  size_t at = 0;
  for (; at < rest.size(); ++at) {
    char16_t u = rest[at];
    if (IsArabicMark(u)) {
      continue;
    }
    if (u == u' ' || u == u'\t' || u == u'\u060C' || u == u',' || u == u';' || u == u'\u061B' ||
        u == u'-' || u == u'(' || u == u'/') {
      break;
    }
    word.push_back(u);
  }
  // A name of two words or more ("earwig" is "father of scissors", "foxtail"
  // the fox's tail): its first word alone names something else.
  if (at < rest.size() && (rest[at] == u' ' || rest[at] == u'\t')) {
    std::u16string_view after = rest.substr(at);
    while (!after.empty() && (after.front() == u' ' || after.front() == u'\t')) {
      after.remove_prefix(1);
    }
    if (!after.empty() && (IsArabicLetter(after.front()) || IsArabicMark(after.front()))) {
      if (!compound) {
        return std::nullopt;
      }
      *compound = true;
    }
  }
  if (word.size() >= 4 && word[0] == u'\u0627' && word[1] == u'\u0644') {
    word.erase(0, 2);
  }
  // Glosses that start "a kind of ...", "one who ...", "possessor of ..."
  // have no noun first; such an entry gives no word rather than a particle.
  static const std::set<std::u16string> kNotNouns = {
      u"\u0645\u0646",       u"\u0641\u064A",       u"\u0639\u0644\u0649", u"\u0625\u0644\u0649",
      u"\u0639\u0646",       u"\u0645\u0627",       u"\u0623\u0648",       u"\u0644\u0627",
      u"\u0647\u0648",       u"\u0647\u064A",       u"\u0630\u0648",       u"\u0630\u0627\u062A",
      u"\u0630\u064A",       u"\u0623\u064A",       u"\u0643\u0644",       u"\u063A\u064A\u0631",
      u"\u0646\u0648\u0639", u"\u0623\u062D\u062F", u"\u0628\u0639\u0636", u"\u0645\u0639",
      u"\u0623\u0646",       u"\u0625\u0646",       u"\u0644\u0645",       u"\u0644\u0646",
      u"\u0642\u062F",       u"\u062B\u0645",       u"\u062A\u064A",       u"\u0630\u064A\u0646",
      u"\u0647\u0630\u0627", u"\u0647\u0630\u0647", u"\u0630\u0644\u0643", u"\u062A\u0644\u0643"};
  if (kNotNouns.count(word)) {
    return std::nullopt;
  }
  if (word.size() < 2 || !std::all_of(word.begin(), word.end(), IsArabicLetter)) {
    return std::nullopt;
  }
  return Utf16ToUtf8(word);
}

std::optional<ArabicWordList> LoadArabicWordList(const std::string& dicPath, std::string* error) {
  auto text = ReadFile(dicPath);
  if (!text) {
    if (error) {
      *error = "cannot read " + dicPath;
    }
    return std::nullopt;
  }
  // The Arabic dictionary is its parts one after the other, each announced
  // by a line of colons and its file name.
  ArabicWordList list;
  std::set<std::string, std::less<>> all;
  bool sections = false, inNames = false, afterColons = false, first = true;
  ForEachLine(*text, [&](std::string_view line) {
    if (first) {
      first = false;  // the stem count
      return;
    }
    if (line.starts_with("::::")) {
      afterColons = !afterColons;
      return;
    }
    if (afterColons) {
      sections = true;
      inNames = line.starts_with("names");
      return;
    }
    if (line.empty() || line[0] == '#') {
      return;
    }
    std::string_view stem = line.substr(0, line.find_first_of("/\t "));
    std::string clean = StripArabicMarks(stem);
    auto units = TryUtf8ToUtf16(clean);
    if (!units || units->size() < 2 || !std::all_of(units->begin(), units->end(), IsArabicLetter)) {
      return;
    }
    all.insert(clean);
    if (inNames) {
      list.nouns.insert(std::move(clean));
    }
  });
  if (!sections) {
    list.nouns = std::move(all);
  }
  if (list.nouns.empty()) {
    if (error) {
      *error = dicPath + " holds no Arabic stems";
    }
    return std::nullopt;
  }
  return list;
}

std::optional<std::map<std::string, Category>> LoadEnglishNounClasses(const std::string& wordnetDir,
                                                                      std::string* error) {
  WordNetClasses classes;
  std::string why;
  if (!LoadWordNet(wordnetDir, classes, why)) {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  }
  std::map<std::string, Category> out;
  for (int c = 0; c < 4; ++c) {
    for (const auto& [lemma, candidate] : classes.byCategory[static_cast<size_t>(c)]) {
      if (candidate.primary) {
        out[Capitalised(lemma)] = static_cast<Category>(c);
      }
    }
  }
  return out;
}

std::optional<std::map<std::string, std::set<Category>>> LoadEnglishNounKinds(
    const std::string& wordnetDir, std::string* error) {
  WordNetClasses classes;
  std::string why;
  if (!LoadWordNet(wordnetDir, classes, why)) {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  }
  std::map<std::string, std::set<Category>> out;
  for (int c = 0; c < 4; ++c) {
    for (const auto& entry : classes.byCategory[static_cast<size_t>(c)]) {
      out[Capitalised(entry.first)].insert(static_cast<Category>(c));
    }
  }
  return out;
}

std::optional<WordLists> BuildWordLists(const WordSources& sources, const BuildOptions& options,
                                        BuildReport* reportOut) {
  BuildReport localReport;
  BuildReport& report = reportOut ? *reportOut : localReport;
  report = {};
  WordNetClasses classes;
  Dictionary dict;
  if (!LoadWordNet(sources.wordnetDir, classes, report.error) ||
      !LoadDictionary(sources, dict, report.error)) {
    return std::nullopt;
  }
  auto arabicWords = LoadArabicWordList(sources.arabicWordList, &report.error);
  if (!arabicWords) {
    return std::nullopt;
  }
  std::optional<std::unordered_set<std::string>> englishWords, commonEnglish;
  for (auto [path, list] : {std::pair{&sources.englishWordList, &englishWords},
                            std::pair{&sources.englishCommonWordList, &commonEnglish}}) {
    if (path->empty()) {
      continue;
    }
    auto text = ReadFile(*path);
    if (!text) {
      report.error = "cannot read " + *path;
      return std::nullopt;
    }
    auto& words = list->emplace();  // named: clang captures no structured binding
    ForEachLine(*text, [&words](std::string_view word) {
      if (IsLowerAsciiWord(word)) {
        words.emplace(word);  // "John" the name is no "john"
      }
    });
  }
  if (englishWords && !commonEnglish) {
    commonEnglish = englishWords;
  }
  // Arabic word -> the English words its back-translations use: of all its
  // entries, and of its first.
  std::unordered_map<std::string, std::set<std::string>> backTranslations;
  std::unordered_map<std::string, std::set<std::string>> firstBackTranslations;
  // Arabic word -> the first English meaning its own entry gives, as a
  // WordNet lemma ("primary_school").
  std::map<std::string, std::string> firstMeaning;
  // ... and every English noun its entries give (a word written the same
  // with other vowels has an entry of its own).
  std::unordered_map<std::string, std::set<std::string>> ownMeanings;
  {
    WordSources back = sources;
    back.dictIndexFile = sources.arabicDictIndexFile;
    back.dictDataFile = sources.arabicDictDataFile;
    Dictionary arabicToEnglish;
    if (!LoadDictionary(back, arabicToEnglish, report.error)) {
      return std::nullopt;
    }
    for (const auto& [headword, all] : arabicToEnglish.entries) {
      for (const auto& at : all) {
        auto& words = backTranslations[StripArabicMarks(headword)];
        std::string_view text = arabicToEnglish.Text(at);
        text.remove_prefix(std::min(text.size(), text.find('\n')));  // the headword line
        {
          std::string_view rest = text;
          while (!rest.empty() && (rest.front() == '\n' || rest.front() == ' ')) {
            rest.remove_prefix(1);
          }
          std::string_view line = Trim(rest.substr(0, rest.find('\n')));
          while (!line.empty() && ((line.front() >= '0' && line.front() <= '9') ||
                                   line.front() == '.' || line.front() == ' ')) {
            line.remove_prefix(1);  // "1. " numbers the senses
          }
          std::string lemma = Lowered(line);
          std::replace(lemma.begin(), lemma.end(), ' ', '_');
          if (!lemma.empty()) {
            firstMeaning.emplace(StripArabicMarks(headword), std::move(lemma));
          }
          // What the word means is judged by its first entry: the others
          // are often of another word written the same ("the driver" and
          // "the biker, the coacher").
          auto& meanings = ownMeanings[StripArabicMarks(headword)];
          ForEachLine(&at == &all.front() ? rest : std::string_view(), [&](std::string_view sense) {
            sense = Trim(sense);
            while (!sense.empty() && ((sense.front() >= '0' && sense.front() <= '9') ||
                                      sense.front() == '.' || sense.front() == ' ')) {
              sense.remove_prefix(1);
            }
            std::string meaning = Lowered(sense);
            std::replace(meaning.begin(), meaning.end(), ' ', '_');
            if (classes.nouns.count(meaning)) {
              meanings.insert(std::move(meaning));
            }
          });
        }
        std::string word;
        for (char c : text) {
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            word += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          } else if (!word.empty()) {
            words.insert(std::move(word));
            word.clear();
          }
        }
        if (!word.empty()) {
          words.insert(std::move(word));
        }
        if (&at == &all.front()) {
          firstBackTranslations[StripArabicMarks(headword)] = words;
        }
      }
    }
  }
  std::unordered_map<std::string, int> primaryClass;
  for (int c = 0; c < 4; ++c) {
    for (const auto& [lemma, candidate] : classes.byCategory[static_cast<size_t>(c)]) {
      if (candidate.primary) {
        primaryClass[lemma] = c;
      }
    }
  }
  // The Arabic-English dictionary lists most nouns with their article
  // (السائق), the translations come without it (سائق).
  auto backTranslationsOf = [&](const std::string& arabic) {
    std::set<std::string> words;
    for (const std::string& key : {arabic, "\xD8\xA7\xD9\x84" + arabic}) {
      if (auto it = backTranslations.find(key); it != backTranslations.end()) {
        words.insert(it->second.begin(), it->second.end());
      }
    }
    return words;
  };
  // Another word than the one translated, so that a rare sense ("whale",
  // a very large person) does not vouch for itself.
  auto translatesBack = [&](const std::string& arabic, const std::string& lemma, int category) {
    const auto words = backTranslationsOf(arabic);
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      auto p = primaryClass.find(w);
      return w != lemma && p != primaryClass.end() && p->second == category;
    });
  };
  // Arabic words the dictionary gives mostly adjectives for when translated
  // back ("sad, mournful, griever") are adjectives, whatever English noun
  // they were the translation of.
  auto mostlyAdjective = [&](const std::string& arabic) {
    // A word ending in yeh may be an adjective of relation (دولي,
    // international): then an English word that is both ("international",
    // "cosmetic") counts as what the tagged texts use it as more often.
    const bool relation = arabic.ends_with("\xD9\x8A");
    int nouns = 0, adjectives = 0;
    std::set<std::string> firstWords;
    for (const std::string& key : {arabic, "\xD8\xA7\xD9\x84" + arabic}) {
      if (auto it = firstBackTranslations.find(key); it != firstBackTranslations.end()) {
        firstWords.insert(it->second.begin(), it->second.end());
      }
    }
    for (const auto& w : firstWords) {
      const bool noun = classes.nouns.count(w) > 0;
      const bool adjective = classes.adjectives.count(w) > 0;
      if (noun && adjective && relation) {
        auto uses = classes.usesByPos.find(w);
        const long asNoun = uses == classes.usesByPos.end() ? 0 : uses->second[1];
        const long asAdjective = uses == classes.usesByPos.end() ? 0 : uses->second[3];
        nouns += asNoun > asAdjective ? 1 : 0;
        adjectives += asAdjective > asNoun ? 1 : 0;
      } else if (noun) {
        ++nouns;
      } else if (adjective) {
        ++adjectives;
      }
    }
    return adjectives > 0 && adjectives >= nouns;
  };
  // The English dictionary gives one translation per headword, for whichever
  // sense it had in mind ("coach" the bus, "beef" the meat). The Arabic
  // word's own entries tell what it means: when all its meanings are words
  // of one synset, it names that thing, and the translation of a lesser
  // word of it (coach, not bus) is no word of another of that word's
  // classes; a word with many meanings, most without a sense of the class,
  // is no word of it (meat, flesh, burger, beefsteak and beef). Why not, or
  // nullopt.
  auto meansAnotherKind = [&](const std::string& arabic, const std::string& lemma,
                              int category) -> std::optional<std::string> {
    std::set<std::string> meanings;
    for (const std::string& key : {arabic, "\xD8\xA7\xD9\x84" + arabic}) {
      if (auto it = ownMeanings.find(key); it != ownMeanings.end()) {
        meanings.insert(it->second.begin(), it->second.end());
      }
    }
    if (meanings.size() < 2) {
      return std::nullopt;  // too little to judge by
    }
    const auto& kinds = classes.byCategory[static_cast<size_t>(category)];
    std::map<std::string, size_t> meaningsInSynset;
    size_t ofClass = 0;
    for (const auto& meaning : meanings) {
      ofClass += kinds.count(meaning);
      if (auto it = classes.senseOrder.find(meaning); it != classes.senseOrder.end()) {
        for (const auto& offset : it->second) {
          ++meaningsInSynset[offset];
        }
      }
    }
    for (const auto& [offset, n] : meaningsInSynset) {
      if (n < meanings.size()) {
        continue;
      }
      auto k = classes.classOfSynset.find(offset);
      if (k != classes.classOfSynset.end() && k->second == category) {
        return std::nullopt;  // the thing it names is of the class
      }
      auto head = classes.headOf.find(offset);
      if (head != classes.headOf.end() && head->second != lemma) {
        return "it names a " + head->second + ", of another kind";
      }
    }
    if (meanings.size() >= 3 && 3 * ofClass < meanings.size()) {
      return std::to_string(meanings.size() - ofClass) + " of its " +
             std::to_string(meanings.size()) + " meanings have no sense of the class";
    }
    return std::nullopt;
  };
  // The Arabic word has an entry of its own, and none of the nouns it gives
  // has a sense of the class.
  auto namesNoneOfTheClass = [&](const std::string& arabic, const std::string& lemma,
                                 int category) {
    const auto& kinds = classes.byCategory[static_cast<size_t>(category)];
    bool any = false;
    for (const std::string& key : {arabic, "\xD8\xA7\xD9\x84" + arabic}) {
      if (auto it = ownMeanings.find(key); it != ownMeanings.end()) {
        for (const auto& meaning : it->second) {
          if (meaning == lemma || kinds.count(meaning)) {
            return false;
          }
          any = true;
        }
      }
    }
    return any;
  };
  // How much each class's English words translate to an Arabic word (the
  // tagged uses of each, plus one): a word that stands for a dolphin more than
  // for a prince is no word for a person.
  std::unordered_map<std::string, std::array<long, 4>> translatedClasses;
  for (int c = 0; c < 4; ++c) {
    for (const auto& [lemma, candidate] : classes.byCategory[static_cast<size_t>(c)]) {
      if (!candidate.primary) {
        continue;
      }
      if (auto entry = dict.Lookup(lemma)) {
        // Not when the Arabic word names another thing than this sense.
        if (auto arabic = FirstArabicWord(*entry); arabic && !meansAnotherKind(*arabic, lemma, c)) {
          translatedClasses[*arabic][static_cast<size_t>(c)] += candidate.taggedUses + 1;
        }
      }
    }
  }
  WordLists lists;
  ListFiller filler(lists, options, report);
  // An insult stays an insult in translation: block the Arabic words the
  // dictionary gives for the offensive English ones.
  for (const auto& lemma : classes.offensive) {
    if (auto entry = dict.Lookup(lemma)) {
      if (auto arabic = FirstArabicWord(*entry)) {
        filler.Block(*arabic);
      }
    }
  }
  // Insults name people: the translation of an animal, a plant or a thing
  // met in the tagged texts stays that thing's word in its own class.
  for (int c = 1; c < 4; ++c) {
    for (const auto& [lemma, candidate] : classes.byCategory[static_cast<size_t>(c)]) {
      if (!candidate.primary || candidate.taggedUses < options.minTaggedUses) {
        continue;
      }
      if (auto entry = dict.Lookup(lemma)) {
        if (auto arabic = FirstArabicWord(*entry)) {
          filler.Allow(*arabic, static_cast<Category>(c));
        }
      }
    }
  }
  // The everyday words no translation gives come first, so that no list's
  // length leaves them only accepted.
  for (const auto& everyday : options.arabicEveryday) {
    std::string word = everyday.word;
    std::string stem = word;
    if (stem.size() > 2 && stem.ends_with("\xD8\xA9")) {
      stem.resize(stem.size() - 2);
    }
    if (!arabicWords->Has(word) && !arabicWords->Has(stem)) {
      Drop(report, Language::Arabic, everyday.category, word, "not a noun of the Arabic word list");
      continue;
    }
    filler.Add(Language::Arabic, everyday.category, word);
    report.arabicOrigins.push_back(std::string(CategoryName(everyday.category)) + " " + word +
                                   " <- the everyday words");
  }
  for (int c = 0; c < 4; ++c) {
    auto category = static_cast<Category>(c);
    std::vector<Candidate> ranked;
    for (auto& [lemma, candidate] : classes.byCategory[c]) {
      candidate.inDictionary = dict.entries.count(lemma) > 0;
      const auto& list = category == Category::Human ? commonEnglish : englishWords;
      if (list) {
        candidate.listed = list->count(lemma) > 0;
      }
      candidate.nameFirst = classes.namesFirst.count(lemma) > 0;
      candidate.everyday = commonEnglish && commonEnglish->count(lemma) > 0;
      candidate.guessedMain = classes.guessedMain.count(lemma) > 0;
      ranked.push_back(candidate);
    }
    std::sort(ranked.begin(), ranked.end(), MoreCommon);
    for (const auto& candidate : ranked) {
      const std::string word = Capitalised(candidate.lemma);
      const std::string& lemma = candidate.lemma;
      if (lemma.size() > 3 && lemma.back() == 's' &&
          classes.byCategory[c].count(lemma.substr(0, lemma.size() - 1))) {
        Drop(report, Language::English, category, word, "a plural");
        continue;
      }
      const char* why = EnglishRefusal(candidate, options, true);
      // The English word lists grade English words, not their translations:
      // a rare word's Arabic word may be the everyday one (whirlybird).
      const char* arabicWhy = EnglishRefusal(candidate, options, false);
      // Right for the class though not served: a sense of the class that
      // was met in the tagged texts, or the lemma's first of the four classes.
      const bool acceptable = candidate.taggedUses > 0 || candidate.leading;
      if (why) {
        if (std::string_view(why) == "rare") {
          ++report.droppedAsRare;
        } else {
          Drop(report, Language::English, category, word, why);
        }
        if (acceptable) {
          filler.Accept(Language::English, category, word);
        } else if (arabicWhy) {
          continue;
        }
      } else {
        filler.Add(Language::English, category, word);
      }
      // The dictionary translates the word's everyday sense, which the checks
      // above made this class's. Its translation must be an Arabic noun: the
      // dictionary also gives adjectives, verbs and letter-by-letter
      // transliterations, which no Arabic player would write.
      if (!candidate.primary) {
        continue;  // the dictionary translates the everyday sense, of another class
      }
      if (auto entry = dict.Lookup(candidate.lemma)) {
        // The first word of a longer name ("goldfish" is a golden fish) may
        // be the kind it names, or not ("earwig" is a father of scissors).
        bool compound = false;
        if (auto arabic = FirstArabicWord(*entry, &compound)) {
          // A feminine noun is listed by its stem without the teh marbuta.
          std::string stem = *arabic;
          if (stem.size() > 2 && stem.ends_with("\xD8\xA9")) {
            stem.resize(stem.size() - 2);
          }
          if (!arabicWords->Has(*arabic) && !arabicWords->Has(stem)) {
            Drop(report, Language::Arabic, category, *arabic + " (" + word + ")",
                 "not a noun of the Arabic word list");
          } else if (category == Category::Human &&
                     candidate.taggedUses < options.trustedTaggedUses &&
                     !translatesBack(*arabic, lemma, c) && !IsCraftShape(*entry)) {
            // Arabic adjectives double as nouns for people ("the heavy one"),
            // so a person's word has to prove itself both ways.
            Drop(report, Language::Arabic, category, *arabic + " (" + word + ")",
                 "translates back to no word of its class");
          } else if ((compound || (category != Category::Human &&
                                   candidate.taggedUses < options.minTaggedUses)) &&
                     namesNoneOfTheClass(*arabic, lemma, c)) {
            // An untagged word's translation is often of another of its
            // senses ("tabby" the spinster, "pug" the clay).
            Drop(report, Language::Arabic, category, *arabic + " (" + word + ")",
                 "its own entries name nothing of its class");
          } else if (auto meaning = meansAnotherKind(*arabic, lemma, c)) {
            Drop(report, Language::Arabic, category, *arabic + " (" + word + ")",
                 "its own entries: " + *meaning);
          } else if (candidate.taggedUses < options.trustedTaggedUses && mostlyAdjective(*arabic)) {
            // The back-translations of everyday words are too few to judge by.
            Drop(report, Language::Arabic, category, *arabic + " (" + word + ")",
                 "translates back mostly to adjectives");
          } else if (const auto& weights = translatedClasses[*arabic];
                     *std::max_element(weights.begin(), weights.end()) >
                     weights[static_cast<size_t>(c)]) {
            Drop(report, Language::Arabic, category, *arabic + " (" + word + ")",
                 "translates more words of another class");
          } else if (arabicWhy || compound ||
                     (category == Category::Human &&
                      candidate.taggedUses < options.minTaggedUses)) {
            // A person's word known only to the dictionary ("smoothie", "pol")
            // translates to what the dictionary means by it most often (juice,
            // urine): its translation is only accepted.
            filler.Accept(Language::Arabic, category, *arabic);
          } else {
            filler.Add(Language::Arabic, category, *arabic);
            report.arabicOrigins.push_back(std::string(CategoryName(category)) + " " + *arabic +
                                           " <- " + lemma);
          }
        }
      }
    }
  }
  // The other way round: an Arabic noun whose own entry means first a
  // common English word of a class is a word of that class (تلميذ is
  // "pupil"), when nothing above speaks against it. The small
  // English-Arabic dictionary leaves many everyday Arabic words out.
  for (const auto& [headword, meaning] : firstMeaning) {
    std::string arabic = headword;
    if (arabic.size() >= 8 && arabic.starts_with("\xD8\xA7\xD9\x84")) {
      arabic.erase(0, 4);  // the article
    }
    auto units = TryUtf8ToUtf16(arabic);
    if (!units || units->size() < 2 || !std::all_of(units->begin(), units->end(), IsArabicLetter)) {
      continue;
    }
    std::string stem = arabic;
    if (stem.size() > 2 && stem.ends_with("\xD8\xA9")) {
      stem.resize(stem.size() - 2);
    }
    if (!arabicWords->Has(arabic) && !arabicWords->Has(stem)) {
      continue;
    }
    if (classes.offensive.count(meaning) || mostlyAdjective(arabic) || mostlyAdjective(headword)) {
      continue;
    }
    for (int c = 0; c < 4; ++c) {
      const auto& candidates = classes.byCategory[static_cast<size_t>(c)];
      auto it = candidates.find(meaning);
      // People need the tagged texts (adjectives pass for people); plants
      // and animals are seldom tagged, and the dictionary having the English
      // word makes it familiar enough. The Arabic word's own meanings must
      // not name another kind.
      if (it == candidates.end() || !it->second.primary || it->second.guessedMain ||
          (it->second.taggedUses < options.minTaggedUses &&
           (c == static_cast<int>(Category::Human) || !it->second.inDictionary)) ||
          meansAnotherKind(arabic, meaning, c)) {
        continue;
      }
      const auto& weights = translatedClasses[arabic];
      if (*std::max_element(weights.begin(), weights.end()) > weights[static_cast<size_t>(c)]) {
        continue;
      }
      filler.Add(Language::Arabic, static_cast<Category>(c), arabic);
      report.arabicOrigins.push_back(std::string(CategoryName(static_cast<Category>(c))) + " " +
                                     arabic + " <- " + meaning + " (its own entry)");
    }
  }
  if (!AddCountries(sources, filler, report.error)) {
    return std::nullopt;
  }
  // The dictionary folds case, so "turkey" the bird and "china" the
  // porcelain get the countries' names: a country's Arabic name is a country
  // only. The country list misses a few of the names players know
  // (Turkey is listed as "Türkiye" and without an Arabic name), so WordNet's
  // countries and their translations are known as countries too.
  {
    std::set<std::string> countries;
    for (const auto& name : classes.countryNames) {
      filler.Accept(Language::English, Category::Country, name);
      if (name.find(' ') != std::string::npos) {
        continue;  // the dictionary's first word of a longer name is no name
      }
      if (auto entry = dict.Lookup(Lowered(name))) {
        if (auto arabic = FirstArabicWord(*entry)) {
          filler.Accept(Language::Arabic, Category::Country, *arabic);
          countries.insert(*arabic);
        }
      }
    }
    for (int letter = 0; letter < LetterCount(Language::Arabic); ++letter) {
      for (auto* words : {&lists.At(Language::Arabic, Category::Country, letter),
                          &lists.Accepted(Language::Arabic, Category::Country, letter)}) {
        for (const auto& w : *words) {
          countries.insert(w);
          if (w.size() >= 8 && w.starts_with("\xD8\xA7\xD9\x84")) {
            countries.insert(w.substr(4));  // the dictionary's words lose their article
          }
        }
      }
    }
    for (int c = 0; c < 4; ++c) {
      const auto category = static_cast<Category>(c);
      for (int letter = 0; letter < LetterCount(Language::Arabic); ++letter) {
        for (auto* words : {&lists.At(Language::Arabic, category, letter),
                            &lists.Accepted(Language::Arabic, category, letter)}) {
          std::erase_if(*words, [&](const std::string& w) {
            if (!countries.count(w)) {
              return false;
            }
            Drop(report, Language::Arabic, category, w, "a country's name");
            return true;
          });
        }
      }
    }
  }
  for (int l = 0; l < kLanguageCount; ++l) {
    auto language = static_cast<Language>(l);
    for (int c = 0; c < kCategoryCount; ++c) {
      for (int letter = 0; letter < LetterCount(language); ++letter) {
        size_t n = lists.At(language, static_cast<Category>(c), letter).size();
        report.words[l][c] += n;
        report.lettersCovered[l][c] += n > 0 ? 1 : 0;
      }
    }
  }
  return lists;
}

std::string FormatReport(const BuildReport& report) {
  std::string out;
  for (int l = 0; l < kLanguageCount; ++l) {
    auto language = static_cast<Language>(l);
    for (int c = 0; c < kCategoryCount; ++c) {
      char line[128];
      std::snprintf(line, sizeof line, "%-7s %-7s %6zu words, %2d of %2d letters\n",
                    l == 0 ? "English" : "Arabic",
                    std::string(CategoryName(static_cast<Category>(c))).c_str(), report.words[l][c],
                    report.lettersCovered[l][c], LetterCount(language));
      out += line;
    }
  }
  out += "dropped by the first-character rule: " + std::to_string(report.droppedByFirstCharacter) +
         "\n";
  out += "dropped as rare: " + std::to_string(report.droppedAsRare) + "\n";
  out += "dropped by the other checks: " + std::to_string(report.dropped.size()) + "\n";
  return out;
}

bool BuildWordIndexFile(const WordSources& sources, const BuildOptions& options,
                        const std::string& outputPath, BuildReport* reportOut) {
  BuildReport localReport;
  BuildReport& report = reportOut ? *reportOut : localReport;
  auto lists = BuildWordLists(sources, options, &report);
  if (!lists) {
    return false;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path out(outputPath);
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
  }
  fs::path temp = out;
  temp += ".part";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << SerializeWordLists(*lists);
    if (!file.flush()) {
      report.error = "cannot write " + temp.string();
      return false;
    }
  }
  fs::rename(temp, out, ec);
  if (ec) {
    report.error = "cannot rename into " + outputPath + ": " + ec.message();
    return false;
  }
  return true;
}

std::optional<WordIndex> LoadOrBuildWordIndex(const std::string& path, const WordSources& sources,
                                              BotChances chances, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    BuildReport report;
    if (!BuildWordIndexFile(sources, BuildOptions{}, path, &report)) {
      if (error) {
        *error = report.error;
      }
      return std::nullopt;
    }
  }
  return WordIndex::LoadFile(path, error, chances);
}

}  // namespace qv::wordindex
