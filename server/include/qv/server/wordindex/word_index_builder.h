#pragma once
// Builds the bots' word lists from the lexical data Debian ships: WordNet's
// noun synsets for English people, animals, plants and things; the
// English-Arabic dictionary to carry those words into Arabic; the ISO country
// list with its Arabic translations for countries. Used by the
// build_word_index tool at build time and by the server when it starts
// without an index file.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/server/wordindex/reviewed_words.h"
#include "qv/server/wordindex/word_index.h"

namespace qv::wordindex {

struct WordSources {
  std::string wordnetDir;           // data.noun, index.noun; cntlist.rev when present
  std::string dictIndexFile;        // dictd index: headword, base64 offset, base64 length
  std::string dictDataFile;         // dictd data, gzip/dictzip or plain
  std::string countriesJson;        // iso_3166-1.json
  std::string arabicCountriesMo;    // gettext catalogue of the Arabic country names
  std::string arabicWordList;       // hunspell dictionary of Arabic stems (.dic)
  std::string arabicDictIndexFile;  // dictd Arabic-English, to translate back
  std::string arabicDictDataFile;
  // English word lists graded by how common their words are, one word a
  // line: a word never met in WordNet's tagged texts is served only when
  // the list has it (a person's word: the smaller list). Empty: the
  // English-Arabic dictionary having the word is enough.
  std::string englishWordList;        // american-english
  std::string englishCommonWordList;  // american-english-small

  // Where the Debian packages wordnet-base, dict-freedict-eng-ara,
  // dict-freedict-ara-eng, iso-codes, hunspell-ar, wamerican and
  // wamerican-small install them.
  static WordSources Debian();
};

struct BuildOptions {
  // Bots need variety, not completeness; the most common words come first, so
  // the cap keeps the file small and the rare words out.
  size_t maxWordsPerList = 200;
  // A word whose senses of its class were never met in WordNet's tagged
  // texts is one most players have never heard ("canistel", "pogge").
  long minTaggedUses = 1;
  // An Arabic word for a person stands when translating it back gives a
  // person noun, or when its English word is this common (the
  // back-translation dictionary is small and misses everyday senses).
  long trustedTaggedUses = 10;
  // The Arabic words read by hand (reviewed_words.h).
  std::span<const ReviewedWord> arabicEveryday = ArabicEverydayWords();
  std::span<const ReviewedWord> arabicNotOfTheirClass = ArabicWordsNotOfTheirClass();
};

struct BuildReport {
  std::string error;  // set when the build failed
  // [language][category]: words kept, and letters that have at least one.
  std::array<std::array<size_t, kCategoryCount>, kLanguageCount> words{};
  std::array<std::array<int, kCategoryCount>, kLanguageCount> lettersCovered{};
  size_t droppedByFirstCharacter = 0;  // candidates refused by the scoring rule
  // Entries that failed a check, one line each: "language category word: why".
  // Words that are only too rare are counted, not listed.
  std::vector<std::string> dropped;
  size_t droppedAsRare = 0;
  // Where each Arabic word offered for serving came from: "Plant word <- english".
  std::vector<std::string> arabicOrigins;
};

// The stems of an Arabic hunspell dictionary that are nouns (its "names"
// part, without the stop words, tool words and verbs); a dictionary without
// those parts gives all its stems.
struct ArabicWordList {
  std::set<std::string, std::less<>> nouns;
  bool Has(std::string_view word) const { return nouns.count(word) > 0; }
};
std::optional<ArabicWordList> LoadArabicWordList(const std::string& dicPath, std::string* error);

// Every English lemma of the four WordNet classes with the class of its most
// frequent noun sense, for checks over a built index.
std::optional<std::map<std::string, Category>> LoadEnglishNounClasses(const std::string& wordnetDir,
                                                                      std::string* error);

// Every English lemma of the four WordNet classes with each class it has a
// noun sense of.
std::optional<std::map<std::string, std::set<Category>>> LoadEnglishNounKinds(
    const std::string& wordnetDir, std::string* error);

std::optional<WordLists> BuildWordLists(const WordSources& sources, const BuildOptions& options,
                                        BuildReport* report);

// One line per language and category with the counts of the report.
std::string FormatReport(const BuildReport& report);

// Builds and writes the index file (written beside and renamed into place, so
// a reader never sees half a file).
bool BuildWordIndexFile(const WordSources& sources, const BuildOptions& options,
                        const std::string& outputPath, BuildReport* report);

// Loads the index file, building it from the sources first when it is missing.
std::optional<WordIndex> LoadOrBuildWordIndex(const std::string& path, const WordSources& sources,
                                              BotChances chances, std::string* error);

// --- pieces the builder is made of, exposed for their own tests ---

// A gettext .mo catalogue as original -> translation. Entries with a context
// are left out; for plural entries the singular forms are kept.
std::optional<std::map<std::string, std::string>> ParseMoCatalogue(std::string_view bytes,
                                                                   std::string* error);

// The value of a dictd base64 number ("BJdd"); nullopt for other characters.
std::optional<size_t> DecodeDictNumber(std::string_view text);

// Removes Arabic diacritics, tatweel and direction marks.
std::string StripArabicMarks(std::string_view utf8);

// The first Arabic word of a dictionary entry's translation, cleaned for the
// game: marks stripped, the definite article taken off (players write the
// bare noun), nullopt when it holds anything but Arabic letters. A name of
// two words or more gives nullopt too, unless compound is given: then its
// first word, with *compound set.
std::optional<std::string> FirstArabicWord(std::string_view entryText, bool* compound = nullptr);

}  // namespace qv::wordindex
