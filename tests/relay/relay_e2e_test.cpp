// The relay and its client together on loopback: one thread polls the relay
// and every client until an expected event or a deadline.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "qv/net/enet_realtime_session.h"
#include "qv/protocol/relay_codec.h"
#include "qv/server/relay/match_token.h"
#include "qv/server/relay/relay_server.h"

namespace qv::relay {
namespace {

using proto::RelayMessage;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "e2e-secret";
constexpr char kMatch[] = "match-1";

std::string UserOf(int peerId) {
  return "user-" + std::to_string(peerId);
}

// What the script saw, kept outside it so the test can read it after the
// relay has destroyed the script.
struct ScriptLog {
  std::vector<int> joined, left, away, rejoined;
  std::vector<std::pair<int, int32_t>> packets;  // (from, opcode)
  std::vector<int64_t> ticks;
  bool endOnOpcode999 = false;
};

// Forwards the host's bot words (13 + k) to every player as 18 + k, answers
// time stamps (101) to their sender alone, and sends a clock packet (102)
// to all on each tick: the three ways a round script sends.
class ForwardScript final : public RelayScript {
 public:
  explicit ForwardScript(std::shared_ptr<ScriptLog> log) : log_(std::move(log)) {}
  void OnPeerJoined(RelayScriptContext&, int peerId) override { log_->joined.push_back(peerId); }
  void OnPeerLeft(RelayScriptContext&, int peerId) override { log_->left.push_back(peerId); }
  void OnPeerAway(RelayScriptContext&, int peerId) override { log_->away.push_back(peerId); }
  void OnPeerRejoined(RelayScriptContext& ctx, int peerId) override {
    log_->rejoined.push_back(peerId);
    ctx.Send(300, DeliveryIntent::RELIABLE, PacketData().SetInt(1, peerId), {peerId});
  }
  relay::DropKind OnPacket(RelayScriptContext& ctx, int from, int32_t op, const PacketData& data,
                           const std::vector<int>& targets) override {
    if (!targets.empty() && targets.front() != 0)
      return relay::DropKind::kNone;  // not addressed to the script
    log_->packets.emplace_back(from, op);
    if (op >= 13 && op <= 17)
      ctx.Send(op + 5, DeliveryIntent::RELIABLE, data, {});
    if (op == 101) {
      PacketData answer;
      answer.SetLong(1, data.GetLong(1).value_or(0)).SetLong(2, ctx.NowMs());
      ctx.Send(101, DeliveryIntent::UNRELIABLE, answer, {from});
    }
    if (op == 999 && log_->endOnOpcode999)
      ctx.EndSession();
    // The script's verdicts: 777 breaks the rules, 778 is merely late.
    if (op == 777)
      return DropKind::kSelfVote;
    if (op == 778)
      return DropKind::kLate;
    return relay::DropKind::kNone;
  }
  void OnTick(RelayScriptContext& ctx, int64_t nowMs) override {
    log_->ticks.push_back(nowMs);
    PacketData tick;
    tick.SetLong(1, nowMs).SetInt(2, static_cast<int>(log_->ticks.size()));
    ctx.Send(102, DeliveryIntent::RELIABLE, tick, {});
  }

 private:
  std::shared_ptr<ScriptLog> log_;
};

// Asks for its OnTick at the time the test sets, and for the next tick
// after each packet; once ticked it asks for nothing more.
struct Alarm {
  int64_t dueMs = INT64_MAX;
  std::vector<int64_t> ticks;
  int packets = 0;
};

class AlarmScript final : public RelayScript {
 public:
  explicit AlarmScript(std::shared_ptr<Alarm> alarm) : alarm_(std::move(alarm)) {}
  void OnPeerJoined(RelayScriptContext&, int) override {}
  void OnPeerLeft(RelayScriptContext&, int) override {}
  relay::DropKind OnPacket(RelayScriptContext& ctx, int, int32_t, const PacketData&,
                           const std::vector<int>&) override {
    ++alarm_->packets;
    alarm_->dueMs = ctx.NowMs();
    return relay::DropKind::kNone;
  }
  void OnTick(RelayScriptContext&, int64_t nowMs) override {
    alarm_->ticks.push_back(nowMs);
    alarm_->dueMs = INT64_MAX;
  }
  int64_t NextTickMs(int64_t) const override { return alarm_->dueMs; }

 private:
  std::shared_ptr<Alarm> alarm_;
};

struct Peer {
  explicit Peer(net::EnetRealtimeOptions options = {}) : session(options) {}
  net::EnetRealtimeSession session;
  std::vector<bool> readies;
  std::vector<int> connects, disconnects;
  std::vector<RTPacket> packets;

  void Open(const std::string& token, uint16_t port) {
    session.configure(
        "127.0.0.1", port, token, [this](int id) { connects.push_back(id); },
        [this](int id) { disconnects.push_back(id); }, [this](bool r) { readies.push_back(r); },
        [this](const RTPacket& p) { packets.push_back(p); });
    session.connect();
  }
  bool Ready() const { return readies == std::vector<bool>{true}; }
  int Count(int32_t op) const {
    int n = 0;
    for (const auto& p : packets)
      n += p.opCode == op;
    return n;
  }
  const RTPacket* Find(int32_t op) const {
    for (const auto& p : packets) {
      if (p.opCode == op)
        return &p;
    }
    return nullptr;
  }
};

// A bare ENet client that speaks the wire format by hand, for what the real
// client would never send.
struct RawClient {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool connected = false, disconnected = false;
  std::vector<RelayMessage> received;

  explicit RawClient(uint16_t port) {
    host = enet_host_create(nullptr, 1, proto::kChannelCount, 0, 0);
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = port;
    peer = enet_host_connect(host, &a, proto::kChannelCount, 0);
  }
  ~RawClient() { enet_host_destroy(host); }
  void SendBytes(const std::vector<uint8_t>& b) {
    enet_peer_send(peer, 0, enet_packet_create(b.data(), b.size(), ENET_PACKET_FLAG_RELIABLE));
  }
  void Poll() {
    ENetEvent ev;
    while (enet_host_service(host, &ev, 0) > 0) {
      if (ev.type == ENET_EVENT_TYPE_CONNECT)
        connected = true;
      if (ev.type == ENET_EVENT_TYPE_DISCONNECT)
        disconnected = true;
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        RelayMessage m;
        if (proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, m)) {
          received.push_back(m);
        }
        enet_packet_destroy(ev.packet);
      }
    }
  }
};

class RelayE2E : public ::testing::Test {
 protected:
  void SetUp() override { StartRelay(RelayConfig{}); }

  void StartRelay(RelayConfig cfg) {
    cfg.bindAddress = "127.0.0.1";
    cfg.port = 0;
    cfg.tokenSecret = kSecret;
    relay = std::make_unique<RelayServer>(cfg, clock);
    ASSERT_TRUE(relay->Start());
    ASSERT_NE(relay->Port(), 0);
  }

  // Seats 1..n, humans, with the forwarding script.
  void CreateMatch(int seats, const std::string& matchId = kMatch) {
    std::vector<SeatAssignment> list;
    for (int id = 1; id <= seats; ++id)
      list.push_back({UserOf(id), id, false});
    ASSERT_TRUE(relay->CreateSession(matchId, list, std::make_unique<ForwardScript>(log)));
  }

  std::string Token(int peerId, const std::string& matchId = kMatch, int64_t ttl = 600) {
    return signer.Issue({matchId, UserOf(peerId), peerId, clock->NowMs() / 1000 + ttl});
  }

  Peer& Join(int peerId) {
    auto& p = peers[peerId];
    p = std::make_unique<Peer>();
    p->Open(Token(peerId), relay->Port());
    EXPECT_TRUE(PumpUntil([&] { return !p->readies.empty(); })) << "peer " << peerId;
    EXPECT_TRUE(p->Ready());
    return *p;
  }

  // Seat seat of another match, kept in peers under key.
  Peer& JoinOther(int key, const std::string& matchId, int seat) {
    auto& p = peers[key];
    p = std::make_unique<Peer>();
    p->Open(Token(seat, matchId), relay->Port());
    EXPECT_TRUE(PumpUntil([&] { return !p->readies.empty(); })) << matchId << " seat " << seat;
    EXPECT_TRUE(p->Ready());
    return *p;
  }

