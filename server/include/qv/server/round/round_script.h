#pragma once
// The relay-side script of one round of a match (peer 0 of its session). It
// owns the round's clock: the roll call (200, then 100), the letter (2), the
// word-entry clock (103, ticks of 102, then 5), five vote steps (12, ticks,
// 7), the results (9) and the time-stamp answer (101). Devices pace parts of
// the round (1, 3, 4, 6, 8); every wait for them has a limit, so a device
// that leaves or goes quiet never stalls the others.
//
// It is also the round's referee. Every packet a device sends passes through
// it before the relay hands it on, so it keeps the round's books: each
// seat's answers as relayed, one vote per voter per answer in the category
// being voted on, one letter refusal per round. It scores every seat with
// the game's rule and announces those points, whatever a device claims.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qv/protocol/round_rules.h"
#include "qv/protocol/round_state.h"
#include "qv/server/relay/relay_script.h"

namespace qv::round {

using relay::RelayScript;
using relay::RelayScriptContext;

// Lengths of the round's phases. A "tick" is one clock packet; the devices
// count word entry as 41 - n and a vote step as 6 - n, so the defaults make
// both reach zero on their last tick. Tests and demos shorten tickMs.
struct RoundConfig {
  int64_t tickMs = 1000;
  int wordEntryTicks = 41;
  int voteStepTicks = 6;
  int64_t joinTimeoutMs = 15'000;       // humans to join before the roll call
  int64_t rollCallTimeoutMs = 3'000;    // answers (201) to the roll call
  int64_t letterGatherMs = 250;         // packets 1 of one request arriving together
  int64_t spinnerTimeoutMs = 20'000;    // every wheel stopped (3) after the letter
  int64_t voteStartTimeoutMs = 15'000;  // a device to begin the next vote step (6)
  int64_t resultsTimeoutMs = 15'000;    // round points (8) after the last vote step
  int64_t endGraceMs = 60'000;          // the session stays open after the results
  // A vote that left its device before the step's end reached it may still
  // arrive this long after the script ended the step.
  int64_t lateVoteMs = 500;
  // The shortest wait after word entry or a vote step ends before a device's
  // announcement of the next step is taken. Devices show the next category a
  // second or more after the end, so an announcement much earlier comes from
  // a device that is not in step with the others; starting the step on it
  // would let that step end before the others have shown it, and every device
  // after that would vote one category behind. 0 takes any announcement.
  int64_t voteLeadInMs = 0;
  // Off: votes, answers and claimed points pass unchecked and one device can
  // ask for any number of letters (only for measuring what refereeing costs).
  bool referee = true;
  // Bots type like people: each of a bot's words counts from its own moment
  // of the word entry, and the bot's words go out when it has typed the last
  // or when the typing ends, with only what it had typed by then. Off (and
  // without the referee), the host's bot words are relayed as they come.
  bool botTyping = false;
};

struct RoundSeat {
  std::string userId;
  std::string name;  // the participant's name as the devices know it
  int peerId = 0;    // 1..6
  bool isBot = false;
};

// Letters already given to players in their current match, kept by the
// server across the sessions of a match so a round rarely offers a device a
// letter it has played. Indexes are per language (0 English, 1 Arabic).
class LetterHistory {
 public:
  virtual ~LetterHistory() = default;
  virtual std::set<int> Played(const std::string& userId, int language) const = 0;
  virtual void Record(const std::string& userId, int language, int letterIndex) = 0;
  virtual void Forget(const std::string& userId) = 0;
  // The results of the player's earlier rounds of its match, for a device
  // that comes back into a later one.
  virtual void RecordRound(const std::string& /*userId*/, proto::EarlierRound /*round*/) {}
  // The rounds recorded before `roundLetter`, in order.
  virtual std::vector<proto::EarlierRound> EarlierRounds(const std::string& /*userId*/,
                                                         const std::string& /*roundLetter*/) const {
    return {};
  }
};

// Shared by every match of a server: the backend's thread forgets a new
// match's players while the relay's thread records letters, so it locks.
class MemoryLetterHistory final : public LetterHistory {
 public:
  std::set<int> Played(const std::string& userId, int language) const override;
  void Record(const std::string& userId, int language, int letterIndex) override;
  void Forget(const std::string& userId) override {
    std::lock_guard lock(mutex_);
    played_.erase(userId);
    rounds_.erase(userId);
  }
  void RecordRound(const std::string& userId, proto::EarlierRound round) override;
  std::vector<proto::EarlierRound> EarlierRounds(const std::string& userId,
                                                 const std::string& roundLetter) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<int, std::set<int>>> played_;
  std::map<std::string, std::vector<proto::EarlierRound>> rounds_;
};

// What the script kept from the other devices, by the reason it gave (the
// relay counts the same across all its sessions).
struct RoundStats {
  std::array<int, relay::kDropKinds> dropped{};
  int Dropped(relay::DropKind k) const { return dropped[static_cast<size_t>(k)]; }
  int Fouls() const {
    int n = 0;
    for (size_t k = 0; k < dropped.size(); ++k)
      n += relay::IsFoul(static_cast<relay::DropKind>(k)) ? dropped[k] : 0;
    return n;
  }
};

// The books of one seat for the running round, by peer id. People fill
// them with their packets 10 (answers) and 8 (points), the host for bots
// with 13 to 17; votes are counted on the answer voted on.
struct SeatBook {
  std::array<std::optional<std::string>, rules::kCategoryCount> answers;  // null: none arrived
  bool answersIn = false;   // a person's packet 10 of this round was had
  int botWordsLetter = -1;  // a bot's: the letter its relayed words are for
  // A bot's words while it is still typing them, and the tick of the word
  // entry by which each is typed.
  std::optional<std::array<std::string, rules::kCategoryCount>> typing;
  std::array<int, rules::kCategoryCount> typedAtTick{};
  std::array<int, rules::kCategoryCount> up{};
  std::array<int, rules::kCategoryCount> down{};
  std::array<uint8_t, rules::kCategoryCount> votedBy{};  // per category, bit v: peer v has voted
  bool reported = false;                                 // a packet 8 of this round was had
  int letterRequests = 0;                                // packets 1 of this round that counted
};

// Asked at the start of each vote step, once for every answer a bot may vote
// on: true or false casts that vote, nothing casts none.
struct BotVoteQuestion {
  int botPeer = 0;
  int targetPeer = 0;
  int category = 0;  // 0 Human .. 4 Country
  int language = 0;  // the round's language code
  int letterIndex = 0;
  const std::string& answer;
};
using BotVoter = std::function<std::optional<bool>(const BotVoteQuestion&)>;

class RoundScript final : public RelayScript {
 public:
  enum class Phase {
    kWaitingForPlayers,
    kRollCall,
    kLetter,
    kSpinning,
    kWordEntry,
    kBetweenVotes,
    kVoting,
    kResults,
    kDone
  };

