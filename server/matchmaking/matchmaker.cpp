/*
 * Gathers players into matches of six, with bots for empty seats, and has MatchFactory open them.
 * RequestMatchmaking reads the account and Join puts the player in the group's open company, which
 * forms a match when full or closes when its window ends. RtMatch turns named players into a
 * pending match and CreateBot adds bots until it is full. Both routes meet in Open, which tracks
 * people as opening, then as running, and reports back through a callback. Timers and storage
 * answers look their objects up again by id or key, because things may have changed since.
 */
#include "qv/server/matchmaking/matchmaker.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>

#include "qv/protocol/backend_names.h"

namespace qv::server {

using nlohmann::json;

namespace {

constexpr size_t kMaxUserIdBytes = 64;

// The ids are sorted so that the same people named in any order share one key: group A0 with y, x
// and with x, y both give "A0", "x", "y" joined by newlines. The list is taken by value because it
// is reordered.
std::string PendingKey(const std::string& group, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string key = group;
  for (auto& id : ids) {
    key += '\n';
    key += id;
  }
  return key;
}

// The group is part of the key, so a player can have a last named match in each group.
std::string NamedKey(const std::string& userId, const std::string& group) {
  return userId + '\n' + group;
}

// The pointer leads into the given object and is good for as long as that object is; null means
// the attribute is absent.
const json* Attribute(const json& attributes, const char* name) {
  auto it = attributes.find(name);
  return it == attributes.end() ? nullptr : &*it;
}

std::optional<std::string> GroupAttribute(const json& attributes, const char* name) {
  const json* g = Attribute(attributes, name);
  // The type is tested before the value is read, as reading a string from another JSON type
  // throws. Absent, mistyped and invalid groups all come out as nullopt.
  if (!g || !g->is_string() || !MatchFactory::ValidGroup(g->get<std::string>()))
    return std::nullopt;
  return g->get<std::string>();
}

}  // namespace

// Group "A0" and number 3 give "botA03". Accounts are found by this name in storage and in bots_,
// so a changed form would lead to a new set of accounts.
std::string BotAccountName(const std::string& group, int botNo) {
  return "bot" + group + std::to_string(botNo);
}

Matchmaker::Matchmaker(BackendCore& core, MatchFactory& factory, ScheduleFn schedule,
                       MatchmakingOptions options)
    : core_(core),
      factory_(factory),
      schedule_(std::move(schedule)),
      options_(options),
      botRandom_(options_.botDrawSeed) {}

// Picks the account number behind each bot seat. The numbers from 1 up are each listed once, so
// two seats cannot get the same bot. With a seed of 0 there is no shuffle and the seats get 1, 2,
// 3 and so on.
Matchmaker::BotAccounts Matchmaker::DrawBotAccounts() {
  std::array<int, bots::kAccountsPerGroup> all{};
  std::iota(all.begin(), all.end(), 1);
  if (options_.botDrawSeed != 0)
    std::shuffle(all.begin(), all.end(), botRandom_);
  BotAccounts seats{};
  std::copy_n(all.begin(), seats.size(), seats.begin());
  return seats;
}

std::shared_ptr<Matchmaker> InstallMatchmaking(BackendCore& core, MatchFactory& factory,
                                               ScheduleFn schedule, MatchmakingOptions options) {
  // The object must be owned by a shared_ptr before Install runs, because Install calls
  // shared_from_this.
  auto m = std::make_shared<Matchmaker>(core, factory, std::move(schedule), options);
  m->Install();
  return m;
}

void Matchmaker::After(int64_t delayMs, std::function<void(Matchmaker&)> fn) {
  // A timer may outlive the matchmaker (a server shutting down): it then does
  // nothing.
  schedule_(delayMs, [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock())
      fn(*self);
  });
}

OpSpec Matchmaker::RequestShape() {
  return {proto::backend::op::kRequestMatchmaking,
          {{proto::backend::key::kMatchShortCode, ArgType::kString, true, 64},
           {proto::backend::key::kMatchGroup, ArgType::kString, true, 8},
           {proto::backend::key::kSkill, ArgType::kInteger, false},
           {proto::backend::key::kAction, ArgType::kString, false, 16}},
          true};
}

