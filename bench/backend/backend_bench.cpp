// Load on the backend over real WebSockets on loopback. By default the
// server runs in a process of its own (forked before any thread starts),
// pinned to the cores given, with the production rate limit per connection;
// the clients run in this process on other cores. Two loads:
//
//   events   every client signs in once, then alternates "loadPlayerStats"
//            and "savePlayerStats" as fast as answers come back;
//   signups  every client signs in with a new device again and again: each
//            answer is a new account, device and session.
//
// Prints requests per second inside the measured window (after a warm-up),
// latency percentiles, errors, the server process's CPU over the window (all
// its threads, from /proc) and requests per commit. Asserts nothing.
//
//   backend_bench [--mode events|signups] [--clients 256] [--seconds 5]
//                 [--warmup-seconds 1] [--storage sqlite|<PostgreSQL connection>]
//                 [--connections 4] [--server-cpus 2] [--client-cpus 3-8]
//                 [--in-process] [--no-rate-limit] [--max-batch 256]
//                 [--client-threads N (one per client core)] [--no-overlap-sync]   (SQLite: each
//                 commit synced before the next group)
//                 [--rate R]   (open loop: R requests a second offered in all, whatever
//                 the answers; latency counted from when each was due. Default: closed
//                 loop, each client asks again when answered)

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qv/bench/process.h"
#include "qv/protocol/backend_names.h"
#include "qv/server/app/server_app.h"
#include "qv/server/backend/backend.h"
#include "qv/server/storage/storage.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using qv::bench::Pin;
using qv::bench::ProcessCpuSeconds;

struct Options {
  std::string mode = "events";
  int clients = 256;
  int seconds = 5;
  int warmupSeconds = 1;
  std::string storage = "sqlite";
  int connections = 4;
  std::string serverCpus;
  std::string clientCpus;
  bool inProcess = false;
  bool rateLimit = true;
  int maxBatch = 256;
  bool overlapSync = true;
  int clientThreads = 0;  // 0: one per client core
  double rate = 0;        // requests a second offered by all clients; 0: closed loop
};

struct Stats {
  std::vector<double> latenciesMs;   // answers inside the measured window
  std::size_t answeredInWindow = 0;  // open loop: answers that arrived inside it
  std::size_t errors = 0;
  std::size_t errorsRateLimited = 0;
  std::size_t failed = 0;      // connections that broke
  std::size_t unanswered = 0;  // open loop: still waiting when the run ended
};

