#pragma once
// Random matchmaking with bot fill, on the backend's network thread.
//
// A player who asks waits in the queue of its match group ("A0".."C1");
// companies of up to six form in arrival order, and a full company becomes a
// match at once. When a company's window closes short of six, its members are
// told the match was not found and the company is kept for a while as the
// group's pending company: every client of it then sets itself as host and
// names the company with "rt_match" and fills the empty seats with
// "createBot". Several hosts send the same requests, so both events are
// idempotent: the same users of the same group give the same pending match,
// and a bot joins it once.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/protocol/bot_names.h"
#include "qv/server/backend/backend.h"
#include "qv/server/match/match_factory.h"

namespace qv::server {

struct MatchmakingOptions {
  // In step with the client's 20-second countdown, which starts when the
  // request is answered.
  int64_t windowMs = 20'000;
  // How long a company that was not found (and a pending match made from it)
  // can still be named by "rt_match" and "createBot". Hosts send one seat a
  // second, so five seats need a few seconds; the rest is slack for slow
  // devices.
  int64_t pendingLifetimeMs = 120'000;
  // Players of a match are refused by "rt_match" until the match is
  // forgotten: when its relay session ends (ForgetMatch), when they ask for
  // matchmaking again, or after this long, whichever comes first.
  int64_t runningMatchLifetimeMs = 10 * 60'000;
  // Bot accounts are created at start; a failed attempt is retried.
  int64_t botRetryMs = 5'000;
  // Which of a group's bot accounts a match's bot seats 1 to 5 take: each
  // match draws its own with a generator seeded with this at start (the
  // server seeds it from the system, so every start and every match brings
  // other bots); 0 keeps accounts 1 to 5.
  uint32_t botDrawSeed = 0;
};

inline constexpr const char* kRandomMatchShortCode = "random_matchmaking";
inline constexpr size_t kSeatsPerMatch = 6;
inline constexpr int kBotsPerGroup = 5;

// "bot" + group + number: group "A1" and number 1 is "botA11".
std::string BotAccountName(const std::string& group, int botNo);

class Matchmaker : public std::enable_shared_from_this<Matchmaker> {
 public:
  Matchmaker(BackendCore& core, MatchFactory& factory, ScheduleFn schedule,
             MatchmakingOptions options);

  // Registers "requestMatchmaking", the events "rt_match" and "createBot" and
  // the disconnect hook, and makes sure the thirty bot accounts exist.
  void Install();

  // Several backend nodes: one node's matchmaker serves the calls every node
  // forwards, so nothing is registered; Start() only makes sure of the bots,
  // and the calls come in through these. Connection ids need only tell one
  // player's connections apart.
  void Start() { EnsureBots(); }
  static OpSpec RequestShape();
  void RequestMatchmaking(const Call& call, Reply reply);
  void RtMatch(const EventCall& ev, Reply reply);
  void CreateBot(const EventCall& ev, Reply reply);
  void Disconnected(uint64_t connection, const std::string& userId);

  // The relay session of a match has ended: its players may be named again.
  void ForgetMatch(const std::string& matchId);

  // What tests and the benchmark look at.
  bool BotsReady() const { return bots_.size() == 3u * 2u * bots::kAccountsPerGroup; }
  std::optional<std::string> BotUserId(const std::string& name) const;
  bool IsWaiting(const std::string& userId) const;
  bool InRunningMatch(const std::string& userId) const;
  size_t PendingMatches() const { return pending_.size(); }
  uint64_t MatchesFormed() const { return matchesFormed_; }
  // Players waiting per match group, matches waiting for their people and
  // matches formed, for /metrics; network thread.
  void CollectMetrics(MetricsText& out) const;

  // Friend challenges: players who share a challenge with the caller (host
  // and accepted friends) agree to play with it as a company's members do,
  // and are told when the caller registers their match.
  using AgreementFn = std::function<bool(const std::string& caller, const std::string& userId)>;
  using RegisteredFn =
      std::function<void(const std::string& caller, const std::vector<std::string>& userIds)>;
  void SetChallengeLinks(AgreementFn agreed, RegisteredFn registered) {
    agreed_ = std::move(agreed);
    registered_ = std::move(registered);
  }

