/*
 * Runs one round of the game as a state machine, from waiting for players through roll call,
 * letter, word entry and the vote steps to the results. Joins, departures and packets change the
 * books and sets, then OnTick checks whether the current phase is complete or past its deadline
 * and moves on. Packets pass through Judge first, which accepts them or names the reason for the
 * drop. The books, indexed by peer id from 1, hold answers, votes and reports; Scores works from
 * them alone. The phase comparisons rely on the phases being declared in playing order.
 */
#include "qv/server/round/round_script.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "qv/protocol/bot_names.h"
#include "qv/protocol/letters.h"
#include "qv/protocol/match_packets.h"

namespace qv::round {

namespace {

using proto::DeliveryIntent;
using proto::PacketData;
using relay::DropKind;
namespace pkt = proto::pkt;

constexpr int kEnglishLetters = static_cast<int>(qv::kEnglishLetters.size());
constexpr int kArabicLetters = static_cast<int>(qv::kArabicLetters.size());
constexpr int kVoteSteps = rules::kCategoryCount;  // one per category
constexpr int kMaxRoundPoints = rules::kMaxRoundPoints;

// An empty target list addresses the whole session.
void ToAll(RelayScriptContext& ctx, int32_t op, const PacketData& data = {}) {
  ctx.Send(op, DeliveryIntent::RELIABLE, data, {});
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other rounds record letters.
// An unknown player or language gives an empty set.
std::set<int> MemoryLetterHistory::Played(const std::string& userId, int language) const {
  std::lock_guard lock(mutex_);
  auto u = played_.find(userId);
  if (u == played_.end())
    return {};
  auto l = u->second.find(language);
  return l == u->second.end() ? std::set<int>{} : l->second;
}

void MemoryLetterHistory::Record(const std::string& userId, int language, int letterIndex) {
  std::lock_guard lock(mutex_);
  played_[userId][language].insert(letterIndex);
}

void MemoryLetterHistory::RecordRound(const std::string& userId, proto::EarlierRound round) {
  std::lock_guard lock(mutex_);
  auto& list = rounds_[userId];
  // Keeps one entry per round letter for each player: a round recorded again replaces its earlier
  // result.
  std::erase_if(list, [&](const proto::EarlierRound& r) { return r.letter == round.letter; });
  list.push_back(std::move(round));
}

// Only rounds strictly before the given one count: for "C" the result can hold "A" and "B". The
// list is kept in the order of recording, hence the sort.
std::vector<proto::EarlierRound> MemoryLetterHistory::EarlierRounds(
    const std::string& userId, const std::string& roundLetter) const {
  std::lock_guard lock(mutex_);
  std::vector<proto::EarlierRound> out;
  auto it = rounds_.find(userId);
  if (it == rounds_.end())
    return out;
  for (const auto& r : it->second)
    if (r.letter < roundLetter)
      out.push_back(r);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.letter < b.letter; });
  return out;
}

RoundScript::RoundScript(std::vector<RoundSeat> seats, std::string roundLetter, RoundConfig config,
                         std::shared_ptr<LetterHistory> history, uint32_t seed)
    : seats_(std::move(seats)),
      roundLetter_(std::move(roundLetter)),
      config_(config),
      history_(std::move(history)),
      rng_(seed) {
  // A caller without a history gets a private one, so the code below can use history_ without a
  // null check.
  if (!history_)
    history_ = std::make_shared<MemoryLetterHistory>();
  // Round "A" begins a new match for everyone in it.
  if (roundLetter_ == "A")
    for (auto& s : seats_)
      if (!s.isBot)
        history_->Forget(s.userId);
}

const RoundSeat* RoundScript::SeatOf(int peerId) const {
  for (auto& s : seats_)
    if (s.peerId == peerId)
      return &s;
  return nullptr;
}

// False for a bot and also for a peer id that has no seat, so callers can pass on whatever id they
// were given.
bool RoundScript::IsHuman(int peerId) const {
  const RoundSeat* s = SeatOf(peerId);
  return s && !s->isBot;
}

std::vector<int> RoundScript::ConnectedHumans() const {
  std::vector<int> out;
  for (int p : connected_)
    if (IsHuman(p))
      out.push_back(p);
  return out;
}

// True when no human is connected at all, so a wait for everybody also ends when the last one
// goes.
bool RoundScript::AllConnectedHumansIn(const std::set<int>& peers) const {
  for (int p : ConnectedHumans())
    if (!peers.count(p))
      return false;
  return true;
}

// Searches from the back: with seats human 1, bot 2, human 3, bot 4 the host is peer 3. A list
// without humans gives 0, which is no seat.
int RoundScript::HostPeer() const {
  // The devices agree that the host is the last person of the participant list.
  for (auto it = seats_.rbegin(); it != seats_.rend(); ++it)
    if (!it->isBot)
      return it->peerId;
  return 0;
}

void RoundScript::OnPeerJoined(RelayScriptContext& ctx, int peerId) {
  // A negative value means the join clock has not begun; the first join or the first tick starts
  // it, whichever comes first.
  if (started_ < 0)
    started_ = ctx.NowMs();
  if (!IsHuman(peerId))
    return;  // the relay never lets a bot seat join
  connected_.insert(peerId);
  everJoined_.insert(peerId);
  // After the waiting phase a join only updates the sets; it does not restart anything.
  if (phase_ != Phase::kWaitingForPlayers)
    return;
  bool all = true;
  for (auto& s : seats_)
    if (!s.isBot && !connected_.count(s.peerId))
      all = false;
  // Starts the round as soon as each human seat is filled. Otherwise OnTick starts it with those
  // present when the join timeout runs out.
  if (all)
    StartRollCall(ctx, ctx.NowMs());
}

void RoundScript::OnPeerLeft(RelayScriptContext& ctx, int peerId) {
  connected_.erase(peerId);
  away_.erase(peerId);
  // Whatever the round was waiting for may now be complete.
  OnTick(ctx, ctx.NowMs());
}

void RoundScript::StartRollCall(RelayScriptContext& ctx, int64_t now) {
  phase_ = Phase::kRollCall;
  answered_.clear();
  deadline_ = now + config_.rollCallTimeoutMs;
  ToAll(ctx, pkt::roll_call::kOp);
}

void RoundScript::StartGame(RelayScriptContext& ctx, int64_t now) {
  phase_ = Phase::kLetter;
  // The same set collects roll call replies and later the stopped spinners. Without this clearing,
  // a roll call reply would count as a stopped spinner.
  answered_.clear();
  requestOpen_ = false;
  requestPeers_.clear();
  deadline_ = now + config_.joinTimeoutMs;  // for the first letter request
  ToAll(ctx, pkt::game_start::kOp);
}

// Picks a letter in three passes, each less strict than the last: one that no human of the round
// has had, then any that was not refused or just shown, then any at all. Also used to replace a
// refused letter, in which case the phase is already kSpinning.
void RoundScript::SendLetter(RelayScriptContext& ctx) {
  // Any language other than 0 uses the Arabic letters and the history kept under 1, while the
  // packet carries language_ as the device sent it.
  const int lang = language_ == 0 ? 0 : 1;
  const int size = lang == 0 ? kEnglishLetters : kArabicLetters;
  std::set<int> played = refused_;
  if (letter_)
    played.insert(*letter_);
  // Two sets are kept apart for the fallback. With five letters, letter 0 refused and 1 to 4 in
  // the players' histories, strict leaves nothing, and the second pass chooses among 1 to 4.
  std::set<int> strict = played;
  for (auto& s : seats_)
    if (!s.isBot)
      for (int i : history_->Played(s.userId, lang))
        strict.insert(i);
  std::vector<int> candidates;
  for (int i = 0; i < size; ++i)
    if (!strict.count(i))
      candidates.push_back(i);
  if (candidates.empty())
    for (int i = 0; i < size; ++i)
      if (!played.count(i))
        candidates.push_back(i);
  // The last pass guarantees at least one candidate; with an empty list, size() - 1 below would
  // wrap round to a huge index.
  if (candidates.empty())
    for (int i = 0; i < size; ++i)
      candidates.push_back(i);
  int pick = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng_)];
  letter_ = pick;
  // Recorded when the letter is picked, not when the round ends, and for absent humans too. A
  // letter refused afterwards therefore stays in the history.
  for (auto& s : seats_)
    if (!s.isBot)
      history_->Record(s.userId, lang, pick);
  // With the request closed, OnTick goes back to waiting for the spinners instead of for more
  // requests.
  requestOpen_ = false;
  phase_ = Phase::kSpinning;
  deadline_ = ctx.NowMs() + config_.spinnerTimeoutMs;
  PacketData d;
  d.SetInt(pkt::letter::kLanguage, language_).SetInt(pkt::letter::kIndex, pick);
  ToAll(ctx, pkt::letter::kOp, d);
}

