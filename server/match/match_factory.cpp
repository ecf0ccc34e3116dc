/*
 * Opens a match on one of several relay shards and gives each person in it the address and signed
 * token needed to join. CreateMatch checks the players, builds the seats and the round script,
 * sorts the shards by load and hands a shared Placement to TryNext. A shard in this process
 * answers at once; a remote one answers later through Answered or TimedOut, which find the attempt
 * by number and either finish in Placed or go back to TryNext. Placed records who sits where, and
 * FindSeat and OfferSeat use those records to make a player a fresh offer.
 */
#include "qv/server/match/match_factory.h"

#include <algorithm>
#include <set>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "qv/protocol/backend_names.h"

namespace qv::server {

namespace {

// The id is an "m" followed by 24 hex digits, two for each of 12 random bytes, high half first:
// the byte 0x3f adds "3f". A failing random source throws, so no match gets a predictable id.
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

// Every round's letters come from the operating system's random source, so a
// fresh server never deals the same letters as the last one did.
uint32_t RandomSeed() {
  uint32_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
    throw std::runtime_error("no randomness for a round");
  return seed;
}

}  // namespace

// The single relay becomes a list of one shard. The options are passed on as a copy because their
// host and port are read in the same argument list, whose order of evaluation is not fixed; a move
// could empty them first.
MatchFactory::MatchFactory(relay::RelayServer& relay, relay::MatchTokenSigner signer,
                           MatchFactoryOptions options, PushFn push, OnlineFn online,
                           ClockFn nowSeconds)
    : MatchFactory({MatchShard{&relay, options.relayHost, options.relayPort}}, std::move(signer),
                   options, std::move(push), std::move(online), std::move(nowSeconds)) {}

// letters_ is made once and shared by the rounds of this factory, so letters are remembered from
// one match to the next even without a letter store.
MatchFactory::MatchFactory(std::vector<MatchShard> shards, relay::MatchTokenSigner signer,
                           MatchFactoryOptions options, PushFn push, OnlineFn online,
                           ClockFn nowSeconds)
    : shards_(std::move(shards)),
      signer_(std::move(signer)),
      options_(std::move(options)),
      push_(std::move(push)),
      online_(std::move(online)),
      now_(std::move(nowSeconds)),
      letters_(std::make_shared<round::MemoryLetterHistory>()) {}

// Exactly two characters, case sensitive: "B1" passes, "b1" and "B10" do not. Code below reads
// group[0] without checking and relies on this having been asked first.
bool MatchFactory::ValidGroup(const std::string& group) {
  return group.size() == 2 && (group[0] == 'A' || group[0] == 'B' || group[0] == 'C') &&
         (group[1] == '0' || group[1] == '1');
}

// The participant list is the same for each recipient; the token is what differs. Peer ids are the
// list index plus one, so the third participant is peer 3 both in the list and in its token, and
// they must agree with the seats CreateMatch numbers the same way.
nlohmann::json MatchFactory::MatchFoundFor(const std::string& matchId,
                                           const std::vector<MatchParticipant>& participants,
                                           size_t recipient, const MatchShard& shard,
                                           bool askPresence) const {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < participants.size(); ++i) {
    auto& p = participants[i];
    nlohmann::json external = nlohmann::json::object();
    for (auto& [k, v] : p.externalIds)
      external[k] = v;
    // Online is true just when presence was asked for, the participant is a person, a presence
    // callback is set and it says yes. In the other cases it is false, which then means "not
    // known" as much as "away".
    list.push_back(
        {{proto::backend::key::kParticipantId, p.userId},
         {proto::backend::key::kDisplayName, p.displayName},
         {proto::backend::key::kPeerId, static_cast<int>(i) + 1},
         {proto::backend::key::kOnline, askPresence && !p.isBot && online_ && online_(p.userId)},
         {proto::backend::key::kExternalIds, external}});
  }
  // The claims tie the token to one match, user, peer number and shard, and it expires
  // tokenLifetimeSeconds from now, so each call yields a token with a new lifetime.
  relay::MatchTokenClaims claims{matchId, participants[recipient].userId,
                                 static_cast<int>(recipient) + 1,
                                 now_() + options_.tokenLifetimeSeconds, shard.Id()};
  return {{proto::backend::key::kMatchId, matchId},
          {proto::backend::key::kHost, shard.host},
          {proto::backend::key::kPort, shard.port},
          {proto::backend::key::kAccessToken, signer_.Issue(claims)},
          {proto::backend::key::kParticipants, list}};
}