void Matchmaker::Install() {
  // The request and event handlers share ownership of the matchmaker and so keep it alive for as
  // long as the core holds them. The disconnect handler takes a weak pointer instead.
  auto self = shared_from_this();
  core_.RegisterOp(RequestShape(), [self](const Call& call, Reply reply) {
    self->RequestMatchmaking(call, std::move(reply));
  });
  core_.RegisterEvent(proto::backend::event::kRtMatch, [self](const EventCall& ev, Reply reply) {
    self->RtMatch(ev, std::move(reply));
  });
  core_.RegisterEvent(proto::backend::event::kCreateBot, [self](const EventCall& ev, Reply reply) {
    self->CreateBot(ev, std::move(reply));
  });
  core_.OnDisconnect([weak = weak_from_this()](uint64_t connection, const std::string& userId) {
    if (auto me = weak.lock())
      me->Disconnected(connection, userId);
  });
  EnsureBots();
}

// ---- bot accounts ----

void Matchmaker::EnsureBots() {
  // Called at installation, after a failed load and when a bot is asked for too early, so it does
  // nothing while the accounts are there or already being loaded.
  if (BotsReady() || botsLoading_)
    return;
  botsLoading_ = true;
  core_.WithStorage(
      "",
      [](Storage& s) -> Result {
        json list = json::array();
        for (const char* round : {"A", "B", "C"}) {
          for (const char* language : {"0", "1"}) {
            std::string group = std::string(round) + language;
            for (int n = 1; n <= bots::kAccountsPerGroup; ++n) {
              std::string name = BotAccountName(group, n);
              auto found = s.FindAccountByName(name);
              // An account that has the name but is not a bot is not accepted. If the create below
              // does not yield a bot either, the whole load fails and is tried again later.
              if (!found || !found->isBot) {
                try {
                  found = s.CreateAccount(name, true);
                } catch (const StorageError& e) {
                  // Another server made it between our look and our create.
                  if (e.code() != StorageError::Code::kConflict)
                    throw;
                  found = s.FindAccountByName(name);
                }
              }
              if (!found || !found->isBot)
                return Result::Fail(errc::kInternal, "bot account missing");
              list.push_back({{"name", name}, {"userId", found->userId}});
            }
          }
        }
        return Result::Ok({{"bots", list}});
      },
      [weak = weak_from_this()](Result r) {
        auto self = weak.lock();
        if (!self)
          return;
        // Cleared before the outcome is looked at; otherwise the retry would see a load in
        // progress and return at once.
        self->botsLoading_ = false;
        if (!r.ok) {
          spdlog::error("matchmaking: bot accounts not ready, retrying");
          self->After(self->options_.botRetryMs, [](Matchmaker& m) { m.EnsureBots(); });
          return;
        }
        for (auto& b : r.response["bots"]) {
          Account a;
          a.userId = b["userId"].get<std::string>();
          a.displayName = b["name"].get<std::string>();
          a.isBot = true;
          // Keyed by account name, which is how Open and CreateBot find a bot from its group and
          // number.
          self->bots_[a.displayName] = a;
        }
      });
}

std::optional<std::string> Matchmaker::BotUserId(const std::string& name) const {
  auto it = bots_.find(name);
  if (it == bots_.end())
    return std::nullopt;
  return it->second.userId;
}

bool Matchmaker::IsWaiting(const std::string& userId) const {
  auto it = companyOf_.find(userId);
  // Each id in companyOf_ must have its company in companies_, as at() throws otherwise; the two
  // maps are changed together. A company that has closed but is still kept does not count as
  // waiting.
  return it != companyOf_.end() && companies_.at(it->second).waiting;
}

bool Matchmaker::InRunningMatch(const std::string& userId) const {
  return runningOf_.count(userId) > 0;
}

// ---- requestMatchmaking ----