  // Polls relay, peers and raw clients until pred holds; false at the deadline.
  bool PumpUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      relay->Poll(1);
      for (auto& [id, p] : peers)
        p->session.Poll();
      for (auto* r : raws)
        r->Poll();
      if (pred())
        return true;
    }
    return false;
  }

  std::shared_ptr<ManualRelayClock> clock = std::make_shared<ManualRelayClock>();
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  MatchTokenSigner signer{kSecret};
  std::unique_ptr<RelayServer> relay;
  std::map<int, std::unique_ptr<Peer>> peers;
  std::vector<RawClient*> raws;
};

TEST_F(RelayE2E, JoinsReportReadinessAndWhoIsPresent) {
  CreateMatch(3);
  Peer& p1 = Join(1);
  EXPECT_TRUE(p1.connects.empty());
  Peer& p2 = Join(2);
  Peer& p3 = Join(3);
  ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
  EXPECT_EQ(p1.connects, (std::vector<int>{2, 3}));
  EXPECT_EQ(p2.connects, (std::vector<int>{1, 3}));
  EXPECT_EQ(p3.connects, (std::vector<int>{1, 2}));  // the present ones, from its join
  EXPECT_EQ(p3.session.PeerId(), 3);
  EXPECT_EQ(log->joined, (std::vector<int>{1, 2, 3}));
}

TEST_F(RelayE2E, TargetListsRouteExactlyOnceAndNeverBackToTheSender) {
  CreateMatch(3);
  Peer& p1 = Join(1);
  Join(2);
  Join(3);
  struct Case {
    int32_t op;
    std::vector<int> targets;
    std::set<int> receivers;
    bool script;
  };
  const std::vector<Case> cases = {
      {10, {}, {2, 3}, true},   // everyone else, and the script
      {11, {0}, {}, true},      // the script alone
      {12, {3}, {3}, false},    // exactly the listed
      {20, {2, 0}, {2}, true},  // listed, and the script because 0 is listed
      {21, {1}, {}, false},     // only itself: nobody
      {22, {1, 2, 3}, {2, 3}, false},
  };
  for (const auto& c : cases) {
    PacketData d;
    d.SetInt(1, 4).SetString(3, "ANIMAL");
    p1.session.sendData(c.op, DeliveryIntent::RELIABLE, d, c.targets);
  }
  // A reliable packet to all behind the cases: when it has arrived
  // everywhere, so has everything before it on the same channel.
  p1.session.sendData(999, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return peers[2]->Count(999) == 1 && peers[3]->Count(999) == 1; }));

  EXPECT_TRUE(p1.packets.empty() || p1.Find(10) == nullptr);
  for (const auto& c : cases) {
    for (int id = 1; id <= 3; ++id) {
      EXPECT_EQ(peers[id]->Count(c.op), c.receivers.count(id) ? 1 : 0)
          << "op " << c.op << " at peer " << id;
    }
    int seen = 0;
    for (auto [from, op] : log->packets)
      seen += op == c.op && from == 1;
    EXPECT_EQ(seen, c.script ? 1 : 0) << "op " << c.op << " at the script";
  }
  const RTPacket* got = peers[3]->Find(10);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sender, 1);
  EXPECT_EQ(got->data.GetInt(1), 4);
  EXPECT_EQ(got->data.GetString(3), "ANIMAL");
}

TEST_F(RelayE2E, ScriptForwardsAnswersAndTicksOnTheRelayClock) {
  CreateMatch(2);
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  PacketData words;
  words.SetString(1, "\xd8\xa3\xd8\xb3\xd8\xaf").SetString(2, "").SetString(5, "Oman");
  p1.session.sendData(14, DeliveryIntent::RELIABLE, words, {0});
  PacketData stamp;
  stamp.SetLong(1, 123456789012);
  p2.session.sendData(101, DeliveryIntent::UNRELIABLE, stamp, {0});
  ASSERT_TRUE(PumpUntil([&] { return p1.Count(19) && p2.Count(19) && p2.Count(101); }));
  EXPECT_EQ(p1.Find(19)->sender, 0);
  EXPECT_EQ(p1.Find(19)->data, words);  // the host gets its bots' words back too
  EXPECT_EQ(p1.Count(101), 0);          // the answer went to its sender alone
  EXPECT_EQ(p2.Find(101)->data.GetLong(1), 123456789012);
  EXPECT_EQ(p2.Find(101)->data.GetLong(2), clock->NowMs());

  // Ticks follow the relay clock, not the wall clock.
  size_t ticksBefore = log->ticks.size();
  clock->Advance(1000);
  ASSERT_TRUE(PumpUntil([&] { return log->ticks.size() > ticksBefore && p2.Count(102) > 0; }));
  EXPECT_EQ(log->ticks.back(), clock->NowMs());
  EXPECT_EQ(p2.packets.back().data.GetLong(1), clock->NowMs());
}

TEST_F(RelayE2E, EchoScriptSendsBackToTheSenderOnly) {
  std::vector<SeatAssignment> seats = {{UserOf(1), 1, false}, {UserOf(2), 2, false}};
  ASSERT_TRUE(relay->CreateSession(kMatch, seats, std::make_unique<EchoScript>()));
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  PacketData d;
  d.SetInt(1, 7).SetLong(2, -5).SetString(3, "x");
  p1.session.sendData(42, DeliveryIntent::UNRELIABLE, d, {});  // unreliable reaches on loopback
  ASSERT_TRUE(PumpUntil([&] { return p1.Count(42) == 1 && p2.Count(42) == 1; }));
  EXPECT_EQ(p1.Find(42)->sender, 0);  // the echo
  EXPECT_EQ(p1.Find(42)->data, d);
  EXPECT_EQ(p2.Find(42)->sender, 1);  // the packet itself
  EXPECT_EQ(p2.Find(42)->data, d);
}

TEST_F(RelayE2E, LeavingPeerIsReportedAndDoesNotStallTheOthers) {
  CreateMatch(3);
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  Peer& p3 = Join(3);
  p2.session.sendData(400, DeliveryIntent::RELIABLE, PacketData().SetString(1, "A0"), {0});
  p2.session.disconnect();
  ASSERT_TRUE(PumpUntil([&] { return p1.disconnects.size() == 1 && p3.disconnects.size() == 1; }));
  EXPECT_EQ(p1.disconnects, (std::vector<int>{2}));
  EXPECT_EQ(log->left, (std::vector<int>{2}));
  EXPECT_EQ(log->packets.back(), (std::pair<int, int32_t>{2, 400}));  // sent before leaving

  p3.session.sendData(11, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return p1.Count(11) == 1; }));
  EXPECT_EQ(p2.Count(11), 0);
  EXPECT_TRUE(log->away.empty());  // a goodbye gives the seat up at once

  // A seat left on purpose stays left: its token no longer opens it.
  peers.erase(2);
  Peer& again = *(peers[2] = std::make_unique<Peer>());
  again.Open(Token(2), relay->Port());
  ASSERT_TRUE(PumpUntil([&] { return !again.readies.empty(); }));
  EXPECT_EQ(again.readies, std::vector<bool>{false});
  EXPECT_EQ(again.session.refusal(), static_cast<int>(proto::RefuseReason::kSeatGivenUp));
  EXPECT_FALSE(relay->SeatOpen(kMatch, 2));
  EXPECT_TRUE(relay->SeatOpen(kMatch, 1));
}