// Bad input is answered with nullopt before this returns. Otherwise done gets the match id or
// nullopt once the shards have been tried, which may be inside this call or later, so callers must
// be ready for both.
void MatchFactory::CreateMatch(const std::string& group,
                               const std::vector<MatchParticipant>& participants, CreatedFn done,
                               const ScriptFn& script) {
  if (!ValidGroup(group) || participants.empty() || participants.size() > 6) {
    done(std::nullopt);
    return;
  }
  std::set<std::string> ids;
  bool anyPerson = false;
  for (auto& p : participants) {
    // A user id listed twice is refused because seats are recorded by user id, and the second seat
    // would overwrite the first.
    if (p.userId.empty() || !ids.insert(p.userId).second) {
      done(std::nullopt);
      return;
    }
    anyPerson = anyPerson || !p.isBot;
  }
  if (!anyPerson) {
    done(std::nullopt);
    return;
  }

  // The placement lives on the heap because a remote shard may answer after this method has
  // returned.
  auto placement = std::make_shared<Placement>();
  Placement& p = *placement;
  p.matchId = RandomMatchId();
  p.group = group;
  p.participants = participants;
  p.done = std::move(done);
  for (size_t i = 0; i < participants.size(); ++i) {
    auto& person = participants[i];
    // The relay and the round script each get their own seat list. Both number from one in
    // participant order, bots included, so a peer number means the same player in each.
    p.seats.push_back({person.userId, static_cast<int>(i) + 1, person.isBot});
    p.roundSeats.push_back(
        {person.userId, person.displayName, static_cast<int>(i) + 1, person.isBot});
  }
  // A script function that returns null falls through to the ordinary round script below.
  if (script)
    p.script = script(group, p.roundSeats);
  std::shared_ptr<round::LetterHistory> letters = letters_;
  if (!p.script && storeLetters_) {
    auto stored = std::make_shared<StoredLetterHistory>(storeLetters_);
    stored->KeepRoundsIn(letters_);
    // Round A starts the match afresh (its script forgets the players' letters).
    if (group[0] != 'A') {
      std::vector<std::string> users;
      for (auto& person : participants)
        users.push_back(person.userId);
      // Load just hands over the read. The letters are merged in when storage delivers them, so
      // the script can be built before they are there.
      stored->Load(users);
    }
    letters = stored;
  }
  if (!p.script) {
    // The round script gets the round letter without the language digit: "B1" is passed as "B".
    auto roundScript = std::make_unique<round::RoundScript>(p.roundSeats, group.substr(0, 1),
                                                            options_.round, letters, RandomSeed());
    if (options_.botVoter)
      roundScript->SetBotVoter(options_.botVoter);
    p.script = std::move(roundScript);
  }
  // Least loaded first; a shard without room for the match's people is never
  // tried, and one that refuses (it filled up meanwhile) hands on to the next.
  // A test's own script runs only on a shard of this process.
  size_t people = 0;
  // Bots take no room on a relay here: two people and four bots need room for two.
  for (auto& person : participants)
    people += person.isBot ? 0 : 1;
  std::vector<MatchShard> all = shards_;
  if (remote_ && !script) {
    for (auto& shard : remote_())
      all.push_back(std::move(shard));
  }
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < all.size(); ++i) {
    // A relay in this process reports its load now; a remote shard is judged by the load that came
    // with its entry.
    relay::RelayLoad load = all[i].relay ? all[i].relay->Load() : all[i].load;
    if (!load.Full(people))
      order.emplace_back(load.Fill(), i);
  }
  // The sort is stable, so equally loaded shards keep their list order and this process's own come
  // before remote ones. Fills of 0.5, 0.2 and 0.5 are tried as indexes 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Each index occurs once in order, so moving the shard out of the local list is fine. With no
  // candidates, TryNext goes straight to the nullopt answer.
  for (auto& [fill, i] : order)
    p.candidates.push_back(std::move(all[i]));
  TryNext(placement);
}