void Matchmaker::RequestMatchmaking(const Call& call, Reply reply) {
  const std::string code = call.args.at(proto::backend::key::kMatchShortCode).get<std::string>();
  const std::string group = call.args.at(proto::backend::key::kMatchGroup).get<std::string>();
  const std::string action = call.args.value(proto::backend::key::kAction, std::string());
  if (code != kRandomMatchShortCode) {
    reply(Result::Fail(errc::kBadArgs, "unknown matchShortCode"));
    return;
  }
  if (!MatchFactory::ValidGroup(group)) {
    reply(Result::Fail(errc::kBadArgs, "matchGroup must be A, B or C followed by 0 or 1"));
    return;
  }
  if (action == proto::backend::value::kCancel) {
    // Cancelling also withdraws the player's agreement to any pending match.
    Leave(call.userId);
    DropPendingWith(call.userId);
    reply(Result::Ok());
    return;
  }
  if (!action.empty()) {
    reply(Result::Fail(errc::kBadArgs, "unknown action"));
    return;
  }

  // Asking again for the same group while waiting keeps the player's place.
  if (auto it = companyOf_.find(call.userId); it != companyOf_.end()) {
    // This holds for a company that is still open. A member of a closed one, or of another
    // group's, goes on below and is moved by Join.
    const Company& c = companies_.at(it->second);
    if (c.waiting && c.group == group) {
      reply(Result::Ok());
      return;
    }
  }

  // The ticket tells this request from a later one of the same player. If ticket 7 is still
  // reading the account when ticket 8 replaces it, the first answer finds 8, replies Ok and does
  // not join; the second one does.
  const uint64_t ticket = nextId_++;
  joining_[call.userId] = {ticket, call.connection};
  const std::string userId = call.userId;
  const uint64_t connection = call.connection;
  core_.WithStorage(
      "",
      [userId](Storage& s) -> Result {
        auto a = s.FindAccount(userId);
        if (!a)
          return Result::Fail(errc::kNotFound, "no such player");
        return Result::Ok(
            {{"displayName", a->displayName}, {proto::backend::key::kExternalIds, a->externalIds}});
      },
      [weak = weak_from_this(), userId, group, ticket, connection,
       reply = std::move(reply)](Result r) {
        auto self = weak.lock();
        if (!self)
          return;
        auto j = self->joining_.find(userId);
        const bool current = j != self->joining_.end() && j->second.ticket == ticket;
        // The entry is removed only by the request it belongs to, so an outdated answer leaves the
        // newer request in place.
        if (current)
          self->joining_.erase(j);
        if (!r.ok) {
          reply(std::move(r));
          return;
        }
        // Answered first: the client's countdown starts with the answer, and
        // the first update follows it.
        reply(Result::Ok());
        if (!current)
          return;  // cancelled, left or asked again in the meantime
        Member m;
        m.userId = userId;
        m.displayName = r.response["displayName"].get<std::string>();
        m.externalIds =
            r.response[proto::backend::key::kExternalIds].get<std::map<std::string, std::string>>();
        // Kept so that Disconnected can tell the connection that joined from another one of the
        // same player.
        m.connection = connection;
        self->Join(std::move(m), group);
      });
}

void Matchmaker::Join(Member member, const std::string& group) {
  // Copied first, because member is moved into the company further down while the id is still
  // needed.
  const std::string userId = member.userId;
  // A player who asks again has moved on: from its last match, from another
  // company, and from pending matches it had agreed to.
  if (auto r = runningOf_.find(userId); r != runningOf_.end())
    runningOf_.erase(r);
  Leave(userId);
  DropPendingWith(userId);

  uint64_t id;
  // Looked up after Leave, which may have removed the group's open company by taking out its last
  // member.
  if (auto open = openCompany_.find(group); open != openCompany_.end()) {
    id = open->second;
  } else {
    id = nextId_++;
    companies_[id] = Company{group, {}, true};
    openCompany_[group] = id;
    // The timer carries the id, not a reference. Ids count up and are not reused, so a timer for a
    // company that is gone finds nothing, or finds it no longer waiting.
    After(options_.windowMs, [id](Matchmaker& m) { m.WindowClosed(id); });
  }
  Company& c = companies_.at(id);
  c.members.push_back(std::move(member));
  companyOf_[userId] = id;
  // Forming the match can remove the company before returning, so c must not be used afterwards.
  if (c.members.size() >= kSeatsPerMatch) {
    // The sixth arrival is told by onMatchFound itself.
    FormFromCompany(id);
    return;
  }
  // Everybody in the company is told, the newcomer included, and nobody is listed as removed.
  Tell(c, {});
}

