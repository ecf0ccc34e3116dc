/*
 * Runs challenges between players: a host invites friends, they accept or decline, and the
 * challenge ends by withdrawal or by the clock. The working copy is in memory, live_ by id and
 * byUser_ as the index of players to ids, while changes are also written through the core's
 * WithStorage, whose second callback replies and notifies. Calls on challenges are refused until
 * Load has taken the running ones back into memory. Adopt starts the timer that leads to Expire
 * and, after a grace time, to Forget. Push devices are registered here too, and game start and
 * stop messages are relayed between players who share a challenge.
 */
#include "qv/server/challenges/challenge_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "qv/protocol/backend_names.h"
#include "qv/server/common/crypto.h"

namespace qv::server {

using nlohmann::json;

namespace {

// Applied by hand to each id inside a list, in Create and in Notification.
constexpr std::size_t kMaxUserIdBytes = 64;
// The key under which an account's externalIds are searched when Create compares an invited player
// with the host's social friends.
constexpr const char* kProvider = "FB";

// The accepted word is also put into the push text ("... to play Quorvela in English"), so free
// text is kept out here.
bool IsLanguage(const std::string& m) {
  return m == "English" || m == "Arabic";
}

// Push ids and device kinds are printed in logs and sent on to a push
// service: no control characters, never empty.
bool CleanText(const std::string& s, std::size_t maxBytes) {
  if (s.empty() || s.size() > maxBytes)
    return false;
  // The cast matters where char is signed: byte 0xC3 of a UTF-8 letter would be -61, below 0x20,
  // and be refused as a control character. As unsigned it is 195 and passes.
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Counts the days from 1970-01-01 in the Gregorian calendar. Years are taken to begin in March,
// which puts the leap day last, and are grouped in eras of 400 years or 146097 days. For
// 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Returns milliseconds since 1970 in UTC, or nothing if the text does not fit the form below to
// its last character. The shortest valid text has 20 characters, 19 for date and time and one for
// Z, so after the size check the fixed positions up to t[16] can be read directly.
std::optional<int64_t> ParseUtcInstant(const std::string& t) {
  // YYYY-MM-DDTHH:MM:SS[.fff][Z|+hh:mm|-hh:mm]
  if (t.size() < 20 || t.size() > 40)
    return std::nullopt;
  // Reads exactly n digits and checks the bounds itself, so a text that ends early fails instead
  // of being read past its end.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= t.size() || t[i] < '0' || t[i] > '9')
        return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      (t[10] != 'T' && t[10] != ' ') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) ||
      t[16] != ':' || !digits(17, 2, s))
    return std::nullopt;
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  std::size_t i = 19;
  int64_t ms = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int64_t scale = 100;
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Each digit weighs a tenth of the one before: ".5" gives 500 and ".25" gives 250. After
      // three digits scale is 0, so ".1239" gives 123, cut off and not rounded.
      ms += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start)
      return std::nullopt;
  }
  int64_t offsetMin = 0;
  if (i < t.size() && t[i] == 'Z') {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om))
      return std::nullopt;
    // Positive means ahead of UTC, so the offset is subtracted below. 12:00:00+02:00 gives 120
    // minutes, and 43200 - 7200 = 36000 seconds into the day, which is 10:00 UTC.
    offsetMin = (oh * 60 + om) * (t[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;  // a local time without its offset means nothing here
  }
  if (i != t.size())
    return std::nullopt;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s - offsetMin * 60;
  return seconds * 1000 + ms;
}

// Writes the form ParseUtcInstant reads, with three digits of milliseconds: 1500 becomes
// 1970-01-01T00:00:01.500Z.
std::string FormatUtcInstant(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's struct, where gmtime would use one shared by all threads.
  gmtime_r(&seconds, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buffer;
}

ChallengeService::ChallengeService(BackendCore& core, ScheduleFn schedule, SocialFriendsFn friends,
                                   std::shared_ptr<PushDispatcher> push, ChallengeOptions options)
    : core_(core),
      schedule_(std::move(schedule)),
      friends_(std::move(friends)),
      push_(std::move(push)),
      options_(options) {}

// Timers hold the service weakly: one that fires after the service is gone does nothing. A time
// already past gives a negative delay, which is run as 0. The service must be owned by a
// shared_ptr, otherwise weak_from_this() is empty and fn is never called.
void ChallengeService::After(int64_t delayMs, std::function<void(ChallengeService&)> fn) {
  schedule_(std::max<int64_t>(0, delayMs), [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock())
      fn(*self);
  });
}