// Continues at p.next, so a candidate is tried at most once however often this is called. Local
// shards are tried in a loop; asking a remote shard ends the call, and its refusal or timeout
// calls this again.
void MatchFactory::TryNext(const std::shared_ptr<Placement>& placement) {
  Placement& p = *placement;
  while (p.next < p.candidates.size()) {
    const MatchShard& shard = p.candidates[p.next++];
    if (shard.relay != nullptr) {
      // The script moves into the session only when the shard takes it.
      // Rounds B and C carry on a match; a shard that is behind still takes them.
      if (p.script &&
          shard.relay->CreateSession(p.matchId, p.seats, std::move(p.script), p.group[0] != 'A')) {
        Placed(p, shard);
        return;
      }
      continue;
    }
    // Once a process has let an attempt time out, its other shards are skipped too, which saves
    // waiting out the same timeout again.
    if (!shard.open || p.silent.count(shard.process))
      continue;
    // A relay process elsewhere: asked, and answered later. The timer goes
    // first, so that an answer given at once finds its attempt.
    const uint64_t attempt = nextAttempt_++;
    // The attempt is stored under its number before anything can answer it, since Answered ignores
    // numbers it does not find.
    attempts_[attempt] = Attempt{placement, shard, false};
    ++waiting_;
    // The callbacks below carry a bare this, so they test this weak pointer first; it expires with
    // the factory.
    std::weak_ptr<int> life = life_;
    // Without a scheduler, or with a timeout of zero or less, no timer is set and the placement
    // waits for the shard's answer.
    if (schedule_ && options_.remoteOpenTimeoutMs > 0)
      schedule_(options_.remoteOpenTimeoutMs, [this, life, attempt] {
        if (!life.expired())
          TimedOut(attempt);
      });
    shard.open(p.matchId, p.group, p.roundSeats, [this, life, attempt](bool opened) {
      if (!life.expired())
        Answered(attempt, opened);
    });
    return;
  }
  // No shard took it.
  CreatedFn done = std::move(p.done);
  if (done)
    done(std::nullopt);
}

void MatchFactory::Answered(uint64_t attempt, bool opened) {
  auto it = attempts_.find(attempt);
  if (it == attempts_.end())
    return;
  // The attempt is taken out of the map before it is acted on, so a second answer with the same
  // number finds nothing and cannot place the match twice.
  Attempt a = std::move(it->second);
  attempts_.erase(it);
  if (a.late) {
    // The match went on without this shard: a session it opened now has
    // nobody coming, and the match must not run twice.
    if (opened) {
      ++lateOpened_;
      spdlog::warn("match: relay {} opened match {} after it went elsewhere; ending it there",
                   a.shard.process, a.placement->matchId);
      if (a.shard.abandon)
        a.shard.abandon(a.placement->matchId);
    }
    return;
  }
  // Late attempts return above because TimedOut has already taken them off waiting_.
  --waiting_;
  if (opened) {
    ++opened_;
    Placed(*a.placement, a.shard);
    return;
  }
  ++refused_;
  TryNext(a.placement);
}