// Also ends a request whose account is still being read: with its joining_ entry gone, the answer
// finds no ticket and does not join.
void Matchmaker::Leave(const std::string& userId) {
  joining_.erase(userId);
  auto it = companyOf_.find(userId);
  if (it == companyOf_.end())
    return;
  const uint64_t id = it->second;
  companyOf_.erase(it);
  Company& c = companies_.at(id);
  std::erase_if(c.members, [&](const Member& m) { return m.userId == userId; });
  // The last member takes the company along. The group's open entry is erased just for a waiting
  // company, because once this one has closed the entry may belong to a newer company.
  if (c.members.empty()) {
    if (c.waiting)
      openCompany_.erase(c.group);
    companies_.erase(id);
    return;
  }
  // Those who remain hear who left. The player who left is already out of the list and gets
  // nothing.
  if (c.waiting)
    Tell(c, {userId});
}

// The connection must match, not the user alone: a player who has come back on connection 9 keeps
// the place when the old connection 4 is reported closed.
void Matchmaker::Disconnected(uint64_t connection, const std::string& userId) {
  if (userId.empty())
    return;
  if (auto j = joining_.find(userId); j != joining_.end() && j->second.connection == connection)
    joining_.erase(j);
  auto it = companyOf_.find(userId);
  if (it == companyOf_.end())
    return;
  const Company& c = companies_.at(it->second);
  if (!c.waiting)
    return;  // a pending company's host may still fill its seats
  for (const Member& m : c.members)
    if (m.userId == userId && m.connection == connection) {
      // Leave changes the member list being looped over and may erase the company, so the method
      // returns straight after it.
      Leave(userId);
      return;
    }
}

// One message is built for all members, with the full list of who is in now; removed names those
// who have just gone and is empty when someone joined.
void Matchmaker::Tell(const Company& company, const std::vector<std::string>& removed) {
  json participants = json::array();
  for (const Member& m : company.members)
    participants.push_back({{"id", m.userId},
                            {"displayName", m.displayName},
                            {"online", core_.IsOnline(m.userId)},
                            {proto::backend::key::kExternalIds, m.externalIds}});
  json data = {{proto::backend::key::kParticipants, participants},
               {proto::backend::key::kRemovedPlayers, removed}};
  for (const Member& m : company.members)
    core_.Push(m.userId, proto::backend::notify::kOnMatchUpdated, data);
}

void Matchmaker::WindowClosed(uint64_t companyId) {
  auto it = companies_.find(companyId);
  // A company that filled up or emptied before its window ended is left alone.
  if (it == companies_.end() || !it->second.waiting)
    return;
  Company& c = it->second;
  // The members stay in the closed company so that one of them can name the others through
  // RtMatch; agreement to play is read from it. ForgetCompanyLater sets how long that lasts.
  c.waiting = false;
  openCompany_.erase(c.group);
  for (const Member& m : c.members)
    core_.Push(m.userId, proto::backend::notify::kOnMatchNotFound, json::object());
  ForgetCompanyLater(companyId);
}

void Matchmaker::ForgetCompanyLater(uint64_t companyId) {
  After(options_.pendingLifetimeMs, [companyId](Matchmaker& m) { m.ForgetCompany(companyId); });
}

void Matchmaker::ForgetCompany(uint64_t companyId) {
  auto it = companies_.find(companyId);
  if (it == companies_.end())
    return;
  for (const Member& member : it->second.members) {
    auto of = companyOf_.find(member.userId);
    // A member who has since moved to another company keeps that newer entry.
    if (of != companyOf_.end() && of->second == companyId)
      companyOf_.erase(of);
  }
  companies_.erase(it);
}

void Matchmaker::FormFromCompany(uint64_t companyId) {
  Company& c = companies_.at(companyId);
  // With the entry gone, the next arrival in this group starts a new company instead of becoming a
  // seventh member.
  if (c.waiting)
    openCompany_.erase(c.group);
  // Closed to arrivals while its match opens (a relay process may take a
  // moment to answer); its members stay in it until the match is found.
  c.waiting = false;
  // Copies, because the answer may come inside Open and erase the company that c refers to while
  // the names are still in use.
  const std::vector<Member> members = c.members;
  const std::string group = c.group;
  Open(group, members, {}, [companyId, members](Matchmaker& m, bool opened) {
    if (opened) {
      m.ForgetCompany(companyId);
      return;
    }
    // No relay took the match: the company is told, as when its window
    // closes short of six, and stays for its host to name again.
    for (const Member& member : members)
      m.core_.Push(member.userId, proto::backend::notify::kOnMatchNotFound, json::object());
    m.ForgetCompanyLater(companyId);
  });
}

