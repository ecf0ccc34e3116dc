#include "qv/server/app/server_app.h"

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "qv/protocol/backend_names.h"
#include "qv/server/accounts/account_ops.h"
#include "qv/server/ads/dev_ad_network.h"
#include "qv/server/backend/backend.h"
#include "qv/server/backend/ws_server.h"
#include "qv/server/challenges/challenge_service.h"
#include "qv/server/cluster/cluster.h"
#include "qv/server/cluster/cluster_bus.h"
#include "qv/server/cluster/cluster_matchmaking.h"
#include "qv/server/cluster/signed_calls.h"
#include "qv/server/match/match_factory.h"
#include "qv/server/matchmaking/asio_schedule.h"
#include "qv/server/matchmaking/matchmaker.h"
#include "qv/server/push/dev_push_service.h"
#include "qv/server/push/fcm_sender.h"
#include "qv/server/relay/relay_server.h"
#include "qv/server/relay/relay_shards.h"
#include "qv/server/social/social_service.h"
#include "qv/server/storage/storage.h"
#include "qv/server/wordindex/word_index_builder.h"
#include "qv/server/wordindex/word_service_handler.h"
#include "qv/server/words/hints_service.h"
#include "qv/server/words/tls_cert.h"
#include "qv/server/words/word_service.h"
#include "qv/server/words/word_uploads.h"

namespace qv::server {

namespace asio = boost::asio;

namespace {

// One thread for the backend's short waits on other processes (Redis asked
// for a player's shared seat), so that the network thread never waits for
// them. Work beyond its bound is turned away at once.
class SideWorker {
 public:
  static constexpr size_t kMaxQueued = 64;
  SideWorker() : thread_([this] { Run(); }) {}
  ~SideWorker() { Stop(); }
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  bool Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || jobs_.size() >= kMaxQueued)
        return false;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }
  // What is still queued is dropped.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_)
        return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct ServerApp::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<Storage>> extraStorages;  // the pool beyond the first connection
  std::unique_ptr<StorageWorker> worker;
  std::shared_ptr<BackendCore> core;
  std::unique_ptr<WsServer> ws;
  std::unique_ptr<HttpServer> dev;
  std::unique_ptr<HttpServer> words;
  std::unique_ptr<relay::RelayShards> relays;
  std::unique_ptr<cluster::RelayRegistry> registry;
  // The registry's questions to relay processes; stopped before it goes.
  std::unique_ptr<cluster::SignedCalls> calls;
  std::unique_ptr<cluster::RelayNode> node;
  std::unique_ptr<MatchFactory> matches;
  std::shared_ptr<Matchmaker> matchmaker;    // one process; null on a backend node
  std::unique_ptr<cluster::ClusterBus> bus;  // backend nodes sharing Redis
  std::shared_ptr<cluster::ClusterMatchmaking> clusterMatchmaking;
  // Loaded once: the word service serves from it and the round scripts vote
  // for the bots with it.
  std::shared_ptr<const wordindex::WordIndex> wordIndex;
  std::shared_ptr<SocialTokenChecker> social;
  std::shared_ptr<PushDispatcher> push;
  std::shared_ptr<ChallengeService> challenges;
  std::shared_ptr<WordUploadService> uploads;
  std::shared_ptr<DevAdNetwork> ads;
  std::unique_ptr<asio::steady_timer> learnedTimer;
  std::thread thread;
  bool running = false;
  std::atomic<bool> stopping{false};
  MetricsRegistry metrics;
  // Last, so that it stops before what its work uses goes.
  SideWorker side;
};

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Ticks(double seconds, double tickSeconds) {
  if (tickSeconds <= 0)
    tickSeconds = 1;
  return std::max(1, static_cast<int>(std::lround(seconds / tickSeconds)));
}

round::RoundConfig RoundConfigFrom(const RoundTimings& t) {
  round::RoundConfig c;
  c.tickMs = std::max<int64_t>(1, std::llround(t.tickSeconds * 1000));
  c.wordEntryTicks = Ticks(t.wordEntrySeconds, t.tickSeconds);
  c.voteStepTicks = Ticks(t.voteStepSeconds, t.tickSeconds);
  auto ms = [](double s) { return static_cast<int64_t>(std::llround(s * 1000)); };
  c.joinTimeoutMs = ms(t.readyTimeoutSeconds);
  c.rollCallTimeoutMs = ms(t.rollCallTimeoutSeconds);
  c.spinnerTimeoutMs = ms(t.spinnerTimeoutSeconds);
  c.voteStartTimeoutMs = ms(t.voteStartTimeoutSeconds);
  c.resultsTimeoutMs = ms(t.resultsTimeoutSeconds);
  c.endGraceMs = ms(t.sessionGraceSeconds);
  // A vote sent as the step ended arrives within a fraction of a tick.
  c.lateVoteMs = std::max<int64_t>(1, c.tickMs / 2);
  // Devices begin the next step a second or more after the end of the last.
  c.voteLeadInMs = c.lateVoteMs;
  c.referee = t.referee;
  c.botTyping = t.botTyping;
  return c;
}

// The bots' words: the index the build made from the installed lexical data,
// or one built into the data directory on first start.
std::shared_ptr<const wordindex::WordIndex> LoadWords(const ServerConfig& config) {
  std::string path = config.words.indexFile;
#ifdef QV_BUILT_WORD_INDEX
  if (path.empty() && std::filesystem::exists(QV_BUILT_WORD_INDEX))
    path = QV_BUILT_WORD_INDEX;
#endif
  if (path.empty())
    path = config.dataDir + "/word_index.tsv";
  wordindex::BotChances chances{config.words.botChanceA, config.words.botChanceB,
                                config.words.botChanceC};
  std::string error;
  auto index =
      wordindex::LoadOrBuildWordIndex(path, wordindex::WordSources::Debian(), chances, &error);
  if (!index) {
    spdlog::error("words: no word index ({}); bots will have no words", error);
    return nullptr;
  }
  return std::make_shared<const wordindex::WordIndex>(std::move(*index));
}

