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
// --client-processes N moves the simulated devices into N processes of their
// own (--client-cpus, one CPU each), so that this process is the server
// alone: its relays, and a thread opening each round's session when a
// generator asks for it, as the backend does. Its memory and CPU are then
// the server's, and no process needs a socket per player.
//
//   relay_rounds_bench --matches 3334 --peers-per-match 6 --seats 6 --tick-ms 1000
//       --rounds 1 --shards 6 --relay-cpus 13-14 --client-processes 3
//       --client-cpus 10-12 --ramp-seconds 10 --referee on --realtime   # 20,004 people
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
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_peer.h"
#include "qv/bench/process.h"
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
  // The simulated devices in processes of their own (0: threads of this
  // one). This process is then the server alone: its relays, the thread that
  // opens their sessions, and its memory and CPU are the server's.
  // Generator process k runs on the k-th CPU of --client-cpus (mod count);
  // those on --nice-cpus run at nice 19, to share cores with other work.
  int clientProcesses = 0;
  std::string clientCpus, niceCpus;
  int minPassUs = -1;    // the relays' least time between passes; -1: their default
  int coalesceUs = -1;   // how long a busy relay gathers copies; -1: its default
  int devicePingMs = 0;  // the devices' ENet ping interval; 0: ENet's default
  int relayPingMs = -1;  // the relays' ping interval; -1: their default
};