// The handlers read the arguments marked true with operator[] on a const json, which is undefined
// for a missing key, and the optional ones of createChallenge with value() or contains(). Changing
// a flag here means changing the handler too.
std::vector<OpSpec> ChallengeService::SharedOps() {
  return {{proto::backend::op::kCreateChallenge,
           {{proto::backend::key::kChallengeShortCode, ArgType::kString, true, 64},
            {proto::backend::key::kUsersToChallenge, ArgType::kStringList, true, 64},
            {proto::backend::key::kMinPlayers, ArgType::kInteger, false},
            {proto::backend::key::kMaxPlayers, ArgType::kInteger, false},
            {proto::backend::key::kStartTime, ArgType::kString, false, 64},
            {proto::backend::key::kEndTime, ArgType::kString, false, 64},
            {proto::backend::key::kChallengeMessage, ArgType::kString, false, 64}},
           true},
          {proto::backend::op::kAcceptChallenge,
           {{proto::backend::key::kChallengeInstanceId, ArgType::kString, true, 64},
            {"message", ArgType::kString, false, 256}},
           true},
          {proto::backend::op::kDeclineChallenge,
           {{proto::backend::key::kChallengeInstanceId, ArgType::kString, true, 64},
            {"message", ArgType::kString, false, 256}},
           true},
          {proto::backend::op::kWithdrawChallenge,
           {{proto::backend::key::kChallengeInstanceId, ArgType::kString, true, 64},
            {"message", ArgType::kString, false, 256}},
           true},
          {proto::backend::op::kListChallenges,
           {{proto::backend::key::kShortCode, ArgType::kString, true, 64},
            {"state", ArgType::kString, true, 32}},
           true}};
}

// Registers the handlers first and loads afterwards; a call that arrives in between is answered by
// the loaded_ check in RunOp or RunNotification. The handlers capture a weak pointer, so the core
// does not keep the service alive.
void ChallengeService::Install() {
  std::weak_ptr<ChallengeService> weak = weak_from_this();
  for (OpSpec& shape : SharedOps()) {
    // Copied before shape is moved into RegisterOp; the handler needs the name to choose the
    // operation.
    const std::string name = shape.name;
    core_.RegisterOp(std::move(shape), [weak, name](const Call& call, Reply reply) {
      if (auto me = weak.lock())
        me->RunOp(name, call, std::move(reply), std::nullopt);
    });
  }
  core_.RegisterEvent(kNotificationEvent, [weak](const EventCall& ev, Reply reply) {
    if (auto me = weak.lock())
      me->RunNotification(ev, std::move(reply));
  });
  InstallPush();
  Load();
}

void ChallengeService::InstallPush() {
  // Sizes are checked by hand: a push id of 10 kB gets a clear answer.
  core_.RegisterOp({proto::backend::op::kRegisterPush,
                    {{proto::backend::key::kPushId, ArgType::kString, true, 64 * 1024},
                     {proto::backend::key::kDeviceOS, ArgType::kString, true, 64 * 1024}},
                    true},
                   [weak = weak_from_this()](const Call& call, Reply reply) {
                     if (auto me = weak.lock())
                       me->RegisterPush(call, std::move(reply));
                   });
}

// Loads only. The operations have to be registered separately, by Install or by a caller of RunOp
// and RunNotification.
void ChallengeService::Start() {
  Load();
}

// hostFriends, when given, replaces the friends_ lookup in Create; the handlers registered by
// Install pass none. The other operations ignore it.
void ChallengeService::RunOp(const std::string& name, const Call& call, Reply reply,
                             std::optional<std::vector<std::string>> hostFriends) {
  if (!loaded_) {
    reply(Result::Fail(errc::kUnavailable, "challenges are still loading"));
    return;
  }
  if (name == proto::backend::op::kCreateChallenge)
    Create(call, std::move(reply), std::move(hostFriends));
  else if (name == proto::backend::op::kAcceptChallenge)
    Answer(call, std::move(reply), true);
  else if (name == proto::backend::op::kDeclineChallenge)
    Answer(call, std::move(reply), false);
  else if (name == proto::backend::op::kWithdrawChallenge)
    Withdraw(call, std::move(reply));
  else if (name == proto::backend::op::kListChallenges)
    List(call, std::move(reply));
  else
    reply(Result::Fail(errc::kBadArgs, "unknown challenge operation"));
}

void ChallengeService::RunNotification(const EventCall& ev, Reply reply) {
  if (!loaded_) {
    reply(Result::Fail(errc::kUnavailable, "challenges are still loading"));
    return;
  }
  Notification(ev, std::move(reply));
}