// Which match the signed-in player is seated in, for an app started again
// while its match goes on: the match-found data once more (a new token for
// the same seat), or "match": null. The seat is looked up on the side worker,
// since with Redis the seat shared by other nodes is read there; the offer is
// made on the network thread, where who is online is known and a relay
// process elsewhere is asked about the seat without waiting.
void InstallCurrentMatchOp(BackendCore& core, MatchFactory& matches, SideWorker& side,
                           asio::io_context& io) {
  core.RegisterOp({proto::backend::op::kCurrentMatch, {}, true},
                  [&matches, &side, &io](const Call& call, Reply reply) {
                    auto ask = [&matches, &io, user = call.userId, reply] {
                      auto seat = matches.FindSeat(user);
                      asio::post(io, [&matches, user, reply, seat = std::move(seat)]() mutable {
                        if (!seat) {
                          reply(Result::Ok({{"match", nlohmann::json()}}));
                          return;
                        }
                        matches.OfferSeat(
                            user, std::move(*seat), [reply](std::optional<nlohmann::json> found) {
                              reply(Result::Ok({{"match", found ? *found : nlohmann::json()}}));
                            });
                      });
                    };
                    if (!side.Submit(std::move(ask)))
                      reply(Result::Fail(errc::kUnavailable, "busy, try again"));
                  });
}

// Development helper: forms a match of named players, so tests and scripted
// players can play a round without matchmaking. Only in test mode.
void InstallTestOps(BackendCore& core, MatchFactory& matches) {
  OpSpec shape{"testCreateMatch",
               {{"group", ArgType::kString, true, 2},
                {"users", ArgType::kStringList, true, 6},
                {"script", ArgType::kString, false, 16}},
               true};
  core.RegisterOp(shape, [&core, &matches](const Call& call, Reply reply) {
    auto group = call.args["group"].get<std::string>();
    auto users = call.args["users"].get<std::vector<std::string>>();
    bool echo = call.args.value("script", std::string{}) == "echo";
    auto players = std::make_shared<std::vector<MatchParticipant>>();
    core.WithStorage(
        "",
        [users, players](Storage& storage) {
          for (auto& id : users) {
            auto account = storage.FindAccount(id);
            if (!account)
              return Result::Fail("NOTFOUND", "no player " + id);
            players->push_back(
                {account->userId, account->displayName, account->isBot, account->externalIds});
          }
          return Result::Ok();
        },
        // The match is formed on the network thread, as matchmaking forms it.
        [&matches, group, echo, players, reply = std::move(reply)](Result found) {
          if (!found.ok) {
            reply(std::move(found));
            return;
          }
          MatchFactory::ScriptFn script;
          if (echo)
            script = [](const std::string&, const std::vector<round::RoundSeat>&) {
              return std::make_unique<relay::EchoScript>();
            };
          matches.CreateMatch(
              group, *players,
              [reply](std::optional<std::string> match) {
                if (!match)
                  reply(Result::Fail("INVALID", "the match could not be formed"));
                else
                  reply(Result::Ok({{"matchId", *match}}));
              },
              script);
        });
  });
}

// The process's resident memory, for the figure of memory per player.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  if (!(statm >> pages >> resident))
    return 0;
  return resident * 4096;
}

