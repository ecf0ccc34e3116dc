#include "qv/server/round/round_script.h"

#include <algorithm>

namespace qv::round {

namespace {

using proto::DeliveryIntent;
using proto::PacketData;

constexpr int kEnglishLetters = 26;
constexpr int kArabicLetters = 28;
constexpr int kVoteSteps = 5;
constexpr int kMaxRoundPoints = 50;

void ToAll(RelayScriptContext& ctx, int32_t op, const PacketData& data = {}) {
  ctx.Send(op, DeliveryIntent::RELIABLE, data, {});
}

}  // namespace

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

RoundScript::RoundScript(std::vector<RoundSeat> seats, std::string roundLetter, RoundConfig config,
                         std::shared_ptr<LetterHistory> history, uint32_t seed)
    : seats_(std::move(seats)),
      roundLetter_(std::move(roundLetter)),
      config_(config),
      history_(std::move(history)),
      rng_(seed) {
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

bool RoundScript::AllConnectedHumansIn(const std::set<int>& peers) const {
  for (int p : ConnectedHumans())
    if (!peers.count(p))
      return false;
  return true;
}

int RoundScript::HostPeer() const {
  // The devices agree that the host is the last person of the participant list.
  for (auto it = seats_.rbegin(); it != seats_.rend(); ++it)
    if (!it->isBot)
      return it->peerId;
  return 0;
}

void RoundScript::OnPeerJoined(RelayScriptContext& ctx, int peerId) {
  if (started_ < 0)
    started_ = ctx.NowMs();
  if (!IsHuman(peerId))
    return;  // the relay never lets a bot seat join
  connected_.insert(peerId);
  everJoined_.insert(peerId);
  if (phase_ != Phase::kWaitingForPlayers)
    return;
  bool all = true;
  for (auto& s : seats_)
    if (!s.isBot && !connected_.count(s.peerId))
      all = false;
  if (all)
    StartRollCall(ctx, ctx.NowMs());
}

void RoundScript::OnPeerLeft(RelayScriptContext& ctx, int peerId) {
  connected_.erase(peerId);
  // Whatever the round was waiting for may now be complete.
  OnTick(ctx, ctx.NowMs());
}

void RoundScript::StartRollCall(RelayScriptContext& ctx, int64_t now) {
  phase_ = Phase::kRollCall;
  answered_.clear();
  deadline_ = now + config_.rollCallTimeoutMs;
  ToAll(ctx, 200);
}

void RoundScript::StartGame(RelayScriptContext& ctx, int64_t now) {
  phase_ = Phase::kLetter;
  answered_.clear();
  requestOpen_ = false;
  requestPeers_.clear();
  deadline_ = now + config_.joinTimeoutMs;  // for the first letter request
  ToAll(ctx, 100);
}

void RoundScript::SendLetter(RelayScriptContext& ctx) {
  const int lang = language_ == 0 ? 0 : 1;
  const int size = lang == 0 ? kEnglishLetters : kArabicLetters;
  std::set<int> played = refused_;
  if (letter_)
    played.insert(*letter_);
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
  if (candidates.empty())
    for (int i = 0; i < size; ++i)
      candidates.push_back(i);
  int pick = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng_)];
  letter_ = pick;
  for (auto& s : seats_)
    if (!s.isBot)
      history_->Record(s.userId, lang, pick);
  requestOpen_ = false;
  phase_ = Phase::kSpinning;
  deadline_ = ctx.NowMs() + config_.spinnerTimeoutMs;
  PacketData d;
  d.SetInt(1, language_).SetInt(2, pick);
  ToAll(ctx, 2, d);
}

void RoundScript::StartWordEntry(RelayScriptContext& ctx, int64_t now) {
  phase_ = Phase::kWordEntry;
  phaseStart_ = now;
  ticksSent_ = 0;
  phaseTicks_ = config_.wordEntryTicks;
  ToAll(ctx, 103);
}

void RoundScript::EndWordEntry(RelayScriptContext& ctx, int64_t now) {
  ToAll(ctx, 5);
  phase_ = Phase::kBetweenVotes;
  voteStep_ = 0;
  deadline_ = now + config_.voteStartTimeoutMs;
}

void RoundScript::StartVoteStep(RelayScriptContext& ctx, int64_t now) {
  voteStep_++;
  phase_ = Phase::kVoting;
  phaseStart_ = now;
  ticksSent_ = 0;
  phaseTicks_ = config_.voteStepTicks;
  ToAll(ctx, 12);
}

void RoundScript::EndVoteStep(RelayScriptContext& ctx, int64_t now) {
  ToAll(ctx, 7);
  if (voteStep_ >= kVoteSteps) {
    phase_ = Phase::kResults;
    points_.clear();
    pointsFrom_.clear();
    deadline_ = now + config_.resultsTimeoutMs;
  } else {
    phase_ = Phase::kBetweenVotes;
    deadline_ = now + config_.voteStartTimeoutMs;
  }
}

void RoundScript::SendResults(RelayScriptContext& ctx, int64_t now) {
  auto ranked = points_;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](auto& a, auto& b) { return a.second > b.second; });
  const int k = static_cast<int>(std::min<size_t>(3, ranked.size()));
  PacketData d;
  for (int c = 0; c < k; ++c) {
    d.SetString(1 + c, ranked[c].first);
    d.SetInt(4 + c, ranked[c].second);
  }
  d.SetInt(7, k);
  ToAll(ctx, 9, d);
  phase_ = Phase::kDone;
  deadline_ = now + config_.endGraceMs;
}

