#include "qv/server/match/match_factory.h"

#include <set>

#include <openssl/rand.h>

namespace qv::server {

namespace {

std::string RandomMatchId() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no randomness for a match id");
  static const char* hex = "0123456789abcdef";
  std::string out = "m";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

MatchFactory::MatchFactory(relay::RelayServer& relay, relay::MatchTokenSigner signer,
                           MatchFactoryOptions options, PushFn push, OnlineFn online,
                           ClockFn nowSeconds)
    : relay_(relay),
      signer_(std::move(signer)),
      options_(std::move(options)),
      push_(std::move(push)),
      online_(std::move(online)),
      now_(std::move(nowSeconds)),
      letters_(std::make_shared<round::MemoryLetterHistory>()) {}

bool MatchFactory::ValidGroup(const std::string& group) {
  return group.size() == 2 && (group[0] == 'A' || group[0] == 'B' || group[0] == 'C') &&
         (group[1] == '0' || group[1] == '1');
}

nlohmann::json MatchFactory::MatchFoundFor(const std::string& matchId,
                                           const std::vector<MatchParticipant>& participants,
                                           size_t recipient) const {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < participants.size(); ++i) {
    auto& p = participants[i];
    nlohmann::json external = nlohmann::json::object();
    for (auto& [k, v] : p.externalIds)
      external[k] = v;
    list.push_back({{"id", p.userId},
                    {"displayName", p.displayName},
                    {"peerId", static_cast<int>(i) + 1},
                    {"online", !p.isBot && online_ && online_(p.userId)},
                    {"externalIds", external}});
  }
  relay::MatchTokenClaims claims{matchId, participants[recipient].userId,
                                 static_cast<int>(recipient) + 1,
                                 now_() + options_.tokenLifetimeSeconds};
  return {{"matchId", matchId},
          {"host", options_.relayHost},
          {"port", options_.relayPort},
          {"accessToken", signer_.Issue(claims)},
          {"participants", list}};
}

std::optional<std::string> MatchFactory::CreateMatch(
    const std::string& group, const std::vector<MatchParticipant>& participants,
    const ScriptFn& script) {
  if (!ValidGroup(group) || participants.empty() || participants.size() > 6)
    return std::nullopt;
  std::set<std::string> ids;
  bool anyPerson = false;
  for (auto& p : participants) {
    if (p.userId.empty() || !ids.insert(p.userId).second)
      return std::nullopt;
    anyPerson = anyPerson || !p.isBot;
  }
  if (!anyPerson)
    return std::nullopt;

  const std::string matchId = RandomMatchId();
  std::vector<relay::SeatAssignment> seats;
  std::vector<round::RoundSeat> roundSeats;
  for (size_t i = 0; i < participants.size(); ++i) {
    auto& p = participants[i];
    seats.push_back({p.userId, static_cast<int>(i) + 1, p.isBot});
    roundSeats.push_back({p.userId, p.displayName, static_cast<int>(i) + 1, p.isBot});
  }
  std::unique_ptr<relay::RelayScript> s;
  if (script)
    s = script(group, roundSeats);
  if (!s)
    s = std::make_unique<round::RoundScript>(roundSeats, group.substr(0, 1), options_.round,
                                             letters_,
                                             static_cast<uint32_t>(++counter_ * 2654435761u));
  if (!relay_.CreateSession(matchId, std::move(seats), std::move(s)))
    return std::nullopt;

  for (size_t i = 0; i < participants.size(); ++i)
    if (!participants[i].isBot)
      push_(participants[i].userId, "onMatchFound", MatchFoundFor(matchId, participants, i));
  return matchId;
}

}  // namespace qv::server