void CollectRelayMetrics(const relay::RelayShards& shards, MetricsText& out) {
  for (size_t i = 0; i < shards.Count(); ++i) {
    const relay::RelayServer& shard = shards.Shard(i);
    relay::RelayStats st = shard.Stats();
    relay::RelayLoad load = shard.Load();
    MetricLabels l = {{"shard", shard.ShardId()}};
    auto kind = [&](const char* k) {
      MetricLabels with = l;
      with.emplace_back("kind", k);
      return with;
    };
    out.Gauge("qv_relay_peers", "players joined to a relay session", l,
              static_cast<double>(st.joinedPeers));
    out.Gauge("qv_relay_sessions", "relay sessions open", l, static_cast<double>(st.liveSessions));
    out.Gauge("qv_relay_fill", "the fuller of sessions and seats against the shard's limits", l,
              load.Fill());
    out.Counter("qv_relay_packets_in_total", "match packets accepted from players", l,
                static_cast<double>(st.packetsIn));
    out.Counter("qv_relay_deliveries_total", "packet copies handed to players", l,
                static_cast<double>(st.packetsDelivered));
    out.Counter("qv_relay_drops_total", "packets dropped, by kind", kind("malformed"),
                static_cast<double>(st.droppedMalformed));
    out.Counter("qv_relay_drops_total", "packets dropped, by kind", kind("oversized"),
                static_cast<double>(st.droppedOversized));
    out.Counter("qv_relay_drops_total", "packets dropped, by kind", kind("rate_limited"),
                static_cast<double>(st.droppedRateLimited));
    out.Counter("qv_relay_joins_total", "joins, by result", kind("accepted"),
                static_cast<double>(st.joinsAccepted));
    out.Counter("qv_relay_joins_total", "joins, by result", kind("refused"),
                static_cast<double>(st.joinsRefused));
    out.Counter("qv_relay_sessions_refused_total", "sessions the shard refused", l,
                static_cast<double>(st.sessionsRefused));
    out.Counter("qv_relay_sessions_ended_total", "sessions ended", l,
                static_cast<double>(st.sessionsEnded));
    out.Counter("qv_relay_script_failures_total", "round scripts that threw", l,
                static_cast<double>(st.scriptFailures));
    // What the round scripts kept from the other players, by their reason.
    for (size_t k = 1; k < relay::kDropKinds; ++k)
      out.Counter("qv_relay_refused_total", "player packets the round script refused, by kind",
                  kind(relay::DropKindName(static_cast<relay::DropKind>(k))),
                  static_cast<double>(st.droppedByScript[k]));
    out.Counter("qv_relay_expelled_total", "players disconnected for breaking the rules", l,
                static_cast<double>(st.peersExpelled));
    // Flooding players and an overloaded relay: what was said, shed and cut.
    out.Counter("qv_relay_drops_total", "packets dropped, by kind", kind("shed"),
                static_cast<double>(st.shedUnreliable));
    out.Counter("qv_relay_over_limit_relayed_total",
                "reliable packets over a player's limit, relayed all the same", l,
                static_cast<double>(st.overLimitRelayed));
    out.Counter("qv_relay_slow_downs_total", "players told to slow down", l,
                static_cast<double>(st.slowDowns));
    out.Counter("qv_relay_disconnects_total", "connections the relay ended, by reason",
                kind("flooding"), static_cast<double>(st.floodDisconnects));
    out.Counter("qv_relay_disconnects_total", "connections the relay ended, by reason",
                kind("too_far_behind"), static_cast<double>(st.receiversCut));
    out.Counter("qv_relay_disconnects_total", "connections the relay ended, by reason",
                kind("replaced"), static_cast<double>(st.takeovers));
    out.Counter("qv_relay_disconnects_total", "connections the relay ended, by reason",
                kind("timed_out"), static_cast<double>(st.peersTimedOut));
    out.Counter("qv_relay_overload_episodes_total", "times the relay thread fell behind", l,
                static_cast<double>(st.overloadEpisodes));
    out.Counter("qv_relay_overload_refusals_total", "sessions refused while the relay was behind",
                l, static_cast<double>(st.overloadRefusals));
    out.Counter("qv_relay_overload_later_rounds_total",
                "later rounds of matches on the shard opened while the relay was behind", l,
                static_cast<double>(st.laterRoundsWhileBehind));
    out.Gauge("qv_relay_overloaded", "1 while the relay thread is behind", l,
              st.overloaded ? 1.0 : 0.0);
    out.Gauge("qv_relay_queued_bytes", "bytes queued for players (packets and bookkeeping)", l,
              static_cast<double>(st.queuedBytes));
    out.Gauge("qv_relay_queued_bytes_peak", "the most bytes queued for players at once", l,
              static_cast<double>(st.queuedBytesPeak));
    out.Gauge("qv_relay_waiting_packets",
              "reliable packets waiting in the relay for room in their player's window", l,
              static_cast<double>(st.waitingPackets));
    // Back-pressure: what was held back with its sender, and what is now.
    out.Counter("qv_relay_held_total",
                "reliable packets held with their sender while the queues they were for drained", l,
                static_cast<double>(st.packetsHeld));
    out.Counter(
        "qv_relay_holds_full_total",
        "times a held-back player's packets filled its hold (the rest waited on the device)", l,
        static_cast<double>(st.holdsFull));
    out.Counter("qv_relay_drops_total", "packets dropped, by kind", kind("held_session_gone"),
                static_cast<double>(st.heldDropped));
    out.Gauge("qv_relay_held_packets", "reliable packets held back now", l,
              static_cast<double>(st.heldPackets));
    out.Gauge("qv_relay_held_bytes", "bytes of reliable packets held back now", l,
              static_cast<double>(st.heldBytes));
    out.Gauge("qv_relay_back_pressure", "1 while the shard holds more than relay.back_pressure_mib",
              l, st.backPressure ? 1.0 : 0.0);
    // Pacing, and what the shard's socket lost and read.
    out.Gauge("qv_relay_pace", "packets a second a busy shard asks of its players (0: none)", l,
              static_cast<double>(st.pace));
    out.Counter("qv_relay_paces_sent_total", "pace messages sent to players", l,
                static_cast<double>(st.pacesSent));
    out.Counter("qv_relay_socket_drops_total",
                "datagrams the kernel dropped at the shard's socket (its receive buffer full)", l,
                static_cast<double>(st.socketDrops));
    out.Counter("qv_relay_commands_in_total", "commands in the datagrams read, by kind",
                kind("ack"), static_cast<double>(st.acksIn));
    out.Counter("qv_relay_commands_in_total", "commands in the datagrams read, by kind",
                kind("ping"), static_cast<double>(st.pingsIn));
    out.Counter("qv_relay_commands_in_total", "commands in the datagrams read, by kind",
                kind("reliable"), static_cast<double>(st.reliableIn));
    out.Counter("qv_relay_commands_in_total", "commands in the datagrams read, by kind",
                kind("other"), static_cast<double>(st.otherCommandsIn));
    out.Counter("qv_relay_busy_seconds_total", "the shard thread's time, by where it went",
                kind("enet"), static_cast<double>(st.enetUs) / 1e6);
    out.Counter("qv_relay_busy_seconds_total", "the shard thread's time, by where it went",
                kind("relay"), static_cast<double>(st.relayUs) / 1e6);
    out.Counter("qv_relay_seats_total", "seats of dropped connections, by what became of them",
                kind("held"), static_cast<double>(st.seatsHeld));
    out.Counter("qv_relay_seats_total", "seats of dropped connections, by what became of them",
                kind("rejoined"), static_cast<double>(st.rejoins));
    out.Counter("qv_relay_seats_total", "seats of dropped connections, by what became of them",
                kind("given_up"), static_cast<double>(st.seatsGivenUp));
    out.Counter("qv_relay_rejoins_throttled_total", "rejoins refused: the seat came back too often",
                l, static_cast<double>(st.rejoinsThrottled));
  }
}

// Notifications for players connected to other backend nodes, and presence,
// through the cluster's Redis.
class BusRouter : public NotificationRouter {
 public:
  explicit BusRouter(cluster::ClusterBus& bus) : bus_(bus) {}
  void SignedIn(const std::string& userId) override { bus_.SignedIn(userId); }
  void SignedOut(const std::string& userId) override { bus_.SignedOut(userId); }
  void Route(const std::string& userId, const std::string& notify,
             const nlohmann::json& data) override {
    bus_.Route(userId, {{"t", "push"}, {"u", userId}, {"n", notify}, {"d", data}});
  }
  bool OnlineElsewhere(const std::string& userId) override { return bus_.OnlineElsewhere(userId); }
  void LookUp(std::vector<std::string> userIds, std::function<void()> done) override {
    bus_.LookUp(std::move(userIds), std::move(done));
  }

 private:
  cluster::ClusterBus& bus_;
};

}  // namespace

void AddConnectivityRoute(HttpRoutes& routes) {
  // The marker must sit within the first 80 characters: the game reads no more.
  routes.Get("/connectivity", [](const HttpRequest&) {
    return HttpResponse::Text(
        "<!doctype html><html itemscope itemtype=\"http://schema.org/WebPage\">\n"
        "<head><title>Quorvela</title></head><body>online</body></html>\n",
        "text/html; charset=utf-8");
  });
}

