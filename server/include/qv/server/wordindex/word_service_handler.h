#pragma once
// Answers the bots' word request of the word service,
// "/v1/npat/main?word=<letter>&round=<A|B|C>&language=<0|1>", without knowing
// anything about HTTP: the HTTPS server hands over the request target and
// sends back the status and JSON body it gets.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <tuple>

#include "qv/protocol/word_keys.h"
#include "qv/server/wordindex/learned_words.h"
#include "qv/server/wordindex/word_index.h"

namespace qv::wordindex {

struct WordServiceResponse {
  int status = 200;
  std::string body;  // JSON
};

class WordServiceHandler {
 public:
  // Targets longer than this are refused before they are parsed.
  static constexpr size_t kMaxTargetBytes = 2048;
  static constexpr std::string_view kPath = proto::words::kBotWordsPath;

  // A null index answers 503 until the server has one.
  WordServiceHandler(std::shared_ptr<const WordIndex> index, uint64_t seed);
  explicit WordServiceHandler(std::shared_ptr<const WordIndex> index);

  // `target` is the request target as sent (path and query, still
  // percent-encoded). Safe to call from several threads at once.
  WordServiceResponse Handle(std::string_view target);

  // Words the players taught the bots, picked together with the index's.
  void SetLearnedWords(std::shared_ptr<const LearnedWordLists> learned) {
    learned_ = std::move(learned);
  }

 private:
  // The bots of one round ask one after the other for the same letter; the
  // words handed out for the last few requests of a letter are kept, so two
  // bots of a round do not give the same answer while the list has others.
  static constexpr size_t kRecentRequests = 5;
  std::shared_ptr<const WordIndex> index_;
  std::shared_ptr<const LearnedWordLists> learned_;
  std::mutex randomMutex_;
  std::mt19937_64 random_;
  std::map<std::tuple<int, int, int>, std::deque<std::string>> recent_;
};

}  // namespace qv::wordindex
