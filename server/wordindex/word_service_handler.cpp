/*
 * Answers a round's word request with one word per category, as JSON. Handle checks the request
 * target step by step and returns at the first fault, so words are picked only for a known
 * language, round and letter and with an index present. For each category the index and a copy of
 * the learned words supply a pick, which is drawn again if it was given lately. The random engine
 * and the recent words are shared by all requests and are used under one mutex.
 */
#include "qv/server/wordindex/word_service_handler.h"

#include <algorithm>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "qv/protocol/text_units.h"
#include "qv/protocol/word_keys.h"

namespace qv::wordindex {
namespace {

namespace w = proto::words;

WordServiceResponse Error(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{w::kError, {{w::kErrorCode, code}, {w::kErrorMessage, message}}}};
  return {status, body.dump()};
}

// An unset field means the parameter was not given, which Handle reports apart from a bad value.
struct Query {
  std::optional<std::string> word, round, language;
};

// Fills the three parameters; false for a malformed query or a parameter
// given twice (which of two letters would the caller mean?).
bool ParseQuery(std::string_view query, Query& out, std::string& why) {
  // The qualified name is needed: the function of the same name in this unnamed namespace would
  // hide the shared parser.
  auto params = qv::ParseQuery(query);
  if (!params) {
    why = "malformed percent escape";
    return false;
  }
  for (auto& [key, value] : *params) {
    std::optional<std::string>* slot = nullptr;
    if (key == "word") {
      slot = &out.word;
    } else if (key == "round") {
      slot = &out.round;
    } else if (key == "language") {
      slot = &out.language;
    } else {
      continue;  // unknown parameters are ignored, as caches and proxies add their own
    }
    if (slot->has_value()) {
      // Only the three known names get this far, so no other text from the request enters the
      // message.
      why = "parameter \"" + key + "\" given twice";
      return false;
    }
    *slot = std::move(value);
  }
  return true;
}

}  // namespace

// A fixed seed makes the sequence of draws repeatable for the same requests in the same order.
WordServiceHandler::WordServiceHandler(std::shared_ptr<const WordIndex> index, uint64_t seed)
    : index_(std::move(index)), random_(seed) {}

WordServiceHandler::WordServiceHandler(std::shared_ptr<const WordIndex> index)
    : WordServiceHandler(std::move(index), std::random_device{}()) {}

WordServiceResponse WordServiceHandler::Handle(std::string_view target) {
  if (target.size() > kMaxTargetBytes) {
    return Error(414, "TOO_LONG", "request target too long");
  }
  // Without a question mark substr takes the whole target as the path, parsing is skipped, and the
  // request ends at the missing parameter check.
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path != kPath) {
    return Error(404, "NOT_FOUND", "no such endpoint");
  }
  Query query;
  std::string why;
  if (question != std::string_view::npos && !ParseQuery(target.substr(question + 1), query, why)) {
    return Error(400, "BAD_QUERY", why);
  }
  if (!query.word || !query.round || !query.language) {
    return Error(400, "MISSING_PARAMETER", "word, round and language are required");
  }
  auto language = ParseLanguage(*query.language);
  if (!language) {
    return Error(400, "BAD_LANGUAGE", "language must be 0 (English) or 1 (Arabic)");
  }
  if (*query.round != "A" && *query.round != "B" && *query.round != "C") {
    return Error(400, "BAD_ROUND", "round must be A, B or C");
  }
  // The language has to be settled first, because each language has its own letters.
  auto letter = LetterIndex(*language, *query.word);
  if (!letter) {
    return Error(400, "BAD_LETTER", "word must be one letter of the language's wheel");
  }
  // Tested after the parameters, so a bad request gets its 400 even while there is no index.
  if (!index_) {
    return Error(503, "NO_INDEX", "the word index is not loaded");
  }
  std::array<std::optional<std::string>, kCategoryCount> picks;
  {
    // The index is read-only; only the random engine is shared between threads.
    std::lock_guard lock(randomMutex_);
    for (int c = 0; c < kCategoryCount; ++c) {
      const auto category = static_cast<Category>(c);
      std::vector<std::string> learned;
      if (learned_)
        learned = learned_->Words(*language, category, *letter);
      // Recent words are kept per language, letter and category, not per caller, so players who
      // ask for the same letter share them.
      auto& recent = recent_[{static_cast<int>(*language), *letter, c}];
      const auto& words = index_->Lists().At(*language, category, *letter);
      const size_t listed = words.size() + learned.size();
      auto given = [&](const std::string& w) {
        return std::find(recent.begin(), recent.end(), w) != recent.end();
      };
      picks[c] = index_->PickByIndex(*language, category, *letter, *query.round, random_, &learned);
      // Another word when this one was just given and the list has more.
      for (int tries = 0; picks[c] && given(*picks[c]) && listed > recent.size() && tries < 16;
           ++tries) {
        // One index spans both lists: with 5 listed and 2 learned words, 5 means learned[0]. The
        // loop runs only when listed is above a non-empty recent list, so listed - 1 cannot wrap.
        // After 16 tries a repeat is accepted.
        const size_t i = std::uniform_int_distribution<size_t>(0, listed - 1)(random_);
        picks[c] = i < words.size() ? words[i] : learned[i - words.size()];
      }
      if (picks[c]) {
        recent.push_back(*picks[c]);
        if (recent.size() > kRecentRequests)
          recent.pop_front();
      }
    }
  }
  nlohmann::json data = nlohmann::json::object();
  for (const proto::Category& c : proto::kCategories) {
    const auto& pick = picks[static_cast<size_t>(c.index)];
    // A category without a pick still gets its key, with the null word as the value.
    data[std::string(c.answerKey)] = pick ? *pick : std::string(w::kNullWord);
  }
  return {200, nlohmann::json{{w::kData, data}}.dump()};
}

}  // namespace qv::wordindex