// A connection that drops without a goodbye keeps its seat for the grace:
// the others hear nothing, the script hears it went away, and the same
// token from a new connection takes the seat back.
TEST_F(RelayE2E, DroppedSeatIsHeldForItsGraceAndRejoinedWithItsToken) {
  CreateMatch(3);
  Peer& p1 = Join(1);
  Join(2);
  Peer& p3 = Join(3);
  ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2; }));
  peers.erase(2);  // gone without a goodbye: the relay finds out by ENet's timeout
  ASSERT_TRUE(PumpUntil([&] { return !log->away.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(log->away, std::vector<int>{2});
  EXPECT_TRUE(log->left.empty());
  EXPECT_TRUE(relay->SeatOpen(kMatch, 2));

  // Nobody else gets into the held seat: not with another seat's token,
  // another match's, or the seat's own once it has expired.
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"another seat's", signer.Issue({kMatch, UserOf(3), 2, clock->NowMs() / 1000 + 60})},
      {"another match's", Token(2, "match-2")},
      {"expired", Token(2, kMatch, -1)},
  };
  for (const auto& [name, token] : hostile) {
    Peer& p = *(peers[9] = std::make_unique<Peer>());
    p.Open(token, relay->Port());
    ASSERT_TRUE(PumpUntil([&] { return !p.readies.empty(); })) << name;
    EXPECT_EQ(p.readies, std::vector<bool>{false}) << name;
    EXPECT_NE(p.session.refusal(), 0) << name;
    peers.erase(9);
  }
  EXPECT_TRUE(log->rejoined.empty());

  p1.session.sendData(11, DeliveryIntent::RELIABLE, {}, {});  // goes nowhere for seat 2
  Peer& back = Join(2);
  ASSERT_TRUE(PumpUntil([&] { return back.Count(300) == 1 && p3.Count(11) == 1; }));
  EXPECT_EQ(back.Count(11), 0);
  EXPECT_EQ(back.connects, (std::vector<int>{1, 3}));
  EXPECT_EQ(log->rejoined, std::vector<int>{2});
  EXPECT_EQ(p1.Count(300), 0);  // the state went to the rejoiner alone
  EXPECT_TRUE(p1.disconnects.empty());
  EXPECT_EQ(p1.connects.size(), 2u);  // nor did the others hear it come back
  back.session.sendData(10, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return p1.Count(10) == 1 && p3.Count(10) == 1; }));
  EXPECT_EQ(p1.Find(10)->sender, 2);
  EXPECT_EQ(relay->Stats().rejoins, 1u);

  // Gone again, and this time past the grace: a leaver as before.
  peers.erase(2);
  ASSERT_TRUE(PumpUntil([&] { return log->away.size() == 2; }, std::chrono::seconds(20)));
  clock->Advance(30'000);
  ASSERT_TRUE(PumpUntil([&] { return p1.disconnects.size() == 1 && p3.disconnects.size() == 1; }));
  EXPECT_EQ(p1.disconnects, std::vector<int>{2});
  EXPECT_EQ(log->left, std::vector<int>{2});
  EXPECT_FALSE(relay->SeatOpen(kMatch, 2));
  Peer& late = *(peers[2] = std::make_unique<Peer>());
  late.Open(Token(2), relay->Port());
  ASSERT_TRUE(PumpUntil([&] { return !late.readies.empty(); }));
  EXPECT_EQ(late.session.refusal(), static_cast<int>(proto::RefuseReason::kSeatGivenUp));
}

// A second device of the same player (or the same phone on a new network
// before the relay noticed the old one went quiet) takes the seat over; the
// first is let go with a reason it can show, and the others notice nothing.
TEST_F(RelayE2E, NewConnectionOfASeatWinsAndTheOldOneIsDropped) {
  CreateMatch(2);
  Peer& p1 = Join(1);
  Peer& first = Join(2);
  ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 1; }));
  auto second = std::make_unique<Peer>();
  second->Open(Token(2), relay->Port());
  Peer& s2 = *second;
  peers[7] = std::move(second);
  ASSERT_TRUE(PumpUntil([&] { return s2.Ready() && first.readies.size() == 2; }));
  EXPECT_EQ(first.readies.back(), false);
  EXPECT_EQ(first.session.refusal(), static_cast<int>(proto::RefuseReason::kReplaced));
  EXPECT_EQ(s2.session.PeerId(), 2);
  p1.session.sendData(11, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return s2.Count(11) == 1; }));
  EXPECT_EQ(first.Count(11), 0);
  EXPECT_TRUE(p1.disconnects.empty());
  EXPECT_TRUE(log->left.empty());
  EXPECT_EQ(log->rejoined, std::vector<int>{2});
  EXPECT_EQ(relay->Stats().takeovers, 1u);
}

// A device that keeps reconnecting is turned away once its allowance is
// spent, and gets back in when the allowance has grown again.
TEST_F(RelayE2E, RejoinLoopIsThrottled) {
  RelayConfig cfg;
  cfg.rejoinBurst = 2;
  cfg.rejoinRefillMs = 5000;
  StartRelay(cfg);
  CreateMatch(2);
  Join(1);
  Join(2);
  for (int i = 0; i < 2; ++i) {
    Peer& again = Join(2);  // each takes over the previous one
    EXPECT_EQ(again.session.PeerId(), 2);
  }
  Peer& refused = *(peers[2] = std::make_unique<Peer>());
  refused.Open(Token(2), relay->Port());
  ASSERT_TRUE(PumpUntil([&] { return !refused.readies.empty(); }));
  EXPECT_EQ(refused.session.refusal(), static_cast<int>(proto::RefuseReason::kRejoinThrottled));
  EXPECT_EQ(relay->Stats().rejoinsThrottled, 1u);
  EXPECT_TRUE(relay->SeatOpen(kMatch, 2));  // throttled, not lost
  clock->Advance(5000);
  Peer& later = Join(2);
  EXPECT_EQ(later.session.PeerId(), 2);
}

TEST_F(RelayE2E, WhatTheScriptRefusesGoesNowhereAndTooManyFoulsExpelTheSeat) {
  CreateMatch(2);
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  RelayConfig defaults;
  // Late packets are dropped but never held against the sender.
  for (int i = 0; i < 20; ++i)
    p2.session.sendData(778, DeliveryIntent::RELIABLE, {}, {});
  for (uint32_t i = 0; i < defaults.maxFoulsPerPeer; ++i)
    p2.session.sendData(777, DeliveryIntent::RELIABLE, {}, {});
  p2.session.sendData(10, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return p1.Count(10) == 1; }));
  EXPECT_EQ(p1.Count(777) + p1.Count(778), 0);
  EXPECT_TRUE(p1.disconnects.empty()) << "fouls up to the limit are forgiven";

  p2.session.sendData(777, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return p1.disconnects.size() == 1; }));
  EXPECT_EQ(p1.disconnects, std::vector<int>{2});
  EXPECT_EQ(log->left, std::vector<int>{2});
  ASSERT_TRUE(PumpUntil([&] { return p2.readies.size() == 2; }));
  EXPECT_FALSE(p2.readies.back()) << "the expelled device learns it has lost the session";
  auto stats = relay->Stats();
  EXPECT_EQ(stats.droppedByScript[static_cast<size_t>(DropKind::kLate)], 20u);
  EXPECT_EQ(stats.droppedByScript[static_cast<size_t>(DropKind::kSelfVote)],
            defaults.maxFoulsPerPeer + 1);
  EXPECT_EQ(stats.peersExpelled, 1u);

  // The seat stays closed to a new connection with the same token.
  peers.erase(2);
  Peer again;
  again.Open(Token(2), relay->Port());
  ASSERT_TRUE(PumpUntil([&] {
    again.session.Poll();
    return !again.readies.empty();
  }));
  EXPECT_EQ(again.readies, std::vector<bool>{false});
  p1.session.sendData(10, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return log->packets.back() == std::pair<int, int32_t>{1, 10}; }));
}

TEST_F(RelayE2E, BadTokensAreRefusedAndTheSessionGoesOn) {
  CreateMatch(2);
  std::vector<SeatAssignment> other = {{"someone-else", 2, false}};
  ASSERT_TRUE(relay->CreateSession("match-2", other, std::make_unique<EchoScript>()));
  Peer& p1 = Join(1);
  auto good = Token(2);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing", ""},
      {"forged", MatchTokenSigner("not-our-secret").Issue({kMatch, UserOf(2), 2, INT32_MAX})},
      {"tampered", good.substr(0, good.size() - 1) + (good.back() == 'A' ? "B" : "A")},
      {"expired", Token(2, kMatch, -1)},
      {"match without a session", Token(2, "match-9")},
      {"match where the user has no seat", Token(2, "match-2")},
      {"other peer id", signer.Issue({kMatch, UserOf(2), 1, clock->NowMs() / 1000 + 60})},
      {"signed for another shard",
       signer.Issue({kMatch, UserOf(2), 2, clock->NowMs() / 1000 + 60, "shard-2"})},
  };
  for (const auto& [name, token] : cases) {
    Peer p;
    p.Open(token, relay->Port());
    peers[9].reset(&p);
    bool answered = PumpUntil([&] { return !p.readies.empty(); });
    peers[9].release();
    peers.erase(9);
    EXPECT_TRUE(answered) << name;
    EXPECT_EQ(p.readies, std::vector<bool>{false}) << name;
  }
  EXPECT_EQ(relay->Stats().joinsRefused, cases.size());
  EXPECT_TRUE(p1.connects.empty());
  Peer& p2 = Join(2);  // the real owner of seat 2 still gets in
  EXPECT_EQ(p2.connects, (std::vector<int>{1}));
}