// Tick n of the phase is due at phaseStart_ plus n times tickMs, so the start time and the tick
// count must be reset together.
void RoundScript::StartWordEntry(RelayScriptContext& ctx, int64_t now) {
  phase_ = Phase::kWordEntry;
  phaseStart_ = now;
  ticksSent_ = 0;
  phaseTicks_ = config_.wordEntryTicks;
  ToAll(ctx, pkt::word_entry_start::kOp);
}

void RoundScript::EndWordEntry(RelayScriptContext& ctx, int64_t now) {
  ToAll(ctx, pkt::word_entry_over::kOp);
  // Must be stored before the call below, which uses it as the moment the bots stopped typing.
  // When Stop is pressed early it is lower than the full number of ticks.
  entryTicksAtEnd_ = ticksSent_;
  RelayTypedBotWords(ctx, true);
  phase_ = Phase::kBetweenVotes;
  betweenVotesSince_ = now;
  // Zero means no vote step has begun, which is also what still lets bot words in.
  voteStep_ = 0;
  deadline_ = now + config_.voteStartTimeoutMs;
}

void RoundScript::StartVoteStep(RelayScriptContext& ctx, int64_t now) {
  // Steps count from 1 and categories from 0, so step 1 votes on category 0. The step goes up by
  // one however far ahead the announced number was.
  voteStep_++;
  phase_ = Phase::kVoting;
  phaseStart_ = now;
  ticksSent_ = 0;
  phaseTicks_ = config_.voteStepTicks;
  ToAll(ctx, pkt::votes_open::kOp);
  // Comes after the phase and step are set, because the bots' votes pass the same VotableCategory
  // check as those of the devices.
  AskBotVoter(ctx);
}