ServerApp::ServerApp(ServerConfig config, std::unique_ptr<Storage> storage)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      devRoutes_(std::make_shared<HttpRoutes>()),
      wordRoutes_(std::make_shared<HttpRoutes>()),
      impl_(std::make_unique<Impl>()) {
  ResolvePaths(config_, ProcessEnvironment());
  AddConnectivityRoute(*devRoutes_);
  AddVersionRoute(*wordRoutes_, config_);
}

relay::RelayConfig ServerApp::RelayConfigFromSettings() const {
  relay::RelayConfig rc;
  rc.bindAddress = config_.listenAddress;
  rc.port = static_cast<uint16_t>(config_.relayPort);
  rc.tokenSecret = config_.serverSecret;
  rc.tickIntervalMs = static_cast<uint32_t>(std::max(1, config_.relay.tickIntervalMs));
  rc.maxSessions = static_cast<size_t>(std::max(1, config_.relay.maxSessions));
  rc.maxJoinedPeers = static_cast<size_t>(std::max(1, config_.relay.maxJoinedPeers));
  rc.seatGraceMs =
      static_cast<uint32_t>(std::llround(std::max(0.0, config_.relay.seatGraceSeconds) * 1000));
  // ENet drops a peer whose reliable packets go unanswered between its
  // minimum and maximum timeout; both follow the one setting.
  const auto detectMs = static_cast<uint32_t>(
      std::llround(std::clamp(config_.relay.dropDetectSeconds, 0.2, 60.0) * 1000));
  rc.peerTimeoutMinMs = detectMs;
  rc.peerTimeoutMaxMs = detectMs * 3;
  rc.peerPingIntervalMs = static_cast<uint32_t>(std::clamp(config_.relay.pingIntervalMs, 0, 60000));
  rc.minPassIntervalUs = static_cast<uint32_t>(std::clamp(config_.relay.minPassUs, 0, 20000));
  rc.coalesceUs = static_cast<uint32_t>(std::clamp(config_.relay.coalesceUs, 0, 20000));
  rc.maxPacketsPerPeerPerSecond =
      static_cast<uint32_t>(std::max(1, config_.relay.maxPacketsPerPeerPerSecond));
  rc.floodGraceMs = static_cast<uint32_t>(std::max(0, config_.relay.floodGraceMs));
  rc.overloadMs = static_cast<uint32_t>(std::max(1, config_.relay.overloadMs));
  rc.maxFoulsPerPeer = static_cast<uint32_t>(std::max(0, config_.relay.maxFouls));
  rc.maxQueuedBytesPerPeer =
      static_cast<size_t>(std::max(4, config_.relay.maxQueuedKibPerPeer)) * 1024;
  rc.maxQueuedBytes = static_cast<size_t>(std::max(1, config_.relay.maxQueuedMib)) * 1024 * 1024;
  rc.backPressureBytes = static_cast<size_t>(std::max(0, config_.relay.backPressureMib)) << 20;
  rc.maxHeldBytesPerPeer = static_cast<size_t>(std::max(1, config_.relay.maxHeldKibPerPeer)) * 1024;
  rc.heldProgressMs = static_cast<uint32_t>(std::max(0, config_.relay.heldProgressMs));
  rc.pacePeriodMs = static_cast<uint32_t>(std::clamp(config_.relay.pacePeriodMs, 0, 60000));
  rc.paceAfterBusyPeriods =
      static_cast<uint32_t>(std::clamp(config_.relay.paceAfterBusyPeriods, 1, 60));
  rc.minPacePerSecond = static_cast<uint32_t>(std::clamp(config_.relay.minPace, 1, 65535));
  rc.pacedBatchMs = static_cast<uint32_t>(std::clamp(config_.relay.pacedBatchMs, 0, 1000));
  rc.peerSendWindowBytes =
      static_cast<size_t>(std::clamp(config_.relay.peerSendWindowKib, 0, 64)) * 1024;
  rc.laterRoundWithinMs =
      static_cast<uint32_t>(std::clamp(config_.relay.laterRoundWithinSeconds, 0, 3600)) * 1000;
  return rc;
}

void ServerApp::StartShards(const std::string& prefix) {
  int count = config_.relay.shards > 0 ? config_.relay.shards : relay::DefaultShardCount();
  impl_->relays = std::make_unique<relay::RelayShards>(RelayConfigFromSettings(), count, prefix);
  if (!impl_->relays->Start())
    throw std::runtime_error("relay: cannot listen on " + config_.listenAddress + ":" +
                             std::to_string(config_.relayPort) + " (" + std::to_string(count) +
                             " shards)");
}

