// Friend challenges on one core: the backend's logic, the challenge service
// and the storage (SQLite in $TMPDIR, every change committed) stepped by one
// thread, with fake connections in place of sockets, so the figures are what
// one server core does. Many players act at once, as they do on a server:
// each wave puts `inflight` requests in the queue before the storage runs,
// so their writes share commits the way the server's storage thread groups
// whatever is waiting. Prints, asserts nothing:
//   - challenge operations per second (a cycle is createChallenge with one
//     friend, acceptChallenge, and the expiry at its end on the virtual
//     clock), the per-operation latency percentiles (from the wave's start to
//     the answer) and the requests each commit carried;
//   - the notification fan-out: with N players connected, the time from a
//     createChallenge naming five friends to the last friend's
//     onChallengeIssued, p50 and p99, with `inflight` hosts at once.
//
//   challenge_bench [cycles=6000] [players=10000] [fanouts=2000] [inflight=64]
//   (inflight 1: every request waits for a commit of its own)

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/protocol/backend_names.h"
#include "qv/server/backend/backend.h"
#include "qv/server/challenges/challenge_service.h"
#include "qv/server/storage/storage.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace srv = qv::server;

// Answers by request id (the time they were sent, and their text), shared by
// every connection.
struct Answers {
  std::unordered_map<int64_t, std::pair<Clock::time_point, std::string>> byId;
};

struct Sink : srv::ConnectionSink {
  explicit Sink(Answers& a) : answers(a) {}
  Answers& answers;
  Clock::time_point lastIssued{};
  void Send(std::string text) override {
    // Answers start with their "error" key, notifications with "data".
    static constexpr std::string_view kAnswer = "{\"error\":";
    if (text.compare(0, kAnswer.size(), kAnswer) == 0) {
      const auto now = Clock::now();
      const int64_t id = json::parse(text).value("id", int64_t{0});
      answers.byId[id] = {now, std::move(text)};
    } else if (text.find("\"onChallengeIssued\"") != std::string::npos) {
      lastIssued = Clock::now();
    }
  }
  void Close() override {}
};

struct Timer {
  int64_t due;
  uint64_t seq;
  std::function<void()> fn;
};

class Bench {
 public:
  explicit Bench(const std::filesystem::path& dir) {
    storage_ = srv::OpenStorage("sqlite:" + (dir / "bench.db").string());
    storage_->Migrate();
    worker_ = std::make_unique<srv::StorageWorker>(*storage_, /*threaded=*/false);
    srv::BackendOptions o;
    o.rateLimit.messagesPerSecond = 1e9;
    o.rateLimit.burst = 1e9;
    core_ = std::make_unique<srv::BackendCore>(
        o, *worker_, [this](std::function<void()> fn) { posted_.push_back(std::move(fn)); },
        [this] { return nowMs_; });
    challenges_ = std::make_shared<srv::ChallengeService>(
        *core_,
        [this](int64_t delay, std::function<void()> fn) {
          timers_.push_back({nowMs_ + delay, seq_++, std::move(fn)});
        },
        [this](const std::string& user) {
          auto it = friends_.find(user);
          return it == friends_.end() ? std::vector<std::string>{} : it->second;
        },
        nullptr, srv::ChallengeOptions{});
    challenges_->Install();
    Pump();
  }

  // Runs the storage and the network thread's posted work until both are idle.
  void Pump() {
    for (;;) {
      std::size_t ran = worker_->RunPending();
      std::deque<std::function<void()>> now;
      now.swap(posted_);
      for (auto& fn : now)
        fn();
      if (ran == 0 && now.empty())
        return;
    }
  }