void RoundScript::EndVoteStep(RelayScriptContext& ctx, int64_t now) {
  ToAll(ctx, pkt::vote_step_over::kOp);
  // Votes on the step just ended are still taken until this time; VotableCategory checks it.
  votesCloseAt_ = now + config_.lateVoteMs;
  if (voteStep_ >= kVoteSteps) {
    phase_ = Phase::kResults;
    claims_.clear();
    deadline_ = now + config_.resultsTimeoutMs;
  } else {
    phase_ = Phase::kBetweenVotes;
    betweenVotesSince_ = now;
    deadline_ = now + config_.voteStartTimeoutMs;
  }
}

// Counts afresh from the books at each call, so a late vote changes the next result. Book p goes
// to array place p - 1, and without a letter -1 is passed on.
std::array<rules::SeatResult, rules::kSeats> RoundScript::Scores() const {
  std::array<rules::SeatRound, rules::kSeats> seats{};
  for (int p = 1; p <= rules::kSeats; ++p) {
    auto& book = books_[static_cast<size_t>(p)];
    auto& seat = seats[static_cast<size_t>(p - 1)];
    seat.answers = book.answers;
    seat.up = book.up;
    seat.down = book.down;
  }
  const auto accepted = rules::AcceptedFirstCharacters(language_, letter_.value_or(-1));
  return rules::ScoreRound(seats, accepted);
}

void RoundScript::SendResults(RelayScriptContext& ctx, int64_t now) {
  // The people still in the round, and those who finished it before they
  // left; a player who left before reporting is not ranked.
  struct Entry {
    const RoundSeat* seat;
    int points;
  };
  std::vector<Entry> ranked;
  const auto scores = Scores();
  for (auto& s : seats_) {
    if (s.isBot)
      continue;
    const auto& book = books_[static_cast<size_t>(s.peerId)];
    if (!connected_.count(s.peerId) && !book.reported)
      continue;
    // With the referee the script's own count ranks the player. Without it the device's claim
    // does, and a player with no accepted claim is left out.
    if (config_.referee) {
      ranked.push_back({&s, scores[static_cast<size_t>(s.peerId - 1)].points});
    } else if (auto c = claims_.find(s.peerId); c != claims_.end()) {
      ranked.push_back({&s, c->second});
    }
  }
  // Equal points keep the seat order: 40, 55, 40 becomes 55 followed by the two 40s as they were
  // seated.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Entry& a, const Entry& b) { return a.points > b.points; });
  // Only the packet and winners_ are cut to the maximum; the history below is written for each
  // ranked player.
  const int k = std::min(pkt::winners::kMaxEntries, static_cast<int>(ranked.size()));
  PacketData d;
  // Devices find the seat by user id: display names are not unique.
  for (int c = 0; c < k; ++c) {
    d.SetString(pkt::winners::NameField(c), ranked[static_cast<size_t>(c)].seat->userId);
    d.SetInt(pkt::winners::PointsField(c), ranked[static_cast<size_t>(c)].points);
  }
  d.SetInt(pkt::winners::kCount, k);
  ToAll(ctx, pkt::winners::kOp, d);
  // Set even when nobody is ranked, since StateFor takes its presence as the sign that the round
  // is over.
  winners_.emplace();
  for (int c = 0; c < k; ++c)
    winners_->emplace_back(ranked[static_cast<size_t>(c)].seat->userId,
                           ranked[static_cast<size_t>(c)].points);
  // What a device coming back into a later round of the match is told.
  if (history_)
    for (const Entry& e : ranked)
      history_->RecordRound(e.seat->userId, proto::EarlierRound{roundLetter_, e.points, *winners_});
  phase_ = Phase::kDone;
  deadline_ = now + config_.endGraceMs;
}