void MatchFactory::TimedOut(uint64_t attempt) {
  auto it = attempts_.find(attempt);
  if (it == attempts_.end() || it->second.late)
    return;  // answered in time
  // The entry stays in the map, marked late, so that an answer arriving afterwards is recognised
  // and a session opened too late can be ended.
  Attempt& a = it->second;
  a.late = true;
  --waiting_;
  ++timedOut_;
  spdlog::warn("match: relay {} did not open match {} within {} ms; trying the next shard",
               a.shard.process, a.placement->matchId, options_.remoteOpenTimeoutMs);
  if (a.shard.timedOut)
    a.shard.timedOut();
  // The copied pointer keeps the placement at hand while TryNext adds to attempts_.
  std::shared_ptr<Placement> placement = a.placement;
  placement->silent.insert(a.shard.process);
  TryNext(placement);
}

// Seats are recorded before the players are told, so a client that asks for its seat right after
// the push finds it. The caller's done comes last and is moved out, so it runs once.
void MatchFactory::Placed(Placement& p, const MatchShard& placed) {
  const std::vector<MatchParticipant>& participants = p.participants;
  {
    std::lock_guard lock(seatedMutex_);
    for (size_t i = 0; i < participants.size(); ++i)
      if (!participants[i].isBot)
        seatedOf_[participants[i].userId] = Seated{p.matchId, p.group, participants, i, placed};
  }
  // The token lifetime is turned into milliseconds for the shared record: 60 seconds become 60000.
  if (sharedSeats_.share)
    for (size_t i = 0; i < participants.size(); ++i)
      if (!participants[i].isBot)
        sharedSeats_.share(participants[i].userId,
                           SeatRecord(Seated{p.matchId, p.group, participants, i, placed}),
                           options_.tokenLifetimeSeconds * 1000);
  for (size_t i = 0; i < participants.size(); ++i)
    if (!participants[i].isBot)
      push_(participants[i].userId, proto::backend::notify::kOnMatchFound,
            MatchFoundFor(p.matchId, participants, i, placed));
  CreatedFn done = std::move(p.done);
  if (done)
    done(p.matchId);
}

void MatchFactory::CollectMetrics(MetricsText& out) const {
  out.Gauge("qv_match_remote_opens_waiting",
            "matches waiting for a relay process to open their session", {},
            static_cast<double>(waiting_));
  // An attempt that times out and is then opened after all counts under both "timed_out" and
  // "opened_late", so the outcomes can add up to more than the attempts made.
  for (const auto& [outcome, n] : {std::pair<const char*, uint64_t>{"opened", opened_},
                                   {"refused", refused_},
                                   {"timed_out", timedOut_},
                                   {"opened_late", lateOpened_}})
    out.Counter("qv_match_remote_opens_total",
                "sessions asked of relay processes, by how the answer came", {{"outcome", outcome}},
                static_cast<double>(n));
}

// The shard is written as id, host and port, because its relay pointer and callbacks mean nothing
// in another process. SeatFrom reads the same key names, so the two must change together.
nlohmann::json MatchFactory::SeatRecord(const Seated& seated) {
  nlohmann::json people = nlohmann::json::array();
  for (const MatchParticipant& p : seated.participants)
    people.push_back({{"userId", p.userId},
                      {"displayName", p.displayName},
                      {"isBot", p.isBot},
                      {"externalIds", p.externalIds}});
  return {{"matchId", seated.matchId},
          {"group", seated.group},
          {"seat", seated.seat},
          {"participants", people},
          {"shard",
           {{"id", seated.shard.Id()}, {"host", seated.shard.host}, {"port", seated.shard.port}}}};
}

