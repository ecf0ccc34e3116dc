#pragma once
// The relay-side script of one round of a match (peer 0 of its session). It
// owns the round's clock: the roll call (200, then 100), the letter (2), the
// word-entry clock (103, ticks of 102, then 5), five vote steps (12, ticks,
// 7), the results (9) and the time-stamp answer (101). Devices pace parts of
// the round (1, 3, 4, 6, 8); every wait for them has a limit, so a device
// that leaves or goes quiet never stalls the others.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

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
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<int, std::set<int>>> played_;
};

// What the script counts of what it dropped, for the server's figures.
struct RoundStats {
  int ignoredPackets = 0;  // packets a device is not supposed to send now
  int malformedPackets = 0;
};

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
  void OnPacket(RelayScriptContext& ctx, int from, int32_t opCode,
                const proto::PacketData& data) override;
  void OnTick(RelayScriptContext& ctx, int64_t nowMs) override;

  Phase phase() const { return phase_; }
  const RoundStats& stats() const { return stats_; }
  int voteStep() const { return voteStep_; }
  std::optional<int> letter() const { return letter_; }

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
  void Ignore() { stats_.ignoredPackets++; }

  std::vector<RoundSeat> seats_;
  std::string roundLetter_;
  RoundConfig config_;
  std::shared_ptr<LetterHistory> history_;
  std::mt19937 rng_;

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
  bool requestOpen_ = false;    // gathering the packets 1 of a request
  std::set<int> requestPeers_;  // devices whose request the last letter answered

  // Clock.
  int64_t phaseStart_ = 0;
  int ticksSent_ = 0;
  int phaseTicks_ = 0;
  int voteStep_ = 0;

  // Results.
  std::vector<std::pair<std::string, int>> points_;  // name, points in arrival order
  std::set<int> pointsFrom_;

  RoundStats stats_;
};

}  // namespace qv::round