void RoundScript::Tick(RelayScriptContext& ctx, int elapsed) {
  PacketData d;
  d.SetLong(1, ctx.NowMs()).SetInt(2, elapsed);
  ToAll(ctx, 102, d);
}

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
      if (requestOpen_ && (now >= deadline_ || AllConnectedHumansIn(requestPeers_))) {
        SendLetter(ctx);
      } else if (!requestOpen_ && now >= deadline_) {
        phase_ = Phase::kDone;  // nobody asked for a letter: the round is dead
        ctx.EndSession();
      }
      break;
    case Phase::kSpinning:
      if (requestOpen_) {
        if (now >= deadline_)
          SendLetter(ctx);
      } else if (AllConnectedHumansIn(answered_) || now >= deadline_) {
        StartWordEntry(ctx, now);
      }
      break;
    case Phase::kWordEntry:
    case Phase::kVoting:
      while (phase_ == Phase::kWordEntry || phase_ == Phase::kVoting) {
        int64_t due = phaseStart_ + config_.tickMs * (ticksSent_ + 1);
        if (now < due)
          break;
        ++ticksSent_;
        Tick(ctx, ticksSent_);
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
    case Phase::kResults:
      if (AllConnectedHumansIn(pointsFrom_) || now >= deadline_)
        SendResults(ctx, now);
      break;
    case Phase::kDone:
      if (now >= deadline_ || connected_.empty()) {
        if (deadline_ != 0)
          ctx.EndSession();
        deadline_ = 0;
      }
      break;
  }
}

void RoundScript::OnPacket(RelayScriptContext& ctx, int from, int32_t op, const PacketData& data) {
  const int64_t now = ctx.NowMs();
  if (!IsHuman(from) || !connected_.count(from)) {
    Ignore();
    return;
  }
  switch (op) {
    case 1: {
      auto lang = data.GetInt(1);
      if (!lang) {
        stats_.malformedPackets++;
        return;
      }
      if (phase_ == Phase::kLetter) {
        if (!requestOpen_) {
          requestOpen_ = true;
          language_ = *lang;
          requestPeers_.clear();
          deadline_ = now + config_.letterGatherMs;
        }
        requestPeers_.insert(from);
        break;
      }
      if (phase_ == Phase::kSpinning) {
        if (requestOpen_) {
          requestPeers_.insert(from);
        } else if (requestPeers_.count(from)) {
          // The device already asked once this round: it refused the letter.
          if (letter_)
            refused_.insert(*letter_);
          requestOpen_ = true;
          language_ = *lang;
          requestPeers_ = {from};
          deadline_ = now + config_.letterGatherMs;
        } else {
          requestPeers_.insert(from);  // a late packet of the request already answered
        }
        break;
      }
      Ignore();
      return;
    }
    case 3:
      if (phase_ != Phase::kSpinning)
        return Ignore();
      answered_.insert(from);
      break;
    case 4:
      if (phase_ != Phase::kWordEntry)
        return Ignore();
      EndWordEntry(ctx, now);
      return;
    case 6: {
      auto step = data.GetInt(1);
      if (!step) {
        stats_.malformedPackets++;
        return;
      }
      if (phase_ != Phase::kBetweenVotes || *step <= voteStep_ || *step > kVoteSteps)
        return Ignore();
      StartVoteStep(ctx, now);
      return;
    }
    case 8: {
      auto name = data.GetString(1);
      auto points = data.GetInt(2);
      if (!name || !points) {
        stats_.malformedPackets++;
        return;
      }
      // A device reports its own player only, once, with a possible score.
      if (phase_ != Phase::kResults || pointsFrom_.count(from) || *name != SeatOf(from)->name ||
          *points < 0 || *points > kMaxRoundPoints)
        return Ignore();
      pointsFrom_.insert(from);
      points_.emplace_back(*name, *points);
      break;
    }
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
      int k = op - 13;
      int bots = static_cast<int>(
          std::count_if(seats_.begin(), seats_.end(), [](auto& s) { return s.isBot; }));
      int host = HostPeer();
      bool fromHost = from == host || !connected_.count(host);
      if (phase_ < Phase::kLetter || phase_ == Phase::kDone || k >= bots || !fromHost)
        return Ignore();
      PacketData out;
      for (int i = 1; i <= 5; ++i) {
        auto w = data.GetString(i);
        if (!w) {
          stats_.malformedPackets++;
          return;
        }
        out.SetString(i, *w);
      }
      ToAll(ctx, 18 + k, out);
      return;
    }
    case 101: {
      auto stamp = data.GetLong(1);
      if (!stamp) {
        stats_.malformedPackets++;
        return;
      }
      PacketData out;
      out.SetLong(1, *stamp).SetLong(2, now);
      ctx.Send(101, DeliveryIntent::UNRELIABLE, out, {from});
      return;
    }
    case 201:
      if (phase_ != Phase::kRollCall)
        return Ignore();
      answered_.insert(from);
      break;
    case 400:
      // The device is leaving: stop waiting for it.
      connected_.erase(from);
      break;
    case 10:
    case 11:
      return;  // meant for the other devices
    default:
      return Ignore();
  }
  OnTick(ctx, now);
}

}  // namespace qv::round