// A missing key or a value of the wrong type throws inside and comes out as nullopt, so a damaged
// record counts as no record.
std::optional<MatchFactory::Seated> MatchFactory::SeatFrom(const nlohmann::json& record) const {
  try {
    Seated seated;
    seated.matchId = record.at("matchId").get<std::string>();
    seated.group = record.at("group").get<std::string>();
    seated.seat = record.at("seat").get<size_t>();
    for (const auto& p : record.at("participants")) {
      MatchParticipant person{p.at("userId").get<std::string>(),
                              p.at("displayName").get<std::string>(), p.at("isBot").get<bool>(),
                              p.at("externalIds").get<std::map<std::string, std::string>>()};
      seated.participants.push_back(std::move(person));
    }
    // The seat is an index from zero: with three participants 0 to 2 pass and 3 is refused, which
    // keeps the later lookups by seat in range.
    if (!ValidGroup(seated.group) || seated.matchId.empty() ||
        seated.seat >= seated.participants.size())
      return std::nullopt;
    const auto& shard = record.at("shard");
    const std::string id = shard.at("id").get<std::string>();
    // The shard as this process reaches it: one of its own, one of a relay
    // process it knows (which it can ask about the seat), or only its address.
    for (const MatchShard& own : shards_)
      if (own.Id() == id)
        seated.shard = own;
    if (seated.shard.relay == nullptr && remote_)
      for (MatchShard& far : remote_())
        if (far.Id() == id)
          seated.shard = std::move(far);
    // With neither a relay here nor a way to ask one, the bare address remains, and OfferSeat then
    // makes its offer without asking.
    if (seated.shard.relay == nullptr && !seated.shard.seatOpen) {
      seated.shard.id = id;
      seated.shard.host = shard.at("host").get<std::string>();
      seated.shard.port = shard.at("port").get<uint16_t>();
    }
    return seated;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<MatchFactory::Seated> MatchFactory::FindSeat(const std::string& userId) const {
  // The record every node shares is the newest: the match may have been
  // formed by another node. This process's own is for when there is none.
  std::optional<Seated> shared;
  if (sharedSeats_.find)
    if (auto record = sharedSeats_.find(userId))
      shared = SeatFrom(*record);
  if (shared) {
    // Relays count seats from one, so seat 0 is asked about as peer 1. A seat on a remote shard is
    // returned unchecked, as asking takes a callback; OfferSeat does that.
    if (shared->shard.relay != nullptr &&
        !shared->shard.relay->SeatOpen(shared->matchId, static_cast<int>(shared->seat) + 1))
      return std::nullopt;
    return shared;
  }
  std::lock_guard lock(seatedMutex_);
  auto it = seatedOf_.find(userId);
  if (it == seatedOf_.end())
    return std::nullopt;
  const MatchShard& shard = it->second.shard;
  if (shard.relay != nullptr &&
      !shard.relay->SeatOpen(it->second.matchId, static_cast<int>(it->second.seat) + 1)) {
    // A closed seat is dropped from the map on the way, so the next lookup ends at once.
    seatedOf_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void MatchFactory::OfferSeat(const std::string& userId, Seated seated, OfferFn done) const {
  auto offer = [this, userId, seated, done](std::optional<bool> open) {
    // An empty optional does not equal false, so an unknown answer still leads to an offer; a
    // definite no is what ends it.
    if (open == false) {
      std::lock_guard lock(seatedMutex_);
      auto it = seatedOf_.find(userId);
      // The player may have been seated in a newer match while the relay was being asked. That
      // seat must stay, hence the match id is compared.
      if (it != seatedOf_.end() && it->second.matchId == seated.matchId)
        seatedOf_.erase(it);
      done(std::nullopt);
      return;
    }
    nlohmann::json found =
        MatchFoundFor(seated.matchId, seated.participants, seated.seat, seated.shard);
    found[proto::backend::key::kGroup] = seated.group;
    done(std::move(found));
  };
  if (seated.shard.relay == nullptr && seated.shard.seatOpen) {
    std::weak_ptr<int> life = life_;
    seated.shard.seatOpen(seated.matchId, static_cast<int>(seated.seat) + 1,
                          [life, offer](std::optional<bool> open) {
                            if (!life.expired())
                              offer(open);
                          });
    return;
  }
  // Reached for a relay in this process, which FindSeat has already asked, and for a shard known
  // just by its address.
  offer(std::nullopt);
}

}  // namespace qv::server