TEST_F(RelayE2E, MalformedAndForgedDatagramsAreDroppedAndTheSessionGoesOn) {
  CreateMatch(2);
  Peer& p1 = Join(1);
  RawClient raw(relay->Port());
  raws.push_back(&raw);
  ASSERT_TRUE(PumpUntil([&] { return raw.connected; }));
  raw.SendBytes(proto::EncodeMessage(proto::JoinRequest{proto::kRelayProtocolVersion, Token(2)}));
  ASSERT_TRUE(PumpUntil([&] { return !raw.received.empty(); }));
  ASSERT_TRUE(std::holds_alternative<proto::Joined>(raw.received.front()));

  raw.SendBytes({16, 1, 2});                                             // cut short
  raw.SendBytes(std::vector<uint8_t>(5000, 16));                         // oversized
  raw.SendBytes(proto::EncodeMessage(proto::JoinRequest{1, Token(2)}));  // join again
  proto::RelayPacket forged{10, 5, DeliveryIntent::RELIABLE, {}, PacketData().SetInt(1, 1)};
  raw.SendBytes(proto::EncodeMessage(forged));  // claims to be peer 5
  ASSERT_TRUE(PumpUntil([&] { return p1.Count(10) == 1; }));
  EXPECT_EQ(p1.Find(10)->sender, 2);
  auto stats = relay->Stats();
  EXPECT_EQ(stats.droppedMalformed, 2u);
  EXPECT_EQ(stats.droppedOversized, 1u);
  EXPECT_TRUE(p1.disconnects.empty());
  raws.clear();
}

TEST_F(RelayE2E, SilentConnectionLosesItsSlotAtTheJoinDeadline) {
  CreateMatch(1);
  Peer& joined = Join(1);
  RawClient raw(relay->Port());
  raws.push_back(&raw);
  ASSERT_TRUE(PumpUntil([&] { return raw.connected; }));
  // The relay may see the connection a poll after the client does, so the
  // clock moves on while we poll.
  ASSERT_TRUE(PumpUntil([&] {
    clock->Advance(100);
    return raw.disconnected;
  }));
  ASSERT_FALSE(raw.received.empty());
  EXPECT_EQ(raw.received.front(), RelayMessage(proto::Refused{proto::RefuseReason::kBadHandshake}));
  raws.clear();
  EXPECT_TRUE(joined.disconnects.empty());
  EXPECT_EQ(joined.session.refusal(), 0) << "a joined connection has no join deadline";
  EXPECT_EQ(relay->Stats().joinedPeers, 1u);
}

// The relay looks at a session only when it is due: its script's OnTick
// when the script asks for it (and after the script's own calls), but a
// held seat's grace and an empty session's idle time run out whatever the
// script asks.
TEST_F(RelayE2E, ScriptsAreTickedWhenTheyAskAndSeatsAndIdleSessionsTimeOutRegardless) {
  RelayConfig cfg;
  cfg.peerTimeoutMinMs = 300;  // the dropped seat below is noticed quickly
  cfg.peerTimeoutMaxMs = 600;
  StartRelay(cfg);
  auto alarm = std::make_shared<Alarm>();
  const int64_t t0 = clock->NowMs();
  alarm->dueMs = t0 + 5000;
  std::vector<SeatAssignment> seats = {{UserOf(1), 1, false}, {UserOf(2), 2, false}};
  ASSERT_TRUE(relay->CreateSession(kMatch, seats, std::make_unique<AlarmScript>(alarm)));
  Peer& p1 = Join(1);
  Join(2);
  auto polls = [&](int n) {
    int k = 0;
    return PumpUntil([&] { return ++k >= n; });
  };

  clock->Advance(4000);
  polls(5);
  EXPECT_TRUE(alarm->ticks.empty()) << "not due yet";
  clock->Advance(1000);
  ASSERT_TRUE(PumpUntil([&] { return !alarm->ticks.empty(); }));
  EXPECT_EQ(alarm->ticks, std::vector<int64_t>{t0 + 5000});
  clock->Advance(1000);
  polls(5);
  EXPECT_EQ(alarm->ticks.size(), 1u) << "asked for nothing more";
  p1.session.sendData(10, DeliveryIntent::RELIABLE, {}, {});
  ASSERT_TRUE(PumpUntil([&] { return alarm->packets == 1; }));
  clock->Advance(cfg.tickIntervalMs);  // the next relay tick
  ASSERT_TRUE(PumpUntil([&] { return alarm->ticks.size() == 2; }));

  // Seat 2 drops without a goodbye; the script wants no tick, yet the seat
  // is given up when its grace is over.
  peers.erase(2);
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().seatsHeld == 1; }, std::chrono::seconds(10)));
  clock->Advance(cfg.seatGraceMs);
  ASSERT_TRUE(PumpUntil([&] { return p1.disconnects == std::vector<int>{2}; }));
  EXPECT_FALSE(relay->SeatOpen(kMatch, 2));

  // Nobody left: the session ends after its idle time.
  p1.session.disconnect();
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().joinedPeers == 0; }));
  clock->Advance(cfg.sessionIdleTimeoutMs - 1000);
  polls(5);
  EXPECT_EQ(relay->Stats().sessionsEnded, 0u);
  clock->Advance(1000);
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().sessionsEnded == 1; }));
  EXPECT_EQ(alarm->ticks.size(), 2u);
}

TEST_F(RelayE2E, ScriptEndingTheSessionLetsEveryPeerGo) {
  log->endOnOpcode999 = true;
  CreateMatch(2);
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  p1.session.sendData(999, DeliveryIntent::RELIABLE, {}, {0});
  ASSERT_TRUE(PumpUntil([&] { return p1.readies.size() == 2 && p2.readies.size() == 2; }));
  EXPECT_EQ(p2.readies.back(), false);
  EXPECT_EQ(relay->Stats().liveSessions, 0u);
  // The match id is free for a new session.
  EXPECT_TRUE(
      relay->CreateSession(kMatch, {{UserOf(1), 1, false}}, std::make_unique<EchoScript>()));
}

// Past the packet limit a peer is told to slow down; its unreliable packets
// are dropped but reliable ones (already acknowledged by ENet) still arrive;
// still flooding after the grace it is disconnected, and its match plays on.
// A calm second in between forgives it.
TEST_F(RelayE2E, FloodingPeerIsToldThenDisconnectedWhileItsMatchPlaysOn) {
  RelayConfig cfg;
  cfg.maxPacketsPerPeerPerSecond = 5;
  cfg.floodGraceMs = 1000;
  StartRelay(cfg);
  CreateMatch(3);
  CreateMatch(2, "match-2");
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  Peer& p3 = Join(3);
  Peer& other1 = JoinOther(11, "match-2", 1);
  Peer& other2 = JoinOther(12, "match-2", 2);
  auto send = [](Peer& p, int n, int32_t op, DeliveryIntent intent) {
    for (int i = 0; i < n; ++i)
      p.session.sendData(op, intent, PacketData().SetInt(1, i), {2, 3});
  };

  send(p1, 10, 20, DeliveryIntent::RELIABLE);
  ASSERT_TRUE(PumpUntil([&] { return p2.Count(20) == 10 && p3.Count(20) == 10; }));
  send(p1, 4, 21, DeliveryIntent::UNRELIABLE);
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().droppedRateLimited == 4; }));
  auto stats = relay->Stats();
  EXPECT_EQ(stats.overLimitRelayed, 5u);
  EXPECT_EQ(stats.slowDowns, 1u);
  EXPECT_EQ(p2.Count(21), 0);

  // Still over the limit a second later: disconnected from its match.
  clock->Advance(1000);
  send(p1, 6, 22, DeliveryIntent::RELIABLE);
  ASSERT_TRUE(PumpUntil([&] { return p2.disconnects == std::vector<int>{1}; }));
  EXPECT_EQ(p3.disconnects, std::vector<int>{1});
  EXPECT_EQ(relay->Stats().floodDisconnects, 1u);
  EXPECT_EQ(p1.readies.back(), false);
  // The match next door heard of nothing and plays on.
  for (int i = 0; i < 3; ++i)
    other1.session.sendData(40, DeliveryIntent::RELIABLE, PacketData().SetInt(1, i), {});
  ASSERT_TRUE(PumpUntil([&] { return other2.Count(40) == 3; }));
  EXPECT_TRUE(other1.disconnects.empty());
  EXPECT_TRUE(other2.disconnects.empty());
  EXPECT_EQ(other1.readies, std::vector<bool>{true});

  // Over once, a calm second, over again: told again, not disconnected.
  send(p2, 6, 23, DeliveryIntent::RELIABLE);
  ASSERT_TRUE(PumpUntil([&] { return p3.Count(23) == 6; }));
  clock->Advance(1000);
  send(p2, 1, 24, DeliveryIntent::RELIABLE);
  ASSERT_TRUE(PumpUntil([&] { return p3.Count(24) == 1; }));
  clock->Advance(1000);
  send(p2, 6, 25, DeliveryIntent::RELIABLE);
  ASSERT_TRUE(PumpUntil([&] { return p3.Count(25) == 6; }));
  stats = relay->Stats();
  EXPECT_EQ(stats.slowDowns, 3u);
  EXPECT_EQ(stats.floodDisconnects, 1u);
  EXPECT_TRUE(p3.disconnects == std::vector<int>{1});
}