// ---- rt_match and createBot ----

void Matchmaker::RtMatch(const EventCall& ev, Reply reply) {
  // Turns a host's list of players into a pending match, or finds the one that exists already.
  // Each listed player must share the caller's company in this group or have agreed through a
  // challenge, and none may be in a running match. Until all of that is checked, nothing but the
  // caller's last named match is changed.
  const json* users = Attribute(ev.attributes, proto::backend::key::kUsersId);
  auto group = GroupAttribute(ev.attributes, proto::backend::key::kRoundMain);
  if (!users || !users->is_array() || users->empty() || users->size() > kSeatsPerMatch) {
    reply(Result::Fail(errc::kBadArgs, "users_id must list one to six user ids"));
    return;
  }
  if (!group) {
    reply(Result::Fail(errc::kBadArgs, "round_main must be A, B or C followed by 0 or 1"));
    return;
  }
  std::vector<std::string> ids;
  for (const json& u : *users) {
    if (!u.is_string() || u.get<std::string>().empty() ||
        u.get<std::string>().size() > kMaxUserIdBytes) {
      reply(Result::Fail(errc::kBadArgs, "users_id must list user ids"));
      return;
    }
    std::string id = u.get<std::string>();
    // Repeated ids are dropped: x, x, y counts as two players. The limit of six was applied to the
    // list as sent, repeats included.
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(std::move(id));
  }
  if (std::find(ids.begin(), ids.end(), ev.userId) == ids.end()) {
    reply(Result::Fail(errc::kDenied, "the caller must be one of users_id"));
    return;
  }

  // A match of these players is being opened on a relay process: another
  // host's request for it is answered as the first one was.
  if (std::any_of(ids.begin(), ids.end(),
                  [&](const std::string& id) { return openingOf_.count(id) > 0; })) {
    reply(Result::Ok());
    return;
  }
  const std::string key = PendingKey(*group, ids);
  // The same people in the same group are already pending, as when two hosts send the same list.
  // No second match is made; it just becomes the one this caller named last.
  if (auto found = pendingByKey_.find(key); found != pendingByKey_.end()) {
    lastNamed_[NamedKey(ev.userId, *group)] = found->second;
    reply(Result::Ok());
    return;
  }

  // Everybody named must have agreed to play with the caller.
  const Company* company = nullptr;
  if (auto c = companyOf_.find(ev.userId); c != companyOf_.end()) {
    company = &companies_.at(c->second);
    // A company in another group shows no agreement to play in this one.
    if (company->group != *group)
      company = nullptr;
  }
  std::vector<Member> people;
  std::vector<std::string> fromChallenge;  // agreed through a challenge, not a company
  for (const std::string& id : ids) {
    const Member* member = nullptr;
    if (company)
      for (const Member& m : company->members)
        if (m.userId == id)
          member = &m;
    if (InRunningMatch(id)) {
      reply(Result::Fail(errc::kDenied, "a listed player is in a running match"));
      return;
    }
    if (member) {
      people.push_back(*member);
      continue;
    }
    // Asked for each listed player outside the caller's company, which includes the caller's own
    // id when it has no company in this group. Without an agreement callback such players are
    // refused.
    if (!agreed_ || !agreed_(ev.userId, id)) {
      reply(Result::Fail(errc::kDenied, "not every listed player agreed to play with the caller"));
      return;
    }
    // The account's name is not known yet and is filled in after the storage read below.
    Member m;
    m.userId = id;
    people.push_back(std::move(m));
    fromChallenge.push_back(id);
  }
  // Company members brought their names along when they joined, so no account has to be read.
  if (fromChallenge.empty()) {
    MakePending(ev.userId, *group, key, std::move(people), false, std::move(reply));
    return;
  }
  // Friends of a challenge come with their accounts' names, as company
  // members do.
  core_.WithStorage(
      "",
      [fromChallenge](Storage& s) -> Result {
        json found = json::object();
        for (const auto& id : fromChallenge) {
          auto a = s.FindAccount(id);
          if (!a)
            return Result::Fail(errc::kNotFound, "no player " + id);
          found[id] = {{"displayName", a->displayName},
                       {proto::backend::key::kExternalIds, a->externalIds}};
        }
        return Result::Ok({{"found", found}});
      },
      [weak = weak_from_this(), caller = ev.userId, group = *group, key, people,
       reply = std::move(reply)](Result r) mutable {
        auto self = weak.lock();
        if (!self)
          return;
        if (!r.ok) {
          reply(std::move(r));
          return;
        }
        for (Member& m : people) {
          // Company members are not in the result and keep the name they already have.
          if (!r.response["found"].contains(m.userId))
            continue;
          const json& a = r.response["found"][m.userId];
          m.displayName = a["displayName"].get<std::string>();
          m.externalIds =
              a[proto::backend::key::kExternalIds].get<std::map<std::string, std::string>>();
        }
        // Things may have moved while the accounts were read.
        if (auto found = self->pendingByKey_.find(key); found != self->pendingByKey_.end()) {
          self->lastNamed_[NamedKey(caller, group)] = found->second;
          reply(Result::Ok());
          return;
        }
        // Tested a second time, since a match with one of these players may have opened during the
        // read.
        for (const Member& m : people)
          if (self->InRunningMatch(m.userId)) {
            reply(Result::Fail(errc::kDenied, "a listed player is in a running match"));
            return;
          }
        self->MakePending(caller, group, key, std::move(people), true, std::move(reply));
      });
}

