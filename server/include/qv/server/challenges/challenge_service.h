#pragma once
// Friend challenges on the backend's network thread: createChallenge,
// acceptChallenge, declineChallenge, withdrawChallenge, listChallenges, the
// "Notification" event that pushes a script message to the players of a
// challenge, and registerPush. Challenges are stored, so they still expire
// at their end time (on the server's clock) after a restart; the running
// ones are also held here for the notifications and the checks of "rt_match".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/protocol/backend_names.h"
#include "qv/server/accounts/account_ops.h"
#include "qv/server/backend/backend.h"
#include "qv/server/matchmaking/matchmaker.h"
#include "qv/server/push/push_service.h"

namespace qv::server {

inline constexpr const char* kChallengeShortCode = "RT_Challenge";
inline constexpr const char* kNotificationEvent = proto::backend::event::kNotification;

struct ChallengeOptions {
  // The end a device asks for is used when it lies between min and max from
  // now on the server's clock; otherwise (a device clock that is off) the
  // challenge gets the default lifetime.
  int64_t defaultLifetimeMs = 60'000;
  int64_t minLifetimeMs = 5'000;
  int64_t maxLifetimeMs = 10 * 60'000;
  // Above 0: every challenge ends this long after it was made, whatever the
  // device asked (short phases for tests and demos).
  int64_t fixedLifetimeMs = 0;
  // After its end a challenge still binds its players this long: the host
  // may start the match with the friends who accepted ("rt_match") and tell
  // them so ("Notification").
  int64_t graceMs = 10 * 60'000;
  std::size_t maxInvited = 5;  // with the host, the six seats of a match
  std::size_t maxRunningPerHost = 5;
  std::size_t maxPushDevicesPerUser = 5;
  std::size_t maxPushIdBytes = 4096;
  // Ended challenges are deleted from storage this long after their end.
  int64_t keepEndedMs = int64_t{7} * 24 * 3600 * 1000;
};

class ChallengeService : public std::enable_shared_from_this<ChallengeService> {
 public:
  // push may be null (no push service configured).
  ChallengeService(BackendCore& core, ScheduleFn schedule, SocialFriendsFn friends,
                   std::shared_ptr<PushDispatcher> push, ChallengeOptions options);

  // Registers the operations and the event, and loads the running challenges
  // from storage (they expire on time, or at once when their end passed
  // while the server was down). Until the load is done the ops answer
  // UNAVAILABLE.
  void Install();

  // For a cluster of backend nodes, where one node at a time runs the
  // challenges for all of them and the others forward the shared ops:
  // the ops every node forwards (registerPush is not among them: it only
  // stores the caller's device and needs the caller's own connection).
  static std::vector<OpSpec> SharedOps();
  // Registers only registerPush.
  void InstallPush();
  // Loads the running challenges from storage, registering nothing; the
  // shared ops and the "Notification" event then come through RunOp and
  // RunNotification.
  void Start();
  // hostFriends: for createChallenge, the host's friends on the social
  // network as the node the host signed in on knows them.
  void RunOp(const std::string& name, const Call& call, Reply reply,
             std::optional<std::vector<std::string>> hostFriends = std::nullopt);
  void RunNotification(const EventCall& ev, Reply reply);

  // Whether caller and userId are both the host or an accepted player of a
  // challenge that has not ended more than graceMs ago.
  bool Agreed(const std::string& caller, const std::string& userId) const;
  // The caller's challenge match was registered: its players are told.
  void MatchRegistered(const std::string& caller, const std::vector<std::string>& userIds);

  bool Loaded() const { return loaded_; }
  std::size_t LiveChallenges() const { return live_.size(); }

 private:
  struct Person {
    std::string name;
    std::map<std::string, std::string> externalIds;
  };
  struct Live {
    ChallengeRecord record;
    std::map<std::string, Person> people;  // challenger and players
    bool started = false;
  };

  void Create(const Call& call, Reply reply, std::optional<std::vector<std::string>> hostFriends);
  void Answer(const Call& call, Reply reply, bool accept);
  void Withdraw(const Call& call, Reply reply);
  void List(const Call& call, Reply reply);
  void RegisterPush(const Call& call, Reply reply);
  void Notification(const EventCall& ev, Reply reply);

  void Load();
  void Adopt(Live live);
  void ScheduleEnd(const std::string& id, int64_t atMs);
  void Expire(const std::string& id);
  void Forget(const std::string& id);
  void Persist(std::function<void(Storage&)> work);

  nlohmann::json PersonJson(const Live& c, const std::string& userId) const;
  nlohmann::json ChallengeJson(const Live& c) const;
  std::vector<std::string> Members(const Live& c) const;  // host and accepted players
  void Tell(const std::vector<std::string>& users, const std::string& notify,
            const nlohmann::json& data);
  void After(int64_t delayMs, std::function<void(ChallengeService&)> fn);

  BackendCore& core_;
  ScheduleFn schedule_;
  SocialFriendsFn friends_;
  std::shared_ptr<PushDispatcher> push_;
  ChallengeOptions options_;
  bool loaded_ = false;
  std::unordered_map<std::string, Live> live_;
  // user -> challenges they are the host or a player of
  std::unordered_map<std::string, std::set<std::string>> byUser_;
};

// "2026-12-24T20:15:00Z" or with fractions of a second and a "+hh:mm" offset:
// the instant in ms since the epoch; nullopt for anything else.
std::optional<int64_t> ParseUtcInstant(const std::string& text);
std::string FormatUtcInstant(int64_t ms);

}  // namespace qv::server