// A device that stops taking its packets (an app frozen on a phone) cannot
// grow the relay: past its share of what may be queued it loses its
// unreliable packets, then its connection, and comes back with the state;
// the others get every packet, in order, and hear of nothing.
TEST_F(RelayE2E, PeerTooFarBehindIsCutWhileTheOthersGetEverything) {
  struct Case {
    const char* name;
    size_t perPeer, total;
  };
  for (const Case& k : {Case{"its own limit", 24 * 1024, 64 << 20},
                        Case{"the shard's limit", 1 << 20, 48 * 1024}}) {
    SCOPED_TRACE(k.name);
    peers.clear();
    log = std::make_shared<ScriptLog>();
    RelayConfig cfg;
    cfg.maxPacketsPerPeerPerSecond = 100000;
    cfg.maxQueuedBytesPerPeer = k.perPeer;
    cfg.maxQueuedBytes = k.total;
    StartRelay(cfg);
    CreateMatch(3);
    Peer& p1 = Join(1);
    Peer& p2 = Join(2);
    Join(3);
    ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
    std::unique_ptr<Peer> frozen = std::move(peers[3]);  // no longer serviced: acknowledges nothing
    peers.erase(3);

    // Nearly full: a large unreliable packet no longer fits, small reliable
    // ones still do.
    const size_t limit = std::min(k.perPeer, k.total);
    uint64_t in = 0;
    auto sendTo3 = [&](int n, DeliveryIntent intent, const PacketData& d) {
      for (int i = 0; i < n; ++i)
        p1.session.sendData(30, intent, d, {3});
      in += static_cast<uint64_t>(n);
      return PumpUntil([&] {
        auto st = relay->Stats();
        return st.packetsIn == in && st.packetsDelivered + st.shedUnreliable >= in;
      });
    };
    while (relay->Stats().queuedBytes + 2500 < limit)
      ASSERT_TRUE(sendTo3(5, DeliveryIntent::RELIABLE, PacketData().SetInt(1, -1)));
    const std::string text(1000, 'u');
    ASSERT_TRUE(sendTo3(1, DeliveryIntent::UNRELIABLE,
                        PacketData().SetString(1, text).SetString(2, text).SetString(3, text)));
    EXPECT_EQ(relay->Stats().shedUnreliable, 1u);
    EXPECT_EQ(relay->Stats().receiversCut, 0u);

    // Then a reliable packet it cannot take: its connection goes.
    constexpr int kSent = 200;
    for (int i = 0; i < kSent; i += 20) {
      for (int j = i; j < i + 20; ++j)
        p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, j), {});
      ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == i + 20; })) << i;
    }
    ASSERT_TRUE(PumpUntil([&] { return relay->Stats().queuedBytes < 4096; }));
    const RelayStats st = relay->Stats();
    EXPECT_EQ(st.receiversCut, 1u);
    EXPECT_LE(st.queuedBytesPeak, limit + 8 * 1024);  // and peer 2's batch not yet acknowledged
    EXPECT_EQ(log->away, std::vector<int>{3});
    EXPECT_TRUE(log->left.empty());
    std::vector<int> order, all(kSent);
    for (const auto& p : p2.packets)
      if (p.opCode == 31)
        order.push_back(p.data.GetInt(1).value_or(-1));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all);
    EXPECT_TRUE(p1.disconnects.empty());
    EXPECT_TRUE(p2.disconnects.empty());

    frozen.reset();
    Peer& back = Join(3);  // its seat was held: it comes back with the state
    ASSERT_TRUE(PumpUntil([&] { return back.Count(300) == 1; }));
    EXPECT_EQ(log->rejoined, std::vector<int>{3});
  }
}

// A peer that is slow to acknowledge gets at most maxHandedBytesPerPeer
// handed to ENet; the rest waits in the relay and still arrives, every
// packet once and in order, whether the peer catches up or its session ends
// while packets are waiting (they go out before the peer is let go).
TEST_F(RelayE2E, SlowPeerGetsWhatWaitedForItInOrder) {
  for (const bool sessionEnds : {false, true}) {
    SCOPED_TRACE(sessionEnds ? "the session ends" : "the peer catches up");
    peers.clear();
    log = std::make_shared<ScriptLog>();
    log->endOnOpcode999 = sessionEnds;
    RelayConfig cfg;
    cfg.maxPacketsPerPeerPerSecond = 100000;
    cfg.maxHandedBytesPerPeer = 1024;
    StartRelay(cfg);
    CreateMatch(3);
    Peer& p1 = Join(1);
    Peer& p2 = Join(2);
    Join(3);
    ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
    std::unique_ptr<Peer> slow = std::move(peers[3]);  // not serviced: acknowledges nothing
    peers.erase(3);

    constexpr int kSent = 300;
    for (int i = 0; i < kSent; i += 30) {
      for (int j = i; j < i + 30; ++j)
        p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, j), {});
      ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == i + 30; })) << i;
    }
    // 300 packets of a few dozen bytes: most of them are still in the relay.
    EXPECT_GT(relay->Stats().waitingPackets, 200u);
    if (sessionEnds) {
      p1.session.sendData(999, DeliveryIntent::RELIABLE, {}, {0});
      ASSERT_TRUE(PumpUntil([&] { return relay->Stats().liveSessions == 0; }));
    }
    peers[3] = std::move(slow);
    Peer& p3 = *peers[3];
    ASSERT_TRUE(PumpUntil(
        [&] { return p3.Count(31) == kSent && (!sessionEnds || p3.readies.size() == 2); }));
    std::vector<int> order, all(kSent);
    for (const auto& p : p3.packets)
      if (p.opCode == 31)
        order.push_back(p.data.GetInt(1).value_or(-1));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all);
    EXPECT_EQ(relay->Stats().waitingPackets, 0u);
    EXPECT_EQ(relay->Stats().receiversCut, 0u);
    if (!sessionEnds) {
      EXPECT_TRUE(p3.disconnects.empty());
      EXPECT_TRUE(PumpUntil([&] { return relay->Stats().queuedBytes == 0; }));
    }
  }
}

