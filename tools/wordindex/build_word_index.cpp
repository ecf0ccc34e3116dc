// Builds the bots' word index file from the installed lexical data and prints
// how many words each language and category got.

#include <cstdio>
#include <cstring>
#include <string>

#include "qv/server/wordindex/word_index_builder.h"

namespace {

// Prints to standard error even for --help, so standard output carries nothing but the build's
// results. It doesn't exit; main picks the status, 0 for help and 2 for a bad command line.
void Usage() {
  std::fprintf(stderr,
               "usage: build_word_index --output FILE [--wordnet DIR] [--dict-index FILE]\n"
               "       [--dict-data FILE] [--countries FILE] [--countries-ar FILE]\n"
               "       [--arabic-words FILE] [--arabic-dict-index FILE] [--arabic-dict-data FILE]\n"
               "       [--english-words FILE] [--english-common-words FILE]\n"
               "       [--max-per-list N] [--arabic-origins FILE]\n"
               "Defaults are the paths of the Debian packages wordnet-base,\n"
               "dict-freedict-eng-ara, dict-freedict-ara-eng, iso-codes, hunspell-ar,\n"
               "wamerican and wamerican-small. Every entry that\n"
               "fails a check is listed on the standard output; --arabic-origins\n"
               "writes the English word each Arabic word was carried from.\n");
}

}  // namespace

// Returns 0 on success or help, 1 when the build fails or the origins file can't be opened, and 2
// for a bad command line. The build starts only once all arguments have been accepted.
int main(int argc, char** argv) {
  using namespace qv::wordindex;
  // Each path flag replaces one default and leaves the others as they are. If a flag is repeated,
  // the last value wins.
  WordSources sources = WordSources::Debian();
  BuildOptions options;
  std::string output;
  std::string origins;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Tested before the check for a value, since help takes none and may be the last argument.
    if (flag == "--help" || flag == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    // Moves i onto the value, so the loop's own increment lands on the next flag: a flag at 1
    // takes its value from 2 and the loop resumes at 3.
    std::string value = argv[++i];
    if (flag == "--output") {
      output = value;
    } else if (flag == "--wordnet") {
      sources.wordnetDir = value;
    } else if (flag == "--dict-index") {
      sources.dictIndexFile = value;
    } else if (flag == "--dict-data") {
      sources.dictDataFile = value;
    } else if (flag == "--countries") {
      sources.countriesJson = value;
    } else if (flag == "--countries-ar") {
      sources.arabicCountriesMo = value;
    } else if (flag == "--arabic-words") {
      sources.arabicWordList = value;
    } else if (flag == "--arabic-dict-index") {
      sources.arabicDictIndexFile = value;
    } else if (flag == "--arabic-dict-data") {
      sources.arabicDictDataFile = value;
    } else if (flag == "--english-words") {
      sources.englishWordList = value;
    } else if (flag == "--english-common-words") {
      sources.englishCommonWordList = value;
    } else if (flag == "--arabic-origins") {
      origins = value;
    } else if (flag == "--max-per-list") {
      // strtoul gives 0 when it finds no number, so "abc" and "0" are both refused by the test
      // below.
      options.maxWordsPerList = std::strtoul(value.c_str(), nullptr, 10);
      if (options.maxWordsPerList == 0) {
        Usage();
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }
  // The output path has no default, so a missing flag and an empty value both end here.
  if (output.empty()) {
    Usage();
    return 2;
  }
  BuildReport report;
  if (!BuildWordIndexFile(sources, options, output, &report)) {
    std::fprintf(stderr, "build_word_index: %s\n", report.error.c_str());
    return 1;
  }
  // Runs after the build has succeeded, so a failure to open this file returns 1 without printing
  // the dropped entries or the counts.
  if (!origins.empty()) {
    std::FILE* file = std::fopen(origins.c_str(), "w");
    if (!file) {
      std::fprintf(stderr, "build_word_index: cannot write %s\n", origins.c_str());
      return 1;
    }
    for (const auto& line : report.arabicOrigins)
      std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
  for (const auto& line : report.dropped)
    std::printf("left out: %s\n", line.c_str());
  std::printf("%s", FormatReport(report).c_str());
  std::printf("wrote %s\n", output.c_str());
  return 0;
}