  // seats in the order of the match's participant list (the devices pick
  // the last human of that list as the host). roundLetter is "A", "B" or "C";
  // a round "A" starts a new match, so the players' letter history is reset.
  RoundScript(std::vector<RoundSeat> seats, std::string roundLetter, RoundConfig config,
              std::shared_ptr<LetterHistory> history, uint32_t seed);

  void OnPeerJoined(RelayScriptContext& ctx, int peerId) override;
  void OnPeerLeft(RelayScriptContext& ctx, int peerId) override;
  // A seat whose connection dropped: the round goes on without waiting for
  // it, and the others are told it is reconnecting (301).
  void OnPeerAway(RelayScriptContext& ctx, int peerId) override;
  // Back: the others are told (301), the rejoiner gets every seat's answers
  // relayed so far (302) and then the round's state (300), to it alone.
  void OnPeerRejoined(RelayScriptContext& ctx, int peerId) override;
  relay::DropKind OnPacket(RelayScriptContext& ctx, int from, int32_t opCode,
                           const proto::PacketData& data, const std::vector<int>& targets) override;
  void OnTick(RelayScriptContext& ctx, int64_t nowMs) override;
  // The phase's next clock tick or deadline: what the round waits on from
  // the devices comes by OnPacket, OnPeerLeft and OnPeerAway, which tick
  // the round themselves.
  int64_t NextTickMs(int64_t nowMs) const override;

  Phase phase() const { return phase_; }
  const RoundStats& stats() const { return stats_; }
  int voteStep() const { return voteStep_; }
  std::optional<int> letter() const { return letter_; }
  // The state a device rejoining now would get (packet 300).
  proto::RoundState StateFor(int peerId, int64_t now) const;
  const SeatBook& Book(int peerId) const { return books_.at(static_cast<size_t>(peerId)); }
  // Every seat's points and net votes as the script counts them now (index:
  // peer id - 1).
  std::array<rules::SeatResult, rules::kSeats> Scores() const;