 private:
  struct Member {
    std::string userId;
    std::string displayName;
    std::map<std::string, std::string> externalIds;
    uint64_t connection = 0;
  };
  struct Company {
    std::string group;
    std::vector<Member> members;  // in arrival order
    bool waiting = true;          // false once its window closed short of six
  };
  // The account number (1 to 9) each bot seat 1 to 5 of a match takes.
  using BotAccounts = std::array<int, kBotsPerGroup>;
  struct PendingMatch {
    std::string group;
    std::vector<Member> people;  // in the order of the first "rt_match"
    std::set<int> bots;          // the accounts seated, 1..9
    std::string key;
    BotAccounts botAccounts{};
  };
  struct RunningMatch {
    std::string group;
    std::vector<std::string> userIds;  // people and bots
    BotAccounts botAccounts{};
  };
  BotAccounts DrawBotAccounts();

  // Registers the pending match of people (all checked) named by caller.
  void MakePending(const std::string& caller, const std::string& group, const std::string& key,
                   std::vector<Member> people, bool challenge, Reply reply);
  void Join(Member member, const std::string& group);
  // Takes the player out of its company (telling a waiting company's others)
  // and forgets an unfinished request.
  void Leave(const std::string& userId);
  void WindowClosed(uint64_t companyId);
  void Tell(const Company& company, const std::vector<std::string>& removed);
  void FormFromCompany(uint64_t companyId);
  void FormFromPending(uint64_t pendingId);
  void ForgetCompanyLater(uint64_t companyId);
  void ForgetCompany(uint64_t companyId);
  // Opens the match (at once, or when a relay process has answered), does
  // the bookkeeping and then calls opened; false when no shard took it.
  using OpenedFn = std::function<void(Matchmaker&, bool opened)>;
  void Open(const std::string& group, const std::vector<Member>& people,
            const std::vector<int>& bots, OpenedFn opened, const BotAccounts& botAccounts = {});
  void DropPending(uint64_t pendingId);
  void DropPendingWith(const std::string& userId);
  std::optional<uint64_t> PendingOfCaller(const std::string& caller, const std::string& group);
  void EnsureBots();
  void After(int64_t delayMs, std::function<void(Matchmaker&)> fn);

  BackendCore& core_;
  MatchFactory& factory_;
  ScheduleFn schedule_;
  MatchmakingOptions options_;

  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Company> companies_;
  std::map<std::string, uint64_t> openCompany_;          // group -> waiting company
  std::unordered_map<std::string, uint64_t> companyOf_;  // user -> current company
  // A request whose account lookup is still on the storage thread: a cancel
  // or disconnect in the meantime withdraws it.
  struct Joining {
    uint64_t ticket;
    uint64_t connection;
  };
  std::unordered_map<std::string, Joining> joining_;

  std::unordered_map<uint64_t, PendingMatch> pending_;
  std::unordered_map<std::string, uint64_t> pendingByKey_;  // group + sorted user ids
  std::unordered_map<std::string, uint64_t> lastNamed_;     // user + group -> pending match

  std::unordered_map<std::string, RunningMatch> running_;   // match id -> match
  std::unordered_map<std::string, std::string> runningOf_;  // user -> match id

  std::map<std::string, Account> bots_;  // account name -> account
  std::mt19937 botRandom_;
  AgreementFn agreed_;
  RegisteredFn registered_;
  bool botsLoading_ = false;
  uint64_t matchesFormed_ = 0;
  size_t opening_ = 0;  // matches waiting for their relay
  // The people of those matches: the other hosts' requests for the same
  // match are not made into a second one meanwhile.
  std::unordered_map<std::string, int> openingOf_;
};

// Creates the matchmaker and installs it on the backend; the backend's tables
// keep it alive, the pointer returned is for ForgetMatch and inspection.
std::shared_ptr<Matchmaker> InstallMatchmaking(BackendCore& core, MatchFactory& factory,
                                               ScheduleFn schedule,
                                               MatchmakingOptions options = {});

}  // namespace qv::server
