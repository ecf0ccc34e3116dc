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
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/server/common/metrics.h"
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

// Runs fn after delayMs on the thread that serves players (virtual time in
// tests).
using ScheduleFn = std::function<void(int64_t delayMs, std::function<void()> fn)>;

// A relay shard the factory may place matches on, and the address its
// players are told: a shard of this process (relay), or one a relay process
// registered (id, its load as last known and how to reach its process).
struct MatchShard {
  relay::RelayServer* relay = nullptr;
  std::string host;
  uint16_t port = 0;
  std::string id;
  relay::RelayLoad load;
  // The relay process of a remote shard: its shards answer or fail together.
  std::string process;
  // Asks the relay process to open the match's session with the round
  // script and returns at once; done(opened) runs later on the thread that
  // serves players, with false when the process refused or did not answer.
  using OpenDone = std::function<void(bool opened)>;
  std::function<void(const std::string& matchId, const std::string& group,
                     const std::vector<round::RoundSeat>& seats, OpenDone done)>
      open;
  // Ends a session its process opened after the factory stopped waiting
  // for it (the match went elsewhere).
  std::function<void(const std::string& matchId)> abandon;
  // Its process did not answer in time: it gets no new match for a while.
  std::function<void()> timedOut;
  // Asks whether the seat (peer id) of a match on the remote shard is still
  // held; nullopt when its relay process did not say.
  // done runs later on the thread that serves players.
  using SeatDone = std::function<void(std::optional<bool> open)>;
  std::function<void(const std::string& matchId, int peerId, SeatDone done)> seatOpen;
  const std::string& Id() const { return relay != nullptr ? relay->ShardId() : id; }
};

struct MatchFactoryOptions {
  std::string relayHost = "127.0.0.1";  // what clients connect to (one relay)
  uint16_t relayPort = 0;
  int64_t tokenLifetimeSeconds = 15 * 60;
  round::RoundConfig round;
  // Casts the bots' votes in every round script; empty: bots do not vote.
  round::BotVoter botVoter;
  // How long a relay process has to open a session before the match goes
  // to the next shard (with a schedule; see ScheduleWith).
  int64_t remoteOpenTimeoutMs = 1000;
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
  // notifies them; done gets its match id. Nullopt and nothing sent when
  // the group or the list is not valid or no shard takes the session.
  // A shard of this process answers at once (done runs before this
  // returns); a relay process elsewhere is asked without waiting, and done
  // runs when it has answered, or after the next shards were tried once it
  // stayed silent past the open timeout. A session it opens after that is
  // ended again: a match is opened once. The thread that serves players.
  using CreatedFn = std::function<void(std::optional<std::string> matchId)>;
  void CreateMatch(const std::string& group, const std::vector<MatchParticipant>& participants,
                   CreatedFn done, const ScriptFn& script = nullptr);
  // Times the relay processes' answers; without it the factory waits for
  // each answer as long as the request takes.
  void ScheduleWith(ScheduleFn schedule) { schedule_ = std::move(schedule); }
  // Matches waiting for a relay process's answer, and how those answers
  // went, for /metrics.
  void CollectMetrics(MetricsText& out) const;

  // The notification one person of a match gets (each gets its own token,
  // signed for the shard that holds the match).
  nlohmann::json MatchFoundFor(const std::string& matchId,
                               const std::vector<MatchParticipant>& participants, size_t recipient,
                               const MatchShard& shard, bool askPresence = true) const;

  static bool ValidGroup(const std::string& group);

  // Where a person is seated: a match, the seat (index in participants) and
  // the shard that runs it.
  struct Seated {
    std::string matchId;
    std::string group;
    std::vector<MatchParticipant> participants;
    size_t seat = 0;
    MatchShard shard;
  };
  // The match a player is seated in and may still (re)join, in two steps.
  // FindSeat: its latest one, while a relay of this process keeps the seat;
  // any thread, but with seats shared it reads Redis, so not the network
  // thread. OfferSeat, on the network thread: a relay process elsewhere is
  // asked whether it still holds the seat without waiting, and done gets
  // the onMatchFound notification again, with a new token and "group", or
  // nullopt when the relay said the seat is gone. When the relay process
  // does not answer, the offer still goes out: it judges the token, and the
  // app goes on without the match if the seat is gone.
  std::optional<Seated> FindSeat(const std::string& userId) const;
  using OfferFn = std::function<void(std::optional<nlohmann::json> found)>;
  void OfferSeat(const std::string& userId, Seated seated, OfferFn done) const;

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
  static nlohmann::json SeatRecord(const Seated& seated);

  // A match on its way to a shard: the shards still to try, in order.
  struct Placement {
    std::string matchId, group;
    std::vector<MatchParticipant> participants;
    std::vector<relay::SeatAssignment> seats;
    std::vector<round::RoundSeat> roundSeats;
    std::unique_ptr<relay::RelayScript> script;  // for a shard of this process
    std::vector<MatchShard> candidates;
    size_t next = 0;
    std::set<std::string> silent;  // relay processes that did not answer in time
    CreatedFn done;
  };
  // One question to a relay process, kept until its answer comes, also
  // after the factory stopped waiting (then the answer is late).
  struct Attempt {
    std::shared_ptr<Placement> placement;
    MatchShard shard;
    bool late = false;
  };
  void TryNext(const std::shared_ptr<Placement>& placement);
  void Answered(uint64_t attempt, bool opened);
  void TimedOut(uint64_t attempt);
  void Placed(Placement& placement, const MatchShard& shard);

  ScheduleFn schedule_;
  std::unordered_map<uint64_t, Attempt> attempts_;
  uint64_t nextAttempt_ = 1;
  size_t waiting_ = 0;  // placements waiting for an answer in time
  uint64_t opened_ = 0, refused_ = 0, timedOut_ = 0, lateOpened_ = 0;
  // Callbacks that outlive the factory (a timer, a late answer) do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  // The shared record as a seat; its shard as this process knows it.
  std::optional<Seated> SeatFrom(const nlohmann::json& record) const;

  mutable std::mutex seatedMutex_;
  mutable std::unordered_map<std::string, Seated> seatedOf_;  // person -> latest match
  StoredLetterHistory::Submit storeLetters_;
  RemoteShardsFn remote_;
  SharedSeats sharedSeats_;
};

}  // namespace qv::server