void ServerApp::StartRelay() {
  MatchFactoryOptions mo;
  mo.relayHost =
      config_.relay.publicHost.empty() ? config_.listenAddress : config_.relay.publicHost;
  mo.round = RoundConfigFrom(config_.round);
  mo.remoteOpenTimeoutMs = config_.cluster.relayCallTimeoutMs;
  if (config_.round.botVotes) {
    if (!impl_->wordIndex)
      impl_->wordIndex = LoadWords(config_);
    if (auto index = impl_->wordIndex) {
      // A bot takes an answer for true when it is a word it would give itself.
      mo.botVoter = [index](const round::BotVoteQuestion& q) -> std::optional<bool> {
        if (q.category < 0 || q.category >= wordindex::kCategoryCount)
          return std::nullopt;
        return index->Knows(
            q.language == 0 ? wordindex::Language::English : wordindex::Language::Arabic,
            static_cast<wordindex::Category>(q.category), q.letterIndex, q.answer);
      };
    }
  }
  std::vector<MatchShard> shards;
  // A backend node places every match on the relay processes that registered.
  if (config_.role != "backend") {
    StartShards("local-");
    for (size_t i = 0; i < impl_->relays->Count(); ++i) {
      relay::RelayServer& shard = impl_->relays->Shard(i);
      shards.push_back({&shard, mo.relayHost, shard.Port()});
    }
    mo.relayPort = shards.front().port;
  }
  auto core = impl_->core;
  impl_->matches = std::make_unique<MatchFactory>(
      std::move(shards), relay::MatchTokenSigner(config_.serverSecret), mo,
      [core](const std::string& user, const std::string& notify, nlohmann::json data) {
        core->Push(user, notify, std::move(data));
      },
      // Called on the network thread, where the backend keeps who is online.
      [core](const std::string& user) { return core->IsOnline(user); },
      [] { return NowMs() / 1000; });
  // Letters share the commits of the other requests waiting.
  impl_->matches->StoreLettersWith(
      [worker = impl_->worker.get()](auto job) { worker->SubmitPart("", std::move(job)); });
  // Relay processes register here when the cluster has a secret; without one
  // nothing can register.
  if (!config_.cluster.secret.empty()) {
    impl_->registry = std::make_unique<cluster::RelayRegistry>(config_.cluster.secret, NowMs, 3000,
                                                               config_.cluster.relayCallTimeoutMs,
                                                               config_.cluster.relayRetryAfterMs);
    auto* registry = impl_->registry.get();
    // Relay processes are asked without the network thread waiting: the
    // answers come back to it as any other event does.
    impl_->calls = std::make_unique<cluster::SignedCalls>(
        [&io = impl_->io](std::function<void()> fn) { asio::post(io, std::move(fn)); });
    registry->SendThrough(impl_->calls.get());
    impl_->matches->ScheduleWith(AsioSchedule(impl_->io));
    devRoutes_->Add("POST", cluster::kRegisterPath,
                    [registry](const HttpRequest& request, HttpReply reply) {
                      reply(registry->Register(request));
                    });
    impl_->matches->AddRemoteShards([registry] { return registry->Shards(); });
    // With Redis, a relay process that reports to one node is known to all.
    if (impl_->bus) {
      auto* bus = impl_->bus.get();
      registry->ShareWith([bus](const std::string& relay, const std::string& wire) {
        bus->ShareRelay(relay, wire);
      });
      impl_->bus->OnRelays([registry](const std::vector<std::string>& wires) {
        for (const auto& wire : wires)
          registry->Learn(wire);
      });
    }
  }
  // With Redis, a player coming back through any node finds its match: the
  // matchmaker's node formed it, and the node the player was on may be gone.
  if (impl_->bus) {
    auto* bus = impl_->bus.get();
    impl_->matches->ShareSeatsWith(
        {[bus](const std::string& user, const nlohmann::json& seat, int64_t ttlMs) {
           bus->ShareSeat(user, seat, ttlMs);
         },
         [bus](const std::string& user) { return bus->SharedSeat(user); }});
  }
}

// A relay process: shards, storage for the round scripts' letters, the
// operator's pages and the control route on the HTTP port, and the reports
// to the backends.
void ServerApp::StartRelayProcess() {
  Impl& m = *impl_;
  std::string name = config_.cluster.relayName.empty()
                         ? "relay-" + std::to_string(config_.relayPort)
                         : config_.cluster.relayName;
  StartShards(name + "-");
  m.metrics.Add([](MetricsText& out) {
    out.Gauge("qv_process_resident_bytes", "resident memory of this process", {}, ResidentBytes());
  });
  m.metrics.Add([&m](MetricsText& out) { m.worker->CollectMetrics(out); });
  m.metrics.Add([&m](MetricsText& out) { CollectRelayMetrics(*m.relays, out); });
  m.metrics.Add([&m](MetricsText& out) {
    out.Gauge("qv_cluster_backends_registered", "backends that took this relay's last report", {},
              static_cast<double>(m.node->RegisteredWith()));
  });
  AddOperationsRoutes();

  HttpServerOptions dev;
  dev.name = "http";
  dev.address = config_.listenAddress;
  dev.port = config_.httpPort;
  dev.maxRequestBytes = config_.maxHttpRequestBytes;
  m.dev = std::make_unique<HttpServer>(m.io, dev, devRoutes_);
  std::string publicHost =
      config_.relay.publicHost.empty() ? config_.listenAddress : config_.relay.publicHost;
  // The control URL needs the port the HTTP server bound, so routes go in
  // first and the node learns its address after Start().
  auto worker = m.worker.get();
  m.dev->Start();
  std::string control =
      config_.cluster.relayControlUrl.empty()
          ? "http://" + config_.listenAddress + ":" + std::to_string(m.dev->Port())
          : config_.cluster.relayControlUrl;
  m.node = std::make_unique<cluster::RelayNode>(
      config_.cluster.secret, name, control, cluster::SplitList(config_.cluster.backends),
      publicHost, *m.relays, RoundConfigFrom(config_.round),
      [worker](auto job) { worker->SubmitPart("", std::move(job)); }, NowMs);
  m.node->InstallRoutes(*devRoutes_);
}

void ServerApp::InstallOperationsRoutes() {
  Impl& m = *impl_;
  m.metrics.Add([](MetricsText& out) {
    out.Gauge("qv_process_resident_bytes", "resident memory of this process", {}, ResidentBytes());
  });
  m.metrics.Add([&m](MetricsText& out) { m.core->CollectMetrics(out); });
  m.metrics.Add([&m](MetricsText& out) {
    if (m.matchmaker)
      m.matchmaker->CollectMetrics(out);
    if (m.clusterMatchmaking)
      m.clusterMatchmaking->CollectMetrics(out);
    if (m.bus)
      m.bus->CollectMetrics(out);
  });
  m.metrics.Add([&m](MetricsText& out) { m.worker->CollectMetrics(out); });
  m.metrics.Add([&m](MetricsText& out) {
    if (m.relays)
      CollectRelayMetrics(*m.relays, out);
    if (m.registry) {
      out.Gauge("qv_cluster_relays", "relay processes reporting to this backend", {},
                static_cast<double>(m.registry->LiveRelays()));
      m.registry->CollectMetrics(out);
    }
    if (m.matches)
      m.matches->CollectMetrics(out);
    if (m.calls)
      out.Gauge("qv_cluster_relay_calls_in_flight", "questions to relay processes under way", {},
                static_cast<double>(m.calls->InFlight()));
  });
  AddOperationsRoutes();
}