// One WebSocket connection. Closed loop (interval 0): the next request goes
// when the answer to the last one came. Open loop: requests go at fixed
// times whatever the answers, several may wait at once, and a latency is
// counted from the time a request was due, so that a slow server is not
// hidden by clients that wait for it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, int index, int port, bool signups, Clock::time_point from,
         Clock::time_point end, Clock::duration interval, Clock::duration phase, Stats& stats)
      : ws_(io),
        timer_(io),
        index_(index),
        port_(port),
        signups_(signups),
        from_(from),
        end_(end),
        interval_(interval),
        phase_(phase),
        stats_(stats) {}

  void Start() {
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec)
            return self->Fail("connect");
          // Requests that wait for no answer go at once, not after the
          // acknowledgement of the last one.
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ignored);
          self->ws_.async_handshake("127.0.0.1", "/backend", [self](beast::error_code ec) {
            if (ec)
              return self->Fail("handshake");
            self->ws_.text(true);
            self->Read();
            self->Next(Clock::now());
          });
        });
  }

 private:
  bool OpenLoop() const { return interval_.count() > 0; }

  void Fail(const char* what) {
    if (closed_)
      return;
    closed_ = true;
    timer_.cancel();
    if (stats_.failed++ < 5)
      std::fprintf(stderr, "client %d: %s failed\n", index_, what);
  }

  nlohmann::json SignIn() {
    std::string device = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(index_) +
                         "-" + std::to_string(n_);
    return {{"id", n_},
            {"op", qv::proto::backend::op::kAuthenticateDevice},
            {"args",
             {{"displayName", "Bench " + std::to_string(index_)},
              {qv::proto::backend::key::kDeviceId, device},
              {qv::proto::backend::key::kDeviceSecret, "bench-secret-0123456789"}}}};
  }

  // The next request, due at `due`.
  void Next(Clock::time_point due) {
    ++n_;
    nlohmann::json msg;
    if (signups_ || n_ == 1) {
      msg = SignIn();
    } else {
      nlohmann::json args;
      if (n_ % 2 == 0) {
        args = {{qv::proto::backend::key::kEventKey, qv::proto::backend::event::kLoadPlayerStats}};
      } else {
        args = {{qv::proto::backend::key::kEventKey, qv::proto::backend::event::kSavePlayerStats},
                {qv::proto::backend::key::kAttributes,
                 {{"gamePlayed", n_},
                  {"gameWon", 1},
                  {"level", 2},
                  {"highScore", 40},
                  {"bestWinStreak", 1},
                  {"achivementUnlocked", 0},
                  {"coins", 30},
                  {"stars", n_},
                  {"tempStars", 0},
                  {"divisor", 50}}}};
      }
      msg = {{"id", n_}, {"op", qv::proto::backend::op::kLogEvent}, {"args", args}};
    }
    due_[n_] = due;
    out_.push_back(msg.dump());
    if (out_.size() == 1)
      WriteFront();
  }

  void WriteFront() {
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec)
                        return self->Fail("write");
                      self->out_.pop_front();
                      if (!self->out_.empty() && !self->closed_)
                        self->WriteFront();
                    });
  }

  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        return self->Fail("read");
      self->OnAnswer();
      if (!self->closed_)
        self->Read();
    });
  }

  // Open loop: the requests due from the first answer on, one every
  // interval, the first of each client shifted by its phase.
  void Tick() {
    if (Clock::now() >= end_) {
      // Whatever is still unanswered 5 s after the end stays so.
      if (due_.empty())
        return Close();
      timer_.expires_at(end_ + std::chrono::seconds(5));
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec)
          self->Close();
      });
      return;
    }
    Next(next_);
    next_ += interval_;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->closed_)
        self->Tick();
    });
  }

  void OnAnswer() {
    auto now = Clock::now();
    auto answer = nlohmann::json::parse(beast::buffers_to_string(in_.data()), nullptr, false);
    in_.consume(in_.size());
    Clock::time_point due = now;
    if (answer.is_object() && answer.contains("id") && answer["id"].is_number_integer()) {
      auto it = due_.find(answer["id"].get<int>());
      if (it != due_.end()) {
        due = it->second;
        due_.erase(it);
      }
    }
    // Closed loop: what was asked and answered inside the window. Open loop:
    // what was due inside it, however late its answer.
    bool inWindow = due >= from_ && (OpenLoop() ? due < end_ : now <= end_);
    bool ok = answer.is_object() && !answer.value("error", true);
    if (OpenLoop() && now >= from_ && now <= end_)
      ++stats_.answeredInWindow;
    if (inWindow) {
      if (ok) {
        stats_.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - due).count());
      } else {
        ++stats_.errors;
        if (answer.is_object() && answer.contains("errors") &&
            answer["errors"].value("code", "") == "RATELIMITED") {
          ++stats_.errorsRateLimited;
        }
      }
    }
    if (OpenLoop()) {
      if (n_ == 1) {
        next_ = now + phase_;
        Tick();
      } else if (now >= end_ && due_.empty()) {
        Close();  // everything due has been answered
      }
      return;
    }
    if (now >= end_)
      return Close();
    Next(now);
  }

  void Close() {
    if (closed_)
      return;
    closed_ = true;
    timer_.cancel();
    stats_.unanswered += due_.size();
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {});
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  std::unordered_map<int, Clock::time_point> due_;  // unanswered requests by id
  int index_;
  int port_;
  bool signups_;
  Clock::time_point from_;
  Clock::time_point end_;
  Clock::duration interval_;
  Clock::duration phase_;
  Stats& stats_;
  int n_ = 0;
  Clock::time_point next_;
  bool closed_ = false;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty())
    return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

qv::server::ServerConfig ServerConfigFor(const Options& o, const std::filesystem::path& dir) {
  qv::server::ServerConfig config;
  config.dataDir = dir.string();
  config.backendPort = 0;
  config.httpPort = 0;
  config.wordsPort = 0;
  config.relayPort = 0;
  config.logLevel = "warn";
  if (o.storage != "sqlite")
    config.storage = o.storage;
  config.storageConnections = o.connections;
  config.storageMaxBatch = o.maxBatch;
  config.storageOverlapSync = o.overlapSync;
  if (!o.rateLimit) {
    config.rateLimit.messagesPerSecond = 1e9;
    config.rateLimit.burst = 1e9;
  }
  return config;
}