// Works in two steps: the first callback reads the storage and packs everything into the Result as
// json, the second rebuilds Live entries from it. The keys written in the first must match those
// read in the second.
void ChallengeService::Load() {
  const int64_t purgeBefore = core_.NowMs() - options_.keepEndedMs;
  core_.WithStorage(
      "",
      [purgeBefore](Storage& s) -> Result {
        s.DeleteChallengesEndedBefore(purgeBefore);
        json list = json::array();
        for (const ChallengeRecord& c : s.ChallengesInState("RUNNING")) {
          json people = json::object();
          auto add = [&](const std::string& id) {
            // An account that no longer exists is left out of people; PersonJson then shows that
            // player with an empty name.
            if (auto a = s.FindAccount(id))
              people[id] = {{"name", a->displayName},
                            {proto::backend::key::kExternalIds, a->externalIds}};
          };
          add(c.challengerId);
          json players = json::array();
          for (const auto& p : c.players) {
            add(p.userId);
            // Stored as a pair, such as ["u1", "INVITED"], which the second callback reads as p[0]
            // and p[1].
            players.push_back({p.userId, p.state});
          }
          list.push_back({{"id", c.challengeId},
                          {proto::backend::key::kShortCode, c.shortCode},
                          {"challenger", c.challengerId},
                          {"message", c.message},
                          {"min", c.minPlayers},
                          {"max", c.maxPlayers},
                          {"created", c.createdAtMs},
                          {"start", c.startAtMs},
                          {"end", c.endAtMs},
                          {"players", players},
                          {"people", people}});
        }
        return Result::Ok({{"challenges", list}});
      },
      [weak = weak_from_this()](Result r) {
        auto self = weak.lock();
        if (!self)
          return;
        if (!r.ok) {
          spdlog::error("challenges: the running challenges could not be loaded; retrying");
          // loaded_ is still false here, so challenge calls are turned away as unavailable until a
          // later attempt succeeds.
          self->After(2000, [](ChallengeService& s) { s.Load(); });
          return;
        }
        std::size_t n = 0;
        for (const json& c : r.response["challenges"]) {
          Live live;
          ChallengeRecord& rec = live.record;
          rec.challengeId = c["id"];
          rec.shortCode = c[proto::backend::key::kShortCode];
          rec.challengerId = c["challenger"];
          rec.message = c["message"];
          rec.minPlayers = c["min"];
          rec.maxPlayers = c["max"];
          rec.createdAtMs = c["created"];
          rec.startAtMs = c["start"];
          rec.endAtMs = c["end"];
          rec.state = "RUNNING";
          for (const json& p : c["players"])
            rec.players.push_back({p[0].get<std::string>(), p[1].get<std::string>()});
          for (auto& [id, person] : c["people"].items())
            live.people[id] = {person["name"].get<std::string>(),
                               person[proto::backend::key::kExternalIds]
                                   .get<std::map<std::string, std::string>>()};
          // A challenge whose end passed while the server was down is adopted as well. Its timer
          // gets a delay of 0, so the usual Expire stores the new state and tells the players.
          self->Adopt(std::move(live));
          ++n;
        }
        // Set only after the last Adopt, so no call sees a part of the list.
        self->loaded_ = true;
        if (n > 0)
          spdlog::info("challenges: {} running challenge(s) taken up again", n);
      });
}

// Enters the challenge under its host and every invited player, whatever their answer. This keeps
// the rule that each id in byUser_ exists in live_, on which the live_.at(id) calls elsewhere
// rely; Forget undoes both together.
void ChallengeService::Adopt(Live live) {
  // Both values are taken out first, because live is moved from before ScheduleEnd needs them.
  const std::string id = live.record.challengeId;
  const int64_t end = live.record.endAtMs;
  byUser_[live.record.challengerId].insert(id);
  for (const auto& p : live.record.players)
    byUser_[p.userId].insert(id);
  live_[id] = std::move(live);
  ScheduleEnd(id, end);
}

// The timer carries the id and not a pointer, since the entry may be gone when it fires; Expire
// looks it up again.
void ChallengeService::ScheduleEnd(const std::string& id, int64_t atMs) {
  After(atMs - core_.NowMs(), [id](ChallengeService& s) { s.Expire(id); });
}

// For writes nobody waits for: a failure is logged and the state in memory stays as it is.
void ChallengeService::Persist(std::function<void(Storage&)> work) {
  core_.WithStorage(
      "",
      [work = std::move(work)](Storage& s) -> Result {
        work(s);
        return Result::Ok();
      },
      [](Result r) {
        if (!r.ok)
          spdlog::error("challenges: a change could not be stored: {}", r.message);
      });
}

// The host comes first, then those who accepted. Players who are still invited or have declined do
// not count as members.
std::vector<std::string> ChallengeService::Members(const Live& c) const {
  std::vector<std::string> out{c.record.challengerId};
  for (const auto& p : c.record.players)
    if (p.state == "ACCEPTED")
      out.push_back(p.userId);
  return out;
}

// A player without an entry in people gets an empty name and an empty object of external ids, so
// the fields are present in either case.
json ChallengeService::PersonJson(const Live& c, const std::string& userId) const {
  json ext = json::object();
  std::string name;
  if (auto it = c.people.find(userId); it != c.people.end()) {
    name = it->second.name;
    for (const auto& [k, v] : it->second.externalIds)
      ext[k] = v;
  }
  return {{"id", userId}, {"name", name}, {proto::backend::key::kExternalIds, ext}};
}