void RoundScript::Tick(RelayScriptContext& ctx, int elapsed) {
  PacketData d;
  d.SetLong(pkt::clock_tick::kScriptClock, ctx.NowMs()).SetInt(pkt::clock_tick::kElapsed, elapsed);
  ToAll(ctx, pkt::clock_tick::kOp, d);
}

// Called by the clock and also after each packet or departure, so it acts only when the current
// phase is complete or due. Calling it again with nothing due changes nothing.
void RoundScript::OnTick(RelayScriptContext& ctx, int64_t now) {
  if (started_ < 0)
    started_ = now;
  switch (phase_) {
    case Phase::kWaitingForPlayers:
      if (now - started_ >= config_.joinTimeoutMs) {
        if (ConnectedHumans().empty()) {
          phase_ = Phase::kDone;
          ctx.EndSession();
        } else {
          StartRollCall(ctx, now);
        }
      }
      break;
    case Phase::kRollCall:
      if (AllConnectedHumansIn(answered_) || now >= deadline_)
        StartGame(ctx, now);
      break;
    case Phase::kLetter:
      // An open request waits for the other devices until the gathering time ends or each
      // connected human has asked. With no request open, the same deadline_ is the limit for the
      // first one.
      if (requestOpen_ && (now >= deadline_ || AllConnectedHumansIn(requestPeers_))) {
        SendLetter(ctx);
      } else if (!requestOpen_ && now >= deadline_) {
        phase_ = Phase::kDone;  // nobody asked for a letter: the round is dead
        ctx.EndSession();
      }
      break;
    case Phase::kSpinning:
      // While a refusal is open, stopped spinners do not start word entry, and the new letter
      // comes only at the deadline, even if all have joined the request.
      if (requestOpen_) {
        if (now >= deadline_)
          SendLetter(ctx);
      } else if (AllConnectedHumansIn(answered_) || now >= deadline_) {
        StartWordEntry(ctx, now);
      }
      break;
    case Phase::kWordEntry:
    case Phase::kVoting:
      // Catches up on ticks missed by a late call. With a start at 10000, tickMs 1000, three ticks
      // sent and now at 15200, it sends ticks 4 and 5 and stops at 16000. The loop also ends when
      // the last tick changes the phase.
      while (phase_ == Phase::kWordEntry || phase_ == Phase::kVoting) {
        int64_t due = phaseStart_ + config_.tickMs * (ticksSent_ + 1);
        if (now < due)
          break;
        ++ticksSent_;
        Tick(ctx, ticksSent_);
        if (phase_ == Phase::kWordEntry)
          RelayTypedBotWords(ctx, false);
        if (ticksSent_ >= phaseTicks_) {
          if (phase_ == Phase::kWordEntry)
            EndWordEntry(ctx, now);
          else
            EndVoteStep(ctx, now);
        }
      }
      break;
    case Phase::kBetweenVotes:
      // A step nobody announced starts anyway so the others go on.
      if (now >= deadline_)
        StartVoteStep(ctx, now);
      break;
    case Phase::kResults: {
      // With nobody connected this stays true, and the results go out without waiting for the
      // deadline.
      bool all = true;
      for (int p : ConnectedHumans())
        all = all && books_[static_cast<size_t>(p)].reported;
      if (all || now >= deadline_)
        SendResults(ctx, now);
      break;
    }
    case Phase::kDone:
      if (now >= deadline_ || connected_.empty()) {
        // Zero marks the session as already ended, so later calls in this phase do not end it
        // again.
        if (deadline_ != 0)
          ctx.EndSession();
        deadline_ = 0;
      }
      break;
  }
}

// Gives the absolute time at which OnTick next has something to do without an event. The tick time
// must match the one OnTick computes, or ticks would go out late or the clock would call for
// nothing.
int64_t RoundScript::NextTickMs(int64_t nowMs) const {
  switch (phase_) {
    case Phase::kWaitingForPlayers:
      return started_ < 0 ? nowMs : started_ + config_.joinTimeoutMs;
    case Phase::kWordEntry:
    case Phase::kVoting:
      return phaseStart_ + config_.tickMs * (ticksSent_ + 1);
    case Phase::kRollCall:
    case Phase::kLetter:
    case Phase::kSpinning:
    case Phase::kBetweenVotes:
    case Phase::kResults:
    case Phase::kDone:
      return deadline_;
  }
  return nowMs;
}

// OnTick runs even for a dropped packet, after the verdict is known, so a phase change here cannot
// alter how this packet was judged.
relay::DropKind RoundScript::OnPacket(RelayScriptContext& ctx, int from, int32_t op,
                                      const PacketData& data, const std::vector<int>& targets) {
  const DropKind verdict = Judge(ctx, from, op, data, targets);
  if (verdict != DropKind::kNone)
    stats_.dropped[static_cast<size_t>(verdict)]++;
  // Whatever the round was waiting for may now be complete.
  OnTick(ctx, ctx.NowMs());
  return verdict;
}