// A relay with more datagrams waiting than one service round reads gathers
// the copies it routes for a while and sends them together; each fan-out's
// copies share one buffer. Whether it gathers or not, every peer gets every
// other peer's packets once and in order, a receiver that leaves with copies
// still on their way takes nothing from the others, and nothing stays queued.
TEST_F(RelayE2E, BusyRelayDeliversEveryCopyOnceInOrderWhetherItGathersOrNot) {
  for (const uint32_t coalesceUs : {RelayConfig{}.coalesceUs, 0u}) {
    SCOPED_TRACE("coalesceUs " + std::to_string(coalesceUs));
    peers.clear();
    log = std::make_shared<ScriptLog>();
    RelayConfig cfg;
    cfg.maxPacketsPerPeerPerSecond = 100000;
    cfg.coalesceUs = coalesceUs;
    StartRelay(cfg);
    CreateMatch(6);
    for (int id = 1; id <= 6; ++id)
      Join(id);
    ASSERT_TRUE(PumpUntil([&] {
      for (auto& [id, p] : peers)
        if (p->connects.size() != 5)
          return false;
      return true;
    }));
    // Five senders, a datagram a packet, all waiting before the relay reads:
    // more than one service round's 256 datagrams.
    constexpr int kSenders = 5, kEach = 80;
    for (int j = 0; j < kEach; ++j) {
      for (int id = 1; id <= kSenders; ++id) {
        peers[id]->session.sendData(31, DeliveryIntent::RELIABLE,
                                    PacketData().SetInt(1, id * 1000 + j), {});
        peers[id]->session.Poll();
      }
    }
    // Seat 6 leaves once the first copies reach it: the rest of its copies
    // go with its connection while the same bytes are on their way to others.
    std::unique_ptr<Peer> leaver = std::move(peers[6]);
    peers.erase(6);
    for (auto deadline = Clock::now() + std::chrono::seconds(5);
         leaver->Count(31) == 0 && Clock::now() < deadline;) {
      relay->Poll(1);
      leaver->session.Poll();
    }
    ASSERT_GT(leaver->Count(31), 0);
    leaver->session.disconnect();
    leaver.reset();
    ASSERT_TRUE(PumpUntil([&] {
      for (auto& [id, p] : peers)
        if (p->Count(31) != (kSenders - 1) * kEach)
          return false;
      return true;
    }));
    for (auto& [id, p] : peers) {
      std::map<int, std::vector<int>> bySender;
      for (const auto& packet : p->packets) {
        if (packet.opCode == 31)
          bySender[packet.sender].push_back(packet.data.GetInt(1).value_or(-1) % 1000);
      }
      std::vector<int> all(kEach);
      std::iota(all.begin(), all.end(), 0);
      for (int from = 1; from <= kSenders; ++from) {
        if (from != id) {
          EXPECT_EQ(bySender[from], all) << "peer " << id << " from " << from;
        }
      }
    }
    EXPECT_TRUE(PumpUntil([&] { return relay->Stats().queuedBytes == 0; }));
    EXPECT_EQ(relay->Stats().waitingPackets, 0u);
    EXPECT_EQ(relay->Stats().receiversCut, 0u);
  }
}

// Past the back-pressure mark a sender whose packets are for a peer holding
// more than its share is held back instead of growing the relay: its packets
// wait with it, then ENet stops acknowledging them and they stay on the
// device. A match whose peers keep up plays on meanwhile. When the slow peer
// catches up everything arrives, once and in order, and nobody was cut. A
// peer that takes nothing for stalledReceiverMs holds nobody back: its room
// goes on and the peer is cut at its limit.
TEST_F(RelayE2E, SenderIntoAFullQueueIsHeldBackWhileOtherMatchesPlay) {
  struct Case {
    const char* name;
    bool stalls;
  };
  for (const Case& k : {Case{"the slow peer catches up", false}, Case{"the peer stalls", true}}) {
    SCOPED_TRACE(k.name);
    peers.clear();
    log = std::make_shared<ScriptLog>();
    RelayConfig cfg;
    cfg.maxPacketsPerPeerPerSecond = 100000;
    cfg.maxHandedBytesPerPeer = 1024;
    cfg.backPressureBytes = 8 * 1024;
    cfg.maxHeldBytesPerPeer = 2 * 1024;
    cfg.maxQueuedBytesPerPeer = 12 * 1024;  // more than a held-back room gets to
    cfg.maxQueuedBytes = 1 << 20;
    cfg.pacedBatchMs = 0;
    StartRelay(cfg);
    CreateMatch(3);
    CreateMatch(2, "match-2");
    Peer& p1 = Join(1);
    Peer& p2 = Join(2);
    Join(3);
    Peer& other1 = JoinOther(11, "match-2", 1);
    Peer& other2 = JoinOther(12, "match-2", 2);
    ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
    std::unique_ptr<Peer> slow = std::move(peers[3]);  // not serviced: acknowledges nothing
    peers.erase(3);

    constexpr int kSent = 400;
    for (int j = 0; j < kSent; ++j)
      p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, j), {});
    // Held back until its hold is full: ENet keeps the rest on the device.
    ASSERT_TRUE(PumpUntil([&] { return relay->Stats().holdsFull >= 1; }));
    EXPECT_LT(p2.Count(31), kSent);

    for (int i = 0; i < 20; ++i)
      other1.session.sendData(40, DeliveryIntent::RELIABLE, PacketData().SetInt(1, i), {});
    ASSERT_TRUE(PumpUntil([&] { return other2.Count(40) == 20; }));
    EXPECT_GT(relay->Stats().heldPackets, 0u);

    if (k.stalls) {
      clock->Advance(cfg.stalledReceiverMs);
      ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == kSent; }));
      ASSERT_TRUE(PumpUntil([&] { return relay->Stats().receiversCut == 1; }));
      EXPECT_EQ(log->away, std::vector<int>{3});
    } else {
      peers[3] = std::move(slow);
      ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == kSent && peers[3]->Count(31) == kSent; }));
      EXPECT_EQ(relay->Stats().receiversCut, 0u);
    }
    for (Peer* p : {&p2, k.stalls ? nullptr : peers[3].get()}) {
      if (p == nullptr)
        continue;
      std::vector<int> order, all(kSent);
      for (const auto& packet : p->packets)
        if (packet.opCode == 31)
          order.push_back(packet.data.GetInt(1).value_or(-1));
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(order, all);
    }
    const RelayStats st = relay->Stats();
    EXPECT_GT(st.packetsHeld, 0u);
    EXPECT_EQ(st.heldPackets, 0u);
    EXPECT_EQ(st.heldDropped, 0u);
    // The relay held what the mark and one hold allow, give or take a packet
    // per queue and the batch the other match sent.
    EXPECT_LE(st.queuedBytesPeak, cfg.backPressureBytes + 8 * 1024);
    EXPECT_LE(st.heldBytesPeak, cfg.maxHeldBytesPerPeer + cfg.peerSendWindowBytes + 512);
    EXPECT_TRUE(p1.disconnects.empty());
    EXPECT_TRUE(p2.disconnects.empty());
    EXPECT_TRUE(other2.disconnects.empty());
    EXPECT_EQ(p1.readies, std::vector<bool>{true});
  }
}

// However slow its match-mates stay, a held-back sender moves a packet on
// every heldProgressMs, so its device keeps hearing acknowledgements instead
// of giving the connection up; what it sent still arrives once and in order.
TEST_F(RelayE2E, HeldBackSenderStillMovesOnAtItsLeastPace) {
  RelayConfig cfg;
  cfg.maxPacketsPerPeerPerSecond = 100000;
  cfg.maxHandedBytesPerPeer = 1024;
  cfg.backPressureBytes = 1024;  // what the slow peer holds alone stays past it
  cfg.maxHeldBytesPerPeer = 2 * 1024;
  cfg.maxQueuedBytesPerPeer = 64 * 1024;
  cfg.heldProgressMs = 500;
  StartRelay(cfg);
  CreateMatch(3);
  Peer& p1 = Join(1);
  Peer& p2 = Join(2);
  Join(3);
  ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
  std::unique_ptr<Peer> slow = std::move(peers[3]);  // not serviced: acknowledges nothing
  peers.erase(3);

  constexpr int kSent = 400;
  for (int j = 0; j < kSent; ++j)
    p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, j), {});
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().holdsFull >= 1; }));
  for (int step = 0; step < 4; ++step) {
    const int before = p2.Count(31);
    ASSERT_LT(before, kSent);
    clock->Advance(cfg.heldProgressMs);
    EXPECT_TRUE(PumpUntil([&] { return p2.Count(31) > before; })) << "step " << step;
  }
  peers[3] = std::move(slow);
  ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == kSent && peers[3]->Count(31) == kSent; }));
  for (Peer* p : {&p2, peers[3].get()}) {
    std::vector<int> order, all(kSent);
    for (const auto& packet : p->packets)
      if (packet.opCode == 31)
        order.push_back(packet.data.GetInt(1).value_or(-1));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all);
  }
  EXPECT_EQ(relay->Stats().receiversCut, 0u);
  EXPECT_TRUE(p1.disconnects.empty());
}

