// Whole rounds on one relay thread: what a round costs the server and how
// punctual its clock stays when many matches play at once.
//
// The relay (one thread, 127.0.0.1, a free port) hosts N matches, each round
// in its own session running the real round script, the seats beyond the
// people filled with bots. Simulated devices on other threads play as phones
// do: join with their tokens, answer the roll call, ask for the letter, stop
// their wheel a moment after it, send their words when entry ends, begin
// each vote step and cast some votes, report their points after the fifth
// step, send a time stamp every 5 s, and leave after the results to meet in
// the next round's session. A share of them (--rejoin-percent, 10 by
// default) lose their connection once a round at a random moment, without a
// word to the relay, and come back with their token a moment later from a
// new connection: they take the script's state packet and play on. Like phones they keep the
// round's books (every seat's answers and the votes relayed) and claim the points the game's rule
// gives them, so the referee finds nothing to refuse. Prints figures; asserts nothing.
//
// The scenario runs twice, with the script's referee off and on (or once,
// with --referee on|off), and prints the relay's CPU per match of each.
//
//   relay_rounds_bench                                   # short ticks, well under a minute
//   relay_rounds_bench --matches 1000 --peers-per-match 3-4 --tick-ms 1000 --rounds 2
//       --client-threads 6 --ramp-seconds 5 --referee on # the big run, about 2.6 minutes
//
// The relay thread runs on the first CPU the process may use and the
// simulated devices on the others (taskset -c 12-14 gives the relay 12), so
// that the load generator never takes the relay's core; --realtime also
// keeps other processes of a shared machine off it.
//
// Tick lateness, three ways:
// - at the relay: each clock packet (102) as the script hands it over,
//   against its phase's start + n x tick by the relay's clock (n: the
//   packet's elapsed seconds; the phase starts with 103, word entry, or 12, a
//   vote step). This is the relay's own punctuality.
// - the relay's polls: wall and CPU time of each, and how often the thread
//   was preempted, which tells the relay's work from waiting off the CPU.
// - at the devices: each 102's arrival against the arrival of its phase's
//   start + n x tick. The load generator's own delays add to both ends; they
//   are printed apart, as its timers' lateness and its loop passes.
#include <enet/enet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_peer.h"
#include "qv/protocol/letters.h"
#include "qv/protocol/match_packets.h"
#include "qv/protocol/round_rules.h"
#include "qv/protocol/round_state.h"
#include "qv/server/relay/match_token.h"
#include "qv/server/relay/relay_server.h"
#include "qv/server/round/round_script.h"

namespace {

using namespace qv;
using bench::RelayLink;
using bench::SteadyNowNs;
using proto::DeliveryIntent;
using proto::PacketData;
namespace pkt = proto::pkt;

constexpr int64_t kMs = 1'000'000;  // ns
constexpr int64_t kStampEveryNs = 5000 * kMs;
constexpr int64_t kUiMomentNs = 300 * kMs;  // a screen change before a device answers
constexpr int kVoteSteps = proto::kCategoryCount;
const char* kSecret = "bench-secret-not-for-production";

struct Options {
  int matches = 40;
  std::string peersPerMatch = "3-6";
  int minPeers = 3, maxPeers = 6;
  int seats = 6;  // people plus bots
  int tickMs = 200;
  int rounds = 2;
  int clientThreads = 4;
  int relayTickMs = 10;  // the server's default
  int spinMs = 1000;
  double rampSeconds = 2;
  double maxSeconds = 0;  // 0: from the round length
  std::string referee = "both";
  // Share of the devices whose connection drops at a random moment of each
  // round and that rejoin with their token a moment later.
  int rejoinPercent = 10;
  // The relay thread's CPU; -1: the first CPU this process may use, when it
  // may use more than one, the client threads taking the others, so that the
  // simulated devices never take the relay's core. --no-pin: no pinning.
  int relayCpu = -1;
  bool noPin = false;
  // Relays side by side, each its own ENet host polled by its own thread (a
  // server's relay shards); match i plays on shard i mod N. --relay-cpus
  // spreads their threads over several CPUs, shard k on the k-th mod count.
  int shards = 1;
  std::string relayCpus;
  // The relay thread at a real-time priority, so that other processes on a
  // shared machine cannot take its core while it has work.
  bool realtime = false;
};

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set))
      cpus.push_back(c);
  return cpus;
}

void PinThisThread(const std::vector<int>& cpus) {
  if (cpus.empty())
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus)
    CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// "12-13,15" as CPU numbers.
std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int a = std::atoi(part.substr(0, dash).c_str());
    const int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
    for (int c = a; c <= b; ++c)
      cpus.push_back(c);
  }
  return cpus;
}

double ResidentMb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stod(line.substr(6)) / 1024;
  return 0;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus)
    out += (out.empty() ? "" : ",") + std::to_string(c);
  return out.empty() ? "any" : out;
}

int64_t ThisThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t WallNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The relay's own punctuality, seen from inside its thread: each clock
// packet (102) as the script hands it to the relay, against the start of its
// phase (103 or 12, by the clock the script read) + n x tick. Written by the
// relay thread only, read once it has stopped.
struct RelayProbe {
  int64_t tickMs = 0;
  std::vector<int32_t> tickLateUs;
};

class ProbeContext final : public relay::RelayScriptContext {
 public:
  ProbeContext(relay::RelayScriptContext& inner, RelayProbe& probe, int64_t& phaseStartMs,
               int64_t nowMs)
      : inner_(inner), probe_(probe), phaseStartMs_(phaseStartMs), lastNowMs_(nowMs) {}

  void Send(int32_t opCode, DeliveryIntent intent, const PacketData& data,
            const std::vector<int>& targets) override {
    if (opCode == pkt::word_entry_start::kOp || opCode == pkt::votes_open::kOp) {
      phaseStartMs_ = lastNowMs_;
    } else if (opCode == pkt::clock_tick::kOp && phaseStartMs_ != 0) {
      if (auto n = data.GetInt(pkt::clock_tick::kElapsed))
        probe_.tickLateUs.push_back(
            static_cast<int32_t>(WallNowUs() - (phaseStartMs_ + *n * probe_.tickMs) * 1000));
    }
    inner_.Send(opCode, intent, data, targets);
  }
  void EndSession() override { inner_.EndSession(); }
  int64_t NowMs() const override { return lastNowMs_ = inner_.NowMs(); }
  const std::string& MatchId() const override { return inner_.MatchId(); }
  const std::vector<relay::SeatAssignment>& Seats() const override { return inner_.Seats(); }
  std::vector<int> ConnectedPeers() const override { return inner_.ConnectedPeers(); }

 private:
  relay::RelayScriptContext& inner_;
  RelayProbe& probe_;
  int64_t& phaseStartMs_;
  mutable int64_t lastNowMs_;
};

// The round script as the relay runs it, watched by the probe.
class ProbedScript final : public relay::RelayScript {
 public:
  ProbedScript(std::unique_ptr<round::RoundScript> inner, RelayProbe& probe)
      : inner_(std::move(inner)), probe_(probe) {}