DropKind RoundScript::Judge(RelayScriptContext& ctx, int from, int32_t op, const PacketData& data,
                            const std::vector<int>& targets) {
  const int64_t now = ctx.NowMs();
  // A device that is away or has said it is leaving is no longer in connected_, so its packets are
  // dropped until it joins again.
  if (!IsHuman(from) || !connected_.count(from))
    return DropKind::kNotItsOwn;
  // Every packet of the game goes to the whole session, the time stamp to
  // the script alone; a device that picks its audience is up to something.
  const bool toScriptOnly = targets.size() == 1 && targets.front() == 0;
  // An empty list passes for any op and {0} for any but answers and votes; {3} or {0, 3} is
  // dropped.
  if (!targets.empty() && !(toScriptOnly && op != pkt::answers::kOp && op != pkt::vote::kOp))
    return DropKind::kAddressed;
  if (pkt::bot_answers::IsHostOp(op))
    return OnBotWords(ctx, from, op, data);
  if (pkt::bot_answers::IsOp(op))
    return DropKind::kNotItsOwn;  // the script's own
  switch (op) {
    case pkt::letter_request::kOp:
      return OnLetterRequest(from, data, now);
    case pkt::spinner_stopped::kOp:
      if (phase_ != Phase::kSpinning)
        return DropKind::kLate;
      answered_.insert(from);
      return DropKind::kNone;
    case pkt::stop_pressed::kOp:
      // Stop pressed as the clock ran out crosses the script's own 5.
      if (phase_ != Phase::kWordEntry)
        return DropKind::kLate;
      // The first Stop from any connected human ends word entry for all; the next one finds the
      // phase changed and is late.
      EndWordEntry(ctx, now);
      return DropKind::kNone;
    case pkt::vote_step_begun::kOp: {
      auto step = data.GetInt(pkt::vote_step_begun::kStep);
      if (!step)
        return DropKind::kMalformed;
      if (*step < 1 || *step > kVoteSteps)
        return DropKind::kMalformed;
      // Every device announces every step; the first one in time starts it.
      if (phase_ != Phase::kBetweenVotes || *step <= voteStep_)
        return DropKind::kLate;
      // Keeps a short pause between steps: an announcement before the lead-in is over is dropped,
      // and a later one or the deadline starts the step.
      if (now - betweenVotesSince_ < config_.voteLeadInMs)
        return DropKind::kLate;
      StartVoteStep(ctx, now);
      return DropKind::kNone;
    }
    case pkt::round_points::kOp:
      return OnPoints(from, data);
    case pkt::answers::kOp:
      return OnAnswers(from, data);
    case pkt::vote::kOp:
      return OnVote(from, data, now);
    // Answered in any phase and only to the sender: its own clock value comes back unchanged
    // beside the script's.
    case pkt::time_stamp::kOp: {
      auto stamp = data.GetLong(pkt::time_stamp::kDeviceClock);
      if (!stamp)
        return DropKind::kMalformed;
      PacketData out;
      out.SetLong(pkt::time_stamp::kDeviceClock, *stamp)
          .SetLong(pkt::time_stamp::kScriptClock, now);
      ctx.Send(pkt::time_stamp::kOp, DeliveryIntent::UNRELIABLE, out, {from});
      return DropKind::kNone;
    }
    case pkt::human_count::kOp:
      if (phase_ != Phase::kRollCall)
        return DropKind::kLate;
      answered_.insert(from);
      return DropKind::kNone;
    case pkt::leaving::kOp:
      // The device is leaving: stop waiting for it.
      connected_.erase(from);
      return DropKind::kNone;
    case pkt::letter::kOp:
    case pkt::word_entry_over::kOp:
    case pkt::vote_step_over::kOp:
    case pkt::winners::kOp:
    case pkt::votes_open::kOp:
    case pkt::game_start::kOp:
    case pkt::clock_tick::kOp:
    case pkt::word_entry_start::kOp:
    case pkt::roll_call::kOp:
      return DropKind::kNotItsOwn;  // the script's own packets
    default:
      return DropKind::kMalformed;
  }
}

