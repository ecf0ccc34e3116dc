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

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/protocol/backend_names.h"
#include "qv/server/backend/backend.h"
#include "qv/server/match/match_factory.h"
#include "qv/server/matchmaking/matchmaker.h"
#include "qv/server/relay/relay_server.h"
#include "qv/server/storage/storage.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kGroups[] = {"A0", "A1", "B0", "B1", "C0", "C1"};

struct Sink : qv::server::ConnectionSink {
  Clock::time_point foundAt{};
  bool notFound = false;
  json lastUpdate;
  void Send(std::string text) override {
    if (text.find("\"notify\":\"onMatchFound\"") != std::string::npos) {
      if (foundAt == Clock::time_point{})
        foundAt = Clock::now();
    } else if (text.find("\"notify\":\"onMatchNotFound\"") != std::string::npos) {
      notFound = true;
    } else if (text.find("\"notify\":\"onMatchUpdated\"") != std::string::npos) {
      lastUpdate = json::parse(text)["data"];
    }
  }
  void Close() override {}
};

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

}  // namespace

int main(int argc, char** argv) {
  const int players = argc > 1 ? std::max(6, std::atoi(argv[1])) : 6000;
  spdlog::set_level(spdlog::level::warn);

  auto dir = std::filesystem::temp_directory_path() /
             ("qv_matchmaking_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto storage = qv::server::OpenStorage("sqlite:" + (dir / "bench.db").string());
  storage->Migrate();
  qv::server::StorageWorker worker(*storage, /*threaded=*/false);

  // Everything the backend posts runs here, in order, on this thread.
  std::deque<std::function<void()>> posted;
  int64_t nowMs = 1'700'000'000'000;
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
  auto advance = [&](int64_t ms) {
    const int64_t end = nowMs + ms;
    std::sort(timers.begin(), timers.end(),
              [](auto& a, auto& b) { return std::tie(a.due, a.seq) < std::tie(b.due, b.seq); });
    std::vector<Timer> later;
    std::vector<Timer> due;
    for (auto& t : timers)
      (t.due <= end ? due : later).push_back(std::move(t));
    timers = std::move(later);
    for (auto& t : due) {
      nowMs = t.due;
      t.fn();
    }
    pump();
    nowMs = end;
  };

  qv::relay::RelayConfig rc;
  rc.tokenSecret = "bench secret";
  rc.maxSessions = static_cast<size_t>(players);
  qv::relay::RelayServer relay(rc);
  if (!relay.Start()) {
    std::fprintf(stderr, "relay did not start\n");
    return 1;
  }
  qv::server::MatchFactoryOptions fo;
  fo.relayPort = relay.Port();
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
  auto send = [&](Player& p, const std::string& op, json args) {
    core.Receive(p.connection, json{{"id", requestId++}, {"op", op}, {"args", args}}.dump());
  };
  auto rushStart = Clock::now();
  for (Player& p : all) {
    p.askedAt = Clock::now();
    send(p, qv::proto::backend::op::kRequestMatchmaking,
         {{qv::proto::backend::key::kMatchShortCode, qv::proto::backend::value::kRandomMatchmaking},
          {qv::proto::backend::key::kMatchGroup, p.group},
          {"skill", 0}});
  }
  pump();
  auto rushEnd = Clock::now();
  const uint64_t fullMatches = mm->MatchesFormed();

  // Phase 2: the window closes; every client of a leftover company is a host
  // and sends its whole fill (the game spaces seats a second apart; that
  // spacing is deliberate waiting too and is left out here).
  advance(mo.windowMs);
  auto windowClosed = Clock::now();
  int hosts = 0;
  for (Player& p : all) {
    if (!p.sink->notFound)
      continue;
    ++hosts;
    std::vector<std::string> ids;
    for (auto& e : p.sink->lastUpdate["participants"])
      ids.push_back(e["id"].get<std::string>());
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
  std::filesystem::remove_all(dir, ec);
  return 0;
}