json ChallengeService::ChallengeJson(const Live& c) const {
  // The host counts as accepted from the start. With host H, A accepted, B declined and C
  // undecided, the lists are accepted [H, A], declined [B] and challenged [A, B, C]. json::array
  // is spelled out so that a single person still makes a list.
  json accepted = json::array({PersonJson(c, c.record.challengerId)});
  json declined = json::array();
  json challenged = json::array();
  for (const auto& p : c.record.players) {
    challenged.push_back(PersonJson(c, p.userId));
    if (p.state == "ACCEPTED")
      accepted.push_back(PersonJson(c, p.userId));
    else if (p.state == "DECLINED")
      declined.push_back(PersonJson(c, p.userId));
  }
  return {{"challengeId", c.record.challengeId},
          {proto::backend::key::kShortCode, c.record.shortCode},
          {"state", c.record.state},
          {"challenger", PersonJson(c, c.record.challengerId)},
          {proto::backend::key::kChallengeMessage, c.record.message},
          {"accepted", accepted},
          {"declined", declined},
          {"challenged", challenged},
          {"startDate", FormatUtcInstant(c.record.startAtMs)},
          {"endDate", FormatUtcInstant(c.record.endAtMs)}};
}

void ChallengeService::Tell(const std::vector<std::string>& users, const std::string& notify,
                            const json& data) {
  for (const auto& u : users)
    core_.Push(u, notify, data);
}

// ---- createChallenge ----

