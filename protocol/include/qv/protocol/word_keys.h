#pragma once
// The word web service as the game and the server both speak it: its paths,
// the bots' words request and answer, the hints answer and the error body.
// A category's answer key and upload path are in its row of kCategories.
// docs/word-service.md describes each exchange.

#include <string_view>

#include "qv/protocol/categories.h"

namespace qv::proto::words {

// GET kBotWordsPath?word=<letter>&round=<A|B|C>&language=<0|1>: one word per
// category for a bot, under each category's answerKey inside kData.
inline constexpr std::string_view kBotWordsPath = "/v1/npat/main";
inline constexpr std::string_view kWordParam = "word";
inline constexpr std::string_view kRoundParam = "round";
inline constexpr std::string_view kLanguageParam = "language";
// The answer where the index has no word for a category.
inline constexpr std::string_view kNullWord = "nullWord";

// Every answer's payload, and the error body: {"error": {"code", "message"}}.
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kErrorCode = "code";
inline constexpr std::string_view kErrorMessage = "message";

// GET kHintsPath?language=<0|1>: kData is a list of at most one tip,
// {kHintId, kHintText}.
inline constexpr std::string_view kHintsPath = "/v1/npat/hints/get";
inline constexpr std::string_view kHintId = "_id";
inline constexpr std::string_view kHintText = "name";

// GET kCreditsPath: kData holds {kCreditText}.
inline constexpr std::string_view kCreditsPath = "/v1/npat/credits";
inline constexpr std::string_view kCreditText = "credit";

// GET kVersionPath: kData holds the store versions.
inline constexpr std::string_view kVersionPath = "/v1/npat/version";

// POST kUploadPrefix + "/" + a category's uploadPath: a word a player gave,
// with its votes.
inline constexpr std::string_view kUploadPrefix = "/v1/npat/upload";

}  // namespace qv::proto::words