  // Bots' votes come from the script itself: set before the round starts.
  void SetBotVoter(BotVoter voter) { botVoter_ = std::move(voter); }
  // Counts one vote of a bot seat in the category being voted on and sends
  // it to every device as packet 11 from the script (int 4 names the bot).
  // kNone when it counted; otherwise why not, as for a device's vote.
  relay::DropKind CastBotVote(RelayScriptContext& ctx, int botPeer, int targetPeer, bool vote);

 private:
  const RoundSeat* SeatOf(int peerId) const;
  bool IsHuman(int peerId) const;
  std::vector<int> ConnectedHumans() const;
  bool AllConnectedHumansIn(const std::set<int>& peers) const;
  int HostPeer() const;

  void StartRollCall(RelayScriptContext& ctx, int64_t now);
  void StartGame(RelayScriptContext& ctx, int64_t now);
  void SendLetter(RelayScriptContext& ctx);
  void StartWordEntry(RelayScriptContext& ctx, int64_t now);
  void EndWordEntry(RelayScriptContext& ctx, int64_t now);
  void StartVoteStep(RelayScriptContext& ctx, int64_t now);
  void EndVoteStep(RelayScriptContext& ctx, int64_t now);
  void SendResults(RelayScriptContext& ctx, int64_t now);
  void Tick(RelayScriptContext& ctx, int elapsed);
  void SendRejoinState(RelayScriptContext& ctx, int peerId);
  void AskBotVoter(RelayScriptContext& ctx);
  // When each word of a bot is typed: a level's pace with a person's
  // unevenness, the categories in an order of its own.
  void PlanTyping(const RoundSeat& bot, SeatBook& book);
  // Relays the words of the bots that have typed their last one; with
  // typingOver, of every bot still typing, each with what it typed.
  void RelayTypedBotWords(RelayScriptContext& ctx, bool typingOver);

  relay::DropKind Judge(RelayScriptContext& ctx, int from, int32_t op,
                        const proto::PacketData& data, const std::vector<int>& targets);
  relay::DropKind OnLetterRequest(int from, const proto::PacketData& data, int64_t now);
  relay::DropKind OnAnswers(int from, const proto::PacketData& data);
  relay::DropKind OnBotWords(RelayScriptContext& ctx, int from, int32_t op,
                             const proto::PacketData& data);
  relay::DropKind OnVote(int from, const proto::PacketData& data, int64_t now);
  relay::DropKind OnPoints(int from, const proto::PacketData& data);
  // The category a vote may be cast in now, or why none may.
  relay::DropKind VotableCategory(int64_t now, int& category) const;
  relay::DropKind CountVote(int voter, int target, int category, int vote);

  std::vector<RoundSeat> seats_;
  std::string roundLetter_;
  RoundConfig config_;
  std::shared_ptr<LetterHistory> history_;
  std::mt19937 rng_;
  int entryTicksAtEnd_ = 0;  // how long the word entry ran, once it is over

  Phase phase_ = Phase::kWaitingForPlayers;
  std::set<int> connected_;
  std::set<int> everJoined_;
  int64_t started_ = -1;    // first call, for the join timeout
  int64_t deadline_ = 0;    // the current phase's limit
  std::set<int> answered_;  // devices heard from in the current wait

  // Letter requests.
  int language_ = 0;
  std::optional<int> letter_;
  std::set<int> refused_;       // letters devices refused this round
  int refusalsHonoured_ = 0;    // at most one a round
  bool requestOpen_ = false;    // gathering the packets 1 of a request
  std::set<int> requestPeers_;  // devices whose request the last letter answered

  // Clock.
  int64_t phaseStart_ = 0;
  int ticksSent_ = 0;
  int phaseTicks_ = 0;
  int voteStep_ = 0;

  int64_t votesCloseAt_ = 0;       // late votes of the step just ended, until then
  int64_t betweenVotesSince_ = 0;  // when the round last went between vote steps

  // Results: the claims of packet 8 (used only with the referee off).
  std::map<int, int> claims_;

  std::array<SeatBook, rules::kSeats + 1> books_{};  // by peer id; [0] unused
  BotVoter botVoter_;
  RoundStats stats_;

  std::set<int> away_;  // seats whose connection dropped, held by the relay
  // Packet 9 as sent (user id, points), once the results went out.
  std::optional<std::vector<std::pair<std::string, int>>> winners_;
};

}  // namespace qv::round
