// Matchmaking under a rush: N players (6,000 by default) ask at once, spread
// over the six match groups, through the backend with in-process
// connections, SQLite in a temporary directory and a real relay behind the
// match factory, all on this one thread. Full companies become matches as
// they fill; the leftovers of each group wait out the window (virtual time,
// so the wait itself costs nothing here) and are filled with bots by every
// one of their clients, as the game does. Prints how long forming every
// match took and request-to-onMatchFound percentiles; asserts nothing.
//
//   matchmaking_bench [players=6000]
//
// With --sockets the server is the real one (ServerApp, SQLite in a
// temporary directory, its own relay) in a process of its own, forked before
// any thread starts and pinned to --server-cpus, with the production rate
// limit and a --window-seconds matchmaking wait; the players are WebSocket
// connections from this process (pinned to --client-cpus) that sign in as
// guests, ask at once, and fill their leftovers with bots as the game does,
// all in real time.
//
//   matchmaking_bench --sockets [--players 1200] [--window-seconds 2]
//                     [--server-cpus 2] [--client-cpus 3-6]

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/bench/process.h"
#include "qv/protocol/backend_names.h"
#include "qv/server/app/server_app.h"
#include "qv/server/backend/backend.h"
#include "qv/server/match/match_factory.h"
#include "qv/server/matchmaking/matchmaker.h"
#include "qv/server/relay/relay_server.h"
#include "qv/server/storage/storage.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using qv::bench::Pin;
using qv::bench::ProcessCpuSeconds;

// Player i asks in kGroups[i % 6], so the groups come out even: 1200 players make 200 in each,
// which is 33 companies of six with two people left over to be filled with bots.
const char* const kGroups[] = {"A0", "A1", "B0", "B1", "C0", "C1"};

// Receives what the core sends to one in-process player. The notification kind is found by a plain
// text search, so only onMatchUpdated pays for a JSON parse; the search relies on the compact
// form, with no space after the colon. Request answers match none of the cases and are dropped.
struct Sink : qv::server::ConnectionSink {
  Clock::time_point foundAt{};
  bool notFound = false;
  json lastUpdate;
  void Send(std::string text) override {
    if (text.find("\"notify\":\"onMatchFound\"") != std::string::npos) {
      // A default time_point means "no match yet", here and in the final count, and only the first
      // onMatchFound sets the time.
      if (foundAt == Clock::time_point{})
        foundAt = Clock::now();
    } else if (text.find("\"notify\":\"onMatchNotFound\"") != std::string::npos) {
      notFound = true;
    } else if (text.find("\"notify\":\"onMatchUpdated\"") != std::string::npos) {
      // Only the newest update is kept: when the window closes, its participants tell the bench
      // who is already in the company and so how many seats need bots.
      lastUpdate = json::parse(text)["data"];
    }
  }
  void Close() override {}
};

// One in-process player. The sink is shared with the core, which writes into it during a pump; the
// bench reads the results from it afterwards.
struct Player {
  uint64_t connection = 0;
  std::shared_ptr<Sink> sink;
  std::string userId;
  std::string group;
  Clock::time_point askedAt{};
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Totals that every Device updates through a reference. All their handlers run on the single
// thread inside io.run(), so the fields need no locks. A time_point left at its default means the
// event never happened, and the report skips the lines that depend on it.
struct SocketRun {
  int signedIn = 0, asked = 0, found = 0, notFound = 0, failed = 0, errors = 0;
  int fillsTurnedAway = 0;
  Clock::time_point firstAsk{}, lastFullFound{}, firstNotFound{}, lastFilledFound{};
  std::vector<double> fullMs;    // request to onMatchFound, companies filled by people
  std::vector<double> filledMs;  // onMatchNotFound to onMatchFound, companies filled with bots
  // Starts at the number of players and drops by one with each successful sign-in. The device that
  // brings it to zero calls everyoneSignedIn, so nobody asks before all are signed in.
  int waitingToAsk = 0;
  std::function<void()> everyoneSignedIn;
};

// One player's device: signs in as a guest, asks for a match when every
// player has signed in, and when the window closes on its company sends the
// bots' fill as a host does.
class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(asio::io_context& io, int index, int port, SocketRun& run)
      : ws_(io), index_(index), port_(port), run_(run) {}