// In kLetter a request asks for the round's letter; in kSpinning it can be a latecomer, a refusal
// of the letter shown, or another device joining that refusal. letterRequests tells the first two
// apart.
DropKind RoundScript::OnLetterRequest(int from, const PacketData& data, int64_t now) {
  auto lang = data.GetInt(pkt::letter_request::kLanguage);
  if (!lang)
    return DropKind::kMalformed;
  auto& book = books_[static_cast<size_t>(from)];
  if (phase_ == Phase::kLetter) {
    if (!requestOpen_) {
      requestOpen_ = true;
      // The first request sets the language of the round; the language in requests that join it is
      // not used.
      language_ = *lang;
      requestPeers_.clear();
      deadline_ = now + config_.letterGatherMs;
    }
    if (!requestPeers_.insert(from).second)
      return DropKind::kRepeated;
    book.letterRequests++;
    return DropKind::kNone;
  }
  if (phase_ != Phase::kSpinning)
    return DropKind::kLate;
  // No earlier request means this device had not asked when the letter was picked. Counting the
  // packet now makes its next request a refusal.
  if (book.letterRequests == 0) {
    // A late packet of the request already answered.
    book.letterRequests++;
    requestPeers_.insert(from);
    return DropKind::kLate;
  }
  if (requestOpen_ && requestPeers_.count(from) == 0) {
    // Another device refusing the same letter joins the open request.
    requestPeers_.insert(from);
    book.letterRequests++;
    return DropKind::kNone;
  }
  // The device asked once this round already: it refuses the letter, having
  // played it earlier in the match. The script offers no letter a player
  // has had, so one refusal is all a round can need.
  if (requestOpen_ || (config_.referee && refusalsHonoured_ >= 1))
    return DropKind::kRepeated;
  // With the referee one refusal is honoured per round; without it there is no limit. The refused
  // letter goes into refused_, which SendLetter avoids as long as others remain.
  ++refusalsHonoured_;
  book.letterRequests++;
  if (letter_)
    refused_.insert(*letter_);
  requestOpen_ = true;
  requestPeers_ = {from};
  deadline_ = now + config_.letterGatherMs;
  return DropKind::kNone;
}

// Without the referee the packet passes and nothing is stored. With it, the first packet in time
// fixes the seat's answers; a field missing from it stays without a value and cannot be voted on.
DropKind RoundScript::OnAnswers(int from, const PacketData& data) {
  if (!config_.referee)
    return DropKind::kNone;
  // Devices send their words when word entry is over, once.
  if (phase_ < Phase::kBetweenVotes)
    return DropKind::kOutOfPhase;
  if (phase_ > Phase::kVoting)
    return DropKind::kLate;
  auto& book = books_[static_cast<size_t>(from)];
  if (book.answersIn)
    return DropKind::kRepeated;
  book.answersIn = true;
  for (int i = 0; i < rules::kCategoryCount; ++i)
    book.answers[static_cast<size_t>(i)] = data.GetString(pkt::answers::AnswerField(i));
  return DropKind::kNone;
}

DropKind RoundScript::OnBotWords(RelayScriptContext& ctx, int from, int32_t op,
                                 const PacketData& data) {
  const int k = pkt::bot_answers::BotOf(op);
  // Bot k is the k-th bot of the participant list, as on every device.
  const RoundSeat* bot = nullptr;
  int seen = 0;
  for (auto& s : seats_)
    if (s.isBot && seen++ == k) {
      bot = &s;
      break;
    }
  if (!bot || from != HostPeer())
    return DropKind::kNotItsOwn;
  // The host fetches them once the letter is known, and again for a letter
  // that replaced a refused one; they count until the first vote.
  if (phase_ < Phase::kSpinning)
    return DropKind::kOutOfPhase;
  if (phase_ > Phase::kBetweenVotes || voteStep_ > 0)
    return DropKind::kLate;
  PacketData out;
  std::array<std::optional<std::string>, rules::kCategoryCount> words;
  for (int c = 0; c < rules::kCategoryCount; ++c) {
    auto w = data.GetString(pkt::answers::AnswerField(c));
    // One missing field drops the whole packet; the book is not touched until all the fields have
    // been read.
    if (!w)
      return DropKind::kMalformed;
    out.SetString(pkt::answers::AnswerField(c), *w);
    words[static_cast<size_t>(c)] = *w;
  }
  auto& book = books_[static_cast<size_t>(bot->peerId)];
  if (config_.referee) {
    // Words are taken once per letter, so a second copy is a repeat, while a replacement letter
    // lets the host send new ones.
    if (book.botWordsLetter == letter_.value_or(-1))
      return DropKind::kRepeated;
    book.botWordsLetter = letter_.value_or(-1);
    // With typing on, the words wait in the book and are sent when the bot would have finished.
    // Otherwise they go out at once, like a set of finished answers.
    if (config_.botTyping) {
      std::array<std::string, rules::kCategoryCount> typing;
      for (size_t c = 0; c < typing.size(); ++c)
        typing[c] = *words[c];
      book.typing = std::move(typing);
      PlanTyping(*bot, book);
      // Words that come once the typing is over count as typed by its end.
      RelayTypedBotWords(ctx, phase_ > Phase::kWordEntry);
      return DropKind::kNone;
    }
    book.answers = std::move(words);
  }
  ToAll(ctx, pkt::bot_answers::Op(k), out);
  return DropKind::kNone;
}