void ServerApp::AddOperationsRoutes() {
  Impl& m = *impl_;
  // The dev HTTP server runs on the network thread, where the backend and
  // the matchmaker keep their figures.
  devRoutes_->Get("/metrics", [&m](const HttpRequest&) {
    return HttpResponse::Text(m.metrics.Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  // Alive: the network thread answers.
  devRoutes_->Get("/health",
                  [](const HttpRequest&) { return HttpResponse::Text("ok\n", "text/plain"); });
  // Ready for players: not stopping, and storage answers a read within two
  // seconds (the answer says which part is missing).
  devRoutes_->Add("GET", "/ready", [&m](const HttpRequest&, HttpReply reply) {
    if (m.stopping.load())
      return reply(HttpResponse::Text("stopping\n", "text/plain", 503));
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto answer = [once, reply](HttpResponse r) {
      if (!once->exchange(true))
        reply(std::move(r));
    };
    auto timer = std::make_shared<asio::steady_timer>(m.io, std::chrono::seconds(2));
    timer->async_wait([timer, answer](const boost::system::error_code& ec) {
      if (!ec)
        answer(HttpResponse::Text("storage: no answer\n", "text/plain", 503));
    });
    m.worker->Submit("", [answer, timer, &m](Storage& storage) {
      HttpResponse r = HttpResponse::Text("ready\n", "text/plain");
      try {
        storage.SchemaVersion();
      } catch (const std::exception& e) {
        r = HttpResponse::Text("storage: unavailable\n", "text/plain", 503);
      }
      asio::post(m.io, [answer, timer, r] {
        timer->cancel();
        answer(r);
      });
    });
  });
}

MetricsRegistry& ServerApp::Metrics() {
  return impl_->metrics;
}

ServerApp::~ServerApp() {
  Stop();
}

void ServerApp::Start() {
  if (impl_->running)
    return;
  PrepareDataDir(config_);
  // A certificate of our own only where none was configured; a configured one
  // that is missing is the operator's mistake, not something to paper over.
  bool ownCert = config_.tlsCertFile == config_.dataDir + "/words_cert.pem" &&
                 config_.tlsKeyFile == config_.dataDir + "/words_key.pem";
  if (ownCert && EnsureSelfSignedCertificate(config_.tlsCertFile, config_.tlsKeyFile,
                                             {config_.listenAddress, "127.0.0.1"})) {
    spdlog::info("words: made a self-signed certificate {}", config_.tlsCertFile);
  }

  if (!storage_)
    storage_ = OpenStorage(config_.storage);
  storage_->Migrate();
  // PostgreSQL serves many connections at once: one storage thread each,
  // players spread over them. SQLite has one writer, so one connection.
  std::vector<Storage*> pool{storage_.get()};
  if (IsPostgresConnection(config_.storage)) {
    for (int i = 1; i < config_.storageConnections; ++i) {
      impl_->extraStorages.push_back(OpenStorage(config_.storage));
      pool.push_back(impl_->extraStorages.back().get());
    }
  }
  StorageWorkerOptions so;
  so.queueTimeout = std::chrono::milliseconds(std::max(1, config_.storageQueueTimeoutMs));
  so.callTimeout = std::chrono::milliseconds(std::max(1, config_.storageCallTimeoutMs));
  so.maxBatch = static_cast<std::size_t>(std::max(1, config_.storageMaxBatch));
  so.overlapSync = config_.storageOverlapSync;
  // Requests read on the network thread wake their storage thread once that
  // thread has read what else is waiting (the worker stops after the network
  // thread, and runs what is queued then without a wake-up).
  so.deferWake = [&io = impl_->io](std::function<void()> wake) {
    if (!io.get_executor().running_in_this_thread())
      return false;
    asio::post(io, std::move(wake));
    return true;
  };
  impl_->worker = std::make_unique<StorageWorker>(pool, /*threaded=*/true, so);
  if (config_.role == "relay") {
    try {
      StartRelayProcess();
    } catch (...) {
      if (impl_->relays)
        impl_->relays->Stop();
      impl_->worker->Stop();
      throw;
    }
    RunNetworkThread();
    impl_->node->Start();
    if (impl_->node->RegisteredWith() == 0)
      spdlog::warn("cluster: no backend took this relay's report yet; retrying every second");
    return;
  }

  BackendOptions bo;
  bo.maxMessageBytes = static_cast<std::size_t>(config_.maxMessageBytes);
  bo.rateLimit = config_.rateLimit;
  bo.sessionLifetimeMs = config_.sessionLifetimeSeconds * 1000;
  auto& io = impl_->io;
  impl_->core = std::make_shared<BackendCore>(
      bo, *impl_->worker, [&io](std::function<void()> fn) { asio::post(io, std::move(fn)); },
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      });
  // Several backend nodes: presence and notifications through Redis, set up
  // before any player can connect.
  if (!config_.cluster.redis.empty()) {
    auto endpoint = cluster::ParseRedisAddress(config_.cluster.redis);
    if (!endpoint) {
      impl_->worker->Stop();
      throw std::runtime_error("cluster.redis must be host:port, not \"" + config_.cluster.redis +
                               "\"");
    }
    endpoint->password = config_.cluster.redisPassword;
    cluster::ClusterBusOptions bo2;
    bo2.redis = *endpoint;
    bo2.secret = config_.cluster.secret;
    bo2.nodeId = cluster::NewNodeId(config_.cluster.nodeName);
    bo2.leaseMs = config_.cluster.leaseMs;
    impl_->bus = std::make_unique<cluster::ClusterBus>(
        bo2, [&io](std::function<void()> fn) { asio::post(io, std::move(fn)); }, NowMs);
    impl_->core->SetRouter(std::make_shared<BusRouter>(*impl_->bus));
  }

  // The bots' words, answered by the word service, with what the players'
  // uploads taught them.
  if (!impl_->wordIndex)
    impl_->wordIndex = LoadWords(config_);
  auto index = impl_->wordIndex;
  auto learned = std::make_shared<wordindex::LearnedWordLists>();
  auto botWords = std::make_shared<wordindex::WordServiceHandler>(index);
  botWords->SetLearnedWords(learned);
  WordUploadOptions uo;
  uo.minAccounts = config_.uploads.minAccounts;
  uo.minTrueVotes = config_.uploads.minTrueVotes;
  uo.trueToFalse = config_.uploads.trueToFalse;
  uo.uploadsPerSecond = config_.uploads.perSecond;
  uo.burst = config_.uploads.burst;
  impl_->uploads = std::make_shared<WordUploadService>(uo, *impl_->worker, index, learned,
                                                       [] { return NowMs(); });
  impl_->uploads->AddRoutes(*wordRoutes_);
  impl_->uploads->ReloadLearned();
  // Tips and credits from the server's data files.
  {
    std::string dir =
        config_.wordDataDir.empty() ? std::string(QV_WORD_DATA_DIR) : config_.wordDataDir;
    auto hints = HintsService::FromDirectory(dir, std::random_device{}());
    hints->AddRoutes(*wordRoutes_, hints);
  }
  // The development ad network, on the plain HTTP port.
  {
    AdNetworkSettings as;
    as.appId = config_.ads.appId;
    as.fillRate = config_.ads.fillRate;
    as.failureRate = config_.ads.failureRate;
    as.delaySeconds = config_.ads.delaySeconds;
    as.videoSeconds = config_.ads.videoSeconds;
    impl_->ads = std::make_shared<DevAdNetwork>(
        as,
        [&io](int64_t ms, std::function<void()> fn) {
          auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(ms));
          timer->async_wait(
              [timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
        },
        std::random_device{}());
    impl_->ads->AddRoutes(*devRoutes_);
  }
  wordRoutes_->Get(std::string(wordindex::WordServiceHandler::kPath),
                   [botWords](const HttpRequest& request) {
                     auto answer = botWords->Handle(request.target);
                     HttpResponse response = HttpResponse::Text(answer.body, "application/json");
                     response.status = answer.status;
                     return response;
                   });

  StartRelay();
  // The social login: the development network under /social on the plain
  // HTTP port (or a real network's token check), and the backend's social ops.
  SocialServiceSettings social = LoadSocialServiceSettings(SocialSettingsPath(config_.dataDir));
  impl_->social = StartSocialNetwork(social, *devRoutes_);
  SocialFriendsFn socialFriends =
      InstallAccountOps(*impl_->core, *impl_->social, AccountOpsOptions{social.appId});
  InstallCurrentMatchOp(*impl_->core, *impl_->matches, impl_->side, impl_->io);
  if (config_.testMode)
    InstallTestOps(*impl_->core, *impl_->matches);
  // Random matchmaking with bot fill; its window is the configured wait.
  MatchmakingOptions matchmaking;
  matchmaking.windowMs = static_cast<int64_t>(config_.round.matchmakingWaitSeconds * 1000);
  // Every start draws other bots for the seats, from the system's randomness.
  matchmaking.botDrawSeed = std::random_device{}() | 1u;
  if (!impl_->bus) {
    impl_->matchmaker = std::make_shared<Matchmaker>(*impl_->core, *impl_->matches,
                                                     AsioSchedule(impl_->io), matchmaking);
    impl_->matchmaker->Install();
  }

  // Push messages, through the service the settings name.
  std::shared_ptr<PushService> pushService;
  if (config_.push.service == "dev") {
    auto dev = std::make_shared<DevPushService>();
    dev->AddRoutes(*devRoutes_);
    pushService = dev;
  } else if (config_.push.service == "fcm") {
    FcmOptions fo;
    fo.sendUrl = config_.push.fcmSendUrl;
    pushService =
        std::make_shared<FcmSender>(LoadFcmServiceAccount(config_.push.fcmServiceAccountFile), fo);
  } else {
    throw std::runtime_error("push.service must be \"dev\" or \"fcm\", not \"" +
                             config_.push.service + "\"");
  }
  impl_->push = std::make_shared<PushDispatcher>(pushService, PushDispatcherOptions{},
                                                 [core = impl_->core](const std::string& pushId) {
                                                   // A dead registration is forgotten, so it is not
                                                   // tried again.
                                                   core->WithStorage(
                                                       "",
                                                       [pushId](Storage& s) {
                                                         s.DeletePushId(pushId);
                                                         return Result::Ok();
                                                       },
                                                       [](Result) {});
                                                 });

  // Friend challenges, whose accepted players "rt_match" may name.
  ChallengeOptions co;
  auto ms = [](double s) { return static_cast<int64_t>(std::llround(s * 1000)); };
  co.defaultLifetimeMs = ms(config_.challenges.defaultLifetimeSeconds);
  co.maxLifetimeMs = ms(config_.challenges.maxLifetimeSeconds);
  co.fixedLifetimeMs = ms(config_.challenges.fixedLifetimeSeconds);
  co.graceMs = ms(config_.challenges.graceSeconds);
  impl_->challenges = std::make_shared<ChallengeService>(*impl_->core, AsioSchedule(impl_->io),
                                                         socialFriends, impl_->push, co);
  // With other nodes, registerPush stays here and the rest runs on the
  // matchmaker's node, which makes its own service (below).
  if (impl_->bus)
    impl_->challenges->InstallPush();
  else
    impl_->challenges->Install();
  auto link = [](Matchmaker& matchmaker, std::weak_ptr<ChallengeService> challenges) {
    matchmaker.SetChallengeLinks(
        [challenges](const std::string& caller, const std::string& user) {
          auto c = challenges.lock();
          return c && c->Agreed(caller, user);
        },
        [challenges](const std::string& caller, const std::vector<std::string>& users) {
          if (auto c = challenges.lock())
            c->MatchRegistered(caller, users);
        });
  };
  if (impl_->matchmaker) {
    link(*impl_->matchmaker, impl_->challenges);
  } else {
    // Whichever node holds the lease runs the matchmaker for all of them.
    Impl& m = *impl_;
    m.clusterMatchmaking = std::make_shared<cluster::ClusterMatchmaking>(
        *m.core, *m.bus,
        [&m, link, matchmaking] {
          auto made =
              std::make_shared<Matchmaker>(*m.core, *m.matches, AsioSchedule(m.io), matchmaking);
          link(*made, m.clusterMatchmaking->ActiveChallenges());
          return made;
        },
        AsioSchedule(m.io));
    m.clusterMatchmaking->SetChallenges(
        [&m, socialFriends, co] {
          return std::make_shared<ChallengeService>(*m.core, AsioSchedule(m.io), socialFriends,
                                                    m.push, co);
        },
        socialFriends);
    m.clusterMatchmaking->Install();
    std::weak_ptr<cluster::ClusterMatchmaking> mm = m.clusterMatchmaking;
    m.bus->OnLease([mm](bool held) {
      if (auto c = mm.lock())
        c->LeaseChanged(held);
    });
    m.bus->OnCall([mm](const nlohmann::json& call) {
      if (auto c = mm.lock())
        c->Take(call);
    });
    auto core = m.core;
    m.bus->OnMessage([mm, core](const nlohmann::json& message) {
      const std::string type = message.value("t", std::string());
      if (type == "push") {
        const auto& user = message.value("u", std::string());
        const auto& notify = message.value("n", std::string());
        if (!user.empty() && !notify.empty())
          core->DeliverLocal(user, notify, message.value("d", nlohmann::json::object()));
      } else if (type == "reply") {
        if (auto c = mm.lock())
          c->Message(message);
      }
    });
  }

  InstallOperationsRoutes();
  for (auto& install : installers_)
    install(*this);

  WsServerOptions wo;
  wo.address = config_.listenAddress;
  wo.port = config_.backendPort;
  wo.path = config_.backendPath;
  wo.maxMessageBytes = bo.maxMessageBytes;
  impl_->ws = std::make_unique<WsServer>(io, wo, impl_->core);

  HttpServerOptions dev;
  dev.name = "http";
  dev.address = config_.listenAddress;
  dev.port = config_.httpPort;
  dev.maxRequestBytes = config_.maxHttpRequestBytes;
  impl_->dev = std::make_unique<HttpServer>(io, dev, devRoutes_);

  HttpServerOptions words = dev;
  words.name = "words";
  words.port = config_.wordsPort;
  words.certFile = config_.tlsCertFile;
  words.keyFile = config_.tlsKeyFile;
  impl_->words = std::make_unique<HttpServer>(io, words, wordRoutes_);

  try {
    impl_->ws->Start();
    impl_->dev->Start();
    impl_->words->Start();
  } catch (...) {
    impl_->worker->Stop();
    throw;
  }
  if (impl_->bus)
    impl_->bus->Start();

  // An operator may remove learned words with `quorvela-server learned-words`
  // while we run: read them again now and then.
  if (config_.uploads.learnedReloadSeconds > 0) {
    impl_->learnedTimer = std::make_unique<asio::steady_timer>(io);
    auto period = std::chrono::milliseconds(
        static_cast<int64_t>(config_.uploads.learnedReloadSeconds * 1000));
    auto rearm = std::make_shared<std::function<void()>>();
    *rearm = [this, period, weak = std::weak_ptr<std::function<void()>>(rearm)] {
      impl_->learnedTimer->expires_after(period);
      impl_->learnedTimer->async_wait([this, weak](const boost::system::error_code& ec) {
        if (ec)
          return;
        impl_->uploads->ReloadLearned();
        if (auto again = weak.lock())
          (*again)();
      });
    };
    learnedRearm_ = rearm;
    (*rearm)();
  }

  RunNetworkThread();
}

void ServerApp::RunNetworkThread() {
  auto& io = impl_->io;
  impl_->work.emplace(asio::make_work_guard(io));
  impl_->thread = std::thread([&io] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws must not take every player down with it.
        spdlog::error("network thread: {}", e.what());
      }
    }
  });
  impl_->running = true;
}