  // Connects, does the WebSocket handshake, begins reading and then sends the sign-in. Each
  // handler holds a shared_ptr to the device, which keeps it alive while an operation is pending,
  // so the device must already be owned by a shared_ptr when this is called.
  void Start() {
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec)
            return self->Fail("connect");
          self->ws_.async_handshake("127.0.0.1", "/backend", [self](beast::error_code ec) {
            if (ec)
              return self->Fail("handshake");
            self->ws_.text(true);
            self->Read();
            // Request ids tell OnMessage which answer it has: 1 is the sign-in, 2 the match
            // request, and 10 upwards the bot fills.
            self->Send(
                {{"id", 1},
                 {"op", qv::proto::backend::op::kAuthenticateDevice},
                 {"args",
                  {{"displayName", "Bench " + std::to_string(self->index_)},
                   {qv::proto::backend::key::kDeviceId,
                    "mm-bench-" + std::to_string(::getpid()) + "-" + std::to_string(self->index_)},
                   {qv::proto::backend::key::kDeviceSecret, "bench-secret-0123456789"}}}});
          });
        });
  }

  // Takes the time before the message is queued, so the measured latency includes the client's own
  // writing. The first device to ask also sets the start of the whole rush.
  void Ask() {
    askedAt_ = Clock::now();
    if (run_.firstAsk == Clock::time_point{})
      run_.firstAsk = askedAt_;
    ++run_.asked;
    Send({{"id", 2},
          {"op", qv::proto::backend::op::kRequestMatchmaking},
          {"args",
           {{qv::proto::backend::key::kMatchShortCode,
             qv::proto::backend::value::kRandomMatchmaking},
            {qv::proto::backend::key::kMatchGroup, kGroups[index_ % 6]},
            {"skill", 0}}}});
  }

  void Close() {
    if (!closed_) {
      // Set before the close begins, because closing ends the pending read with an error, and Fail
      // ignores errors once this flag is up.
      closed_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {});
    }
  }

  // A failed device counts as done, so one broken connection does not hold the run until its
  // deadline.
  bool Done() const { return found_ || failed_; }

 private:
  // Counts a device at most once, whichever of its operations fails first, and prints only the
  // first five failures of the run.
  void Fail(const char* what) {
    if (failed_ || closed_)
      return;
    failed_ = true;
    if (run_.failed++ < 5)
      std::fprintf(stderr, "device %d: %s failed\n", index_, what);
  }

  // Beast allows one write at a time on a stream, so messages wait in out_. The front message
  // stays there until its write completes; a size of 1 after the push therefore means no write is
  // in progress and one must be started.
  void Send(const json& msg) {
    out_.push_back(msg.dump());
    if (out_.size() == 1)
      WriteNext();
  }

  void WriteNext() {
    // The buffer only points at the front string, which must live until the handler runs. Later
    // push_back calls on a deque leave references to its elements valid, so Send may add messages
    // meanwhile.
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec)
                        return self->Fail("write");
                      self->out_.pop_front();
                      if (!self->out_.empty())
                        self->WriteNext();
                    });
  }

  // Keeps exactly one read pending by starting the next from the handler of the last. The buffer
  // is emptied in between, otherwise the next message would be appended to the old one.
  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->Fail("read");
      // Exceptions are turned off for this parse: malformed text gives a discarded value, which is
      // not an object, and OnMessage returns at once.
      self->OnMessage(json::parse(beast::buffers_to_string(self->in_.data()), nullptr, false));
      self->in_.consume(self->in_.size());
      self->Read();
    });
  }

  // Messages with an "id" are answers to this device's requests; the others are notifications told
  // apart by "notify". An answer lacking its "error" key is treated as an error.
  void OnMessage(const json& m) {
    if (!m.is_object())
      return;
    const auto now = Clock::now();
    if (m.contains("id")) {
      if (m.value("error", true)) {
        // The others of a company send their fills too; once one has opened
        // the match, theirs are turned away.
        if (m["id"] >= 10 && m.contains("errors") && m["errors"].value("code", "") == "DENIED") {
          ++run_.fillsTurnedAway;
        } else if (++run_.errors <= 5) {
          std::fprintf(stderr, "device %d: %s\n", index_, m.dump().c_str());
        }
      }
      if (m["id"] == 1 && !m.value("error", true)) {
        userId_ = m["response"].value("userId", "");
        ++run_.signedIn;
        if (--run_.waitingToAsk == 0 && run_.everyoneSignedIn)
          run_.everyoneSignedIn();
      }
      return;
    }
    const std::string notify = m.value("notify", "");
    if (notify == "onMatchUpdated") {
      lastUpdate_ = m.value("data", json::object());
    } else if (notify == "onMatchNotFound" && !found_) {
      // Marks this device's match, if it comes, as a bot-filled one: the onMatchFound branch looks
      // at this time to choose which list the latency goes in.
      notFoundAt_ = now;
      ++run_.notFound;
      if (run_.firstNotFound == Clock::time_point{})
        run_.firstNotFound = now;
      std::vector<std::string> ids;
      for (auto& e : lastUpdate_.value("participants", json::array()))
        ids.push_back(e.value("id", ""));
      // With no participants known from an update, the device counts itself as the only person,
      // which leaves five seats to fill.
      if (ids.empty())
        ids.push_back(userId_);
      // Must be the same group that Ask used, since the fill names it in both events.
      const int group = index_ % 6;
      int id = 10;
      // Each empty seat takes two events, first kRtMatch with the people present and then
      // kCreateBot with the seat number. With four people, seats 1 and 2 are filled by requests 10
      // to 13; with one person, five seats take requests 10 to 19.
      for (int seat = 1; seat <= 6 - static_cast<int>(ids.size()); ++seat) {
        Send({{"id", id++},
              {"op", qv::proto::backend::op::kLogEvent},
              {"args",
               {{qv::proto::backend::key::kEventKey, qv::proto::backend::event::kRtMatch},
                {qv::proto::backend::key::kAttributes,
                 {{qv::proto::backend::key::kUsersId, ids},
                  {qv::proto::backend::key::kRoundMain, kGroups[group]}}}}}});
        Send({{"id", id++},
              {"op", qv::proto::backend::op::kLogEvent},
              {"args",
               {{qv::proto::backend::key::kEventKey, qv::proto::backend::event::kCreateBot},
                {qv::proto::backend::key::kAttributes,
                 {{qv::proto::backend::key::kBotNo, seat},
                  {qv::proto::backend::key::kMatchGp, kGroups[group]}}}}}});
      }
    } else if (notify == "onMatchFound" && !found_) {
      found_ = true;
      ++run_.found;
      // A company completed by people is timed from the request. One completed by bots is timed
      // from its onMatchNotFound, which keeps the deliberate wait out of the figure.
      if (notFoundAt_ != Clock::time_point{}) {
        run_.filledMs.push_back(Ms(now - notFoundAt_));
        run_.lastFilledFound = std::max(run_.lastFilledFound, now);
      } else {
        run_.fullMs.push_back(Ms(now - askedAt_));
        run_.lastFullFound = std::max(run_.lastFullFound, now);
      }
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  int index_;
  int port_;
  SocketRun& run_;
  std::string userId_;
  json lastUpdate_ = json::object();
  Clock::time_point askedAt_{}, notFoundAt_{};
  bool found_ = false, failed_ = false, closed_ = false;
};

// Sorts the caller's vector in place and takes the rank rounded down: for 200 values, 0.99 * 199 =
// 197.01 gives index 197. An empty vector gives 0.
double Pct(std::vector<double>& v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Runs the whole socket mode and returns the process exit code: 2 for an unknown argument, 1 when
// the pipes or the server's port cannot be had, 0 after a report.
int RunOverSockets(int argc, char** argv) {
  int players = 1200;
  double windowSeconds = 2;
  std::string serverCpus, clientCpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option of its own.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--sockets")
      continue;
    if (a == "--players")
      players = std::clamp(std::atoi(value().c_str()), 6, 6000);
    else if (a == "--window-seconds")
      windowSeconds = std::clamp(std::atof(value().c_str()), 0.5, 60.0);
    else if (a == "--server-cpus")
      serverCpus = value();
    else if (a == "--client-cpus")
      clientCpus = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  namespace fs = std::filesystem;
  // Worked out before the fork, so parent and child agree on the path; after it, getpid() would
  // differ between them.
  fs::path dir = fs::temp_directory_path() / ("qv_matchmaking_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // portPipe carries the server's port from child to parent. donePipe never carries data: the
  // parent closing its write end is the signal to stop.
  int portPipe[2], donePipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(donePipe) != 0)
    return 1;
  spdlog::set_level(spdlog::level::warn);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(donePipe[1]);
    // Done before the server is built, so that the threads it starts inherit the CPU set.
    Pin(serverCpus);
    qv::server::ServerConfig config;
    config.dataDir = dir.string();
    // Port 0 lets the system choose a free port, so runs do not collide; the one chosen for the
    // backend is read after Start and sent to the parent.
    config.backendPort = 0;
    config.httpPort = 0;
    config.wordsPort = 0;
    config.relayPort = 0;
    config.logLevel = "warn";
    config.round.matchmakingWaitSeconds = windowSeconds;
    config.relay.shards = 1;
    config.relay.maxSessions = players;
    config.relay.maxJoinedPeers = players;
    qv::server::ServerApp app(config);
    app.Start();
    int p = app.BackendPort();
    (void)!::write(portPipe[1], &p, sizeof p);
    char c;
    // Blocks until the parent closes the pipe, when read returns 0. The child closed its own copy
    // of the write end above, because an open copy would keep the end of file from arriving.
    while (::read(donePipe[0], &c, 1) > 0) {
    }
    // Stopped explicitly, since the _exit that follows runs no destructors.
    app.Stop();
    ::_exit(0);
  }
  ::close(donePipe[0]);
  int port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  Pin(clientCpus);

  asio::io_context io;
  SocketRun run;
  run.waitingToAsk = players;
  std::vector<std::shared_ptr<Device>> devices;
  for (int i = 0; i < players; ++i)
    devices.push_back(std::make_shared<Device>(io, i, port, run));
  double cpuAtAsk = 0;
  // Runs inside the last device's sign-in handler. The server's CPU time is sampled before the
  // first request, which leaves the cost of signing in out of the reported share.
  run.everyoneSignedIn = [&] {
    cpuAtAsk = ProcessCpuSeconds(child);
    for (auto& d : devices)
      d->Ask();
  };
  const auto signInStart = Clock::now();
  for (auto& d : devices)
    d->Start();
  // Until every device has its match or has failed, within a deadline.
  const auto deadline = signInStart + std::chrono::seconds(30) +
                        std::chrono::milliseconds(static_cast<int>(windowSeconds * 3000));
  asio::steady_timer check(io);
  double cpuAtEnd = 0;
  Clock::time_point endedAt{};
  // Polls every 5 ms, so the end time can be a few milliseconds after the last match. The CPU time
  // and end time are taken before the connections close. Once finished it does not re-arm the
  // timer, which lets io.run() run out of work and return.
  std::function<void(beast::error_code)> tick = [&](beast::error_code) {
    const bool all = std::all_of(devices.begin(), devices.end(), [](auto& d) { return d->Done(); });
    // With a 2 second window the deadline is 30 s plus 3 * 2 s, so 36 s after sign-in began;
    // devices still waiting then are left out of the matched count.
    if (all || Clock::now() >= deadline) {
      cpuAtEnd = ProcessCpuSeconds(child);
      endedAt = Clock::now();
      for (auto& d : devices)
        d->Close();
      return;
    }
    check.expires_after(std::chrono::milliseconds(5));
    check.async_wait(tick);
  };
  check.expires_after(std::chrono::milliseconds(5));
  check.async_wait(tick);
  io.run();
  ::close(donePipe[1]);
  ::waitpid(child, nullptr, 0);
  // Comes after waitpid, when the server has exited and no longer uses its database files.
  fs::remove_all(dir);

  std::printf(
      "over sockets: %d players, server in its own process%s%s (one relay shard, production "
      "rate limit), window %.1f s\n",
      players, serverCpus.empty() ? "" : " on cpu ", serverCpus.c_str(), windowSeconds);
  std::printf(
      "signed in: %d; asked: %d; matched: %d (%zu in full companies, %zu filled with bots); "
      "errors %d; fills turned away (the match already open) %d; broken connections %d\n",
      run.signedIn, run.asked, run.found, run.fullMs.size(), run.filledMs.size(), run.errors,
      run.fillsTurnedAway, run.failed);
  // Either time may be unset: 6 players put one person in each group, so no company fills with
  // people and this line is left out.
  if (run.firstAsk != Clock::time_point{} && run.lastFullFound != Clock::time_point{})
    std::printf("rush: every full company opened %.1f ms after the first request\n",
                Ms(run.lastFullFound - run.firstAsk));
  if (run.firstNotFound != Clock::time_point{} && run.lastFilledFound != Clock::time_point{})
    std::printf("bot fill: every leftover company opened %.1f ms after the first window closed\n",
                Ms(run.lastFilledFound - run.firstNotFound));
  std::printf("request to onMatchFound, full companies: p50 %.1f ms, p99 %.1f ms\n",
              Pct(run.fullMs, 0.5), Pct(run.fullMs, 0.99));
  std::printf("onMatchNotFound to onMatchFound, bot fills: p50 %.1f ms, p99 %.1f ms\n",
              Pct(run.filledMs, 0.5), Pct(run.filledMs, 0.99));
  // CPU seconds over wall seconds: 0.5 s of CPU in a 2.5 s span prints 20%. The lower bound of 1
  // ms avoids dividing by zero.
  if (endedAt != Clock::time_point{} && run.firstAsk != Clock::time_point{})
    std::printf("server CPU from the first request to the last match: %.0f%% of one core\n",
                100 * (cpuAtEnd - cpuAtAsk) /
                    std::max(1e-3, std::chrono::duration<double>(endedAt - run.firstAsk).count()));
  std::printf("target: every match within 1000 ms of the window closing, on one core\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--sockets")
      return RunOverSockets(argc, argv);
  const int players = argc > 1 ? std::max(6, std::atoi(argv[1])) : 6000;
  spdlog::set_level(spdlog::level::warn);

  auto dir = std::filesystem::temp_directory_path() /
             ("qv_matchmaking_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto storage = qv::server::OpenStorage("sqlite:" + (dir / "bench.db").string());
  storage->Migrate();
  // Without a thread of its own the worker does its queued work only when RunPending is called,
  // which here means inside pump.
  qv::server::StorageWorker worker(*storage, /*threaded=*/false);

  // Everything the backend posts runs here, in order, on this thread.
  std::deque<std::function<void()>> posted;
  // The virtual clock in milliseconds, read by the core, the timers and the factory. Only advance
  // moves it.
  int64_t nowMs = 1'700'000'000'000;
  // A callback due at a virtual time; seq is the order of creation and settles ties, so timers due
  // together fire in the order they were set.
  struct Timer {
    int64_t due;
    uint64_t seq;
    std::function<void()> fn;
  };
  std::vector<Timer> timers;
  uint64_t timerSeq = 0;
  qv::server::BackendOptions bo;
  bo.rateLimit.burst = 1e9;  // one connection sends a whole bot fill at once
  qv::server::BackendCore core(
      bo, worker, [&](std::function<void()> fn) { posted.push_back(std::move(fn)); },
      [&] { return nowMs; });
  // Alternates storage work and posted functions until a round finds neither, since each can
  // create more of the other. The queue is swapped out before it is run, so a function that posts
  // another adds to the fresh queue, not the one being looped over.
  auto pump = [&] {
    for (;;) {
      std::size_t ran = worker.RunPending();
      std::deque<std::function<void()>> now;
      now.swap(posted);
      for (auto& fn : now)
        fn();
      if (ran == 0 && now.empty())
        return;
    }
  };
  // Fires the timers due within the next ms milliseconds in order, setting the clock to each one's
  // due time, then pumps once for all of them.
  auto advance = [&](int64_t ms) {
    const int64_t end = nowMs + ms;
    std::sort(timers.begin(), timers.end(),
              [](auto& a, auto& b) { return std::tie(a.due, a.seq) < std::tie(b.due, b.seq); });
    std::vector<Timer> later;
    std::vector<Timer> due;
    for (auto& t : timers)
      (t.due <= end ? due : later).push_back(std::move(t));
    // Replaced before any callback runs, because a callback may add a timer to this vector. Such a
    // timer stays there until the next call to advance.
    timers = std::move(later);
    for (auto& t : due) {
      nowMs = t.due;
      t.fn();
    }
    pump();
    nowMs = end;
  };

  qv::relay::RelayConfig rc;
  // The signer given to the factory below uses the same secret, which the relay needs to accept
  // the tokens it signs.
  rc.tokenSecret = "bench secret";
  rc.maxSessions = static_cast<size_t>(players);
  rc.maxJoinedPeers = static_cast<size_t>(players);  // seats promised count against it
  qv::relay::RelayServer relay(rc);
  if (!relay.Start()) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }
  qv::server::MatchFactoryOptions fo;
  // Read only after Start has succeeded.
  fo.relayPort = relay.Port();
  // The factory reaches players through the core, by push and by online check, and gets the
  // virtual clock in whole seconds.
  qv::server::MatchFactory factory(
      relay, qv::relay::MatchTokenSigner("bench secret"), fo,
      [&](const std::string& u, const std::string& n, json d) { core.Push(u, n, std::move(d)); },
      [&](const std::string& u) { return core.IsOnline(u); }, [&] { return nowMs / 1000; });
  qv::server::MatchmakingOptions mo;
  auto mm = qv::server::InstallMatchmaking(
      core, factory,
      [&](int64_t delayMs, std::function<void()> fn) {
        timers.push_back({nowMs + delayMs, timerSeq++, std::move(fn)});
      },
      mo);
  // Finishes whatever the installation queued before the first player connects.
  pump();

  // Accounts straight into storage; sign-in itself is not what we measure.
  auto setupStart = Clock::now();
  std::vector<Player> all(static_cast<size_t>(players));
  for (int i = 0; i < players; ++i) {
    Player& p = all[static_cast<size_t>(i)];
    p.sink = std::make_shared<Sink>();
    p.connection = core.Connect(p.sink);
    p.userId = storage->CreateAccount("Bench " + std::to_string(i), false).userId;
    core.SignIn(p.connection, p.userId, "bench-" + std::to_string(i));
    p.group = kGroups[i % 6];
  }
  std::printf("setup: %d players signed in in %.0f ms\n", players, Ms(Clock::now() - setupStart));

  // Phase 1: everybody asks at once.
  int64_t requestId = 1;
  // Only hands the message to the core; queued storage work and posted functions wait for the next
  // pump. Answers are not matched to these ids, as Sink ignores them.
  auto send = [&](Player& p, const std::string& op, json args) {
    core.Receive(p.connection, json{{"id", requestId++}, {"op", op}, {"args", args}}.dump());
  };
  auto rushStart = Clock::now();
  // All requests go in before the pump, so an early player's latency includes the time spent
  // receiving everyone else's request.
  for (Player& p : all) {
    p.askedAt = Clock::now();
    send(p, qv::proto::backend::op::kRequestMatchmaking,
         {{qv::proto::backend::key::kMatchShortCode, qv::proto::backend::value::kRandomMatchmaking},
          {qv::proto::backend::key::kMatchGroup, p.group},
          {"skill", 0}});
  }
  pump();
  auto rushEnd = Clock::now();
  // Taken before any bots are sent, so subtracting it from the final count gives the bot-filled
  // matches.
  const uint64_t fullMatches = mm->MatchesFormed();

  // Phase 2: the window closes; every client of a leftover company is a host
  // and sends its whole fill (the game spaces seats a second apart; that
  // spacing is deliberate waiting too and is left out here).
  advance(mo.windowMs);
  // All requests were made at the same virtual instant, so one advance by the window covers them
  // all. The bot-fill time starts here, after the onMatchNotFound work is done.
  auto windowClosed = Clock::now();
  int hosts = 0;
  for (Player& p : all) {
    if (!p.sink->notFound)
      continue;
    ++hosts;
    std::vector<std::string> ids;
    for (auto& e : p.sink->lastUpdate["participants"])
      ids.push_back(e["id"].get<std::string>());
    // With 6000 players each group has 1000: 166 companies of six and four people over. Each of
    // those 24 hosts then fills seats 1 and 2 with four events, 96 in all.
    for (int seat = 1; seat <= 6 - static_cast<int>(ids.size()); ++seat) {
      send(p, qv::proto::backend::op::kLogEvent,
           {{qv::proto::backend::key::kEventKey, qv::proto::backend::event::kRtMatch},
            {qv::proto::backend::key::kAttributes,
             {{qv::proto::backend::key::kUsersId, ids},
              {qv::proto::backend::key::kRoundMain, p.group}}}});
      send(p, qv::proto::backend::op::kLogEvent,
           {{qv::proto::backend::key::kEventKey, qv::proto::backend::event::kCreateBot},
            {qv::proto::backend::key::kAttributes,
             {{qv::proto::backend::key::kBotNo, seat},
              {qv::proto::backend::key::kMatchGp, p.group}}}});
    }
  }
  pump();
  auto fillEnd = Clock::now();

  // Request to onMatchFound, the window taken out for the bot-filled ones
  // (in virtual time it took none of the wall clock).
  std::vector<double> latencies;
  int unmatched = 0;
  Clock::time_point lastFound{};
  for (Player& p : all) {
    if (p.sink->foundAt == Clock::time_point{}) {
      ++unmatched;
      continue;
    }
    latencies.push_back(Ms(p.sink->foundAt - p.askedAt));
    lastFound = std::max(lastFound, p.sink->foundAt);
  }
  std::sort(latencies.begin(), latencies.end());
  // Expects latencies to be sorted already. The rank is rounded down: for 6000 values, 0.99 * 5999
  // = 5939.01 gives index 5939.
  auto pct = [&](double q) {
    if (latencies.empty())
      return 0.0;
    size_t i = static_cast<size_t>(q * static_cast<double>(latencies.size() - 1));
    return latencies[i];
  };

  std::printf(
      "players: %d in %zu groups; matches formed: %llu (%llu full, %llu filled with bots "
      "by %d hosts); players without a match: %d\n",
      players, std::size(kGroups), static_cast<unsigned long long>(mm->MatchesFormed()),
      static_cast<unsigned long long>(fullMatches),
      static_cast<unsigned long long>(mm->MatchesFormed() - fullMatches), hosts, unmatched);
  std::printf("rush: every request answered and every full company opened in %.1f ms\n",
              Ms(rushEnd - rushStart));
  std::printf("bot fill: all leftover companies opened %.1f ms after the window closed\n",
              Ms(fillEnd - windowClosed));
  std::printf("request to onMatchFound (window excluded): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              pct(0.50), pct(0.99), latencies.empty() ? 0.0 : latencies.back());
  std::printf("target: every match within 1000 ms of the window closing, on one core\n");

  mm.reset();
  std::error_code ec;
  // The error_code form reports a failed cleanup without throwing, so it cannot spoil a finished
  // run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