void Matchmaker::MakePending(const std::string& caller, const std::string& group,
                             const std::string& key, std::vector<Member> people, bool challenge,
                             Reply reply) {
  // Collected before people is moved into the pending match, because registered_ needs the ids at
  // the end.
  std::vector<std::string> ids;
  for (const Member& m : people)
    ids.push_back(m.userId);
  const uint64_t id = nextId_++;
  // The bot accounts are drawn once, with the match, so a given bot_no stands for the same account
  // however often it is asked for.
  pending_[id] = PendingMatch{group, std::move(people), {}, key, DrawBotAccounts()};
  pendingByKey_[key] = id;
  lastNamed_[NamedKey(caller, group)] = id;
  // Six people need no bots, so the match is opened at once and needs no expiry timer.
  if (pending_.at(id).people.size() >= kSeatsPerMatch) {
    FormFromPending(id);
  } else {
    After(options_.pendingLifetimeMs, [id](Matchmaker& m) { m.DropPending(id); });
    if (challenge) {
      // Friends who are fewer than six wait one matchmaking window, as a
      // company does; then the host is told to fill the seats with bots.
      After(options_.windowMs, [id](Matchmaker& m) {
        // The match may have been formed or dropped before the window ended, so it is looked up
        // again and a missing one is passed over.
        auto p = m.pending_.find(id);
        if (p == m.pending_.end())
          return;
        for (const Member& member : p->second.people)
          m.core_.Push(member.userId, proto::backend::notify::kOnMatchNotFound, json::object());
      });
    }
  }
  reply(Result::Ok());
  if (challenge && registered_)
    registered_(caller, ids);
}

std::optional<uint64_t> Matchmaker::PendingOfCaller(const std::string& caller,
                                                    const std::string& group) {
  auto has = [&](const PendingMatch& p) {
    return p.group == group && std::any_of(p.people.begin(), p.people.end(),
                                           [&](const Member& m) { return m.userId == caller; });
  };
  // The pending match the caller named last, else the newest it belongs to.
  if (auto named = lastNamed_.find(NamedKey(caller, group)); named != lastNamed_.end()) {
    auto p = pending_.find(named->second);
    // The remembered match may be gone, so it is checked before it is used.
    if (p != pending_.end() && has(p->second))
      return p->first;
  }
  // Ids count up, so the largest is the newest: of pending matches 12 and 15 that both list the
  // caller, 15 is chosen.
  std::optional<uint64_t> best;
  for (auto& [id, p] : pending_)
    if (has(p) && (!best || id > *best))
      best = id;
  return best;
}

