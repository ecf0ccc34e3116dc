#pragma once
// The bots of the current session and their words. Every device lists the
// bots in the order of the session's player list, so position k names the
// same bot everywhere: that position is how the bots' word packets address
// them. The host asks the word service for one set of five words per bot and
// round, and hands them to the session to send once the round's requests
// have all completed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/engine/behaviour.h"
#include "qv/game/match/records.h"
#include "qv/protocol/categories.h"

namespace qv {

// The five words of one bot; the empty string where the service had none.
class BotWords {
 public:
  std::string HumanName;
  std::string AnimalName;
  std::string PlantName;
  std::string ThingName;
  std::string CountryName;
};

// Where a bot's word of each category of proto::kCategories goes, row for row.
inline constexpr std::array<std::string BotWords::*, proto::kCategoryCount> kBotWordOf{
    &BotWords::HumanName, &BotWords::AnimalName, &BotWords::PlantName, &BotWords::ThingName,
    &BotWords::CountryName};
static_assert(kBotWordOf.back() != nullptr, "a category has no bot word");

class AIManager : public Behaviour {
 public:
  const char* TypeName() const override { return "AIManager"; }
  void Bind(Binder& b) override;
  void Awake() override;
  void OnDestroy() override;

  // Rebuilds Ais from the session's player list; runs at every game start.
  void GettingBots();
  // The host asks the word service for one bot's words of the letter; the
  // game calls it once per bot when the round's letter has been accepted.
  void GetBotPlayersWords(const std::string& alphabet);
  Routine BotWordsAPI(std::string Url, std::string alphabet);
  // Takes one answer's words into the next free slot.
  void FetchDataFromResponse(const std::string& json);

  // The word service address for a letter in the current round and match
  // language; empty when the match language is neither English nor Arabic.
  std::string RequestAddress(const std::string& alphabet) const;

  std::vector<std::shared_ptr<RTPlayer>> Ais;
  std::shared_ptr<RTSessionInfo> rtsessioninfo_AI;
  BotWords BotWordsObject;
  // Asked when the match language is neither English nor Arabic (scene value).
  std::string Url;
  std::array<BotWords, 5> BotsResponse;
  // Answers taken in the current round; the slot of the next one.
  int botResponseCounter = 0;
  // Requests of the current round that have completed, failed or not.
  int botRequestsCompleted = 0;

 private:
  // Starts a new round of requests: the slots are emptied so that a bot
  // whose request fails answers nothing instead of last round's words.
  void BeginRound(const std::string& key);
  void RequestCompleted(uint64_t round, const std::string* body);

  // Which round of requests is current: bumped at every game start and for
  // every new letter or round letter, so that a late answer of an earlier
  // round is recognised and dropped.
  uint64_t requestRound_ = 0;
  std::string requestKey_;
  bool roundOpen_ = false;
};

}  // namespace qv