void ChallengeService::Create(const Call& call, Reply reply,
                              std::optional<std::vector<std::string>> hostFriends) {
  // The arguments are checked before anything is stored or sent. Then the storage callback
  // verifies the accounts and friendships and writes the record, and only its success brings the
  // challenge into live_, answers the host and notifies the invited.
  const json& a = call.args;
  if (a[proto::backend::key::kChallengeShortCode].get<std::string>() != kChallengeShortCode) {
    reply(Result::Fail(errc::kBadArgs, "unknown challengeShortCode"));
    return;
  }
  std::vector<std::string> invited;
  for (const json& u : a[proto::backend::key::kUsersToChallenge]) {
    const std::string id = u.get<std::string>();
    if (id.empty() || id.size() > kMaxUserIdBytes) {
      reply(Result::Fail(errc::kBadArgs, "usersToChallenge must list user ids"));
      return;
    }
    if (id == call.userId) {
      reply(Result::Fail(errc::kBadArgs, "a player cannot challenge themselves"));
      return;
    }
    // Repeated ids are dropped before the limit is checked: [A, A, B] counts as two players and A
    // is invited once. Answer and List rely on each player standing in the record once.
    if (std::find(invited.begin(), invited.end(), id) == invited.end())
      invited.push_back(id);
  }
  if (invited.empty() || invited.size() > options_.maxInvited) {
    reply(Result::Fail(errc::kBadArgs, "usersToChallenge must list one to five players"));
    return;
  }
  // Both default to 6, so lowering maxPlayers takes minPlayers as well: maxPlayers 4 alone leaves
  // 6 > 4 and is refused.
  const int minPlayers = static_cast<int>(a.value(proto::backend::key::kMinPlayers, int64_t{6}));
  const int maxPlayers = static_cast<int>(a.value(proto::backend::key::kMaxPlayers, int64_t{6}));
  if (minPlayers < 2 || maxPlayers > 6 || minPlayers > maxPlayers) {
    reply(Result::Fail(errc::kBadArgs, "minPlayers and maxPlayers must be 2 to 6, in order"));
    return;
  }
  const std::string message =
      a.value(proto::backend::key::kChallengeMessage, std::string("English"));
  if (!IsLanguage(message)) {
    reply(Result::Fail(errc::kBadArgs, "challengeMessage must be \"English\" or \"Arabic\""));
    return;
  }
  std::size_t running = 0;
  if (auto it = byUser_.find(call.userId); it != byUser_.end())
    for (const auto& id : it->second) {
      const Live& c = live_.at(id);
      // The index also holds challenges the caller was invited to, and ended ones still in their
      // grace time; neither counts against the host's limit.
      if (c.record.challengerId == call.userId && c.record.state == "RUNNING")
        ++running;
    }
  if (running >= options_.maxRunningPerHost) {
    reply(Result::Fail(errc::kDenied, "too many running challenges"));
    return;
  }

  // The server's clock decides: a device's end time is only a wish.
  const int64_t now = core_.NowMs();
  int64_t end = now + options_.defaultLifetimeMs;
  // A fixed lifetime wins without endTime being read at all.
  if (options_.fixedLifetimeMs > 0) {
    end = now + options_.fixedLifetimeMs;
  } else if (a.contains(proto::backend::key::kEndTime)) {
    auto asked = ParseUtcInstant(a[proto::backend::key::kEndTime].get<std::string>());
    if (!asked) {
      reply(Result::Fail(errc::kBadArgs,
                         "endTime must be a UTC instant such as "
                         "2026-01-31T12:00:00Z"));
      return;
    }
    // A readable end outside the allowed span is not an error, the default stays. If at least
    // 60000 ms are required and the end asked for is 10000 ms ahead, the challenge ends at now +
    // defaultLifetimeMs.
    if (*asked >= now + options_.minLifetimeMs && *asked <= now + options_.maxLifetimeMs)
      end = *asked;
  }
  int64_t start = now;
  if (a.contains(proto::backend::key::kStartTime)) {
    auto asked = ParseUtcInstant(a[proto::backend::key::kStartTime].get<std::string>());
    if (!asked) {
      reply(Result::Fail(errc::kBadArgs, "startTime must be a UTC instant"));
      return;
    }
    // A start in the past becomes now, and one after the end becomes the end. std::clamp needs now
    // <= end, so the lifetimes in the options must not be negative.
    start = std::clamp(*asked, now, end);
  }

  ChallengeRecord record;
  record.challengeId = RandomHex(12);
  record.shortCode = kChallengeShortCode;
  record.challengerId = call.userId;
  record.message = message;
  record.minPlayers = minPlayers;
  record.maxPlayers = maxPlayers;
  record.createdAtMs = now;
  record.startAtMs = start;
  record.endAtMs = end;
  for (const auto& id : invited)
    record.players.push_back({id, "INVITED"});

  const std::string host = call.userId;
  // The callback gets copies of the host id and the friends function, so the storage work does not
  // touch the service or the call.
  SocialFriendsFn friends = friends_;
  core_.WithStorage(
      "",
      [record, host, friends, hostFriends](Storage& s) mutable -> Result {
        auto hostAccount = s.FindAccount(host);
        if (!hostAccount)
          return Result::Fail(errc::kNotFound, "no such player");
        // The list given by the caller comes first, then the lookup function. With neither the
        // list is empty and every invitation is denied.
        const std::vector<std::string> socialFriends = hostFriends ? *hostFriends
                                                       : friends   ? friends(host)
                                                                   : std::vector<std::string>{};
        json people = json::object();
        people[host] = {{"name", hostAccount->displayName},
                        {proto::backend::key::kExternalIds, hostAccount->externalIds}};
        json devices = json::object();
        for (const auto& p : record.players) {
          auto account = s.FindAccount(p.userId);
          // One unknown or refused player fails the whole challenge. The record is written after
          // this loop, so nothing is left behind for the others.
          if (!account)
            return Result::Fail(errc::kNotFound, "no player " + p.userId);
          // Only the host's game friends: the social network says who they are.
          auto fb = account->externalIds.find(kProvider);
          if (account->isBot || fb == account->externalIds.end() ||
              std::find(socialFriends.begin(), socialFriends.end(), fb->second) ==
                  socialFriends.end())
            return Result::Fail(errc::kDenied, "player " + p.userId + " is not a game friend");
          people[p.userId] = {{"name", account->displayName},
                              {proto::backend::key::kExternalIds, account->externalIds}};
          // The push ids are collected in the same storage work and travel in the Result, so
          // sending the pushes needs no second visit.
          json ids = json::array();
          for (const PushDevice& d : s.PushDevicesOf(p.userId))
            ids.push_back(d.pushId);
          devices[p.userId] = ids;
        }
        s.CreateChallenge(record);
        return Result::Ok({{"people", people}, {"devices", devices}});
      },
      [weak = weak_from_this(), record, reply = std::move(reply)](Result r) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        if (!r.ok) {
          reply(std::move(r));
          return;
        }
        Live live;
        live.record = record;
        for (auto& [id, person] : r.response["people"].items())
          live.people[id] = {
              person["name"].get<std::string>(),
              person[proto::backend::key::kExternalIds].get<std::map<std::string, std::string>>()};
        const std::string id = record.challengeId;
        // Adopted before the reply, so the id is already known to the service when the host gets
        // it.
        self->Adopt(std::move(live));
        reply(Result::Ok({{proto::backend::key::kChallengeInstanceId, id}}));
        const Live& c = self->live_.at(id);
        json issued = {{"challenge", self->ChallengeJson(c)},
                       {proto::backend::key::kMessage, record.message}};
        const std::string hostName = c.people.count(record.challengerId)
                                         ? c.people.at(record.challengerId).name
                                         : std::string();
        for (const auto& p : record.players) {
          // Each invited player gets the message through the core. The loop below additionally
          // queues one push for each registered device, if there is a dispatcher; a player with
          // two devices gets two.
          self->core_.Push(p.userId, proto::backend::notify::kOnChallengeIssued, issued);
          if (!self->push_)
            continue;
          for (const json& pushId : r.response["devices"][p.userId]) {
            PushMessage m;
            m.pushId = pushId.get<std::string>();
            m.title = "Quorvela";
            m.body = hostName + " has challenged you to play Quorvela in " + record.message;
            m.data = {{"challengeId", id}, {"type", "challengeIssued"}};
            self->push_->Enqueue(std::move(m));
          }
        }
      });
}