void Matchmaker::CreateBot(const EventCall& ev, Reply reply) {
  // Adds one bot to the caller's pending match and opens the match once people and bots make six.
  // A repeated request, or one from a second host whose match has moved on to opening or running,
  // is answered Ok without adding anything.
  const json* no = Attribute(ev.attributes, proto::backend::key::kBotNo);
  auto group = GroupAttribute(ev.attributes, proto::backend::key::kMatchGp);
  // The number is compared at 64 bits before it is narrowed to an index, so a huge value is
  // refused and not cut down into the valid range.
  if (!no || !no->is_number_integer() || no->get<int64_t>() < 1 ||
      no->get<int64_t>() > kBotsPerGroup) {
    reply(Result::Fail(errc::kBadArgs, "bot_no must be a whole number from 1 to 5"));
    return;
  }
  if (!group) {
    reply(Result::Fail(errc::kBadArgs, "match_gp must be A, B or C followed by 0 or 1"));
    return;
  }
  if (!BotsReady()) {
    // Starts a load unless one is under way. The caller is told to come back, because the accounts
    // arrive later.
    EnsureBots();
    reply(Result::Fail(errc::kUnavailable, "bot accounts are not ready yet"));
    return;
  }
  // bot_no counts from 1 and the drawn accounts from 0, so bot 3 uses index 2.
  const auto seat = static_cast<size_t>(no->get<int64_t>() - 1);

  auto pendingId = PendingOfCaller(ev.userId, *group);
  if (!pendingId && openingOf_.count(ev.userId)) {
    reply(Result::Ok());  // its match is being opened
    return;
  }
  if (!pendingId) {
    // A second host's request for a bot that is already playing with it.
    if (auto r = runningOf_.find(ev.userId); r != runningOf_.end()) {
      const RunningMatch& match = running_.at(r->second);
      // The seat is translated through the accounts drawn for that match. The bot must really be
      // among its players; a seat that a person filled falls through to the refusal.
      auto bot = bots_.find(BotAccountName(*group, match.botAccounts[seat]));
      if (match.group == *group && bot != bots_.end() &&
          std::find(match.userIds.begin(), match.userIds.end(), bot->second.userId) !=
              match.userIds.end()) {
        reply(Result::Ok());
        return;
      }
    }
    reply(Result::Fail(errc::kNotFound, "the caller has no pending match in this group"));
    return;
  }
  PendingMatch& p = pending_.at(*pendingId);
  // Inserting the same account again changes nothing, so asking twice for one bot_no fills one
  // seat. Two people need four different bots to reach six.
  p.bots.insert(p.botAccounts[seat]);
  if (p.people.size() + p.bots.size() >= kSeatsPerMatch)
    FormFromPending(*pendingId);
  reply(Result::Ok());
}

void Matchmaker::FormFromPending(uint64_t pendingId) {
  // A copy, because DropPending erases the original. It is dropped before opening so that further
  // bot requests cannot form it again; openingOf_ answers them meanwhile.
  PendingMatch p = pending_.at(pendingId);
  DropPending(pendingId);
  const std::vector<Member> people = p.people;
  Open(
      p.group, p.people, {p.bots.begin(), p.bots.end()},
      [people](Matchmaker& m, bool opened) {
        if (opened) {
          // The people leave their companies without a word to anyone: the
          // found match tells them, and a waiting company they were still in
          // is told.
          for (const Member& member : people)
            m.Leave(member.userId);
          return;
        }
        // Their companies are kept: a host may name the match again.
        for (const Member& member : people)
          m.core_.Push(member.userId, proto::backend::notify::kOnMatchNotFound, json::object());
      },
      p.botAccounts);
}

void Matchmaker::DropPending(uint64_t pendingId) {
  auto it = pending_.find(pendingId);
  if (it == pending_.end())
    return;
  for (const Member& m : it->second.people) {
    auto named = lastNamed_.find(NamedKey(m.userId, it->second.group));
    // A player may have named another match since, and that newer entry has to survive.
    if (named != lastNamed_.end() && named->second == pendingId)
      lastNamed_.erase(named);
  }
  pendingByKey_.erase(it->second.key);
  pending_.erase(it);
}

void Matchmaker::DropPendingWith(const std::string& userId) {
  // The ids are collected first, as DropPending erases from the map this loop walks through.
  std::vector<uint64_t> drop;
  for (auto& [id, p] : pending_)
    for (const Member& m : p.people)
      if (m.userId == userId)
        drop.push_back(id);
  for (uint64_t id : drop)
    DropPending(id);
}