// A busy relay asks the devices that send more than the pace to keep to it,
// and only them; a device keeps to it (its packets wait on it, in order),
// and once the relay has room again the pace goes up until it is lifted.
// Everything arrives once and in order and nobody is cut or called a flooder.
TEST_F(RelayE2E, BusyRelayPacesItsSendersAndLiftsThePaceOnceItKeepsUp) {
  RelayConfig cfg;
  cfg.maxPacketsPerPeerPerSecond = 100;  // the pace is lifted once it gets there
  cfg.floodGraceMs = 60000;
  cfg.maxHandedBytesPerPeer = 1024;
  cfg.backPressureBytes = 1024;  // what the stalled peer holds alone keeps the relay busy
  cfg.maxHeldBytesPerPeer = 64 * 1024;
  cfg.maxQueuedBytesPerPeer = 256 * 1024;
  cfg.heldProgressMs = 0;
  cfg.pacePeriodMs = 1000;
  cfg.minPacePerSecond = 4;
  cfg.pacedBatchMs = 0;
  StartRelay(cfg);
  CreateMatch(3);
  net::EnetRealtimeOptions onRelayClock;
  onRelayClock.nowMs = [c = clock] { return c->NowMs(); };
  for (int id = 1; id <= 3; ++id) {
    auto& p = peers[id];
    p = std::make_unique<Peer>(onRelayClock);
    p->Open(Token(id), relay->Port());
    ASSERT_TRUE(PumpUntil([&] { return p->Ready(); })) << "peer " << id;
  }
  Peer& p1 = *peers[1];
  Peer& p2 = *peers[2];
  ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
  std::unique_ptr<Peer> stalled = std::move(peers[3]);  // acknowledges nothing for now
  peers.erase(3);

  int sent = 0;
  auto send = [&](int n) {
    for (int j = 0; j < n; ++j, ++sent)
      p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, sent), {});
  };
  send(120);
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().backPressure; }));
  // One busy period alone may be a burst that passes: nobody is paced yet.
  ASSERT_EQ(cfg.paceAfterBusyPeriods, 2u);
  clock->Advance(cfg.pacePeriodMs);
  EXPECT_FALSE(PumpUntil([&] { return p1.session.Pace() != 0; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(relay->Stats().pacesSent, 0u);
  // Still busy: now the sender of the first period is paced.
  clock->Advance(cfg.pacePeriodMs);
  ASSERT_TRUE(PumpUntil([&] { return p1.session.Pace() != 0; }));
  const uint32_t pace = p1.session.Pace();
  EXPECT_EQ(relay->Stats().pace, pace);
  EXPECT_GE(pace, cfg.minPacePerSecond);
  EXPECT_LT(pace, cfg.maxPacketsPerPeerPerSecond);
  EXPECT_EQ(p2.session.Pace(), 0u) << "it sent nothing: nothing to ask of it";

  // Kept to: while the clock stands still, a tenth of a second's turns at most.
  const uint64_t inBefore = relay->Stats().packetsIn;
  send(10);
  EXPECT_FALSE(
      PumpUntil([&] { return p1.session.WaitingForPace() == 0; }, std::chrono::milliseconds(200)));
  EXPECT_LE(relay->Stats().packetsIn - inBefore, std::max<uint64_t>(1, pace / 10) + 1);

  // The stalled peer catches up; with room to spare the pace rises each
  // period until it is lifted, and what waited on the device goes as the
  // pace lets it.
  peers[3] = std::move(stalled);
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().heldPackets == 0; }));
  uint32_t highest = pace;
  for (int step = 0; step < 600 && p1.session.Pace() != 0; ++step) {
    clock->Advance(100);
    PumpUntil([] { return false; }, std::chrono::milliseconds(5));
    highest = std::max(highest, p1.session.Pace());
  }
  EXPECT_GT(highest, pace);
  EXPECT_EQ(p1.session.Pace(), 0u);
  EXPECT_EQ(relay->Stats().pace, 0u);
  ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == sent && peers[3]->Count(31) == sent; }));
  for (Peer* p : {&p2, peers[3].get()}) {
    std::vector<int> order, all(static_cast<size_t>(sent));
    for (const auto& packet : p->packets)
      if (packet.opCode == 31)
        order.push_back(packet.data.GetInt(1).value_or(-1));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all);
  }
  const RelayStats st = relay->Stats();
  EXPECT_GE(st.pacesSent, 2u);
  // What came in, command by command, as ENet read it.
  EXPECT_GE(st.reliableIn, static_cast<uint64_t>(sent));
  EXPECT_GT(st.acksIn, 0u);
  EXPECT_EQ(st.socketDrops, 0u);
  EXPECT_EQ(st.receiversCut, 0u);
  EXPECT_EQ(st.floodDisconnects, 0u);
  EXPECT_EQ(st.slowDowns, 0u);
  for (int id = 1; id <= 3; ++id)
    EXPECT_TRUE(peers[id]->disconnects.empty()) << "peer " << id;
}

// A paced device that leaves sends what waited for the pace before its
// goodbye: its match gets every packet, in order.
TEST_F(RelayE2E, PacedDeviceThatLeavesSendsWhatWaitedFirst) {
  RelayConfig cfg;
  cfg.maxPacketsPerPeerPerSecond = 100;
  cfg.maxHandedBytesPerPeer = 1024;
  cfg.backPressureBytes = 1024;  // what the stalled peer holds alone keeps the relay busy
  cfg.maxHeldBytesPerPeer = 64 * 1024;
  cfg.heldProgressMs = 0;
  cfg.paceAfterBusyPeriods = 1;  // paced from the first busy period
  StartRelay(cfg);
  CreateMatch(3);
  net::EnetRealtimeOptions onRelayClock;
  onRelayClock.nowMs = [c = clock] { return c->NowMs(); };
  for (int id = 1; id <= 3; ++id) {
    auto& p = peers[id];
    p = std::make_unique<Peer>(onRelayClock);
    p->Open(Token(id), relay->Port());
    ASSERT_TRUE(PumpUntil([&] { return p->Ready(); })) << "peer " << id;
  }
  Peer& p1 = *peers[1];
  Peer& p2 = *peers[2];
  ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 2 && p2.connects.size() == 2; }));
  std::unique_ptr<Peer> stalled = std::move(peers[3]);
  peers.erase(3);
  constexpr int kSent = 150;
  for (int j = 0; j < kSent; ++j) {
    if (j == 120) {  // paced from here on
      ASSERT_TRUE(PumpUntil([&] { return relay->Stats().backPressure; }));
      clock->Advance(cfg.pacePeriodMs);
      ASSERT_TRUE(PumpUntil([&] { return p1.session.Pace() != 0; }));
    }
    p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, j), {});
  }
  ASSERT_GT(p1.session.WaitingForPace(), 0u);
  p1.session.disconnect();
  ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == kSent; }));
  std::vector<int> order, all(kSent);
  for (const auto& packet : p2.packets)
    if (packet.opCode == 31)
      order.push_back(packet.data.GetInt(1).value_or(-1));
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(order, all);
  ASSERT_TRUE(PumpUntil([&] { return log->left == std::vector<int>{1}; }));
  EXPECT_EQ(relay->Stats().heldDropped, 0u);
}