// ---- accept, decline, withdraw ----

void ChallengeService::Answer(const Call& call, Reply reply, bool accept) {
  // The order of the checks decides which error a player sees. An ended challenge stays in live_
  // until Forget, so a late answer hears that it is closed; after that it is simply not found.
  const std::string id = call.args[proto::backend::key::kChallengeInstanceId].get<std::string>();
  auto it = live_.find(id);
  if (it == live_.end()) {
    reply(Result::Fail(errc::kNotFound, "no such challenge"));
    return;
  }
  Live& c = it->second;
  auto player = std::find_if(c.record.players.begin(), c.record.players.end(),
                             [&](const ChallengePlayer& p) { return p.userId == call.userId; });
  // The host is not among the players, as Create refuses self-invitation, so a host who tries to
  // answer is denied here.
  if (player == c.record.players.end()) {
    reply(Result::Fail(errc::kDenied, "this challenge was not issued to you"));
    return;
  }
  // The clock is checked besides the state, because the timer that sets EXPIRED may run a little
  // after the end.
  if (c.record.state != "RUNNING" || core_.NowMs() >= c.record.endAtMs) {
    reply(Result::Fail(errc::kClosed, c.record.state == "WITHDRAWN" ? "the challenge was withdrawn"
                                                                    : "the challenge has expired"));
    return;
  }
  if (player->state != "INVITED") {
    reply(Result::Fail(errc::kAnswered, "you have answered this challenge already"));
    return;
  }
  const std::string state = accept ? "ACCEPTED" : "DECLINED";
  // Changed before the write, which is why the callback below has to undo it on failure.
  player->state = state;
  const std::string user = call.userId;
  // Taken in memory at once, so a second answer racing the write is refused.
  core_.WithStorage(
      "",
      [id, user, state](Storage& s) -> Result {
        s.SetChallengePlayerState(id, user, state);
        return Result::Ok();
      },
      [weak = weak_from_this(), id, user, accept, reply = std::move(reply)](Result r) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        // Looked up again, since the challenge may have been forgotten while the write was
        // waiting; the reference from before must not be used here.
        auto it = self->live_.find(id);
        // Putting the player back to INVITED lets them answer again, where otherwise they would be
        // told they had answered already.
        if (!r.ok) {
          if (it != self->live_.end())
            for (auto& p : it->second.record.players)
              if (p.userId == user)
                p.state = "INVITED";
          reply(std::move(r));
          return;
        }
        reply(accept ? Result::Ok({{proto::backend::key::kChallengeInstanceId, id}})
                     : Result::Ok());
        // The answer is stored and confirmed even if the challenge has left memory; there is just
        // nobody to notify from here.
        if (it == self->live_.end())
          return;
        const Live& c = it->second;
        json data = {{"challenge", self->ChallengeJson(c)}};
        // The state is set already, so Members includes the player who has just accepted, and they
        // get the notice too. A refusal is told to the host alone.
        if (accept)
          self->Tell(self->Members(c), proto::backend::notify::kOnChallengeAccepted, data);
        else
          self->Tell({c.record.challengerId}, proto::backend::notify::kOnChallengeDeclined, data);
      });
}

// Only the host can end a challenge early, and only while it is RUNNING. The entry stays in live_
// after that, so players who answer late learn that it was withdrawn; its end timer removes it
// later.
void ChallengeService::Withdraw(const Call& call, Reply reply) {
  const std::string id = call.args[proto::backend::key::kChallengeInstanceId].get<std::string>();
  auto it = live_.find(id);
  if (it == live_.end()) {
    reply(Result::Fail(errc::kNotFound, "no such challenge"));
    return;
  }
  Live& c = it->second;
  if (c.record.challengerId != call.userId) {
    reply(Result::Fail(errc::kDenied, "only the host may withdraw a challenge"));
    return;
  }
  if (c.record.state != "RUNNING") {
    reply(Result::Fail(errc::kClosed, "the challenge is over already"));
    return;
  }
  // Taken in memory at once, so answers racing the write are refused; the
  // host hears it once it is stored (it shares the commit of whatever else
  // is waiting), and the players after that.
  c.record.state = "WITHDRAWN";
  core_.WithStorage(
      "",
      [id](Storage& s) -> Result {
        s.SetChallengeState(id, "WITHDRAWN");
        return Result::Ok();
      },
      [weak = weak_from_this(), id, reply = std::move(reply)](Result r) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        auto it = self->live_.find(id);
        if (!r.ok) {
          // The withdrawal is undone only if the state is still the one set above, so another
          // change made meanwhile is not overwritten.
          if (it != self->live_.end() && it->second.record.state == "WITHDRAWN")
            it->second.record.state = "RUNNING";
          reply(std::move(r));
          return;
        }
        reply(Result::Ok());
        if (it == self->live_.end())
          return;
        const Live& c = it->second;
        json data = {{"challenge", self->ChallengeJson(c)}};
        // The host is left out because the reply tells them, and those who declined have no more
        // part in the challenge.
        std::vector<std::string> told;
        for (const auto& p : c.record.players)
          if (p.state != "DECLINED")
            told.push_back(p.userId);
        self->Tell(told, proto::backend::notify::kOnChallengeWithdrawn, data);
      });
}