// Sets category to that of the current or just ended step, but only a kNone result makes it
// usable: before the first step it is -1.
DropKind RoundScript::VotableCategory(int64_t now, int& category) const {
  category = voteStep_ - 1;
  if (phase_ == Phase::kVoting)
    return DropKind::kNone;
  if (voteStep_ == 0 || phase_ < Phase::kBetweenVotes)
    return DropKind::kOutOfPhase;
  // The step just ended: a vote already on its way still counts, until the
  // next step begins or the first device reports its points.
  bool reported = false;
  for (auto& b : books_)
    reported = reported || b.reported;
  // With a step ended at 60000 and lateVoteMs 800, votes count up to and including 60800, unless a
  // device has reported its points by then.
  if (phase_ <= Phase::kResults && now <= votesCloseAt_ && !reported)
    return DropKind::kNone;
  return DropKind::kLate;
}

// Shared by devices and bots, so both follow the same rules. The caller must have checked that
// category is in range.
DropKind RoundScript::CountVote(int voter, int target, int category, int vote) {
  if (target == voter)
    return DropKind::kSelfVote;
  if (!SeatOf(target))
    return DropKind::kMalformed;
  auto& book = books_[static_cast<size_t>(target)];
  const auto c = static_cast<size_t>(category);
  const auto& answer = book.answers[c];
  if (!answer || answer->empty())
    return DropKind::kEmptyAnswerVote;
  // One bit per voter, so peer 3 sets the value 8. Once it is set, the voter can neither vote
  // again on this answer nor change the vote.
  const auto bit = static_cast<uint8_t>(1u << voter);
  if (book.votedBy[c] & bit)
    return DropKind::kRepeated;
  book.votedBy[c] |= bit;
  (vote != 0 ? book.up : book.down)[c]++;
  return DropKind::kNone;
}

DropKind RoundScript::OnVote(int from, const PacketData& data, int64_t now) {
  if (!config_.referee)
    return DropKind::kNone;
  auto target = data.GetInt(pkt::vote::kTarget);
  auto vote = data.GetInt(pkt::vote::kValue);
  auto header = data.GetString(pkt::vote::kCategory);
  if (!target || !vote || !header || (*vote != 0 && *vote != 1) || *target < 1 ||
      *target > rules::kSeats)
    return DropKind::kMalformed;
  // The vote names its category by header, which must be the open one: in step 3 the index is 2,
  // so index 1 is late and index 3 is a wrong step.
  const int named = rules::CategoryIndex(*header);
  if (named < 0)
    return DropKind::kMalformed;
  int category = 0;
  if (DropKind why = VotableCategory(now, category); why != DropKind::kNone)
    return why;
  // A vote for a step already over left its device before that step ended
  // and came slowly (a loaded relay or a slow link): it no longer counts, but
  // it is no foul, or honest devices would be expelled for the relay's
  // delays. Nobody votes in a step that has not begun.
  if (named < category)
    return DropKind::kLate;
  if (named != category)
    return DropKind::kWrongStep;
  return CountVote(from, *target, category, *vote);
}

// Counts the vote before sending it, so the devices see only votes that entered the books. The
// packet names the bot, because the script sends it on the bot's behalf.
DropKind RoundScript::CastBotVote(RelayScriptContext& ctx, int botPeer, int targetPeer, bool vote) {
  const RoundSeat* bot = SeatOf(botPeer);
  if (!bot || !bot->isBot)
    return DropKind::kNotItsOwn;
  int category = 0;
  if (DropKind why = VotableCategory(ctx.NowMs(), category); why != DropKind::kNone)
    return why;
  if (DropKind why = CountVote(botPeer, targetPeer, category, vote ? 1 : 0); why != DropKind::kNone)
    return why;
  PacketData out;
  out.SetInt(pkt::vote::kTarget, targetPeer)
      .SetInt(pkt::vote::kValue, vote ? 1 : 0)
      .SetString(pkt::vote::kCategory,
                 std::string(proto::kCategories[static_cast<size_t>(category)].header))
      .SetInt(pkt::vote::kBotVoter, botPeer);
  ToAll(ctx, pkt::vote::kOp, out);
  return DropKind::kNone;
}

