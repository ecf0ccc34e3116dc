// A seat that drops and comes back within the relay's grace: the others see
// it reconnecting, the round keeps its times, and the rejoiner is told
// everything it missed, from what this script relayed.

#include <algorithm>

#include "qv/server/round/round_script.h"

namespace qv::round {

namespace {

using proto::RoundPhaseCode;
namespace pkt = proto::pkt;

}  // namespace

// Taking the peer out of connected_ lets the round go on without it: the waits look only at
// connected peers, so the closing OnTick may find that the last missing answer is no longer
// needed.
void RoundScript::OnPeerAway(RelayScriptContext& ctx, int peerId) {
  if (!IsHuman(peerId))
    return;
  connected_.erase(peerId);
  // Remembered so that OnPeerRejoined knows the others were told of the drop and must be told of
  // the return.
  away_.insert(peerId);
  proto::PacketData d;
  d.SetInt(pkt::seat_status::kPeer, peerId).SetInt(pkt::seat_status::kAway, 1);
  ctx.Send(pkt::seat_status::kOp, proto::DeliveryIntent::RELIABLE, d, {});
  // Whatever the round was waiting for may now be complete.
  OnTick(ctx, ctx.NowMs());
}

void RoundScript::OnPeerRejoined(RelayScriptContext& ctx, int peerId) {
  if (!IsHuman(peerId))
    return;
  // The erase doubles as the test: a peer that was not marked away is not announced, but still
  // gets the full state below.
  const bool wasAway = away_.erase(peerId) > 0;
  connected_.insert(peerId);
  everJoined_.insert(peerId);
  if (wasAway) {
    proto::PacketData d;
    d.SetInt(pkt::seat_status::kPeer, peerId).SetInt(pkt::seat_status::kAway, 0);
    std::vector<int> others;
    for (int p : connected_)
      if (p != peerId)
        others.push_back(p);
    // An empty target list means the whole session, so with nobody else connected the packet must
    // be skipped.
    if (!others.empty())
      ctx.Send(pkt::seat_status::kOp, proto::DeliveryIntent::RELIABLE, d, others);
  }
  SendRejoinState(ctx, peerId);
}

void RoundScript::SendRejoinState(RelayScriptContext& ctx, int peerId) {
  // The answers as the books have them: what was relayed, once, and
  // nothing the rejoiner sends now can change them.
  for (int seat = 1; seat <= rules::kSeats; ++seat) {
    const SeatBook& book = books_[static_cast<size_t>(seat)];
    if (std::none_of(book.answers.begin(), book.answers.end(),
                     [](const auto& a) { return a.has_value(); }))
      continue;
    proto::PacketData d;
    for (int c = 0; c < rules::kCategoryCount; ++c)
      if (const auto& a = book.answers[static_cast<size_t>(c)])
        d.SetString(pkt::answers::AnswerField(c), *a);
    d.SetInt(pkt::seat_answers::kPeer, seat);
    ctx.Send(pkt::seat_answers::kOp, proto::DeliveryIntent::RELIABLE, d, {peerId});
  }
  ctx.Send(pkt::round_state::kOp, proto::DeliveryIntent::RELIABLE,
           proto::EncodeRoundState(StateFor(peerId, ctx.NowMs())), {peerId});
}

proto::RoundState RoundScript::StateFor(int peerId, int64_t now) const {
  proto::RoundState s;
  switch (phase_) {
    case Phase::kWaitingForPlayers:
    case Phase::kRollCall:
      s.phase = RoundPhaseCode::kStarting;
      break;
    case Phase::kLetter:
    case Phase::kSpinning:
      s.phase = RoundPhaseCode::kLetter;
      break;
    case Phase::kWordEntry:
      s.phase = RoundPhaseCode::kWordEntry;
      break;
    case Phase::kBetweenVotes:
      s.phase = RoundPhaseCode::kBetweenVotes;
      break;
    case Phase::kVoting:
      s.phase = RoundPhaseCode::kVoting;
      break;
    case Phase::kResults:
      s.phase = RoundPhaseCode::kResults;
      break;
    case Phase::kDone:
      // kDone has winners after SendResults, and none when the session ended for want of players
      // or of a letter request.
      s.phase = winners_ ? RoundPhaseCode::kOver : RoundPhaseCode::kResults;
      break;
  }
  s.voteStep = voteStep_;
  s.letter = letter_.value_or(-1);
  s.language = language_;
  if (phase_ == Phase::kWordEntry || phase_ == Phase::kVoting) {
    s.elapsedTicks = ticksSent_;
    // With tickMs 1000, 60 ticks and a phase that began 12500 ms ago, 47500 ms are left; a phase
    // already past its end gives 0, not a negative time.
    const int64_t end = phaseStart_ + config_.tickMs * phaseTicks_;
    s.msLeft = static_cast<int32_t>(std::clamp<int64_t>(end - now, 0, INT32_MAX));
  }
  for (size_t seat = 1; seat <= rules::kSeats; ++seat) {
    const SeatBook& b = books_[seat];
    for (size_t c = 0; c < b.up.size(); ++c) {
      s.up[seat - 1][c] = b.up[c];
      s.down[seat - 1][c] = b.down[c];
      // votedBy has one bit per voter: with the value 10 (binary 1010), peer 3 has voted on this
      // answer and peer 2 has not. Books count seats from 1, the packet's arrays from 0.
      s.mine[seat - 1][c] = (b.votedBy[c] >> peerId) & 1;
    }
  }
  if (winners_)
    s.winners = *winners_;
  if (history_)
    if (const RoundSeat* seat = SeatOf(peerId))
      s.earlier = history_->EarlierRounds(seat->userId, roundLetter_);
  return s;
}

}  // namespace qv::round