  void OnPeerJoined(relay::RelayScriptContext& ctx, int peerId) override {
    ProbeContext p(ctx, probe_, phaseStartMs_, ctx.NowMs());
    inner_->OnPeerJoined(p, peerId);
  }
  void OnPeerLeft(relay::RelayScriptContext& ctx, int peerId) override {
    ProbeContext p(ctx, probe_, phaseStartMs_, ctx.NowMs());
    inner_->OnPeerLeft(p, peerId);
  }
  void OnPeerAway(relay::RelayScriptContext& ctx, int peerId) override {
    ProbeContext p(ctx, probe_, phaseStartMs_, ctx.NowMs());
    inner_->OnPeerAway(p, peerId);
  }
  void OnPeerRejoined(relay::RelayScriptContext& ctx, int peerId) override {
    ProbeContext p(ctx, probe_, phaseStartMs_, ctx.NowMs());
    inner_->OnPeerRejoined(p, peerId);
  }
  relay::DropKind OnPacket(relay::RelayScriptContext& ctx, int from, int32_t opCode,
                           const PacketData& data, const std::vector<int>& targets) override {
    ProbeContext p(ctx, probe_, phaseStartMs_, ctx.NowMs());
    return inner_->OnPacket(p, from, opCode, data, targets);
  }
  void OnTick(relay::RelayScriptContext& ctx, int64_t nowMs) override {
    ProbeContext p(ctx, probe_, phaseStartMs_, nowMs);
    inner_->OnTick(p, nowMs);
  }

 private:
  std::unique_ptr<round::RoundScript> inner_;
  RelayProbe& probe_;
  int64_t phaseStartMs_ = 0;
};

// What one round takes at the configured tick, without waits for stragglers.
double RoundSeconds(const Options& o, const round::RoundConfig& rc) {
  double ticks = rc.wordEntryTicks + kVoteSteps * rc.voteStepTicks;
  return ticks * o.tickMs / 1000.0 + 1.5 * o.spinMs / 1000.0 + 6 * kUiMomentNs / 1e9 + 1;
}

struct Match;

struct Device {
  Match* match = nullptr;
  int peerId = 0;
  std::string userId, name, token;
  RelayLink link;
  enum class Stage { kIdle, kConnecting, kJoined, kLeaving, kGone } stage = Stage::kIdle;
  enum class Clock { kNone, kEntry, kVote } clock = Clock::kNone;
  int64_t anchorNs = 0;  // arrival of 103 or 12
  bool got200 = false, got100 = false, sentBots = false;
  int64_t spinDoneNs = 0, stepAtNs = 0, pointsAtNs = 0, stampAtNs = 0, voteAtNs = 0, leaveByNs = 0;
  int step = 0, sevens = 0, votesLeft = 0;
  // The round's books as this device holds them, by seat (peer id - 1).
  std::array<rules::SeatRound, rules::kSeats> books{};
  int letter = -1, language = 0;
  uint8_t votedThisStep = 0;  // bit p: voted on peer p in the running step
  int64_t dropAtNs = 0, rejoinAtNs = 0, droppedAtNs = 0;
  bool rejoining = false;  // waiting for the state packet after a rejoin
  int watchedFd = -1;      // the link's socket as the client thread's epoll knows it
};

struct Match {
  int index = 0, humans = 0, bots = 0, language = 0;
  int shard = 0;
  int round = 0;  // rounds begun
  std::string sessionId, group;
  std::deque<Device> devices;
  std::shared_ptr<round::LetterHistory> history = std::make_shared<round::MemoryLetterHistory>();
  int64_t startAtNs = 0, roundDeadlineNs = 0;
  bool started = false, finished = false, resultsIn = false;
  int gone = 0;
};

struct Tally {
  std::vector<int32_t> entryLateUs, voteLateUs;
  uint64_t ticks = 0, rounds = 0, stalled = 0, refusedJoins = 0, refusedSessions = 0,
           stampAnswers = 0, packetsIn = 0, drops = 0, rejoins = 0, states = 0;
  std::vector<int32_t> rejoinUs;  // connection dropped to the state packet in
  // The load generator's own lateness: each device timer (spin stop, step
  // announcement, vote, points, stamp, drop, rejoin) when it fired against
  // when it was due, and each pass of the client thread's loop.
  std::vector<int32_t> timerLateUs, passUs;
};

struct Shared {
  const Options* opt = nullptr;
  round::RoundConfig round;
  // By shard.
  std::vector<relay::RelayServer*> relays;
  std::vector<RelayProbe*> probes;
  std::vector<ENetAddress> addresses;
  std::vector<std::string> shardIds;
  std::vector<int> clientCpus;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::atomic<int> matchesDone{0}, firstFinishes{0};
  int64_t roundBudgetNs = 0;
  int64_t roundNs = 0;  // what a round takes without stragglers
};

class ClientThread {
 public:
  ClientThread(Shared& shared, std::vector<std::unique_ptr<Match>> matches, unsigned seed)
      : s_(shared), matches_(std::move(matches)), rng_(seed), signer_(kSecret) {}