// The end timer arrives here for withdrawn challenges too. They skip the block that stores and
// announces the expiry and go straight to the timer for Forget.
void ChallengeService::Expire(const std::string& id) {
  auto it = live_.find(id);
  if (it == live_.end())
    return;
  Live& c = it->second;
  if (c.record.state == "RUNNING") {
    // A timer that fires early (a clock set back) comes again at the end.
    if (core_.NowMs() < c.record.endAtMs) {
      ScheduleEnd(id, c.record.endAtMs);
      return;
    }
    // Set before ChallengeJson is called, so the notice shows the final state.
    c.record.state = "EXPIRED";
    Persist([id](Storage& s) { s.SetChallengeState(id, "EXPIRED"); });
    json data = {{"challenge", ChallengeJson(c)}};
    std::vector<std::string> told{c.record.challengerId};
    for (const auto& p : c.record.players)
      if (p.state != "DECLINED")
        told.push_back(p.userId);
    Tell(told, proto::backend::notify::kOnChallengeExpired, data);
  }
  // Measured from the planned end, not from now: with an end at 100000, a grace of 5000 and the
  // clock at 100020, the delay is 4980.
  After(c.record.endAtMs + options_.graceMs - core_.NowMs(),
        [id](ChallengeService& s) { s.Forget(id); });
}

// Takes the challenge out of memory and does not touch the storage, where old ones are purged by
// Load. The record is still needed to find the players, so live_ is erased last.
void ChallengeService::Forget(const std::string& id) {
  auto it = live_.find(id);
  if (it == live_.end())
    return;
  auto drop = [&](const std::string& user) {
    auto u = byUser_.find(user);
    if (u == byUser_.end())
      return;
    u->second.erase(id);
    // Users with no challenge left lose their entry, so byUser_ does not grow with everyone who
    // ever played.
    if (u->second.empty())
      byUser_.erase(u);
  };
  drop(it->second.record.challengerId);
  for (const auto& p : it->second.record.players)
    drop(p.userId);
  live_.erase(it);
}

// ---- listChallenges ----

void ChallengeService::List(const Call& call, Reply reply) {
  if (call.args[proto::backend::key::kShortCode].get<std::string>() != kChallengeShortCode) {
    reply(Result::Fail(errc::kBadArgs, "unknown shortCode"));
    return;
  }
  if (call.args[proto::backend::key::kState].get<std::string>() !=
      proto::backend::value::kReceived) {
    reply(Result::Fail(errc::kBadArgs, "state must be \"RECEIVED\""));
    return;
  }
  // Always the caller's own: there is no argument that names another player.
  json list = json::array();
  const int64_t now = core_.NowMs();
  if (auto it = byUser_.find(call.userId); it != byUser_.end()) {
    // The pointers lead into live_ and hold only while nothing is erased from it; they are used up
    // before this call ends.
    std::vector<const Live*> found;
    for (const auto& id : it->second) {
      const Live& c = live_.at(id);
      // The time is compared as well, so a challenge past its end is not offered even if its timer
      // has not run yet.
      if (c.record.state != "RUNNING" || now >= c.record.endAtMs)
        continue;
      // Only open invitations are listed. A challenge the caller hosts never matches, since the
      // host is not among its players.
      for (const auto& p : c.record.players)
        if (p.userId == call.userId && p.state == "INVITED")
          found.push_back(&c);
    }
    std::sort(found.begin(), found.end(), [](const Live* a, const Live* b) {
      // Oldest first; the order of ids in byUser_ says nothing about time.
      return a->record.createdAtMs < b->record.createdAtMs;
    });
    for (const Live* c : found)
      list.push_back(ChallengeJson(*c));
  }
  // No field at all when nothing is waiting: the game then tells the player
  // that the challenge it was told about has expired.
  reply(list.empty() ? Result::Ok()
                     : Result::Ok({{proto::backend::key::kChallengeInstances, list}}));
}

// ---- registerPush ----

