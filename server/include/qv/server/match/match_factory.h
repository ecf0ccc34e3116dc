#pragma once
// Turns a list of players (people and bots) into a found match: a relay
// session running the round script, a peer id per seat, a signed access
// token per person, and the onMatchFound notification sent to every person
// of the match. Matchmaking and challenges end here.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/server/match/stored_letter_history.h"
#include "qv/server/relay/match_token.h"
#include "qv/server/relay/relay_server.h"
#include "qv/server/round/round_script.h"

namespace qv::server {

struct MatchParticipant {
  std::string userId;
  std::string displayName;
  bool isBot = false;
  std::map<std::string, std::string> externalIds;
};

// A relay shard the factory may place matches on, and the address its
// players are told: a shard of this process (relay), or one a relay process
// registered (id, its load as last known and how to open a session there).
struct MatchShard {
  relay::RelayServer* relay = nullptr;
  std::string host;
  uint16_t port = 0;
  std::string id;
  relay::RelayLoad load;
  // Opens the match's session with the round script on the remote shard;
  // false when the relay process refused or did not answer.
  std::function<bool(const std::string& matchId, const std::string& group,
                     const std::vector<round::RoundSeat>& seats)>
      open;
  // Whether the seat (peer id) of a match on the remote shard is still held;
  // nullopt when its relay process did not say.
  std::function<std::optional<bool>(const std::string& matchId, int peerId)> seatOpen;
  const std::string& Id() const { return relay != nullptr ? relay->ShardId() : id; }
};

struct MatchFactoryOptions {
  std::string relayHost = "127.0.0.1";  // what clients connect to (one relay)
  uint16_t relayPort = 0;
  int64_t tokenLifetimeSeconds = 15 * 60;
  round::RoundConfig round;
  // Casts the bots' votes in every round script; empty: bots do not vote.
  round::BotVoter botVoter;
};

class MatchFactory {
 public:
  using PushFn = std::function<void(const std::string& userId, const std::string& notify,
                                    nlohmann::json data)>;
  using OnlineFn = std::function<bool(const std::string& userId)>;
  using ClockFn = std::function<int64_t()>;  // seconds since 1970
  // Makes the relay-side script of a match; the round script unless a test
  // asks for another.
  using ScriptFn = std::function<std::unique_ptr<relay::RelayScript>(
      const std::string& group, const std::vector<round::RoundSeat>& seats)>;

  // One relay, at options.relayHost and relayPort.
  MatchFactory(relay::RelayServer& relay, relay::MatchTokenSigner signer,
               MatchFactoryOptions options, PushFn push, OnlineFn online, ClockFn nowSeconds);
  // Several shards; each match goes to the least loaded one with room.
  MatchFactory(std::vector<MatchShard> shards, relay::MatchTokenSigner signer,
               MatchFactoryOptions options, PushFn push, OnlineFn online, ClockFn nowSeconds);

  // Opens the match of a match group ("A0".."C1") for one to six distinct
  // players on the least loaded shard that has room for its people, and
  // notifies them. Nullopt and nothing sent when the group or the list is
  // not valid or no shard takes the session.
  std::optional<std::string> CreateMatch(const std::string& group,
                                         const std::vector<MatchParticipant>& participants,
                                         const ScriptFn& script = nullptr);

  // The notification one person of a match gets (each gets its own token,
  // signed for the shard that holds the match).
  nlohmann::json MatchFoundFor(const std::string& matchId,
                               const std::vector<MatchParticipant>& participants, size_t recipient,
                               const MatchShard& shard, bool askPresence = true) const;

  static bool ValidGroup(const std::string& group);

  // The match a player is seated in and may still (re)join: its latest one,
  // while the relay keeps the seat. The onMatchFound notification again,
  // with a new token and "group"; nothing when there is none. Any thread;
  // for a match on a relay process elsewhere it asks that process, so it may
  // wait for the network (not on the network thread). Presence is known on
  // the network thread only: with people given, every participant's
  // "online" is false and the persons' user ids go into people, for the
  // caller to fill in there.
  std::optional<nlohmann::json> CurrentMatchFor(const std::string& userId,
                                                std::vector<std::string>* people = nullptr) const;

  const std::shared_ptr<round::LetterHistory>& letters() const { return letters_; }
  // Shards of relay processes, asked for at every placement (from the
  // thread that creates matches).
  using RemoteShardsFn = std::function<std::vector<MatchShard>()>;
  void AddRemoteShards(RemoteShardsFn fn) { remote_ = std::move(fn); }

  // Keeps letter history in storage, where the round scripts of every relay
  // see it, instead of this process's memory; before the first match.
  void StoreLettersWith(StoredLetterHistory::Submit submit) { storeLetters_ = std::move(submit); }
  const std::vector<MatchShard>& Shards() const { return shards_; }

  // Backend nodes sharing Redis: each person's seat is shared where every
  // node finds it, so that a player who comes back through another node than
  // the one that formed its match is offered the match again. share takes
  // the record of one person (kept as long as its tokens last); find gives
  // the record shared last, or nullopt (none, or not reachable, when this
  // process's own record is used). Before the first match.
  struct SharedSeats {
    std::function<void(const std::string& userId, const nlohmann::json& seat, int64_t ttlMs)> share;
    std::function<std::optional<nlohmann::json>(const std::string& userId)> find;
  };
  void ShareSeatsWith(SharedSeats seats) { sharedSeats_ = std::move(seats); }

 private:
  std::vector<MatchShard> shards_;
  relay::MatchTokenSigner signer_;
  MatchFactoryOptions options_;
  PushFn push_;
  OnlineFn online_;
  ClockFn now_;
  std::shared_ptr<round::LetterHistory> letters_;
  struct Seated {
    std::string matchId;
    std::string group;
    std::vector<MatchParticipant> participants;
    size_t seat = 0;   // index in participants
    MatchShard shard;  // where the session runs
  };
  static nlohmann::json SeatRecord(const Seated& seated);
  // The shared record as a seat; its shard as this process knows it.
  std::optional<Seated> SeatFrom(const nlohmann::json& record) const;

  mutable std::mutex seatedMutex_;
  mutable std::unordered_map<std::string, Seated> seatedOf_;  // person -> latest match
  StoredLetterHistory::Submit storeLetters_;
  RemoteShardsFn remote_;
  SharedSeats sharedSeats_;
};

}  // namespace qv::server