  // Moves the virtual clock; the timers due at the same instant all fire
  // before the storage runs, as they would on the network thread.
  void Advance(int64_t ms) {
    const int64_t end = nowMs_ + ms;
    for (;;) {
      auto first = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) {
        return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
      });
      if (first == timers_.end() || first->due > end)
        break;
      const int64_t due = first->due;
      std::vector<Timer> fire;
      std::vector<Timer> keep;
      for (auto& t : timers_)
        (t.due == due ? fire : keep).push_back(std::move(t));
      timers_ = std::move(keep);
      std::sort(fire.begin(), fire.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
      nowMs_ = std::max(nowMs_, due);
      for (auto& t : fire)
        t.fn();
      Pump();
    }
    nowMs_ = end;
  }

  struct Player {
    uint64_t conn;
    std::shared_ptr<Sink> sink;
    std::string id;
  };

  Player SignIn(int i) {
    auto sink = std::make_shared<Sink>(answers_);
    Player p{core_->Connect(sink), sink, {}};
    json r = Request(p, qv::proto::backend::op::kAuthenticateDevice,
                     {{"displayName", "P" + std::to_string(i)},
                      {qv::proto::backend::key::kDeviceId, "bench-device-" + std::to_string(i)},
                      {qv::proto::backend::key::kDeviceSecret, "secret-0123456789"}});
    p.id = r["response"]["userId"];
    storage_->SetExternalId(p.id, "FB", "s" + std::to_string(i));
    return p;
  }

  // Queues a request; its answer comes with the next Pump.
  int64_t Send(const Player& p, const std::string& op, json args) {
    const int64_t id = nextId_++;
    core_->Receive(p.conn, json{{"id", id}, {"op", op}, {"args", std::move(args)}}.dump());
    return id;
  }

  // The answer to a request and when it came; nullopt when none came.
  std::optional<std::pair<Clock::time_point, json>> Take(int64_t id) {
    auto it = answers_.byId.find(id);
    if (it == answers_.byId.end())
      return std::nullopt;
    std::pair<Clock::time_point, json> out{it->second.first, json::parse(it->second.second)};
    answers_.byId.erase(it);
    return out;
  }

  json Request(const Player& p, const std::string& op, json args) {
    const int64_t id = Send(p, op, std::move(args));
    Pump();
    auto answer = Take(id);
    return answer ? answer->second : json();
  }

  std::size_t Commits() const { return worker_->Commits(); }

  std::map<std::string, std::vector<std::string>> friends_;
  int64_t nowMs_ = 1'700'000'000'000;

 private:
  Answers answers_;
  std::unique_ptr<srv::Storage> storage_;
  std::unique_ptr<srv::StorageWorker> worker_;
  std::unique_ptr<srv::BackendCore> core_;
  std::shared_ptr<srv::ChallengeService> challenges_;
  std::deque<std::function<void()>> posted_;
  std::vector<Timer> timers_;
  uint64_t seq_ = 0;
  int64_t nextId_ = 1;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 6000;
  const int players = std::max(12, argc > 2 ? std::atoi(argv[2]) : 10000);
  const int fanouts = argc > 3 ? std::atoi(argv[3]) : 2000;
  // Hosts acting at once: distinct hosts, each with five friends of their own.
  const int inflight = std::clamp(argc > 4 ? std::atoi(argv[4]) : 64, 1, players / 6);
  spdlog::set_level(spdlog::level::warn);
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv_challenge_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Bench b(dir);
    std::printf("signing in %d players (database in %s)...\n", players, dir.c_str());
    std::vector<Bench::Player> ps;
    for (int i = 0; i < players; ++i)
      ps.push_back(b.SignIn(i));
    // Each host has the next five players as friends.
    const int hosts = players / 6;
    for (int i = 0; i < hosts * 6; i += 6)
      for (int k = 1; k <= 5; ++k)
        b.friends_[ps[static_cast<std::size_t>(i)].id].push_back("s" + std::to_string(i + k));
    auto hostOf = [&](int c) -> Bench::Player& {
      return ps[static_cast<std::size_t>((c % hosts) * 6)];
    };
    auto friendOf = [&](int c, int k) -> Bench::Player& {
      return ps[static_cast<std::size_t>((c % hosts) * 6 + k)];
    };

    // Throughput: create, accept, expire, `inflight` cycles at a time.
    std::vector<double> latency;
    int64_t ops = 0, failed = 0;
    const std::size_t commitsBefore = b.Commits();
    const auto start = Clock::now();
    for (int c = 0; c < cycles; c += inflight) {
      const int n = std::min(inflight, cycles - c);
      auto waveStart = Clock::now();
      std::vector<int64_t> sent;
      for (int k = 0; k < n; ++k)
        sent.push_back(
            b.Send(hostOf(c + k), qv::proto::backend::op::kCreateChallenge,
                   {{qv::proto::backend::key::kChallengeShortCode,
                     qv::proto::backend::value::kChallengeShortCode},
                    {qv::proto::backend::key::kUsersToChallenge, {friendOf(c + k, 1).id}},
                    {qv::proto::backend::key::kChallengeMessage, "English"}}));
      b.Pump();
      std::vector<std::string> ids;
      for (int64_t id : sent) {
        auto a = b.Take(id);
        if (!a || a->second.value("error", true)) {
          ++failed;
          ids.emplace_back();
          continue;
        }
        latency.push_back(Ms(a->first - waveStart));
        ids.push_back(
            a->second["response"].value(qv::proto::backend::key::kChallengeInstanceId, ""));
        ++ops;
      }
      waveStart = Clock::now();
      sent.clear();
      for (int k = 0; k < n; ++k)
        sent.push_back(b.Send(
            friendOf(c + k, 1), qv::proto::backend::op::kAcceptChallenge,
            {{qv::proto::backend::key::kChallengeInstanceId, ids[static_cast<std::size_t>(k)]}}));
      b.Pump();
      for (int64_t id : sent) {
        auto a = b.Take(id);
        if (!a || a->second.value("error", true)) {
          ++failed;
          continue;
        }
        latency.push_back(Ms(a->first - waveStart));
        ++ops;
      }
      // Their end on the virtual clock: the expiries fire together and are
      // stored in one commit; each waits for the whole wave.
      waveStart = Clock::now();
      b.Advance(60'001);
      const double expiry = Ms(Clock::now() - waveStart);
      for (int k = 0; k < n; ++k)
        latency.push_back(expiry);
      ops += n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t commits = b.Commits() - commitsBefore;
    std::printf(
        "challenge operations, %d at a time: %lld in %.2f s = %.0f per second on one thread"
        " (%lld failed)\n",
        inflight, static_cast<long long>(ops), seconds, static_cast<double>(ops) / seconds,
        static_cast<long long>(failed));
    std::printf("  latency per operation: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                Percentile(latency, 0.5), Percentile(latency, 0.99), Percentile(latency, 1.0));
    std::printf("  %zu commits, %.1f operations per commit\n", commits,
                commits ? static_cast<double>(ops) / static_cast<double>(commits) : 0.0);

    // Fan-out: five friends told, with every player connected.
    std::vector<double> fan;
    for (int c = 0; c < fanouts; c += inflight) {
      const int n = std::min(inflight, fanouts - c);
      const auto t0 = Clock::now();
      for (int k = 0; k < n; ++k) {
        std::vector<std::string> five;
        for (int f = 1; f <= 5; ++f)
          five.push_back(friendOf(c + k, f).id);
        b.Send(hostOf(c + k), qv::proto::backend::op::kCreateChallenge,
               {{qv::proto::backend::key::kChallengeShortCode,
                 qv::proto::backend::value::kChallengeShortCode},
                {qv::proto::backend::key::kUsersToChallenge, five},
                {qv::proto::backend::key::kChallengeMessage, "Arabic"}});
      }
      b.Pump();
      for (int k = 0; k < n; ++k) {
        Clock::time_point last = t0;
        for (int f = 1; f <= 5; ++f)
          last = std::max(last, friendOf(c + k, f).sink->lastIssued);
        fan.push_back(Ms(last - t0));
      }
      b.Advance(60'001);
    }
    std::printf(
        "fan-out to five friends with %d players connected, %d hosts at once: p50 %.3f ms, p99 "
        "%.3f ms\n",
        players, inflight, Percentile(fan, 0.5), Percentile(fan, 0.99));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