void ChallengeService::RegisterPush(const Call& call, Reply reply) {
  // Works without the loaded challenges, so unlike the challenge calls it does not wait for Load.
  const std::string pushId = call.args[proto::backend::key::kPushId].get<std::string>();
  const std::string os = call.args[proto::backend::key::kDeviceOS].get<std::string>();
  if (!CleanText(pushId, options_.maxPushIdBytes)) {
    reply(
        Result::Fail(errc::kBadArgs, "pushId must be 1 to 4096 bytes without control characters"));
    return;
  }
  // Letters and digits only, 1 to 16 of them: "FCM" passes, "web push" fails on the space.
  if (!CleanText(os, 16) || !std::all_of(os.begin(), os.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
      })) {
    reply(Result::Fail(errc::kBadArgs, "deviceOS must be a short name such as \"FCM\""));
    return;
  }
  std::string device = core_.SessionKey(call.connection);
  // Without a session key the connection number stands in, so connection 7 is stored as
  // "connection-7".
  if (device.empty())
    device = "connection-" + std::to_string(call.connection);
  PushDevice d{call.userId, device, pushId, os, core_.NowMs()};
  const std::size_t max = options_.maxPushDevicesPerUser;
  // No state in memory depends on this write, so the reply itself is the second callback and
  // passes the storage's result to the caller.
  core_.WithStorage(
      "",
      [d, max](Storage& s) -> Result {
        s.SavePushDevice(d, max);
        return Result::Ok();
      },
      std::move(reply));
}

// ---- the "Notification" event ----

bool ChallengeService::Agreed(const std::string& caller, const std::string& userId) const {
  // True if both are members of the same challenge, as host or by accepting; a mere invitation is
  // not enough. Two players who accepted the same host's challenge agree with each other as well.
  // The state is not looked at, so an ended challenge counts until Forget removes it.
  if (caller == userId)
    return true;
  auto it = byUser_.find(caller);
  if (it == byUser_.end())
    return false;
  for (const auto& id : it->second) {
    const Live& c = live_.at(id);
    std::vector<std::string> members = Members(c);
    if (std::find(members.begin(), members.end(), caller) != members.end() &&
        std::find(members.begin(), members.end(), userId) != members.end())
      return true;
  }
  return false;
}

// Announces the start of the caller's own challenges whose members include all of userIds. With
// members [H, A, B] the list [H, A] matches and [H, C] does not.
void ChallengeService::MatchRegistered(const std::string& caller,
                                       const std::vector<std::string>& userIds) {
  auto it = byUser_.find(caller);
  if (it == byUser_.end())
    return;
  for (const auto& id : it->second) {
    Live& c = live_.at(id);
    // The flag makes the notice go out once, however often the same match is registered.
    if (c.record.challengerId != caller || c.started)
      continue;
    std::vector<std::string> members = Members(c);
    const bool all = std::all_of(userIds.begin(), userIds.end(), [&](const std::string& u) {
      return std::find(members.begin(), members.end(), u) != members.end();
    });
    if (!all)
      continue;
    c.started = true;
    Tell(members, proto::backend::notify::kOnChallengeStarted, {{"challenge", ChallengeJson(c)}});
  }
}

void ChallengeService::Notification(const EventCall& ev, Reply reply) {
  // The attributes are checked for presence and type here, before any of them is used. Nothing is
  // sent until the whole list has passed, so one refused player means that nobody is told.
  const json& a = ev.attributes;
  auto players = a.find(proto::backend::key::kPlayers);
  auto message = a.find(proto::backend::key::kMessage);
  // The limit is the invited players plus the host, the largest party one challenge can have.
  if (players == a.end() || !players->is_array() || players->empty() ||
      players->size() > options_.maxInvited + 1) {
    reply(Result::Fail(errc::kBadArgs, "players must list one to six user ids"));
    return;
  }
  if (message == a.end() || !message->is_string() ||
      (*message != proto::backend::value::kGameStarted &&
       *message != proto::backend::value::kGameStopped)) {
    reply(Result::Fail(errc::kBadArgs, "message must be \"Game Starded\" or \"Game Stoped\""));
    return;
  }
  std::vector<std::string> targets;
  for (const json& p : *players) {
    if (!p.is_string() || p.get<std::string>().empty() ||
        p.get<std::string>().size() > kMaxUserIdBytes) {
      reply(Result::Fail(errc::kBadArgs, "players must list user ids"));
      return;
    }
    const std::string id = p.get<std::string>();
    // The sender and repeated ids are skipped without an error. If only the sender is listed,
    // nobody is told and the reply is still a success.
    if (id == ev.userId || std::find(targets.begin(), targets.end(), id) != targets.end())
      continue;
    // Only players who share a challenge with the sender: nobody else's
    // game can be started or stopped from here.
    if (!Agreed(ev.userId, id)) {
      reply(Result::Fail(errc::kDenied, "player " + id + " shares no challenge with you"));
      return;
    }
    targets.push_back(id);
  }
  // The sender is who signed in, whatever the client wrote.
  json data = {{proto::backend::key::kScriptMessage,
                {{proto::backend::key::kAlert, message->get<std::string>()},
                 {proto::backend::key::kSender, ev.userId}}},
               {proto::backend::key::kExtCode, proto::backend::event::kNotification}};
  Tell(targets, proto::backend::notify::kOnScriptMessage, data);
  reply(Result::Ok());
}

}  // namespace qv::server
