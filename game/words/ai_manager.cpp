#include "qv/game/words/ai_manager.h"

#include <cstdio>
#include <optional>

#include "qv/engine/world.h"
#include "qv/game/matchmaking/challenge_manager.h"
#include "qv/game/session/session_manager.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/platform/json.h"
#include "qv/protocol/round_rules.h"
#include "qv/protocol/text_units.h"
#include "qv/protocol/word_keys.h"

namespace qv {

namespace {

// The word answer is five short words; anything far larger is not it.
constexpr size_t kMaxAnswerBytes = 16 * 1024;
// A word longer than this is no word of a category, and it would have to fit
// into a relay packet with four others.
constexpr size_t kMaxWordBytes = 128;

// Only the letter's ASCII case changes: an Arabic letter has none.
std::string UpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string WordOf(const Json& data, std::string_view key) {
  const Json& v = JsonAt(data, key);
  if (!v.is_string())
    return {};
  const std::string& word = v.get_ref<const std::string&>();
  // "nullWord" is the service's "no word"; the same text in another case is
  // taken as a word.
  if (word == proto::words::kNullWord || word.size() > kMaxWordBytes)
    return {};
  return word;
}

}  // namespace

void AIManager::Bind(Binder& b) {
  b.Value("Url", Url);
}

void AIManager::Awake() {
  world().ClaimInstance(this);
}

void AIManager::OnDestroy() {
  // Requests still on their way belong to nobody now.
  ++requestRound_;
  roundOpen_ = false;
}

void AIManager::GettingBots() {
  Ais.clear();
  // A new session: whatever is still on its way belongs to the last one.
  ++requestRound_;
  roundOpen_ = false;
  auto* sm = world().Get<SessionManager>();
  rtsessioninfo_AI = sm ? sm->rtSessionInfo : nullptr;
  if (!rtsessioninfo_AI)
    return;
  for (auto& p : rtsessioninfo_AI->rtPlayerList)
    if (p && IsBotName(p->Name))
      Ais.push_back(p);
}

void AIManager::GetBotPlayersWords(const std::string& alphabet) {
  const std::string letter = UpperCase(alphabet);
  auto* cm = world().Get<ChallengeManager>();
  const std::string key = letter + "|" + (cm && cm->Round ? *cm->Round : std::string());
  if (!roundOpen_ || key != requestKey_)
    BeginRound(key);
  StartCoroutine(BotWordsAPI(Url, letter));
}

void AIManager::BeginRound(const std::string& key) {
  ++requestRound_;
  requestKey_ = key;
  roundOpen_ = true;
  botResponseCounter = 0;
  botRequestsCompleted = 0;
  BotsResponse.fill(BotWords{});
}

std::string AIManager::RequestAddress(const std::string& alphabet) const {
  auto* glc = world().Get<GamePlayLanguageController>();
  const std::string language = glc ? glc->GamePlayLanguage : std::string();
  std::string code;
  if (language == "English")
    code = "0";
  else if (language == "Arabic")
    code = "1";
  else
    return {};
  auto* cm = world().Get<ChallengeManager>();
  const std::string round = cm && cm->Round ? *cm->Round : std::string();
  namespace w = proto::words;
  return world().services().settings.WordServiceBase() + std::string(w::kBotWordsPath) + "?" +
         std::string(w::kWordParam) + "=" + PercentEncode(alphabet) + "&" +
         std::string(w::kRoundParam) + "=" + PercentEncode(round) + "&" +
         std::string(w::kLanguageParam) + "=" + code;
}

Routine AIManager::BotWordsAPI(std::string Url, std::string alphabet) {
  const uint64_t round = requestRound_;
  std::string address = RequestAddress(alphabet);
  if (address.empty())
    address = Url;
  auto* web = world().services().web.get();
  if (address.empty()) {
    RequestCompleted(round, nullptr);
    co_return;
  }
  auto answer = std::make_shared<std::optional<WebResponse>>();
  web->Get(address, {}, [answer](const WebResponse& r) { *answer = r; });
  // A raw pointer: the awaiter must hold nothing that needs destroying.
  co_await WaitUntil([a = answer.get()] { return a->has_value(); });
  const WebResponse& r = **answer;
  RequestCompleted(round, r.Failed() ? nullptr : &r.text);
}

void AIManager::RequestCompleted(uint64_t round, const std::string* body) {
  // An answer of an earlier round is for another letter or other bots.
  if (round != requestRound_ || !roundOpen_)
    return;
  ++botRequestsCompleted;
  if (body)
    FetchDataFromResponse(*body);
  // A failed request used to leave the answer count short, so the round's
  // words were never sent and the next round went out as soon as enough of
  // its answers made up the difference, partly with this round's words for
  // another letter. Every request of the round counts when it completes,
  // failed or not, and what arrived goes out once all of them have: a bot
  // whose request failed answers nothing.
  if (botRequestsCompleted < static_cast<int>(Ais.size()))
    return;
  roundOpen_ = false;
  botResponseCounter = 0;
  botRequestsCompleted = 0;
  if (auto* sm = world().Get<SessionManager>())
    sm->sendingBotsResponse();
}

void AIManager::FetchDataFromResponse(const std::string& json) {
  ++botResponseCounter;
  const size_t slot = static_cast<size_t>(botResponseCounter - 1);
  if (slot >= BotsResponse.size() || json.size() > kMaxAnswerBytes)
    return;
  // Answers fill the slots in the order they arrive; one that cannot be read
  // still takes its slot and leaves it as it was.
  const Json body = JsonParse(json);
  const Json& data = JsonAt(body, proto::words::kData);
  if (!data.is_object())
    return;
  BotWords& words = BotsResponse[slot];
  for (const proto::Category& c : proto::kCategories) {
    std::string word = WordOf(data, c.answerKey);
    // No two bots give the same answer in a round: when the letter's list
    // has a single word, the later bots have none, as a person might not.
    for (size_t other = 0; other < slot && !word.empty(); ++other)
      if (rules::SameAnswer(BotsResponse[other].*kBotWordOf[static_cast<size_t>(c.index)], word))
        word.clear();
    words.*kBotWordOf[static_cast<size_t>(c.index)] = std::move(word);
  }
}

}  // namespace qv