  // Waits for any of its devices' sockets (epoll) or 1 ms, serves the
  // devices with something to read, then fires the timers that are due.
  // Every device's link is serviced at least every kSweepNs as well, for
  // ENet's own resends and pings. No device costs a system call while it
  // has nothing to do, so the generator keeps up on few cores.
  void Run() {
    PinThisThread(s_.clientCpus);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> ready(512);
    int64_t sweepAt = 0;
    while (!s_.stop.load(std::memory_order_relaxed)) {
      int n = epoll_ >= 0 ? epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 1) : 0;
      const int64_t t0 = SteadyNowNs();
      for (int i = 0; i < n; ++i)
        Pump(*static_cast<Device*>(ready[static_cast<size_t>(i)].data.ptr));
      const bool sweep = t0 >= sweepAt;
      if (sweep)
        sweepAt = t0 + kSweepNs;
      for (auto& m : matches_) {
        if (m->finished)
          continue;
        if (!m->started) {
          if (t0 < m->startAtNs)
            continue;
          m->started = true;
          tally_.timerLateUs.push_back(static_cast<int32_t>((t0 - m->startAtNs) / 1000));
          StartRound(*m, t0);
        }
        for (auto& d : m->devices) {
          if (sweep)
            Pump(d);
          Act(d);
        }
        if (!m->finished && SteadyNowNs() > m->roundDeadlineNs) {
          tally_.stalled++;
          for (auto& d : m->devices)
            if (d.stage != Device::Stage::kGone)
              Gone(d, SteadyNowNs(), /*reset=*/true);
        }
      }
      tally_.passUs.push_back(static_cast<int32_t>((SteadyNowNs() - t0) / 1000));
    }
    for (auto& m : matches_)
      for (auto& d : m->devices)
        d.link.Close();
    if (epoll_ >= 0)
      close(epoll_);
  }

  Tally& tally() { return tally_; }

 private:
  int64_t Jitter(int64_t baseNs) {
    return std::uniform_int_distribution<int64_t>(baseNs / 2, baseNs * 3 / 2)(rng_);
  }

  // Each round meets in a new session with new tokens, as after matchmaking.
  void StartRound(Match& m, int64_t now) {
    m.round++;
    const std::string letter(1, "ABC"[(m.round - 1) % 3]);
    m.group = letter + std::to_string(m.language);
    m.sessionId = "m" + std::to_string(m.index) + "-r" + std::to_string(m.round);
    m.resultsIn = false;
    m.gone = 0;
    m.roundDeadlineNs = now + s_.roundBudgetNs;
    std::vector<relay::SeatAssignment> seats;
    std::vector<round::RoundSeat> roundSeats;
    for (int id = 1; id <= m.humans + m.bots; ++id) {
      bool bot = id > m.humans;
      std::string user = (bot ? "bot" : "u") + std::to_string(m.index) + "-" + std::to_string(id);
      seats.push_back({user, id, bot});
      roundSeats.push_back({user, "p" + user, id, bot});
    }
    auto script = std::make_unique<ProbedScript>(
        std::make_unique<round::RoundScript>(roundSeats, letter, s_.round, m.history,
                                             static_cast<uint32_t>(rng_())),
        *s_.probes[static_cast<size_t>(m.shard)]);
    if (!s_.relays[static_cast<size_t>(m.shard)]->CreateSession(m.sessionId, std::move(seats),
                                                                std::move(script))) {
      tally_.refusedSessions++;
      Finish(m);
      return;
    }
    int64_t expiry = bench::WallNowMs() / 1000 + 3600;
    for (auto& d : m.devices) {
      d.token = signer_.Issue(
          {m.sessionId, d.userId, d.peerId, expiry, s_.shardIds[static_cast<size_t>(m.shard)]});
      d.stage = Device::Stage::kConnecting;
      d.clock = Device::Clock::kNone;
      d.got200 = d.got100 = d.sentBots = false;
      d.spinDoneNs = d.stepAtNs = d.pointsAtNs = d.stampAtNs = d.voteAtNs = d.leaveByNs = 0;
      d.step = d.sevens = d.votesLeft = 0;
      d.books = {};
      d.letter = -1;
      d.votedThisStep = 0;
      d.rejoining = false;
      d.rejoinAtNs = 0;
      d.dropAtNs = 0;
      if (std::uniform_int_distribution<int>(1, 100)(rng_) <= s_.opt->rejoinPercent)
        d.dropAtNs = now + std::uniform_int_distribution<int64_t>(s_.roundNs / 10,
                                                                  s_.roundNs * 8 / 10)(rng_);
      if (!Connect(d))
        Gone(d, now, true);
    }
  }

  bool Connect(Device& d) {
    if (!d.link.Connect(s_.addresses[static_cast<size_t>(d.match->shard)]))
      return false;
    if (int fd = d.link.Socket(); fd != d.watchedFd && epoll_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &d;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0)
        d.watchedFd = fd;
    }
    return true;
  }

  // A device's timer: true once it is due, noting how late the generator
  // is with it.
  bool Due(int64_t& at, int64_t now) {
    if (at == 0 || now < at)
      return false;
    tally_.timerLateUs.push_back(static_cast<int32_t>((now - at) / 1000));
    at = 0;
    return true;
  }

  void Finish(Match& m) {
    m.finished = true;
    if (s_.matchesDone.fetch_add(1) == 0)
      s_.firstFinishes.store(1);
  }

  void Gone(Device& d, int64_t now, bool reset) {
    if (reset)
      d.link.Reset();
    else
      d.link.Forget();
    d.stage = Device::Stage::kGone;
    Match& m = *d.match;
    if (++m.gone < static_cast<int>(m.devices.size()))
      return;
    if (m.round < s_.opt->rounds)
      StartRound(m, now);
    else
      Finish(m);
  }

  void Send(Device& d, int32_t op, PacketData data = {},
            DeliveryIntent intent = DeliveryIntent::RELIABLE, std::vector<int> targets = {}) {
    d.link.SendPacket(op, intent, std::move(data), std::move(targets));
    dirty_ = true;
  }

  // Five answers of which some begin with the letter, some are shared with
  // the other devices and one is missing, so that scoring has work to do.
  PacketData Words(const Device& d, int seat) {
    std::string first;
    if (d.letter >= 0)
      first = std::string(
          d.language == 0 ? kEnglishLetters[static_cast<size_t>(d.letter) % kEnglishLetters.size()]
                          : kArabicLetters[static_cast<size_t>(d.letter) % kArabicLetters.size()]);
    PacketData w;
    w.SetString(pkt::answers::AnswerField(0), first + "ob")
        .SetString(pkt::answers::AnswerField(1), first + "at" + std::to_string(seat))
        .SetString(pkt::answers::AnswerField(2), "Basil")
        .SetString(pkt::answers::AnswerField(3), "")
        .SetString(pkt::answers::AnswerField(4), first + "olivia" + std::to_string(seat % 2));
    return w;
  }
  static void Store(Device& d, int peer, const PacketData& w) {
    if (peer < 1 || peer > rules::kSeats)
      return;
    for (int c = 0; c < rules::kCategoryCount; ++c)
      d.books[static_cast<size_t>(peer - 1)].answers[static_cast<size_t>(c)] =
          w.GetString(pkt::answers::AnswerField(c));
  }
  static void Count(Device& d, const PacketData& v) {
    auto peer = v.GetInt(pkt::vote::kTarget);
    auto vote = v.GetInt(pkt::vote::kValue);
    int c = rules::CategoryIndex(v.GetString(pkt::vote::kCategory).value_or(""));
    if (!peer || !vote || c < 0 || *peer < 1 || *peer > rules::kSeats)
      return;
    auto& seat = d.books[static_cast<size_t>(*peer - 1)];
    (*vote != 0 ? seat.up : seat.down)[static_cast<size_t>(c)]++;
  }

  // Takes in what the device's link has received.
  void Pump(Device& d) {
    ENetEvent ev;
    if (d.stage == Device::Stage::kGone || d.stage == Device::Stage::kIdle) {
      // Whatever still arrives for a connection it dropped: read and forgotten.
      while (d.link.Service(ev))
        if (ev.type == ENET_EVENT_TYPE_RECEIVE)
          enet_packet_destroy(ev.packet);
      return;
    }
    dirty_ = false;
    while (d.stage != Device::Stage::kGone && d.link.Service(ev)) {
      int64_t at = SteadyNowNs();
      if (ev.type == ENET_EVENT_TYPE_CONNECT) {
        d.link.Join(d.token);
        dirty_ = true;
      } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
        Gone(d, at, false);
        return;
      } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        proto::RelayMessage msg;
        bool ok = proto::DecodeMessage({ev.packet->data, ev.packet->dataLength}, msg);
        enet_packet_destroy(ev.packet);
        if (!ok)
          continue;
        if (std::holds_alternative<proto::Joined>(msg)) {
          d.stage = Device::Stage::kJoined;
          if (d.rejoining) {
            tally_.rejoins++;
            // The stamps go on from here; the ones due while it was away
            // are not the generator's lateness.
            if (d.stampAtNs != 0)
              d.stampAtNs = at;
          }
        } else if (std::holds_alternative<proto::Refused>(msg)) {
          tally_.refusedJoins++;
        } else if (auto* p = std::get_if<proto::RelayPacket>(&msg)) {
          tally_.packetsIn++;
          OnPacket(d, *p, at);
        }
      }
    }
    if (dirty_ && d.stage != Device::Stage::kGone)
      d.link.Flush();
  }

  // Fires the device's timers that are due.
  void Act(Device& d) {
    if (d.stage == Device::Stage::kGone || d.stage == Device::Stage::kIdle)
      return;
    const int64_t now = SteadyNowNs();
    dirty_ = false;
    if (Due(d.rejoinAtNs, now)) {
      // Back with the same token on a new connection.
      if (!Connect(d)) {
        Gone(d, now, true);
        return;
      }
      dirty_ = true;
    }
    if (d.stage == Device::Stage::kJoined)
      RunTimers(d, now);
    if (d.stage == Device::Stage::kLeaving && now >= d.leaveByNs) {
      Gone(d, now, true);  // the relay never let go: stop waiting for it
      return;
    }
    if (dirty_ && d.stage != Device::Stage::kGone)
      d.link.Flush();
  }

  void OnPacket(Device& d, const proto::RelayPacket& p, int64_t at) {
    Match& m = *d.match;
    const int64_t tickNs = s_.opt->tickMs * kMs;
    if (pkt::bot_answers::IsOp(p.opCode)) {
      Store(d, m.humans + 1 + pkt::bot_answers::BotOf(p.opCode), p.data);
      return;
    }
    switch (p.opCode) {
      case pkt::roll_call::kOp:
        if (!d.got200) {
          d.got200 = true;
          Send(d, pkt::human_count::kOp, PacketData().SetInt(pkt::human_count::kCount, m.humans));
        }
        break;
      case pkt::game_start::kOp:
        if (!d.got100) {
          d.got100 = true;
          Send(d, pkt::letter_request::kOp,
               PacketData().SetInt(pkt::letter_request::kLanguage, m.language));
          d.stampAtNs = at;
        }
        break;
      case pkt::letter::kOp:
        d.language = p.data.GetInt(pkt::letter::kLanguage).value_or(0);
        d.letter = p.data.GetInt(pkt::letter::kIndex).value_or(-1);
        d.spinDoneNs = at + Jitter(s_.opt->spinMs * kMs);
        // The host has fetched its bots' words by the time the letter shows.
        if (d.peerId == m.humans && !d.sentBots) {
          d.sentBots = true;
          for (int k = 0; k < m.bots; ++k)
            Send(d, pkt::bot_answers::HostOp(k), Words(d, m.humans + 1 + k));
        }
        break;
      case pkt::word_entry_start::kOp:
        d.clock = Device::Clock::kEntry;
        d.anchorNs = at;
        break;
      case pkt::votes_open::kOp:
        d.clock = Device::Clock::kVote;
        d.anchorNs = at;
        d.votesLeft = std::uniform_int_distribution<int>(0, 2)(rng_);
        d.votedThisStep = 0;
        d.voteAtNs = at + Jitter(tickNs);
        break;
      case pkt::clock_tick::kOp: {
        auto n = p.data.GetInt(pkt::clock_tick::kElapsed);
        tally_.ticks++;
        if (!n || d.clock == Device::Clock::kNone)
          break;
        int64_t lateUs = (at - (d.anchorNs + *n * tickNs)) / 1000;
        (d.clock == Device::Clock::kEntry ? tally_.entryLateUs : tally_.voteLateUs)
            .push_back(static_cast<int32_t>(lateUs));
        break;
      }
      case pkt::word_entry_over::kOp: {
        d.clock = Device::Clock::kNone;
        PacketData mine = Words(d, d.peerId);
        Store(d, d.peerId, mine);
        Send(d, pkt::answers::kOp, std::move(mine));
        d.step = 0;
        d.sevens = 0;
        d.stepAtNs = at + Jitter(kUiMomentNs);
        break;
      }
      case pkt::answers::kOp:
        Store(d, p.sender, p.data);
        break;
      case pkt::vote::kOp:
        Count(d, p.data);
        break;
      case pkt::vote_step_over::kOp:
        d.clock = Device::Clock::kNone;
        d.votesLeft = 0;
        if (++d.sevens >= kVoteSteps)
          d.pointsAtNs = at + Jitter(kUiMomentNs);
        else
          d.stepAtNs = at + Jitter(kUiMomentNs);
        break;
      case pkt::winners::kOp:
        if (!m.resultsIn) {
          m.resultsIn = true;
          tally_.rounds++;
          s_.rounds.fetch_add(1, std::memory_order_relaxed);
        }
        Send(d, pkt::leaving::kOp, PacketData().SetString(pkt::leaving::kMatchRound, m.group));
        d.link.Leave();
        d.stage = Device::Stage::kLeaving;
        d.leaveByNs = at + 5000 * kMs;
        break;
      case pkt::time_stamp::kOp:
        tally_.stampAnswers++;
        break;
      case pkt::seat_answers::kOp:
        Store(d, p.data.GetInt(pkt::seat_answers::kPeer).value_or(0), p.data);
        break;
      case pkt::round_state::kOp:
        if (d.rejoining)
          OnRoundState(d, p.data, at);
        break;
      default:
        break;  // other devices' words and votes, bots' words
    }
  }

  // Back in the round: the books and the step from the script's state, as
  // the game does.
  void OnRoundState(Device& d, const PacketData& data, int64_t at) {
    d.rejoining = false;
    auto st = proto::DecodeRoundState(data);
    if (!st)
      return;
    tally_.states++;
    tally_.rejoinUs.push_back(static_cast<int32_t>((at - d.droppedAtNs) / 1000));
    for (size_t seat = 0; seat < rules::kSeats; ++seat)
      for (size_t c = 0; c < rules::kCategoryCount; ++c) {
        d.books[seat].up[c] = st->up[seat][c];
        d.books[seat].down[c] = st->down[seat][c];
      }
    if (st->letter >= 0) {
      d.letter = st->letter;
      d.language = st->language;
    }
    // The phase's clock started before we came back: no lateness from it.
    d.clock = Device::Clock::kNone;
    const bool ownIn = d.books[static_cast<size_t>(d.peerId - 1)].answers[0].has_value();
    using proto::RoundPhaseCode;
    switch (st->phase) {
      case RoundPhaseCode::kStarting:
      case RoundPhaseCode::kWordEntry:
        break;
      case RoundPhaseCode::kLetter:
        if (d.letter >= 0 && d.spinDoneNs == 0)
          d.spinDoneNs = at + Jitter(s_.opt->spinMs * kMs);
        break;
      case RoundPhaseCode::kBetweenVotes:
      case RoundPhaseCode::kVoting: {
        if (!ownIn) {
          PacketData mine = Words(d, d.peerId);
          Store(d, d.peerId, mine);
          Send(d, pkt::answers::kOp, std::move(mine));
        }
        const bool running = st->phase == RoundPhaseCode::kVoting;
        d.sevens = running ? st->voteStep - 1 : st->voteStep;
        d.step = st->voteStep;
        d.pointsAtNs = 0;
        d.stepAtNs = running ? 0 : at + Jitter(kUiMomentNs);
        if (running) {
          d.votesLeft = std::uniform_int_distribution<int>(0, 2)(rng_);
          // Its own votes of the step that the script counted stay cast.
          d.votedThisStep = 0;
          for (int seat = 0; seat < rules::kSeats; ++seat)
            if (st->mine[static_cast<size_t>(seat)][static_cast<size_t>(st->voteStep - 1)] != 0)
              d.votedThisStep |= static_cast<uint8_t>(1u << (seat + 1));
          d.voteAtNs = at + Jitter(s_.opt->tickMs * kMs);
        }
        break;
      }
      case RoundPhaseCode::kResults:
        d.sevens = kVoteSteps;
        d.stepAtNs = 0;
        d.pointsAtNs = at + Jitter(kUiMomentNs);
        break;
      case RoundPhaseCode::kOver:
        Send(d, pkt::leaving::kOp,
             PacketData().SetString(pkt::leaving::kMatchRound, d.match->group));
        d.link.Leave();
        d.stage = Device::Stage::kLeaving;
        d.leaveByNs = at + 5000 * kMs;
        break;
    }
  }

  void RunTimers(Device& d, int64_t now) {
    Match& m = *d.match;
    if (Due(d.dropAtNs, now)) {
      // The phone loses its network: nothing is said to the relay.
      d.link.Reset();
      d.stage = Device::Stage::kConnecting;
      d.rejoining = true;
      d.droppedAtNs = now;
      d.rejoinAtNs = now + Jitter(300 * kMs);
      d.spinDoneNs = d.stepAtNs = d.pointsAtNs = d.voteAtNs = 0;
      d.votesLeft = 0;
      tally_.drops++;
      return;
    }
    if (Due(d.spinDoneNs, now))
      Send(d, pkt::spinner_stopped::kOp, PacketData().SetInt(pkt::spinner_stopped::kMark, 1));
    if (Due(d.stepAtNs, now))
      Send(d, pkt::vote_step_begun::kOp,
           PacketData().SetInt(pkt::vote_step_begun::kStep, ++d.step));
    // The step being voted is the one after the steps already ended (the
    // script's 12 may come before this device's own announcement).
    const int voting = d.sevens + 1;
    if (d.votesLeft > 0 && m.humans > 1 && voting <= kVoteSteps && Due(d.voteAtNs, now)) {
      d.votesLeft--;
      d.voteAtNs = now + Jitter(s_.opt->tickMs * kMs);
      // As the vote buttons allow: another person's answer, once a step,
      // and only one that is there.
      int other = std::uniform_int_distribution<int>(1, m.humans - 1)(rng_);
      if (other >= d.peerId)
        other++;
      const auto& answer =
          d.books[static_cast<size_t>(other - 1)].answers[static_cast<size_t>(voting - 1)];
      if (!(d.votedThisStep & (1u << other)) && answer && !answer->empty()) {
        d.votedThisStep |= static_cast<uint8_t>(1u << other);
        PacketData v;
        v.SetInt(pkt::vote::kTarget, other)
            .SetInt(pkt::vote::kValue, static_cast<int>(rng_() & 1))
            .SetString(pkt::vote::kCategory,
                       std::string(proto::kCategories[static_cast<size_t>(voting - 1)].header));
        Count(d, v);
        Send(d, pkt::vote::kOp, std::move(v));
      }
    }
    if (Due(d.pointsAtNs, now)) {
      const auto accepted = rules::AcceptedFirstCharacters(d.language, d.letter);
      const auto scores = rules::ScoreRound(d.books, accepted);
      Send(d, pkt::round_points::kOp,
           PacketData()
               .SetString(pkt::round_points::kName, d.name)
               .SetInt(pkt::round_points::kPoints,
                       scores[static_cast<size_t>(d.peerId - 1)].points));
    }
    if (d.stampAtNs != 0 && now >= d.stampAtNs) {
      tally_.timerLateUs.push_back(static_cast<int32_t>((now - d.stampAtNs) / 1000));
      d.stampAtNs += kStampEveryNs;
      Send(d, pkt::time_stamp::kOp,
           PacketData().SetLong(pkt::time_stamp::kDeviceClock, bench::WallNowMs()),
           DeliveryIntent::UNRELIABLE, {0});
    }
  }

  static constexpr int64_t kSweepNs = 50 * kMs;

  Shared& s_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Match>> matches_;
  std::mt19937_64 rng_;
  relay::MatchTokenSigner signer_;
  Tally tally_;
  bool dirty_ = false;
};