void RoundScript::PlanTyping(const RoundSeat& bot, SeatBook& book) {
  // A bot of a higher level starts sooner and types faster; even the best
  // takes a few seconds a word, and a slow one may not finish in time.
  const int level = std::clamp(bots::LevelOf(bot.name), 1, 12);
  // Level 1 gives 1.21 and level 12 gives 0.77 of the entry time. With 60 ticks, a level 12 bot
  // has a scale of 46.2 and finishes its first word between ticks 5 and 13.
  const double scale = config_.wordEntryTicks * (1.25 - 0.04 * level);
  std::uniform_real_distribution<double> start(0.10, 0.28), gap(0.05, 0.15);
  std::array<size_t, rules::kCategoryCount> order{};
  std::iota(order.begin(), order.end(), size_t{0});
  // A shuffled order means that a bot cut short does not always miss the same last categories.
  std::shuffle(order.begin(), order.end(), rng_);
  double at = start(rng_) * scale;
  for (size_t c : order) {
    // At least 1, so no word counts as typed at tick 0, the time RelayTypedBotWords assumes before
    // word entry.
    book.typedAtTick[c] = std::max(1, static_cast<int>(std::ceil(at)));
    at += gap(rng_) * scale;
  }
}

// Sends each bot's words in one packet, either when the last is typed or when word entry is over,
// and moves them into the answers that are scored.
void RoundScript::RelayTypedBotWords(RelayScriptContext& ctx, bool typingOver) {
  const int now = typingOver ? entryTicksAtEnd_ : phase_ == Phase::kWordEntry ? ticksSent_ : 0;
  int k = -1;
  for (auto& s : seats_) {
    if (!s.isBot)
      continue;
    // Counted before the typing check, so that k stays the bot's number in the seat list, the same
    // one OnBotWords uses.
    ++k;
    auto& book = books_[static_cast<size_t>(s.peerId)];
    if (!book.typing)
      continue;
    const bool done = std::all_of(book.typedAtTick.begin(), book.typedAtTick.end(),
                                  [now](int t) { return t <= now; });
    if (!done && !typingOver)
      continue;
    PacketData out;
    for (size_t c = 0; c < book.answers.size(); ++c) {
      // A word not finished in time becomes an empty string: with words due at ticks 5, 12 and 20
      // and a Stop at 14, the third goes out blank.
      std::string w = book.typedAtTick[c] <= now ? (*book.typing)[c] : std::string();
      out.SetString(pkt::answers::AnswerField(static_cast<int>(c)), w);
      book.answers[c] = std::move(w);
    }
    // Clearing the plan keeps the same words from being sent again on the next tick.
    book.typing.reset();
    ToAll(ctx, pkt::bot_answers::Op(k), out);
  }
}

void RoundScript::AskBotVoter(RelayScriptContext& ctx) {
  // Answers are stored only with the referee, and the question needs a letter, so without either
  // there is nothing to ask.
  if (!botVoter_ || !config_.referee || !letter_)
    return;
  const int category = voteStep_ - 1;
  for (auto& bot : seats_) {
    if (!bot.isBot)
      continue;
    for (auto& target : seats_) {
      const auto& answer =
          books_[static_cast<size_t>(target.peerId)].answers[static_cast<size_t>(category)];
      // Skips the bot's own answer and blank ones, which CountVote would refuse anyway.
      if (target.peerId == bot.peerId || !answer || answer->empty())
        continue;
      BotVoteQuestion q{bot.peerId, target.peerId, category, language_, *letter_, *answer};
      // No value means the bot abstains. Each bot is asked only as the step opens, so an answer
      // that arrives later gets no vote from it.
      if (auto v = botVoter_(q))
        CastBotVote(ctx, bot.peerId, target.peerId, *v);
    }
  }
}

DropKind RoundScript::OnPoints(int from, const PacketData& data) {
  auto name = data.GetString(pkt::round_points::kName);
  auto points = data.GetInt(pkt::round_points::kPoints);
  if (!name || !points)
    return DropKind::kMalformed;
  if (phase_ < Phase::kResults)
    return DropKind::kOutOfPhase;
  if (phase_ > Phase::kResults)
    return DropKind::kLate;
  // A device reports its own player only, once.
  if (*name != SeatOf(from)->name)
    return DropKind::kNotItsOwn;
  auto& book = books_[static_cast<size_t>(from)];
  if (book.reported)
    return DropKind::kRepeated;
  // Set before the claim is checked, so a false claim also counts as reported: the results stop
  // waiting for this device and late votes close.
  book.reported = true;
  if (!config_.referee) {
    // Without the script's own count only the range can be checked, both ends included. A claim
    // outside it is not stored, so SendResults does not rank the player.
    if (*points < 0 || *points > kMaxRoundPoints)
      return DropKind::kFalseClaim;
    claims_[from] = *points;
    return DropKind::kNone;
  }
  // The device is done either way; its claim stands only if it is the
  // script's own count.
  if (*points != Scores()[static_cast<size_t>(from - 1)].points)
    return DropKind::kFalseClaim;
  return DropKind::kNone;
}

}  // namespace qv::round