void ServerApp::Stop() {
  if (!impl_->running)
    return;
  impl_->running = false;
  impl_->stopping.store(true);
  if (impl_->node)
    impl_->node->Stop();
  asio::post(impl_->io, [this] {
    if (impl_->learnedTimer)
      impl_->learnedTimer->cancel();
    if (impl_->ws)
      impl_->ws->Stop();
    impl_->dev->Stop();
    if (impl_->words)
      impl_->words->Stop();
  });
  // Other nodes stop routing here and another takes the lease at once.
  if (impl_->bus)
    impl_->bus->Stop();
  // No more answers from relay processes once the network thread stops.
  if (impl_->calls)
    impl_->calls->Stop();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable())
    impl_->thread.join();
  if (impl_->relays)
    impl_->relays->Stop();
  if (impl_->push)
    impl_->push->Stop();
  impl_->side.Stop();
  impl_->worker->Stop();
}

int ServerApp::RelayPort() const {
  return impl_->relays && impl_->relays->Count() > 0 ? impl_->relays->Shard(0).Port() : 0;
}

std::vector<int> ServerApp::RelayPorts() const {
  std::vector<int> ports;
  for (size_t i = 0; impl_->relays && i < impl_->relays->Count(); ++i)
    ports.push_back(impl_->relays->Shard(i).Port());
  return ports;
}

MatchFactory& ServerApp::Matches() {
  return *impl_->matches;
}

int ServerApp::BackendPort() const {
  return impl_->ws ? impl_->ws->Port() : 0;
}
int ServerApp::HttpPort() const {
  return impl_->dev ? impl_->dev->Port() : 0;
}
int ServerApp::WordsPort() const {
  return impl_->words ? impl_->words->Port() : 0;
}

std::vector<std::string> ServerApp::Endpoints() const {
  const std::string& a = config_.listenAddress;
  std::vector<std::string> lines;
  if (impl_->ws)
    lines.push_back("backend ws://" + a + ":" + std::to_string(BackendPort()) +
                    config_.backendPath);
  lines.push_back("http http://" + a + ":" + std::to_string(HttpPort()) + "/");
  if (impl_->words)
    lines.push_back("words https://" + a + ":" + std::to_string(WordsPort()) + "/");
  for (int port : RelayPorts())
    lines.push_back("relay udp://" + a + ":" + std::to_string(port));
  return lines;
}

BackendCore& ServerApp::Backend() {
  return *impl_->core;
}

}  // namespace qv::server