struct ServerFigures {
  std::size_t commits = 0, requests = 0, saves = 0, syncs = 0, slowSyncs = 0;
  double groupSeconds = 0, syncSeconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mode")
      o.mode = value();
    else if (a == "--clients")
      o.clients = std::clamp(std::atoi(value().c_str()), 1, 4000);
    else if (a == "--seconds")
      o.seconds = std::clamp(std::atoi(value().c_str()), 1, 120);
    else if (a == "--warmup-seconds")
      o.warmupSeconds = std::clamp(std::atoi(value().c_str()), 0, 30);
    else if (a == "--storage")
      o.storage = value();
    else if (a == "--connections")
      o.connections = std::clamp(std::atoi(value().c_str()), 1, 64);
    else if (a == "--server-cpus")
      o.serverCpus = value();
    else if (a == "--client-cpus")
      o.clientCpus = value();
    else if (a == "--in-process")
      o.inProcess = true;
    else if (a == "--max-batch")
      o.maxBatch = std::clamp(std::atoi(value().c_str()), 1, 100000);
    else if (a == "--no-rate-limit")
      o.rateLimit = false;
    else if (a == "--client-threads")
      o.clientThreads = std::clamp(std::atoi(value().c_str()), 1, 64);
    else if (a == "--no-overlap-sync")
      o.overlapSync = false;
    else if (a == "--rate")
      o.rate = std::clamp(std::atof(value().c_str()), 0.0, 1e6);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.mode != "events" && o.mode != "signups") {
    std::fprintf(stderr, "--mode is events or signups\n");
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qv_backend_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);

  // The server: a child process (before any thread exists here), or this one.
  int portPipe[2], donePipe[2], figuresPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(donePipe) != 0 || ::pipe(figuresPipe) != 0)
    return 1;
  pid_t child = -1;
  std::unique_ptr<qv::server::ServerApp> inProcessApp;
  int port = 0;
  if (!o.inProcess) {
    child = ::fork();
    if (child == 0) {
      ::close(donePipe[1]);  // so that the parent's close is an end of file here
      Pin(o.serverCpus);
      qv::server::ServerApp app(ServerConfigFor(o, dir));
      app.Start();
      int p = app.BackendPort();
      (void)!::write(portPipe[1], &p, sizeof p);
      char c;
      while (::read(donePipe[0], &c, 1) > 0) {
      }
      const auto& w = app.Backend().Worker();
      ServerFigures f{w.Commits(),       w.RequestsCommitted(), w.SavesCommitted(), w.Syncs(),
                      w.SyncsOver(0.05), w.GroupSeconds(),      w.SyncSeconds()};
      (void)!::write(figuresPipe[1], &f, sizeof f);
      app.Stop();
      ::_exit(0);
    }
    ::close(donePipe[0]);
    if (::read(portPipe[0], &port, sizeof port) != sizeof port) {
      std::fprintf(stderr, "the server did not start\n");
      return 1;
    }
  } else {
    Pin(o.serverCpus);
    inProcessApp = std::make_unique<qv::server::ServerApp>(ServerConfigFor(o, dir));
    inProcessApp->Start();
    port = inProcessApp->BackendPort();
  }
  Pin(o.clientCpus);

  // Client threads of their own, one per client core, each with its own
  // connections and figures, so that the clients are not what limits.
  cpu_set_t clientSet;
  sched_getaffinity(0, sizeof clientSet, &clientSet);
  const int threads = o.clientThreads > 0 ? o.clientThreads : std::max(1, CPU_COUNT(&clientSet));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<Stats> perThread(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    ios.push_back(std::make_unique<asio::io_context>());
  auto start = Clock::now();
  auto from = start + std::chrono::seconds(o.warmupSeconds);
  auto end = from + std::chrono::seconds(o.seconds);
  // Open loop: each client offers its share of the rate, the clients' first
  // requests spread evenly over one interval.
  Clock::duration interval{0};
  if (o.rate > 0) {
    interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(o.clients) / o.rate));
  }
  for (int i = 0; i < o.clients; ++i) {
    const auto t = static_cast<std::size_t>(i % threads);
    const auto phase = interval * i / o.clients;
    std::make_shared<Client>(*ios[t], i, port, o.mode == "signups", from, end, interval, phase,
                             perThread[t])
        ->Start();
  }
  // The server's and the clients' CPU over the measured window.
  double cpuFrom = 0, cpuTo = 0, clientFrom = 0, clientTo = 0;
  asio::steady_timer atFrom(*ios[0], from), atEnd(*ios[0], end);
  pid_t server = child > 0 ? child : ::getpid();
  atFrom.async_wait([&](beast::error_code) {
    cpuFrom = ProcessCpuSeconds(server);
    clientFrom = ProcessCpuSeconds(::getpid());
  });
  atEnd.async_wait([&](beast::error_code) {
    cpuTo = ProcessCpuSeconds(server);
    clientTo = ProcessCpuSeconds(::getpid());
  });
  {
    std::vector<std::thread> running;
    for (int t = 1; t < threads; ++t)
      running.emplace_back([&ios, t] { ios[static_cast<std::size_t>(t)]->run(); });
    ios[0]->run();
    for (auto& r : running)
      r.join();
  }
  Stats stats;
  for (auto& s : perThread) {
    stats.latenciesMs.insert(stats.latenciesMs.end(), s.latenciesMs.begin(), s.latenciesMs.end());
    stats.errors += s.errors;
    stats.errorsRateLimited += s.errorsRateLimited;
    stats.failed += s.failed;
    stats.answeredInWindow += s.answeredInWindow;
    stats.unanswered += s.unanswered;
  }

  ServerFigures f;
  if (child > 0) {
    ::close(donePipe[1]);
    if (::read(figuresPipe[0], &f, sizeof f) != sizeof f)
      std::fprintf(stderr, "no figures from the server\n");
    ::waitpid(child, nullptr, 0);
  } else {
    auto& w = inProcessApp->Backend().Worker();
    f = {w.Commits(),       w.RequestsCommitted(), w.SavesCommitted(), w.Syncs(),
         w.SyncsOver(0.05), w.GroupSeconds(),      w.SyncSeconds()};
    inProcessApp->Stop();
  }
  fs::remove_all(dir);

  const bool pg = qv::server::IsPostgresConnection(o.storage);
  std::size_t n = stats.latenciesMs.size();
  std::printf(
      "backend %s: %d clients, %d s measured after %d s warm-up, %s (%d connection%s),"
      " server %s%s%s, rate limit %s, max batch %d, sync %s\n",
      o.mode.c_str(), o.clients, o.seconds, o.warmupSeconds, pg ? "PostgreSQL" : "SQLite",
      pg ? o.connections : 1, pg && o.connections > 1 ? "s" : "",
      o.inProcess ? "in this process" : "in its own process",
      o.serverCpus.empty() ? "" : " on cpu ", o.serverCpus.c_str(), o.rateLimit ? "on" : "off",
      o.maxBatch,
      pg              ? "by PostgreSQL"
      : o.overlapSync ? "overlapping the next group"
                      : "in each commit");
  std::printf("  answered     %zu ok, %zu errors (%zu rate limited), %zu broken connections\n", n,
              stats.errors, stats.errorsRateLimited, stats.failed);
  const char* what = o.mode == "signups" ? "sign-ups" : "events";
  if (o.rate > 0) {
    std::printf("  offered      %.0f %s/s (open loop: latency from the time each was due)\n",
                o.rate, what);
    std::printf(
        "  throughput   %.0f %s/s answered inside the window; %zu due inside it not"
        " answered within 5 s after it\n",
        static_cast<double>(stats.answeredInWindow) / o.seconds, what, stats.unanswered);
  } else {
    std::printf("  throughput   %.0f %s/s\n", static_cast<double>(n) / o.seconds, what);
  }
  std::printf("  latency p50  %.2f ms\n", Percentile(stats.latenciesMs, 0.50));
  std::printf("  latency p90  %.2f ms\n", Percentile(stats.latenciesMs, 0.90));
  std::printf("  latency p99  %.2f ms\n", Percentile(stats.latenciesMs, 0.99));
  std::printf("  latency max  %.2f ms\n", Percentile(stats.latenciesMs, 1.0));
  std::printf("  server CPU   %.0f%% of one core (all its threads)\n",
              100.0 * (cpuTo - cpuFrom) / o.seconds);
  if (child > 0) {
    std::printf("  client CPU   %.0f%% of one core (%d client threads)\n",
                100.0 * (clientTo - clientFrom) / o.seconds, threads);
  }
  std::printf(
      "  per commit   %.1f requests (%zu commits, %zu saves, whole run)\n",
      f.commits ? static_cast<double>(f.requests + f.saves) / static_cast<double>(f.commits) : 0.0,
      f.commits, f.saves);
  if (f.commits > 0) {
    std::printf("  storage      a group runs and commits in %.2f ms on average",
                1000.0 * f.groupSeconds / static_cast<double>(f.commits));
    if (f.syncs > 0) {
      std::printf("; %zu syncs apart, %.2f ms on average, %zu over 50 ms", f.syncs,
                  1000.0 * f.syncSeconds / static_cast<double>(f.syncs), f.slowSyncs);
    }
    std::printf(" (whole run)\n");
  }
  return 0;
}