// While devices are paced, the copies a peer gets go out together at most
// every pacedBatchMs instead of a datagram each, and still arrive in order.
TEST_F(RelayE2E, WhilePacedAPeersCopiesGoOutTogether) {
  struct Case {
    uint32_t pacedBatchMs;
    bool together;
  };
  for (const Case& k : {Case{0, false}, Case{300, true}}) {
    SCOPED_TRACE(k.pacedBatchMs);
    peers.clear();
    RelayConfig cfg;
    cfg.maxHandedBytesPerPeer = 1024;
    cfg.backPressureBytes = 1024;  // a burst to one peer makes the relay busy
    cfg.maxHeldBytesPerPeer = 64 * 1024;
    cfg.heldProgressMs = 0;
    cfg.paceAfterBusyPeriods = 1;  // paced from the first busy period
    cfg.pacedBatchMs = k.pacedBatchMs;
    StartRelay(cfg);
    CreateMatch(2);
    net::EnetRealtimeOptions onRelayClock;
    onRelayClock.nowMs = [c = clock] { return c->NowMs(); };
    for (int id = 1; id <= 2; ++id) {
      auto& p = peers[id];
      p = std::make_unique<Peer>(onRelayClock);
      p->Open(Token(id), relay->Port());
      ASSERT_TRUE(PumpUntil([&] { return p->Ready(); })) << "peer " << id;
    }
    Peer& p1 = *peers[1];
    Peer& p2 = *peers[2];
    ASSERT_TRUE(PumpUntil([&] { return p1.connects.size() == 1 && p2.connects.size() == 1; }));
    for (int j = 0; j < 40; ++j)
      p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, j), {2});
    ASSERT_TRUE(PumpUntil([&] { return relay->Stats().backPressure && p2.Count(31) == 40; }));
    clock->Advance(cfg.pacePeriodMs);
    ASSERT_TRUE(PumpUntil([&] { return p1.session.Pace() != 0; }));

    // One packet for seat 2 alone at a time, each in a pass of its own.
    constexpr int kMore = 20;
    const uint64_t before = relay->Stats().datagramsSent;
    for (int j = 0; j < kMore; ++j) {
      clock->Advance(1000 / p1.session.Pace() + 1);
      p1.session.sendData(31, DeliveryIntent::RELIABLE, PacketData().SetInt(1, 40 + j), {2});
      const uint64_t in = relay->Stats().packetsIn;
      ASSERT_TRUE(PumpUntil([&] { return relay->Stats().packetsIn > in; })) << "packet " << j;
    }
    ASSERT_TRUE(PumpUntil([&] { return p2.Count(31) == 40 + kMore; }));
    // Every packet of seat 1 is acknowledged in a datagram of its own; seat
    // 2's copies take one each, or a few batches.
    const uint64_t datagrams = relay->Stats().datagramsSent - before;
    if (k.together)
      EXPECT_LE(datagrams, kMore + kMore / 3);
    else
      EXPECT_GE(datagrams, 2 * kMore - 2);
    std::vector<int> order, all(40 + kMore);
    for (const auto& packet : p2.packets)
      if (packet.opCode == 31)
        order.push_back(packet.data.GetInt(1).value_or(-1));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(order, all);
  }
}

// The relay grants each device the send window it is set to, at least what
// ENet allows, and ENet's own when set to 0.
TEST_F(RelayE2E, DevicesGetTheSendWindowTheRelayGrants) {
  struct Case {
    size_t setTo, granted;
  };
  for (const Case& k : {Case{4096, 4096}, Case{8192, 8192}, Case{1000, 4096}, Case{0, 65536}}) {
    SCOPED_TRACE(k.setTo);
    RelayConfig cfg;
    cfg.peerSendWindowBytes = k.setTo;
    StartRelay(cfg);
    RawClient raw(relay->Port());
    raws = {&raw};
    ASSERT_TRUE(PumpUntil([&] { return raw.connected; }));
    EXPECT_EQ(raw.peer->windowSize, k.granted);
    raws.clear();
  }
}

// Each round is a session of its own. A relay thread that is behind takes no
// new match, but still opens the later rounds of the matches it plays (their
// people sit in one of its sessions, or did lately), and those play.
TEST_F(RelayE2E, BehindItOpensLaterRoundsOfItsMatchesAndNoNewOnes) {
  RelayConfig cfg;
  cfg.maxServiceRoundsPerPoll = 1;  // a poll with anything to read counts as behind
  cfg.overloadMs = 100;
  cfg.laterRoundWithinMs = 1000;
  StartRelay(cfg);
  CreateMatch(2);
  auto seats = [](std::vector<std::string> users) {
    std::vector<SeatAssignment> list;
    for (size_t i = 0; i < users.size(); ++i)
      list.push_back({users[i], static_cast<int>(i) + 1, false});
    return list;
  };
  auto echo = [] { return std::make_unique<EchoScript>(); };
  ASSERT_TRUE(relay->CreateSession("gone-soon", seats({"ann", "bob"}), echo()));
  Peer& p1 = Join(1);
  Join(2);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!relay->Stats().overloaded && Clock::now() < deadline) {
    for (int i = 0; i < 4; ++i)
      p1.session.sendData(5, DeliveryIntent::RELIABLE, {}, {0});
    p1.session.Poll();
    relay->Poll(5);
    clock->Advance(40);
  }
  ASSERT_TRUE(relay->Stats().overloaded);

  const std::vector<std::string> onShard = {UserOf(1), UserOf(2)};
  EXPECT_FALSE(relay->CreateSession("new-match", seats({"carl", "dina"}), echo()));
  EXPECT_FALSE(relay->CreateSession("new-match-of-players-here", seats(onShard), echo()));
  EXPECT_FALSE(relay->CreateSession("round-of-strangers", seats({"carl", "dina"}), echo(), true));
  // A bot that played here does not carry a match of strangers in.
  EXPECT_FALSE(relay->CreateSession("round-with-a-bot", {{"carl", 1, false}, {UserOf(1), 2, true}},
                                    echo(), true));
  EXPECT_TRUE(relay->CreateSession("round-b", seats(onShard), echo(), true));

  // The clock stands still: the relay stays behind while the round plays.
  auto& q = peers[21];
  q = std::make_unique<Peer>();
  q->Open(Token(1, "round-b"), relay->Port());
  ASSERT_TRUE(PumpUntil([&] { return !q->readies.empty(); }));
  EXPECT_TRUE(q->Ready());
  q->session.sendData(7, DeliveryIntent::RELIABLE, PacketData().SetInt(1, 1), {});
  ASSERT_TRUE(PumpUntil([&] { return q->Count(7) == 1; }));  // echoed back

  // A session that ended lately still counts, one that ended long ago not.
  relay->EndSession("gone-soon");
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().sessionsEnded == 1; }));
  EXPECT_TRUE(relay->CreateSession("round-of-ann", seats({"ann", "erin"}), echo(), true));
  relay->EndSession("round-of-ann");
  ASSERT_TRUE(PumpUntil([&] { return relay->Stats().sessionsEnded == 2; }));
  clock->Advance(cfg.laterRoundWithinMs + 1);
  EXPECT_FALSE(relay->CreateSession("round-of-bob", seats({"bob", "fay"}), echo(), true));
  const RelayStats st = relay->Stats();
  EXPECT_TRUE(st.overloaded);
  EXPECT_EQ(st.overloadRefusals, 5u);
  EXPECT_EQ(st.laterRoundsWhileBehind, 2u);
}

TEST_F(RelayE2E, ShedsLoadPastItsLimitsAndKeepsRunningSessions) {
  RelayConfig cfg;
  cfg.maxSessions = 2;
  cfg.maxJoinedPeers = 1;
  StartRelay(cfg);
  CreateMatch(2);
  auto echo = [] { return std::make_unique<EchoScript>(); };
  const std::vector<std::pair<const char*, std::vector<SeatAssignment>>> invalid = {
      {"no seats", {}},
      {"peer id 0", {{"a", 0, false}}},
      {"peer id 7", {{"a", 7, false}}},
      {"same peer twice", {{"a", 1, false}, {"b", 1, false}}},
      {"same user twice", {{"a", 1, false}, {"a", 2, false}}},
      {"no user id", {{"", 1, false}}},
  };
  for (const auto& [name, seats] : invalid) {
    EXPECT_FALSE(relay->CreateSession("bad", seats, echo())) << name;
  }
  EXPECT_FALSE(relay->CreateSession(kMatch, {{"a", 1, false}}, echo())) << "same match twice";
  EXPECT_FALSE(relay->CreateSession("m3", {{"a", 1, false}}, nullptr)) << "no script";
  EXPECT_TRUE(relay->CreateSession("m2", {{"a", 1, false}}, echo()));
  EXPECT_FALSE(relay->CreateSession("m3", {{"a", 1, false}}, echo())) << "full";

  Peer& p1 = Join(1);
  Peer p2;
  p2.Open(Token(2), relay->Port());
  peers[2].reset(&p2);
  ASSERT_TRUE(PumpUntil([&] { return !p2.readies.empty(); }));
  peers[2].release();
  peers.erase(2);
  EXPECT_EQ(p2.readies, std::vector<bool>{false});  // past maxJoinedPeers
  p1.session.sendData(5, DeliveryIntent::RELIABLE, {}, {0});
  ASSERT_TRUE(PumpUntil([&] { return !log->packets.empty(); }));  // the joined one still plays
}

}  // namespace
}  // namespace qv::relay