void Matchmaker::Open(const std::string& group, const std::vector<Member>& people,
                      const std::vector<int>& bots, OpenedFn opened,
                      const BotAccounts& botAccounts) {
  // People come first and bots after them, so with two people the bots have peer numbers from 3
  // up.
  std::vector<MatchParticipant> participants;
  for (const Member& m : people)
    participants.push_back({m.userId, m.displayName, false, m.externalIds});
  for (int n : bots) {
    // Throws if the account is not loaded. Bots get into a pending match through CreateBot, which
    // tests for that beforehand.
    const Account& a = bots_.at(BotAccountName(group, n));
    participants.push_back({a.userId, a.displayName, true, {}});
  }
  ++opening_;
  // Marked before CreateMatch is called, because the answer can come inside that call. It is a
  // count, so a player in two openings at once stays marked until both have been answered.
  for (const Member& m : people)
    ++openingOf_[m.userId];
  factory_.CreateMatch(group, participants,
                       [weak = weak_from_this(), group, people, participants, botAccounts,
                        opened = std::move(opened)](std::optional<std::string> matchId) {
                         auto self = weak.lock();
                         if (!self)
                           return;
                         // The marks are taken back first, on success and failure alike, so that
                         // opened already sees these players as no longer opening.
                         --self->opening_;
                         for (const Member& m : people)
                           if (auto it = self->openingOf_.find(m.userId);
                               it != self->openingOf_.end() && --it->second == 0)
                             self->openingOf_.erase(it);
                         if (!matchId) {
                           spdlog::error("matchmaking: a match of group {} could not be opened",
                                         group);
                           opened(*self, false);
                           return;
                         }
                         ++self->matchesFormed_;
                         // The match is entered as running before opened is called. Its user ids
                         // include the bots, which CreateBot looks for, while runningOf_ holds
                         // people alone, so a bot account is not tied to one match.
                         RunningMatch& r = self->running_[*matchId];
                         r.group = group;
                         r.botAccounts = botAccounts;
                         for (const MatchParticipant& p : participants)
                           r.userIds.push_back(p.userId);
                         for (const Member& m : people) {
                           self->runningOf_[m.userId] = *matchId;
                           // Nobody of the match can be part of another pending one.
                           self->DropPendingWith(m.userId);
                         }
                         // Players are freed after this fixed time, or earlier when they ask for a
                         // new match, since Join clears their entry.
                         self->After(self->options_.runningMatchLifetimeMs,
                                     [id = *matchId](Matchmaker& m) { m.ForgetMatch(id); });
                         opened(*self, true);
                       });
}

void Matchmaker::ForgetMatch(const std::string& matchId) {
  auto it = running_.find(matchId);
  if (it == running_.end())
    return;
  for (const std::string& userId : it->second.userIds) {
    auto r = runningOf_.find(userId);
    // A player who has gone on to another match keeps that entry. Bot ids find nothing here.
    if (r != runningOf_.end() && r->second == matchId)
      runningOf_.erase(r);
  }
  running_.erase(it);
}

void Matchmaker::CollectMetrics(MetricsText& out) const {
  // Each group starts at zero so that an empty one is still reported. The sum covers all companies
  // still held, closed ones included.
  std::map<std::string, size_t> waiting;
  for (const char* group : {"A0", "A1", "B0", "B1", "C0", "C1"})
    waiting[group] = 0;
  for (auto& [id, company] : companies_)
    waiting[company.group] += company.members.size();
  for (auto& [group, n] : waiting)
    out.Gauge("qv_matchmaking_waiting_players", "players in a matchmaking queue, by match group",
              {{"group", group}}, static_cast<double>(n));
  out.Gauge("qv_matchmaking_pending_matches", "formed matches waiting for their people", {},
            static_cast<double>(pending_.size()));
  out.Gauge("qv_matchmaking_running_matches", "matches whose players are not free yet", {},
            static_cast<double>(running_.size()));
  out.Gauge("qv_matchmaking_opening_matches", "formed matches waiting for a relay to open them", {},
            static_cast<double>(opening_));
  out.Counter("qv_matchmaking_matches_total", "matches opened", {},
              static_cast<double>(matchesFormed_));
}

}  // namespace qv::server
