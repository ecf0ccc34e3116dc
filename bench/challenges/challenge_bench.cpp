// Friend challenges on one core: the backend's logic, the challenge service
// and the storage (SQLite in a temporary folder, every change committed)
// stepped by one thread, with fake connections in place of sockets, so the
// figures are what one server core does. Prints, asserts nothing:
//   - challenge operations per second (a cycle is createChallenge with one
//     friend, acceptChallenge, and the expiry at its end on the virtual
//     clock) and the per-operation latency percentiles;
//   - the notification fan-out: with N players connected, the time from a
//     createChallenge naming five friends to the last friend's
//     onChallengeIssued, p50 and p99.
//
//   challenge_bench [cycles=5000] [players=10000] [fanouts=2000]

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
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

struct Sink : srv::ConnectionSink {
  std::vector<std::string> sent;
  Clock::time_point lastIssued{};
  void Send(std::string text) override {
    if (text.find("\"onChallengeIssued\"") != std::string::npos)
      lastIssued = Clock::now();
    sent.push_back(std::move(text));
    if (sent.size() > 64)
      sent.erase(sent.begin(), sent.begin() + 32);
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

  void Advance(int64_t ms) {
    const int64_t end = nowMs_ + ms;
    std::sort(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
    });
    std::vector<Timer> later;
    std::vector<Timer> due;
    for (auto& t : timers_)
      (t.due <= end ? due : later).push_back(std::move(t));
    timers_ = std::move(later);
    for (auto& t : due) {
      nowMs_ = std::max(nowMs_, t.due);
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
    auto sink = std::make_shared<Sink>();
    Player p{core_->Connect(sink), sink, {}};
    json r = Request(p, qv::proto::backend::op::kAuthenticateDevice,
                     {{"displayName", "P" + std::to_string(i)},
                      {qv::proto::backend::key::kDeviceId, "bench-device-" + std::to_string(i)},
                      {qv::proto::backend::key::kDeviceSecret, "secret-0123456789"}});
    p.id = r["response"]["userId"];
    storage_->SetExternalId(p.id, "FB", "s" + std::to_string(i));
    return p;
  }

  json Request(const Player& p, const std::string& op, json args) {
    const int64_t id = nextId_++;
    const std::size_t before = p.sink->sent.size();
    core_->Receive(p.conn, json{{"id", id}, {"op", op}, {"args", std::move(args)}}.dump());
    Pump();
    for (std::size_t i = std::min(before, p.sink->sent.size()); i < p.sink->sent.size(); ++i) {
      auto j = json::parse(p.sink->sent[i]);
      if (j.value("id", json()) == id)
        return j;
    }
    for (auto& text : p.sink->sent) {
      auto j = json::parse(text);
      if (j.value("id", json()) == id)
        return j;
    }
    return nullptr;
  }

  std::map<std::string, std::vector<std::string>> friends_;
  int64_t nowMs_ = 1'700'000'000'000;

 private:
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
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int players = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int fanouts = argc > 3 ? std::atoi(argv[3]) : 2000;
  spdlog::set_level(spdlog::level::warn);
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv_challenge_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Bench b(dir);
    std::printf("signing in %d players...\n", players);
    std::vector<Bench::Player> ps;
    for (int i = 0; i < players; ++i)
      ps.push_back(b.SignIn(i));
    // Each of the first hosts has the next five players as friends.
    for (int i = 0; i + 5 < players; i += 6)
      for (int k = 1; k <= 5; ++k)
        b.friends_[ps[i].id].push_back("s" + std::to_string(i + k));

    // Throughput: create, accept, expire.
    std::vector<double> latency;
    int64_t ops = 0;
    const auto start = Clock::now();
    for (int c = 0; c < cycles; ++c) {
      const int h = (c % (players / 6)) * 6;
      auto& host = ps[static_cast<std::size_t>(h)];
      auto& guest = ps[static_cast<std::size_t>(h + 1)];
      auto t0 = Clock::now();
      json created = b.Request(host, qv::proto::backend::op::kCreateChallenge,
                               {{qv::proto::backend::key::kChallengeShortCode,
                                 qv::proto::backend::value::kChallengeShortCode},
                                {qv::proto::backend::key::kUsersToChallenge, {guest.id}},
                                {qv::proto::backend::key::kChallengeMessage, "English"}});
      auto t1 = Clock::now();
      std::string id = created["response"].value(qv::proto::backend::key::kChallengeInstanceId, "");
      b.Request(guest, qv::proto::backend::op::kAcceptChallenge,
                {{qv::proto::backend::key::kChallengeInstanceId, id}});
      auto t2 = Clock::now();
      b.Advance(60'001);  // its end on the virtual clock: the expiry runs
      auto t3 = Clock::now();
      latency.push_back(Ms(t1 - t0));
      latency.push_back(Ms(t2 - t1));
      latency.push_back(Ms(t3 - t2));
      ops += 3;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("challenge operations: %lld in %.2f s = %.0f per second on one thread\n",
                static_cast<long long>(ops), seconds, static_cast<double>(ops) / seconds);
    std::printf("  latency per operation: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                Percentile(latency, 0.5), Percentile(latency, 0.99), Percentile(latency, 1.0));

    // Fan-out: five friends told, with every player connected.
    std::vector<double> fan;
    for (int c = 0; c < fanouts; ++c) {
      const int h = (c % (players / 6)) * 6;
      auto& host = ps[static_cast<std::size_t>(h)];
      std::vector<std::string> five;
      for (int k = 1; k <= 5; ++k)
        five.push_back(ps[static_cast<std::size_t>(h + k)].id);
      auto t0 = Clock::now();
      b.Request(host, qv::proto::backend::op::kCreateChallenge,
                {{qv::proto::backend::key::kChallengeShortCode,
                  qv::proto::backend::value::kChallengeShortCode},
                 {qv::proto::backend::key::kUsersToChallenge, five},
                 {qv::proto::backend::key::kChallengeMessage, "Arabic"}});
      Clock::time_point last = t0;
      for (int k = 1; k <= 5; ++k)
        last = std::max(last, ps[static_cast<std::size_t>(h + k)].sink->lastIssued);
      fan.push_back(Ms(last - t0));
      b.Advance(60'001);
    }
    std::printf("fan-out to five friends with %d players connected: p50 %.3f ms, p99 %.3f ms\n",
                players, Percentile(fan, 0.5), Percentile(fan, 0.99));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