// What every process of a run shares: a mapping made before the fork,
// lock-free atomics only.
struct LiveCounters {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::atomic<int> matchesDone{0}, firstFinishes{0};
  std::atomic<int> portsReady{0};
  std::array<std::atomic<uint16_t>, 16> ports{};
  std::atomic<int64_t> t0Ns{0};  // the run's start, steady clock (the same in every process)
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
  int64_t t0Ns = 0;
  std::vector<int32_t> tickLateUs;
  std::vector<int32_t> lateSeconds;  // second of the run of each tick over 50 ms late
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
      if (auto n = data.GetInt(pkt::clock_tick::kElapsed)) {
        const auto late =
            static_cast<int32_t>(WallNowUs() - (phaseStartMs_ + *n * probe_.tickMs) * 1000);
        probe_.tickLateUs.push_back(late);
        if (late > 50'000)
          probe_.lateSeconds.push_back(
              static_cast<int32_t>((SteadyNowNs() - probe_.t0Ns) / 1'000'000'000));
      }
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
  int64_t NextTickMs(int64_t nowMs) const override { return inner_->NextTickMs(nowMs); }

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
  uint32_t slot = 0;      // index among its client thread's matches
  int64_t sweepAtNs = 0;  // when its devices' hosts are serviced next in any case
  bool awaitingSession = false;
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
  std::vector<int32_t> lateSeconds;  // second of the run of each tick over 50 ms late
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
  LiveCounters* live = nullptr;
  // A generator process asks the server for its sessions over this socket
  // (-1: the relays are in this process).
  int controlFd = -1;
  int64_t roundBudgetNs = 0;
  int64_t roundNs = 0;  // what a round takes without stragglers
};

std::string SessionIdOf(int match, int round) {
  return "m" + std::to_string(match) + "-r" + std::to_string(round);
}
std::string LetterOf(int round) {
  return std::string(1, "ABC"[(round - 1) % 3]);
}

// A generator's request for a round's session, and the server's answer.
struct SessionAsk {
  uint32_t slot;
  int32_t match, round, humans, bots;
  uint32_t seed;
};
struct SessionAnswer {
  uint32_t slot;
  int32_t ok;
};

// What the backend does when a match is found: the round's session on the
// match's shard, its seats (bots beyond the people), the round script.
bool OpenRoundSession(const Shared& s, int match, int round, int humans, int bots, uint32_t seed,
                      const std::shared_ptr<round::LetterHistory>& history) {
  const size_t shard = static_cast<size_t>(match) % s.relays.size();
  const std::string letter = LetterOf(round);
  std::vector<relay::SeatAssignment> seats;
  std::vector<round::RoundSeat> roundSeats;
  for (int id = 1; id <= humans + bots; ++id) {
    bool bot = id > humans;
    std::string user = (bot ? "bot" : "u") + std::to_string(match) + "-" + std::to_string(id);
    seats.push_back({user, id, bot});
    roundSeats.push_back({user, "p" + user, id, bot});
  }
  auto script = std::make_unique<ProbedScript>(
      std::make_unique<round::RoundScript>(roundSeats, letter, s.round, history, seed),
      *s.probes[shard]);
  return s.relays[shard]->CreateSession(SessionIdOf(match, round), std::move(seats),
                                        std::move(script));
}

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
    const int64_t start = SteadyNowNs();
    for (size_t i = 0; i < matches_.size(); ++i) {
      matches_[i]->slot = static_cast<uint32_t>(i);
      matches_[i]->sweepAtNs =
          start + kSweepNs * static_cast<int64_t>(i) / static_cast<int64_t>(matches_.size());
    }
    if (s_.controlFd >= 0 && epoll_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;  // the server's answers
      epoll_ctl(epoll_, EPOLL_CTL_ADD, s_.controlFd, &ev);
    }
    std::vector<epoll_event> ready(512);
    while (!s_.live->stop.load(std::memory_order_relaxed)) {
      int n = epoll_ >= 0 ? epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 1) : 0;
      const int64_t t0 = SteadyNowNs();
      for (int i = 0; i < n; ++i) {
        if (auto* d = static_cast<Device*>(ready[static_cast<size_t>(i)].data.ptr))
          Pump(*d);
        else
          TakeAnswers(t0);
      }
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
        if (m->awaitingSession)
          continue;
        // Each match's sweep at its own moment of the period, so that the
        // hosts' system calls spread over it instead of coming all at once.
        const int64_t now = SteadyNowNs();
        const bool sweep = now >= m->sweepAtNs;
        if (sweep)
          m->sweepAtNs = now + kSweepNs;
        for (auto& d : m->devices) {
          if (sweep)
            Pump(d);
          Act(d, now);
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
  // With the relays in another process the session is asked for, and the
  // devices go in when the answer comes (Admit).
  void StartRound(Match& m, int64_t now) {
    m.round++;
    m.group = LetterOf(m.round) + std::to_string(m.language);
    m.sessionId = SessionIdOf(m.index, m.round);
    m.resultsIn = false;
    m.gone = 0;
    m.roundDeadlineNs = now + s_.roundBudgetNs;
    const auto seed = static_cast<uint32_t>(rng_());
    if (s_.controlFd < 0) {
      if (!OpenRoundSession(s_, m.index, m.round, m.humans, m.bots, seed, m.history)) {
        tally_.refusedSessions++;
        Finish(m);
        return;
      }
      Admit(m, now);
      return;
    }
    SessionAsk ask{m.slot, m.index, m.round, m.humans, m.bots, seed};
    if (send(s_.controlFd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
      tally_.refusedSessions++;
      Finish(m);
      return;
    }
    m.awaitingSession = true;
  }

  // The server's answers to the sessions asked for.
  void TakeAnswers(int64_t now) {
    SessionAnswer a{};
    while (recv(s_.controlFd, &a, sizeof a, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof a)) {
      if (a.slot >= matches_.size())
        continue;
      Match& m = *matches_[a.slot];
      if (!m.awaitingSession)
        continue;
      m.awaitingSession = false;
      if (a.ok == 0) {
        tally_.refusedSessions++;
        Finish(m);
      } else {
        Admit(m, now);
      }
    }
  }

  // The round's session is open: tokens for it, and the devices connect.
  void Admit(Match& m, int64_t now) {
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
    if (s_.opt->devicePingMs > 0)
      d.link.PingInterval(static_cast<uint32_t>(s_.opt->devicePingMs));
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
    if (s_.live->matchesDone.fetch_add(1) == 0)
      s_.live->firstFinishes.store(1);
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
  void Act(Device& d, int64_t now) {
    if (d.stage == Device::Stage::kGone || d.stage == Device::Stage::kIdle)
      return;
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
        if (lateUs > 50'000)
          tally_.lateSeconds.push_back(static_cast<int32_t>((at - s_.live->t0Ns) / 1'000'000'000));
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
          s_.live->rounds.fetch_add(1, std::memory_order_relaxed);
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

// When match i of n plays its first round: spread over the ramp.
int64_t StartOf(const Options& opt, int64_t t0, size_t i, size_t n) {
  return t0 + static_cast<int64_t>(opt.rampSeconds * 1e9 * static_cast<double>(i) /
                                   static_cast<double>(n));
}

// A generator process as the server sees it.
struct Generator {
  pid_t pid = -1;
  int control = -1;  // its session requests in, the answers out
  int result = -1;   // its tally, written once it has stopped
};

void Put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void PutSamples(std::vector<uint8_t>& out, const std::vector<int32_t>& v) {
  const uint64_t n = v.size();
  Put(out, &n, sizeof n);
  Put(out, v.data(), v.size() * sizeof(int32_t));
}

std::vector<uint8_t> EncodeTally(const Tally& t) {
  std::vector<uint8_t> out;
  for (uint64_t c : {t.ticks, t.rounds, t.stalled, t.refusedJoins, t.refusedSessions,
                     t.stampAnswers, t.packetsIn, t.drops, t.rejoins, t.states})
    Put(out, &c, sizeof c);
  for (const auto* v :
       {&t.entryLateUs, &t.voteLateUs, &t.rejoinUs, &t.timerLateUs, &t.passUs, &t.lateSeconds})
    PutSamples(out, *v);
  return out;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A generator's tally from its pipe; what does not arrive stays empty.
Tally ReadTally(int fd) {
  Tally t;
  for (uint64_t* c : {&t.ticks, &t.rounds, &t.stalled, &t.refusedJoins, &t.refusedSessions,
                      &t.stampAnswers, &t.packetsIn, &t.drops, &t.rejoins, &t.states})
    if (!ReadAll(fd, c, sizeof *c))
      return t;
  for (auto* v :
       {&t.entryLateUs, &t.voteLateUs, &t.rejoinUs, &t.timerLateUs, &t.passUs, &t.lateSeconds}) {
    uint64_t n = 0;
    if (!ReadAll(fd, &n, sizeof n) || n > (1u << 28))
      return t;
    v->resize(n);
    if (!ReadAll(fd, v->data(), n * sizeof(int32_t))) {
      v->clear();
      return t;
    }
  }
  return t;
}

// Jiffies of each CPU from /proc/stat: busy (user, nice, system, irq,
// softirq), idle (idle, iowait) and steal.
struct CpuTimes {
  uint64_t busy = 0, idle = 0, steal = 0;
};
std::vector<CpuTimes> ReadCpuTimes() {
  std::vector<CpuTimes> cpus;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ')
      continue;
    std::istringstream f(line.substr(3));
    size_t cpu = 0;
    uint64_t user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, soft = 0, steal = 0;
    f >> cpu >> user >> nice >> sys >> idle >> iowait >> irq >> soft >> steal;
    if (cpus.size() <= cpu)
      cpus.resize(cpu + 1);
    cpus[cpu] = {user + nice + sys + irq + soft, idle + iowait, steal};
  }
  return cpus;
}

// Share of the given CPUs' time they were busy between two readings, in %
// of one CPU summed over them (200 = two CPUs full).
double BusyPercent(const std::vector<CpuTimes>& a, const std::vector<CpuTimes>& b,
                   const std::vector<int>& cpus) {
  double busy = 0;
  for (int c : cpus) {
    const auto k = static_cast<size_t>(c);
    if (k >= a.size() || k >= b.size())
      continue;
    const double db = static_cast<double>(b[k].busy - a[k].busy);
    const double all = db + static_cast<double>(b[k].idle - a[k].idle) +
                       static_cast<double>(b[k].steal - a[k].steal);
    busy += all > 0 ? 100.0 * db / all : 0;
  }
  return busy;
}

struct MachineSample {
  std::vector<CpuTimes> cpus;
  double load1 = 0;
  int running = 0;                   // runnable tasks now (procs_running)
  uint64_t scanned = 0, stalls = 0;  // pages scanned for reclaim, direct-reclaim stalls
};
MachineSample ReadMachine() {
  MachineSample m;
  m.cpus = ReadCpuTimes();
  std::ifstream("/proc/loadavg") >> m.load1;
  {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("procs_running ", 0) == 0)
        m.running = std::atoi(line.c_str() + 14);
  }
  std::ifstream in("/proc/vmstat");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key.rfind("pgscan_", 0) == 0 && key.find("_file") == std::string::npos &&
        key.find("_anon") == std::string::npos)
      m.scanned += value;
    if (key.rfind("allocstall", 0) == 0)
      m.stalls += value;
  }
  return m;
}

// One second of the machine during the run.
struct MachineSecond {
  double load1 = 0;
  int running = 0;
  double relayCores = 0, generatorCores = 0, machine = 0;  // busy, % of one CPU
  double steal = 0;                                        // all CPUs, % of one CPU
  uint64_t scanned = 0, stalls = 0;
  // The relays in that second: packets delivered, datagrams out and in.
  uint64_t delivered = 0, datagramsOut = 0, datagramsIn = 0;
};
MachineSecond Between(const MachineSample& a, const MachineSample& b,
                      const std::vector<int>& relayCpus, const std::vector<int>& generatorCpus) {
  MachineSecond s;
  s.load1 = b.load1;
  s.running = b.running;
  s.relayCores = BusyPercent(a.cpus, b.cpus, relayCpus);
  s.generatorCores = BusyPercent(a.cpus, b.cpus, generatorCpus);
  std::vector<int> every;
  double steal = 0, all = 0;
  for (size_t c = 0; c < b.cpus.size() && c < a.cpus.size(); ++c) {
    every.push_back(static_cast<int>(c));
    steal += static_cast<double>(b.cpus[c].steal - a.cpus[c].steal);
    all += static_cast<double>(b.cpus[c].busy - a.cpus[c].busy + b.cpus[c].idle - a.cpus[c].idle +
                               b.cpus[c].steal - a.cpus[c].steal);
  }
  s.machine = BusyPercent(a.cpus, b.cpus, every);
  s.steal = all > 0 ? 100.0 * steal / all * static_cast<double>(every.size()) : 0;
  s.scanned = b.scanned - a.scanned;
  s.stalls = b.stalls - a.stalls;
  return s;
}

// A relay thread's scheduling from /proc: time on the CPU, time runnable
// but waiting for it, and how many times it was put on it.
struct RelayThreadSched {
  uint64_t runNs = 0, waitNs = 0, slices = 0;
};
RelayThreadSched ReadSchedstat(pid_t tid) {
  RelayThreadSched s;
  std::ifstream("/proc/self/task/" + std::to_string(tid) + "/schedstat") >> s.runNs >> s.waitNs >>
      s.slices;
  return s;
}

// A generator process: its share of the matches on one thread, on its own
// CPU. It waits for the relays' ports and the start, asks the server for
// each round's session, and writes its tally to `result` when told to stop.
[[noreturn]] void RunGenerator(Shared& s, std::vector<std::unique_ptr<Match>> mine, size_t total,
                               int control, int result, int cpu, bool niced, int k) {
  if (niced)
    setpriority(PRIO_PROCESS, 0, 19);
  s.clientCpus.clear();
  if (cpu >= 0)
    s.clientCpus.push_back(cpu);
  PinThisThread(s.clientCpus);
  s.controlFd = control;
  const int shards = s.opt->shards;
  const int64_t giveUpAt = SteadyNowNs() + 60'000 * kMs;
  while (s.live->portsReady.load() < shards) {
    if (SteadyNowNs() > giveUpAt)
      _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.addresses.clear();
  for (int i = 0; i < shards; ++i) {
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = s.live->ports[static_cast<size_t>(i)].load();
    s.addresses.push_back(address);
  }
  const int64_t t0 = s.live->t0Ns.load();
  for (auto& m : mine)
    m->startAtNs = StartOf(*s.opt, t0, static_cast<size_t>(m->index), total);
  {
    ClientThread thread(s, std::move(mine), 1000u + static_cast<unsigned>(k));
    thread.Run();
    const std::vector<uint8_t> bytes = EncodeTally(thread.tally());
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = write(result, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        break;
      off += static_cast<size_t>(w);
    }
  }
  close(result);
  _exit(0);  // the devices' hosts go with the process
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

  Shared shared;
  shared.opt = &opt;
  shared.round = rc;
  shared.roundBudgetNs = static_cast<int64_t>((2 * roundSeconds + 30) * 1e9);
  shared.roundNs = static_cast<int64_t>(roundSeconds * 1e9);
  for (int k = 0; k < opt.shards; ++k)
    shared.shardIds.push_back(opt.shards > 1 ? "s" + std::to_string(k) : "");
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
  const bool processes = opt.clientProcesses > 0;
  if (processes && !opt.clientCpus.empty())
    shared.clientCpus = ParseCpuList(opt.clientCpus);
  const std::vector<int> niceCpus = ParseCpuList(opt.niceCpus);
  std::printf("relay threads on cpus %s, %s on cpus %s%s%s\n", CpuList(relayCpus).c_str(),
              processes ? "generator processes" : "client threads",
              CpuList(shared.clientCpus).c_str(), niceCpus.empty() ? "" : ", nice 19 on ",
              niceCpus.empty() ? "" : CpuList(niceCpus).c_str());

  // The simulated devices in processes of their own, forked before this one
  // has a thread or a relay: each waits for the relays' ports and the start.
  void* liveMem = mmap(nullptr, sizeof(LiveCounters), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (liveMem == MAP_FAILED)
    return {};
  auto* live = new (liveMem) LiveCounters();
  shared.live = live;
  std::vector<Generator> generators;
  if (processes) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int count = std::min(opt.clientProcesses, opt.matches);
    for (int k = 0; k < count; ++k) {
      int control[2], result[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
          pipe2(result, O_CLOEXEC) != 0) {
        std::perror("socketpair");
        return {};
      }
      const pid_t pid = fork();
      if (pid == 0) {
        close(control[0]);
        close(result[0]);
        for (auto& g : generators) {
          close(g.control);
          close(g.result);
        }
        std::vector<std::unique_ptr<Match>> mine;
        for (size_t i = static_cast<size_t>(k); i < all.size(); i += static_cast<size_t>(count))
          mine.push_back(std::move(all[i]));
        int cpu = -1;
        if (!shared.clientCpus.empty())
          cpu = shared.clientCpus[static_cast<size_t>(k) % shared.clientCpus.size()];
        const bool niced = std::find(niceCpus.begin(), niceCpus.end(), cpu) != niceCpus.end();
        RunGenerator(shared, std::move(mine), all.size(), control[1], result[1], cpu, niced, k);
      }
      close(control[1]);
      close(result[1]);
      generators.push_back({pid, control[0], result[0]});
    }
    // The server: this process, its relays and the thread that opens their
    // sessions, on the relays' cores only.
    PinThisThread(relayCpus);
  }

  const int shards = opt.shards;
  std::vector<std::unique_ptr<relay::RelayServer>> servers;
  std::vector<std::unique_ptr<RelayProbe>> probes;
  for (int k = 0; k < shards; ++k) {
    relay::RelayConfig cfg;
    cfg.tokenSecret = kSecret;
    cfg.shardId = shards > 1 ? "s" + std::to_string(k) : "";
    cfg.maxSessions = static_cast<size_t>(opt.matches / shards + 1) * 2 + 16;
    cfg.maxJoinedPeers = shardPeople[static_cast<size_t>(k)] + 64;
    cfg.tickIntervalMs = static_cast<uint32_t>(opt.relayTickMs);
    if (opt.minPassUs >= 0)
      cfg.minPassIntervalUs = static_cast<uint32_t>(opt.minPassUs);
    if (opt.coalesceUs >= 0)
      cfg.coalesceUs = static_cast<uint32_t>(opt.coalesceUs);
    if (opt.relayPingMs >= 0)
      cfg.peerPingIntervalMs = static_cast<uint32_t>(opt.relayPingMs);
    servers.push_back(std::make_unique<relay::RelayServer>(cfg));
    if (!servers.back()->Start())
      return {};
    // The bench polls each relay itself, as RelayServer::Run does, to time
    // each poll: one that takes long holds up every session's clock.
    probes.push_back(std::make_unique<RelayProbe>());
    probes.back()->tickMs = opt.tickMs;
    shared.relays.push_back(servers.back().get());
    shared.probes.push_back(probes.back().get());
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = servers.back()->Port();
    shared.addresses.push_back(address);
    live->ports[static_cast<size_t>(k)].store(address.port);
  }
  const double rssBeforeMb = ResidentMb();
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
      t.datagramsSent += o.datagramsSent;
      t.datagramsReceived += o.datagramsReceived;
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
  std::vector<std::atomic<pid_t>> relayTids(static_cast<size_t>(shards));
  for (auto& p : probes)
    p->t0Ns = relaysStartNs;
  for (int k = 0; k < shards; ++k) {
    relayThreads.emplace_back([&, k] {
      relayTids[static_cast<size_t>(k)].store(static_cast<pid_t>(gettid()));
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
  // The backend's part in a split run: opens each session a generator asks
  // for, as the backend does when it has found a match.
  std::atomic<bool> backendStop{false};
  std::thread backend;
  if (processes) {
    std::vector<std::shared_ptr<round::LetterHistory>> histories;
    for (auto& m : all)
      histories.push_back(m->history);
    backend = std::thread([&, histories] {
      std::vector<pollfd> fds;
      for (auto& g : generators)
        fds.push_back({g.control, POLLIN, 0});
      while (!backendStop.load()) {
        if (poll(fds.data(), fds.size(), 50) <= 0)
          continue;
        for (auto& f : fds) {
          SessionAsk ask{};
          while (recv(f.fd, &ask, sizeof ask, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof ask)) {
            const bool fits = ask.match >= 0 && static_cast<size_t>(ask.match) < histories.size();
            SessionAnswer a{ask.slot, 0};
            a.ok = fits && OpenRoundSession(shared, ask.match, ask.round, ask.humans, ask.bots,
                                            ask.seed, histories[static_cast<size_t>(ask.match)])
                       ? 1
                       : 0;
            send(f.fd, &a, sizeof a, MSG_NOSIGNAL);
          }
        }
      }
    });
    pthread_setname_np(backend.native_handle(), "qv-backend");
  }

  const double cpu0 = relayCpuSeconds();
  const double processCpu0 = bench::ProcessCpuSeconds(getpid());
  const std::vector<CpuTimes> cpuAt0 = ReadCpuTimes();
  std::vector<RelayThreadSched> sched0;
  for (auto& tid : relayTids)
    sched0.push_back(ReadSchedstat(tid.load()));
  const int64_t t0 = SteadyNowNs();
  live->t0Ns.store(t0);
  live->portsReady.store(shards);

  int threads = processes ? 0 : std::min(opt.clientThreads, opt.matches);
  std::vector<std::vector<std::unique_ptr<Match>>> split(static_cast<size_t>(threads));
  for (size_t i = 0; i < all.size() && threads > 0; ++i) {
    all[i]->startAtNs = StartOf(opt, t0, i, all.size());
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
  double liveSum = 0, rssAtPeakMb = 0, rssMaxMb = 0;
  int liveSamples = 0;
  int64_t nextReport = t0 + 10'000 * kMs;
  // The machine, second by second: to tell a late tick of ours from one
  // the whole machine had at that moment.
  std::vector<MachineSecond> machine;
  MachineSample lastSample = ReadMachine();
  relay::RelayStats lastStats = sumStats();
  int64_t nextSecond = t0 + 1'000 * kMs;
  const int64_t limit = t0 + static_cast<int64_t>(opt.maxSeconds * 1e9);
  while (live->matchesDone.load() < opt.matches && SteadyNowNs() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto st = sumStats();
    peak = std::max(peak, st.liveSessions);
    const double rss = ResidentMb();
    rssMaxMb = std::max(rssMaxMb, rss);
    if (st.joinedPeers > peakJoined) {
      peakJoined = st.joinedPeers;
      rssAtPeakMb = rss;
    }
    int64_t now = SteadyNowNs();
    if (now >= nextSecond) {
      nextSecond += 1'000 * kMs;
      MachineSample m = ReadMachine();
      machine.push_back(Between(lastSample, m, relayCpus, shared.clientCpus));
      machine.back().delivered = st.packetsDelivered - lastStats.packetsDelivered;
      machine.back().datagramsOut = st.datagramsSent - lastStats.datagramsSent;
      machine.back().datagramsIn = st.datagramsReceived - lastStats.datagramsReceived;
      lastSample = m;
      lastStats = st;
    }
    if (now - t0 > static_cast<int64_t>((opt.rampSeconds + 1) * 1e9) &&
        live->firstFinishes.load() == 0) {
      liveSum += static_cast<double>(st.liveSessions);
      liveSamples++;
    }
    if (now >= nextReport) {
      nextReport += 10'000 * kMs;
      std::fprintf(stderr, "  %.0fs: rounds=%llu live sessions=%zu joined=%zu relay cpu=%.1fs\n",
                   (now - t0) / 1e9, static_cast<unsigned long long>(live->rounds.load()),
                   st.liveSessions, st.joinedPeers, relayCpuSeconds() - cpu0);
    }
  }
  const double cpu1 = relayCpuSeconds();
  const double processCpu1 = bench::ProcessCpuSeconds(getpid());
  const std::vector<CpuTimes> cpuAt1 = ReadCpuTimes();
  std::vector<RelayThreadSched> sched1;
  for (auto& tid : relayTids)
    sched1.push_back(ReadSchedstat(tid.load()));
  const double wall = (SteadyNowNs() - t0) / 1e9;
  live->stop.store(true);
  for (auto& th : pool)
    th.join();
  std::vector<Tally> tallies;
  for (auto& c : clients)
    tallies.push_back(std::move(c->tally()));
  for (auto& g : generators) {
    tallies.push_back(ReadTally(g.result));
    close(g.result);
    int status = 0;
    waitpid(g.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "generator %d ended badly (status %d)\n", static_cast<int>(g.pid),
                   status);
  }
  backendStop.store(true);
  if (backend.joinable())
    backend.join();
  for (auto& g : generators)
    close(g.control);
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
  const double rssAfterMb = ResidentMb();
  const double perPerson = peakJoined > 0 ? 1024.0 / static_cast<double>(peakJoined) : 0.0;
  if (processes) {
    std::printf(
        "server memory (this process alone: relays, scripts, the session opener): resident "
        "%.1f MiB with the relays started, %.1f MiB at the most people joined (%zu), at most "
        "%.1f MiB, %.1f MiB after; %.1f KiB a joined person (%.1f KiB over the start)\n",
        rssBeforeMb, rssAtPeakMb, peakJoined, rssMaxMb, rssAfterMb, rssAtPeakMb * perPerson,
        (rssAtPeakMb - rssBeforeMb) * perPerson);
  } else {
    std::printf(
        "memory: process resident %.0f MiB at the most people joined (%zu), %.1f KiB a joined "
        "person; the simulated devices' ENet hosts are in this process too, so this is an upper "
        "bound of the relays' own\n",
        rssAtPeakMb, peakJoined, rssAtPeakMb * perPerson);
  }
  std::printf(
      "cpus %s (the relays' cores) busy %.1f%% of one core over the run (/proc/stat); this "
      "process used %.1f%% of one core (/proc/<pid>/stat), the relay threads %.1f%%\n",
      CpuList(relayCpus).c_str(), BusyPercent(cpuAt0, cpuAt1, relayCpus),
      100.0 * (processCpu1 - processCpu0) / wall, 100.0 * (cpu1 - cpu0) / wall);
  if (!shared.clientCpus.empty())
    std::printf("generator cpus %s busy %.1f%% of one core over the run\n",
                CpuList(shared.clientCpus).c_str(), BusyPercent(cpuAt0, cpuAt1, shared.clientCpus));
  for (size_t k = 0; k < sched0.size() && k < sched1.size(); ++k)
    std::printf(
        "relay thread %zu (/proc schedstat): on the cpu %.2fs, runnable but waiting %.3fs, "
        "%llu times put on the cpu\n",
        k, (sched1[k].runNs - sched0[k].runNs) / 1e9, (sched1[k].waitNs - sched0[k].waitNs) / 1e9,
        static_cast<unsigned long long>(sched1[k].slices - sched0[k].slices));
  {
    double loadMin = 1e9, loadMax = 0, stealMax = 0;
    for (const auto& m : machine) {
      loadMin = std::min(loadMin, m.load1);
      loadMax = std::max(loadMax, m.load1);
      stealMax = std::max(stealMax, m.steal);
    }
    if (!machine.empty())
      std::printf("machine: load average %.1f-%.1f, steal at most %.1f%% of one cpu in a second\n",
                  loadMin, loadMax, stealMax);
    std::vector<int64_t> out, in, delivered;
    for (const auto& m : machine) {
      out.push_back(static_cast<int64_t>(m.datagramsOut));
      in.push_back(static_cast<int64_t>(m.datagramsIn));
      delivered.push_back(static_cast<int64_t>(m.delivered));
    }
    auto medianMax = [](std::vector<int64_t> v) {
      return std::make_pair(bench::Quantile(v, 0.5),
                            v.empty() ? 0 : *std::max_element(v.begin(), v.end()));
    };
    const auto [o50, oMax] = medianMax(out);
    const auto [i50, iMax] = medianMax(in);
    const auto [d50, dMax] = medianMax(delivered);
    std::printf(
        "relays a second (median / most): packets delivered %lld / %lld, datagrams out %lld / "
        "%lld, in %lld / %lld\n",
        static_cast<long long>(d50), static_cast<long long>(dMax), static_cast<long long>(o50),
        static_cast<long long>(oMax), static_cast<long long>(i50), static_cast<long long>(iMax));
  }

  Tally sum;
  for (auto& t : tallies) {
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
    sum.lateSeconds.insert(sum.lateSeconds.end(), t.lateSeconds.begin(), t.lateSeconds.end());
  }
  const double cpu = cpu1 - cpu0;
  const uint64_t wanted = static_cast<uint64_t>(opt.matches) * static_cast<uint64_t>(opt.rounds);
  std::printf("rounds completed=%llu of %llu, stalled=%llu, matches done=%d of %d, wall=%.1fs\n",
              static_cast<unsigned long long>(sum.rounds), static_cast<unsigned long long>(wanted),
              static_cast<unsigned long long>(sum.stalled), live->matchesDone.load(), opt.matches,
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
    // Every second with a tick over 50 ms late, at the relays or at the
    // devices, or a poll of 20 ms of CPU, with what the machine did then.
    std::vector<int32_t> relayLate;
    for (int k = 0; k < shards; ++k)
      relayLate.insert(relayLate.end(), probes[static_cast<size_t>(k)]->lateSeconds.begin(),
                       probes[static_cast<size_t>(k)]->lateSeconds.end());
    std::map<int64_t, std::array<int, 3>> bad;  // second: relay late, devices late, heavy polls
    for (int32_t sec : relayLate)
      bad[sec][0]++;
    for (int32_t sec : sum.lateSeconds)
      bad[sec][1]++;
    for (const auto& h : heavy)
      bad[(std::get<0>(h) - (t0 - relaysStartNs)) / 1'000'000'000][2]++;
    std::printf(
        "seconds with a tick over 50 ms late or a poll of 20 ms CPU: %zu (of %zu)%s\n", bad.size(),
        machine.size(),
        bad.empty() ? "" : "; second: late at relay / at devices / heavy polls | machine then");
    for (const auto& [sec, n] : bad) {
      std::printf("  %llds: %d / %d / %d", static_cast<long long>(sec), n[0], n[1], n[2]);
      if (sec >= 0 && static_cast<size_t>(sec) < machine.size()) {
        const auto& m = machine[static_cast<size_t>(sec)];
        std::printf(
            " | load %.1f, %d runnable, relay cpus %.0f%%, generator cpus %.0f%%, machine %.0f%%, "
            "steal %.1f%%, pages scanned %llu, reclaim stalls %llu | relays delivered %llu, "
            "datagrams out %llu in %llu",
            m.load1, m.running, m.relayCores, m.generatorCores, m.machine, m.steal,
            static_cast<unsigned long long>(m.scanned), static_cast<unsigned long long>(m.stalls),
            static_cast<unsigned long long>(m.delivered),
            static_cast<unsigned long long>(m.datagramsOut),
            static_cast<unsigned long long>(m.datagramsIn));
      }
      std::printf("\n");
    }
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
  out.matches = static_cast<uint64_t>(live->matchesDone.load());
  live->~LiveCounters();
  munmap(liveMem, sizeof(LiveCounters));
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
  app.add_option("--client-processes", opt.clientProcesses,
                 "simulated devices in this many processes of their own, one thread each (0: "
                 "threads of the server's process)")
      ->check(CLI::Range(0, 64));
  app.add_option("--min-pass-us", opt.minPassUs,
                 "the relays' least time between two passes over their hosts (0: one for each "
                 "datagram that wakes them; default: the relay's own)")
      ->check(CLI::Range(0, 20000));
  app.add_option("--coalesce-us", opt.coalesceUs,
                 "how long a busy relay gathers the copies it routes to send them together (0: "
                 "never; default: the relay's own)")
      ->check(CLI::Range(0, 20000));
  app.add_option("--device-ping-ms", opt.devicePingMs,
                 "how long a device's link may hear nothing before it pings (0: ENet's 500 ms)")
      ->check(CLI::Range(0, 10000));
  app.add_option("--relay-ping-ms", opt.relayPingMs,
                 "how long a relay hears nothing from a device before it pings it (0: ENet's "
                 "500 ms; default: the relay's own)")
      ->check(CLI::Range(0, 10000));
  app.add_option("--client-cpus", opt.clientCpus,
                 "CPUs of the generator processes, process k on the k-th mod count");
  app.add_option("--nice-cpus", opt.niceCpus,
                 "generator processes on these CPUs run at nice 19 (cores shared with other work)");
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