bool ParsePeers(Options& o) {
  int a = 0, b = 0;
  char dash = 0;
  int n = std::sscanf(o.peersPerMatch.c_str(), "%d%c%d", &a, &dash, &b);
  if (n == 1)
    b = a;
  else if (n != 3 || dash != '-')
    return false;
  o.minPeers = a;
  o.maxPeers = b;
  return a >= 1 && a <= b && b <= o.seats;
}

void PrintLateness(const char* what, std::vector<int32_t>& us) {
  if (us.empty()) {
    std::printf("  %-11s no ticks\n", what);
    return;
  }
  size_t within = static_cast<size_t>(
      std::count_if(us.begin(), us.end(), [](int32_t v) { return v <= 50'000; }));
  double share = 100.0 * static_cast<double>(within) / static_cast<double>(us.size());
  int32_t max = *std::max_element(us.begin(), us.end());
  int32_t min = *std::min_element(us.begin(), us.end());
  double p50 = bench::Quantile(us, 0.50) / 1000.0;
  double p99 = bench::Quantile(us, 0.99) / 1000.0;
  std::printf("  %-11s n=%zu p50=%.2fms p99=%.2fms max=%.2fms min=%.2fms within 50ms=%.3f%%\n",
              what, us.size(), p50, p99, max / 1000.0, min / 1000.0, share);
}

// Count, median, tail and maximum of durations in microseconds, and how
// many exceed 10, 25 and 50 ms.
void PrintSpread(std::vector<int32_t> us) {
  if (us.empty()) {
    std::printf("none\n");
    return;
  }
  auto over = [&](int32_t limit) {
    return std::count_if(us.begin(), us.end(), [&](int32_t v) { return v > limit; });
  };
  const int32_t max = *std::max_element(us.begin(), us.end());
  const long o10 = over(10'000), o25 = over(25'000), o50 = over(50'000);
  std::printf(
      "n=%zu p50=%.2fms p99=%.2fms p99.99=%.2fms max=%.2fms >10ms=%ld >25ms=%ld >50ms=%ld\n",
      us.size(), bench::Quantile(us, 0.50) / 1000.0, bench::Quantile(us, 0.99) / 1000.0,
      bench::Quantile(us, 0.9999) / 1000.0, max / 1000.0, o10, o25, o50);
}

}  // namespace

struct RunFigures {
  bool ran = false;
  double relayCpu = 0;
  uint64_t rounds = 0, matches = 0;
};

// One whole run of the scenario; the matches, their people and languages are
// the same every run (fixed seeds), only the referee differs.
RunFigures RunScenario(Options opt, bool referee) {
  round::RoundConfig rc;
  rc.tickMs = opt.tickMs;
  rc.referee = referee;
  const double roundSeconds = RoundSeconds(opt, rc);
  if (opt.maxSeconds <= 0)
    opt.maxSeconds = opt.rampSeconds + opt.rounds * (roundSeconds + 2) + 20;
  std::printf("\n== referee %s ==\n", referee ? "on" : "off");
  std::mt19937 rng(7);
  std::vector<std::unique_ptr<Match>> all;
  size_t people = 0;
  for (int i = 0; i < opt.matches; ++i) {
    auto m = std::make_unique<Match>();
    m->index = i;
    m->humans = std::uniform_int_distribution<int>(opt.minPeers, opt.maxPeers)(rng);
    m->bots = opt.seats - m->humans;
    m->language = static_cast<int>(rng() & 1);
    for (int id = 1; id <= m->humans; ++id) {
      Device& d = m->devices.emplace_back();
      d.match = m.get();
      d.peerId = id;
      d.userId = "u" + std::to_string(i) + "-" + std::to_string(id);
      d.name = "p" + d.userId;
    }
    m->shard = i % opt.shards;
    people += static_cast<size_t>(m->humans);
    all.push_back(std::move(m));
  }
  std::vector<size_t> shardPeople(static_cast<size_t>(opt.shards));
  for (const auto& m : all)
    shardPeople[static_cast<size_t>(m->shard)] += static_cast<size_t>(m->humans);
  // Reconnecting between rounds briefly holds old and new slots.
  for (size_t k = 0; k < shardPeople.size(); ++k) {
    if (shardPeople[k] + shardPeople[k] / 16 + 64 > relay::kEnetMaxPeers) {
      std::fprintf(stderr,
                   "%zu people on shard %zu do not fit one relay host (%zu peers); lower "
                   "--matches or --peers-per-match, or raise --shards\n",
                   shardPeople[k], k, relay::kEnetMaxPeers);
      return {};
    }
  }

  const int shards = opt.shards;
  std::vector<std::unique_ptr<relay::RelayServer>> servers;
  std::vector<std::unique_ptr<RelayProbe>> probes;
  Shared shared;
  shared.opt = &opt;
  shared.round = rc;
  for (int k = 0; k < shards; ++k) {
    relay::RelayConfig cfg;
    cfg.tokenSecret = kSecret;
    cfg.shardId = shards > 1 ? "s" + std::to_string(k) : "";
    cfg.maxSessions = static_cast<size_t>(opt.matches / shards + 1) * 2 + 16;
    cfg.maxJoinedPeers = shardPeople[static_cast<size_t>(k)] + 64;
    cfg.tickIntervalMs = static_cast<uint32_t>(opt.relayTickMs);
    servers.push_back(std::make_unique<relay::RelayServer>(cfg));
    if (!servers.back()->Start())
      return {};
    // The bench polls each relay itself, as RelayServer::Run does, to time
    // each poll: one that takes long holds up every session's clock.
    probes.push_back(std::make_unique<RelayProbe>());
    probes.back()->tickMs = opt.tickMs;
    shared.relays.push_back(servers.back().get());
    shared.probes.push_back(probes.back().get());
    shared.shardIds.push_back(cfg.shardId);
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = servers.back()->Port();
    shared.addresses.push_back(address);
  }
  shared.roundBudgetNs = static_cast<int64_t>((2 * roundSeconds + 30) * 1e9);
  shared.roundNs = static_cast<int64_t>(roundSeconds * 1e9);
  auto sumStats = [&] {
    relay::RelayStats t;
    for (auto& server : servers) {
      const relay::RelayStats o = server->Stats();
      t.packetsIn += o.packetsIn;
      t.packetsDelivered += o.packetsDelivered;
      t.droppedMalformed += o.droppedMalformed;
      t.droppedOversized += o.droppedOversized;
      t.droppedRateLimited += o.droppedRateLimited;
      t.joinsAccepted += o.joinsAccepted;
      t.joinsRefused += o.joinsRefused;
      t.sessionsEnded += o.sessionsEnded;
      t.scriptFailures += o.scriptFailures;
      t.seatsHeld += o.seatsHeld;
      t.rejoins += o.rejoins;
      t.takeovers += o.takeovers;
      t.rejoinsThrottled += o.rejoinsThrottled;
      t.seatsGivenUp += o.seatsGivenUp;
      t.peersExpelled += o.peersExpelled;
      t.liveSessions += o.liveSessions;
      t.joinedPeers += o.joinedPeers;
      for (size_t kind = 0; kind < relay::kDropKinds; ++kind)
        t.droppedByScript[kind] += o.droppedByScript[kind];
    }
    return t;
  };

  std::printf(
      "matches=%d people=%zu (%d-%d per match) seats=%d tick=%dms rounds=%d client threads=%d "
      "relay tick=%dms round~%.1fs limit=%.0fs shards=%d\n",
      opt.matches, people, opt.minPeers, opt.maxPeers, opt.seats, opt.tickMs, opt.rounds,
      opt.clientThreads, opt.relayTickMs, roundSeconds, opt.maxSeconds, shards);
  std::fflush(stdout);

  // The relay threads on cores of their own; the simulated devices on the others.
  std::vector<int> relayCpus;
  const std::vector<int> allowed = AllowedCpus();
  if (!opt.noPin && !opt.relayCpus.empty()) {
    relayCpus = ParseCpuList(opt.relayCpus);
    for (int c : allowed)
      if (std::find(relayCpus.begin(), relayCpus.end(), c) == relayCpus.end())
        shared.clientCpus.push_back(c);
  } else if (!opt.noPin && opt.relayCpu >= 0) {
    relayCpus = {opt.relayCpu};
    for (int c : allowed)
      if (c != opt.relayCpu)
        shared.clientCpus.push_back(c);
  } else if (!opt.noPin && allowed.size() >= 2) {
    relayCpus = {allowed.front()};
    shared.clientCpus.assign(allowed.begin() + 1, allowed.end());
  }
  std::printf("relay threads on cpus %s, client threads on cpus %s\n", CpuList(relayCpus).c_str(),
              CpuList(shared.clientCpus).c_str());

  // Per poll, per shard: its wall time and the CPU time the thread used in
  // it. A long poll with little CPU was waiting off the CPU (another process
  // on the core, page reclaim), not working.
  std::vector<std::vector<int32_t>> pollUsOf(static_cast<size_t>(shards)),
      pollCpuUsOf(static_cast<size_t>(shards));
  std::vector<long> preemptedOf(static_cast<size_t>(shards));
  // Polls of 20 ms of CPU or more, by shard: when (from the start) and how long.
  std::vector<std::vector<std::pair<int64_t, int32_t>>> heavyOf(static_cast<size_t>(shards));
  const int64_t relaysStartNs = SteadyNowNs();
  std::atomic<bool> relayStop{false};
  std::vector<std::thread> relayThreads;
  for (int k = 0; k < shards; ++k) {
    relayThreads.emplace_back([&, k] {
      if (!relayCpus.empty())
        PinThisThread({relayCpus[static_cast<size_t>(k) % relayCpus.size()]});
      if (opt.realtime) {
        sched_param sp{};
        sp.sched_priority = 10;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
          std::fprintf(stderr, "--realtime: cannot raise the relay thread's priority\n");
      }
      auto& pollUs = pollUsOf[static_cast<size_t>(k)];
      auto& pollCpuUs = pollCpuUsOf[static_cast<size_t>(k)];
      relay::RelayServer& server = *servers[static_cast<size_t>(k)];
      rusage r0{}, r1{};
      getrusage(RUSAGE_THREAD, &r0);
      while (!relayStop.load(std::memory_order_relaxed)) {
        const int64_t t = SteadyNowNs(), c = ThisThreadCpuNs();
        server.Poll(2);
        pollUs.push_back(static_cast<int32_t>((SteadyNowNs() - t) / 1000));
        pollCpuUs.push_back(static_cast<int32_t>((ThisThreadCpuNs() - c) / 1000));
        if (pollCpuUs.back() >= 20'000)
          heavyOf[static_cast<size_t>(k)].emplace_back(t - relaysStartNs, pollCpuUs.back());
      }
      getrusage(RUSAGE_THREAD, &r1);
      preemptedOf[static_cast<size_t>(k)] = r1.ru_nivcsw - r0.ru_nivcsw;
    });
    // Named so that a profile can be narrowed to it (perf report --comm qv-relay).
    pthread_setname_np(relayThreads.back().native_handle(), "qv-relay");
  }
  auto relayCpuSeconds = [&] {
    double sum = 0;
    for (auto& th : relayThreads)
      sum += bench::ThreadCpuSeconds(th.native_handle());
    return sum;
  };
  const double cpu0 = relayCpuSeconds();
  const int64_t t0 = SteadyNowNs();

  int threads = std::min(opt.clientThreads, opt.matches);
  std::vector<std::vector<std::unique_ptr<Match>>> split(static_cast<size_t>(threads));
  for (size_t i = 0; i < all.size(); ++i) {
    all[i]->startAtNs = t0 + static_cast<int64_t>(opt.rampSeconds * 1e9 * static_cast<double>(i) /
                                                  static_cast<double>(all.size()));
    split[i % static_cast<size_t>(threads)].push_back(std::move(all[i]));
  }
  std::vector<std::unique_ptr<ClientThread>> clients;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    clients.push_back(std::make_unique<ClientThread>(
        shared, std::move(split[static_cast<size_t>(t)]), 1000u + static_cast<unsigned>(t)));
  for (auto& c : clients)
    pool.emplace_back([&c] { c->Run(); });

  // Live sessions while every match is in play: from the end of the ramp to
  // the first match that has played all its rounds.
  size_t peak = 0, peakJoined = 0;
  double liveSum = 0, rssAtPeakMb = 0;
  int liveSamples = 0;
  int64_t nextReport = t0 + 10'000 * kMs;
  const int64_t limit = t0 + static_cast<int64_t>(opt.maxSeconds * 1e9);
  while (shared.matchesDone.load() < opt.matches && SteadyNowNs() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto st = sumStats();
    peak = std::max(peak, st.liveSessions);
    if (st.joinedPeers > peakJoined) {
      peakJoined = st.joinedPeers;
      rssAtPeakMb = ResidentMb();
    }
    int64_t now = SteadyNowNs();
    if (now - t0 > static_cast<int64_t>((opt.rampSeconds + 1) * 1e9) &&
        shared.firstFinishes.load() == 0) {
      liveSum += static_cast<double>(st.liveSessions);
      liveSamples++;
    }
    if (now >= nextReport) {
      nextReport += 10'000 * kMs;
      std::fprintf(stderr, "  %.0fs: rounds=%llu live sessions=%zu joined=%zu relay cpu=%.1fs\n",
                   (now - t0) / 1e9, static_cast<unsigned long long>(shared.rounds.load()),
                   st.liveSessions, st.joinedPeers, relayCpuSeconds() - cpu0);
    }
  }
  const double cpu1 = relayCpuSeconds();
  const double wall = (SteadyNowNs() - t0) / 1e9;
  shared.stop.store(true);
  for (auto& th : pool)
    th.join();
  auto st = sumStats();
  relayStop.store(true);
  for (auto& th : relayThreads)
    th.join();
  std::vector<int32_t> pollUs, pollCpuUs;
  long preempted = 0;
  RelayProbe probe;
  for (int k = 0; k < shards; ++k) {
    const auto kk = static_cast<size_t>(k);
    pollUs.insert(pollUs.end(), pollUsOf[kk].begin(), pollUsOf[kk].end());
    pollCpuUs.insert(pollCpuUs.end(), pollCpuUsOf[kk].begin(), pollCpuUsOf[kk].end());
    preempted += preemptedOf[kk];
    probe.tickLateUs.insert(probe.tickLateUs.end(), probes[kk]->tickLateUs.begin(),
                            probes[kk]->tickLateUs.end());
  }
  std::printf(
      "memory: process resident %.0f MiB at the most people joined (%zu), %.1f KiB a joined "
      "person; the simulated devices' ENet hosts are in this process too, so this is an upper "
      "bound of the relays' own\n",
      rssAtPeakMb, peakJoined,
      peakJoined > 0 ? rssAtPeakMb * 1024.0 / static_cast<double>(peakJoined) : 0.0);

  Tally sum;
  for (auto& c : clients) {
    Tally& t = c->tally();
    sum.entryLateUs.insert(sum.entryLateUs.end(), t.entryLateUs.begin(), t.entryLateUs.end());
    sum.voteLateUs.insert(sum.voteLateUs.end(), t.voteLateUs.begin(), t.voteLateUs.end());
    sum.ticks += t.ticks;
    sum.rounds += t.rounds;
    sum.stalled += t.stalled;
    sum.refusedJoins += t.refusedJoins;
    sum.refusedSessions += t.refusedSessions;
    sum.stampAnswers += t.stampAnswers;
    sum.packetsIn += t.packetsIn;
    sum.drops += t.drops;
    sum.rejoins += t.rejoins;
    sum.states += t.states;
    sum.rejoinUs.insert(sum.rejoinUs.end(), t.rejoinUs.begin(), t.rejoinUs.end());
    sum.timerLateUs.insert(sum.timerLateUs.end(), t.timerLateUs.begin(), t.timerLateUs.end());
    sum.passUs.insert(sum.passUs.end(), t.passUs.begin(), t.passUs.end());
  }
  const double cpu = cpu1 - cpu0;
  const uint64_t wanted = static_cast<uint64_t>(opt.matches) * static_cast<uint64_t>(opt.rounds);
  std::printf("rounds completed=%llu of %llu, stalled=%llu, matches done=%d of %d, wall=%.1fs\n",
              static_cast<unsigned long long>(sum.rounds), static_cast<unsigned long long>(wanted),
              static_cast<unsigned long long>(sum.stalled), shared.matchesDone.load(), opt.matches,
              wall);
  std::printf("concurrent matches: mean live sessions while all play=%.0f peak=%zu\n",
              liveSamples > 0 ? liveSum / liveSamples : 0.0, peak);
  std::printf("relay threads cpu=%.2fs (%.1f%% of one core) per round played=%.2fms\n", cpu,
              100.0 * cpu / wall,
              sum.rounds > 0 ? 1000.0 * cpu / static_cast<double>(sum.rounds) : 0.0);
  std::printf(
      "relay clock packets (102) sent=%zu; lateness at the relay against the phase "
      "start + n x tick, by the relay's clock:\n",
      probe.tickLateUs.size());
  PrintLateness("relay", probe.tickLateUs);
  std::printf("relay polls: ");
  PrintSpread(pollUs);
  {
    size_t slow = 0, working = 0;
    int32_t maxCpu = 0;
    for (size_t i = 0; i < pollUs.size(); ++i) {
      maxCpu = std::max(maxCpu, pollCpuUs[i]);
      if (pollUs[i] > 10'000) {
        slow++;
        working += pollCpuUs[i] * 2 >= pollUs[i] ? 1 : 0;
      }
    }
    std::printf(
        "relay polls over 10ms: %zu, of which on the CPU at least half the time: %zu; "
        "most CPU in one poll=%.2fms; the relay thread was preempted %ld times\n",
        slow, working, maxCpu / 1000.0, preempted);
    std::vector<std::tuple<int64_t, int32_t, int>> heavy;
    for (int k = 0; k < shards; ++k)
      for (const auto& [at, us] : heavyOf[static_cast<size_t>(k)])
        heavy.emplace_back(at, us, k);
    std::sort(heavy.begin(), heavy.end());
    // By second of the run: how many, on which shards, the longest.
    std::printf("polls of 20 ms of CPU or more: %zu", heavy.size());
    for (size_t i = 0; i < heavy.size();) {
      const int64_t second = std::get<0>(heavy[i]) / 1'000'000'000;
      int n = 0;
      int32_t longest = 0;
      uint32_t shardsSeen = 0;
      for (; i < heavy.size() && std::get<0>(heavy[i]) / 1'000'000'000 == second; ++i) {
        ++n;
        longest = std::max(longest, std::get<1>(heavy[i]));
        shardsSeen |= 1u << std::get<2>(heavy[i]);
      }
      std::printf("; %llds: %d (shards", static_cast<long long>(second), n);
      for (int k = 0; k < shards; ++k)
        if ((shardsSeen & (1u << k)) != 0)
          std::printf(" %d", k);
      std::printf(") up to %.1fms", longest / 1000.0);
    }
    std::printf("\n");
  }
  std::printf("load generator: timers late ");
  PrintSpread(sum.timerLateUs);
  std::printf("load generator: loop passes ");
  PrintSpread(sum.passUs);
  std::printf(
      "clock packets (102) received=%llu; lateness at the devices against the arrival of "
      "the phase start + n x tick (the generator's own delays included):\n",
      static_cast<unsigned long long>(sum.ticks));
  std::vector<int32_t> both = sum.entryLateUs;
  both.insert(both.end(), sum.voteLateUs.begin(), sum.voteLateUs.end());
  PrintLateness("all", both);
  PrintLateness("word entry", sum.entryLateUs);
  PrintLateness("vote steps", sum.voteLateUs);
  std::printf(
      "devices: packets in=%llu stamp answers=%llu joins refused=%llu sessions refused=%llu\n",
      static_cast<unsigned long long>(sum.packetsIn),
      static_cast<unsigned long long>(sum.stampAnswers),
      static_cast<unsigned long long>(sum.refusedJoins),
      static_cast<unsigned long long>(sum.refusedSessions));
  std::printf(
      "relay stats: in=%llu delivered=%llu malformed=%llu oversized=%llu rate-limited=%llu "
      "joins=%llu refused=%llu sessions ended=%llu script failures=%llu\n",
      static_cast<unsigned long long>(st.packetsIn),
      static_cast<unsigned long long>(st.packetsDelivered),
      static_cast<unsigned long long>(st.droppedMalformed),
      static_cast<unsigned long long>(st.droppedOversized),
      static_cast<unsigned long long>(st.droppedRateLimited),
      static_cast<unsigned long long>(st.joinsAccepted),
      static_cast<unsigned long long>(st.joinsRefused),
      static_cast<unsigned long long>(st.sessionsEnded),
      static_cast<unsigned long long>(st.scriptFailures));
  std::printf("rejoins: devices dropped=%llu rejoined=%llu states received=%llu",
              static_cast<unsigned long long>(sum.drops),
              static_cast<unsigned long long>(sum.rejoins),
              static_cast<unsigned long long>(sum.states));
  if (!sum.rejoinUs.empty())
    std::printf(" drop-to-state p50=%.0fms p99=%.0fms", bench::Quantile(sum.rejoinUs, 0.5) / 1000.0,
                bench::Quantile(sum.rejoinUs, 0.99) / 1000.0);
  std::printf("\nrelay seats: held=%llu rejoins=%llu takeovers=%llu throttled=%llu given up=%llu\n",
              static_cast<unsigned long long>(st.seatsHeld),
              static_cast<unsigned long long>(st.rejoins),
              static_cast<unsigned long long>(st.takeovers),
              static_cast<unsigned long long>(st.rejoinsThrottled),
              static_cast<unsigned long long>(st.seatsGivenUp));
  std::printf("script drops by kind:");
  for (size_t kind = 1; kind < relay::kDropKinds; ++kind)
    std::printf(" %s=%llu", relay::DropKindName(static_cast<relay::DropKind>(kind)),
                static_cast<unsigned long long>(st.droppedByScript[kind]));
  std::printf(" expelled=%llu\n", static_cast<unsigned long long>(st.peersExpelled));
  std::fflush(stdout);
  RunFigures out;
  out.ran = true;
  out.relayCpu = cpu;
  out.rounds = sum.rounds;
  out.matches = static_cast<uint64_t>(shared.matchesDone.load());
  return out;
}

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"Whole rounds of the round script on one relay thread"};
  app.add_option("--matches", opt.matches, "matches playing at once")->check(CLI::Range(1, 8000));
  app.add_option("--peers-per-match", opt.peersPerMatch, "people per match: N or A-B (random)");
  app.add_option("--seats", opt.seats, "seats per match; the rest are bots")
      ->check(CLI::Range(1, 6));
  app.add_option("--tick-ms", opt.tickMs, "the round clock's tick (1000 in production)")
      ->check(CLI::Range(20, 2000));
  app.add_option("--rounds", opt.rounds, "rounds each match plays, one session each")
      ->check(CLI::Range(1, 20));
  app.add_option("--rejoin-percent", opt.rejoinPercent,
                 "share of devices that drop and rejoin in each round")
      ->check(CLI::Range(0, 100));
  app.add_option("--client-threads", opt.clientThreads)->check(CLI::Range(1, 64));
  app.add_option("--relay-tick-ms", opt.relayTickMs, "how often the relay ticks its scripts")
      ->check(CLI::Range(1, 1000));
  app.add_option("--spin-ms", opt.spinMs, "mean wheel time after the letter")
      ->check(CLI::Range(0, 10000));
  app.add_option("--ramp-seconds", opt.rampSeconds, "spread of the matches' first rounds")
      ->check(CLI::Range(0.0, 60.0));
  app.add_option("--max-seconds", opt.maxSeconds, "hard limit of the run (0: from round length)")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--relay-cpu", opt.relayCpu,
                 "the relay thread's cpu (default: the first this process may use, the client "
                 "threads on the others)");
  app.add_flag("--no-pin", opt.noPin, "leave the threads where the scheduler puts them");
  app.add_option("--shards", opt.shards, "relays side by side, one thread each")
      ->check(CLI::Range(1, 16));
  app.add_option("--relay-cpus", opt.relayCpus,
                 "CPUs of the relay threads, e.g. 12-13 (shard k on the k-th mod count)");
  app.add_flag("--realtime", opt.realtime,
               "run the relay thread at a real-time priority (SCHED_FIFO 10)");
  app.add_option("--referee", opt.referee,
                 "the round script's referee: on, off or both (two runs)");
  CLI11_PARSE(app, argc, argv);
  if (!ParsePeers(opt)) {
    std::fprintf(stderr, "--peers-per-match: N or A-B with 1 <= A <= B <= --seats\n");
    return 2;
  }

  const bool both = opt.referee == "both";
  if (!both && opt.referee != "on" && opt.referee != "off") {
    std::fprintf(stderr, "--referee: on, off or both\n");
    return 2;
  }
  enet_initialize();
  RunFigures off, on;
  if (both || opt.referee == "off")
    off = RunScenario(opt, false);
  if (both || opt.referee == "on")
    on = RunScenario(opt, true);
  enet_deinitialize();
  if ((both || opt.referee == "off") && !off.ran)
    return 1;
  if ((both || opt.referee == "on") && !on.ran)
    return 1;
  auto perMatch = [&](const RunFigures& f) {
    return f.matches > 0 ? 1000.0 * f.relayCpu / static_cast<double>(f.matches) : 0.0;
  };
  if (both) {
    const double a = perMatch(off), b = perMatch(on);
    std::printf(
        "\nrelay cpu per match of %d rounds: referee off %.2f ms, on %.2f ms (%+.2f ms, %+.1f%%)\n",
        opt.rounds, a, b, b - a, a > 0 ? 100.0 * (b - a) / a : 0.0);
  }
  return 0;
}
