#include "qv/server/cluster/cluster.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "qv/server/cluster/signed_calls.h"
#include "qv/server/common/crypto.h"

namespace qv::server::cluster {

using nlohmann::json;

namespace {

constexpr std::string_view kDomain = "qv-cluster";

HttpResponse Status(int status, const std::string& message) {
  return HttpResponse::Error(status, message);
}

bool Fresh(int64_t sentAtMs, int64_t nowMs) {
  return sentAtMs > 0 && std::llabs(nowMs - sentAtMs) <= kMaxSkewMs;
}

}  // namespace

std::string Sign(const std::string& secret, const std::string& body) {
  std::string message(kDomain);
  message.push_back('\0');
  message += body;
  return HmacSha256Hex(secret, message);
}

bool Verify(const std::string& secret, const std::string& body, const std::string& signature) {
  return !secret.empty() && ConstantTimeEquals(Sign(secret, body), signature);
}

int PostSigned(const std::string& url, const std::string& secret, const std::string& body,
               long timeoutMs) {
  return PostSignedForAnswer(url, secret, body, timeoutMs).status;
}

SignedAnswer PostSignedForAnswer(const std::string& url, const std::string& secret,
                                 const std::string& body, long timeoutMs) {
  SignedAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    return answer;
  std::string header = std::string(kSignatureHeader) + ": " + Sign(secret, body);
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswerBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepAnswerSignature);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.signature);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  answer.status = static_cast<int>(status);
  return answer;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos)
      comma = text.size();
    std::string item = text.substr(start, comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty())
      out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// ---- the backend's side ------------------------------------------------------

RelayRegistry::RelayRegistry(std::string secret, ClockFn nowMs, int64_t lifetimeMs,
                             long callTimeoutMs, int64_t retryAfterMs)
    : secret_(std::move(secret)),
      now_(std::move(nowMs)),
      lifetimeMs_(lifetimeMs),
      callTimeoutMs_(callTimeoutMs),
      retryAfterMs_(retryAfterMs) {}

HttpResponse RelayRegistry::Register(const HttpRequest& request) {
  auto sig = request.headers.find(kSignatureHeader);
  if (sig == request.headers.end() || !Verify(secret_, request.body, sig->second))
    return Status(403, "not signed with the cluster secret");
  std::string name;
  HttpResponse r = Take(request.body, name);
  if (r.status == 204 && share_)
    share_(name, sig->second + " " + request.body);
  return r;
}

void RelayRegistry::Learn(const std::string& wire) {
  const size_t space = wire.find(' ');
  if (space == std::string::npos)
    return;
  std::string body = wire.substr(space + 1);
  if (!Verify(secret_, body, wire.substr(0, space)))
    return;
  std::string name;
  Take(body, name);  // one seen before is not newer: nothing changes
}

HttpResponse RelayRegistry::Take(const std::string& text, std::string& name) {
  json body = json::parse(text, nullptr, false);
  if (!body.is_object() || !body.value("relay", json()).is_string() ||
      !body.value("control", json()).is_string() || !body.value("sentAtMs", json()).is_number() ||
      !body.value("shards", json()).is_array())
    return Status(400, "malformed registration");
  const int64_t now = now_();
  const int64_t sentAt = body["sentAtMs"].get<int64_t>();
  if (!Fresh(sentAt, now))
    return Status(403, "registration too old or from the future");
  Relay relay;
  relay.control = body["control"].get<std::string>();
  relay.lastSentAtMs = sentAt;
  relay.expiresAtMs = now + lifetimeMs_;
  name = body["relay"].get<std::string>();
  if (name.empty() || name.size() > 64 || relay.control.rfind("http", 0) != 0)
    return Status(400, "malformed registration");
  for (const json& s : body["shards"]) {
    if (!s.is_object() || !s.value("id", json()).is_string() ||
        !s.value("host", json()).is_string() || !s.value("port", json()).is_number_unsigned())
      return Status(400, "malformed shard");
    Shard shard;
    shard.id = s["id"].get<std::string>();
    shard.host = s["host"].get<std::string>();
    shard.port = static_cast<uint16_t>(s["port"].get<unsigned>());
    // A relay names only shards of its own.
    if (shard.id.rfind(name + "-", 0) != 0 || shard.port == 0)
      return Status(400, "malformed shard");
    shard.load.sessions = s.value("sessions", size_t{0});
    shard.load.seats = s.value("seats", size_t{0});
    shard.load.maxSessions = s.value("maxSessions", size_t{0});
    shard.load.maxSeats = s.value("maxSeats", size_t{0});
    relay.shards.push_back(std::move(shard));
  }
  std::lock_guard lock(mutex_);
  auto it = relays_.find(name);
  if (auto n = newest_.find(name); n != newest_.end() && sentAt <= n->second)
    return Status(403, "registration not newer than the last");
  newest_[name] = sentAt;
  if (it == relays_.end())
    spdlog::info("cluster: relay {} registered with {} shards", name, relay.shards.size());
  relays_[name] = std::move(relay);
  HttpResponse ok = HttpResponse::Text("", "text/plain", 204);
  return ok;
}

std::vector<MatchShard> RelayRegistry::Shards() {
  std::vector<MatchShard> out;
  std::lock_guard lock(mutex_);
  const int64_t now = now_();
  for (auto it = relays_.begin(); it != relays_.end();) {
    if (it->second.expiresAtMs <= now) {
      spdlog::warn("cluster: relay {} stopped reporting; no new matches for it", it->first);
      it = relays_.erase(it);
      continue;
    }
    if (auto silent = silentUntil_.find(it->first);
        silent != silentUntil_.end() && silent->second > now) {
      ++it;
      continue;  // asked lately and silent: left alone for a while
    }
    for (const Shard& s : it->second.shards) {
      MatchShard m;
      m.id = s.id;
      m.host = s.host;
      m.port = s.port;
      m.load = s.load;
      m.process = it->first;
      m.open = [this, relay = it->first, control = it->second.control, id = s.id](
                   const std::string& matchId, const std::string& group,
                   const std::vector<round::RoundSeat>& seats, MatchShard::OpenDone done) {
        Open(relay, control, id, matchId, group, seats, std::move(done));
      };
      m.abandon = [this, relay = it->first, control = it->second.control, id = s.id](
                      const std::string& matchId) { EndSession(relay, control, id, matchId); };
      m.timedOut = [this, relay = it->first] { MarkSilent(relay); };
      m.seatOpen = [this, relay = it->first, control = it->second.control, id = s.id](
                       const std::string& matchId, int peerId, MatchShard::SeatDone done) {
        SeatOpen(relay, control, id, matchId, peerId, std::move(done));
      };
      out.push_back(std::move(m));
    }
    ++it;
  }
  return out;
}

void RelayRegistry::MarkSilent(const std::string& relay, bool seat) {
  std::lock_guard lock(mutex_);
  ++(seat ? seatTimeouts_ : openTimeouts_);
  silentUntil_[relay] = now_() + retryAfterMs_;
  spdlog::warn("cluster: relay {} did not answer in time; no new matches for it for {} ms", relay,
               retryAfterMs_);
}

void RelayRegistry::CollectMetrics(MetricsText& out) {
  std::lock_guard lock(mutex_);
  const int64_t now = now_();
  size_t silent = 0;
  for (const auto& [relay, until] : silentUntil_)
    silent += until > now && relays_.count(relay) ? 1 : 0;
  out.Counter("qv_cluster_relay_calls_timed_out_total",
              "questions to relay processes that got no answer in time", {{"call", "open"}},
              static_cast<double>(openTimeouts_));
  out.Counter("qv_cluster_relay_calls_timed_out_total",
              "questions to relay processes that got no answer in time", {{"call", "seat"}},
              static_cast<double>(seatTimeouts_));
  out.Gauge("qv_cluster_relays_unhealthy",
            "reporting relay processes left without new matches for not answering", {},
            static_cast<double>(silent));
}

size_t RelayRegistry::LiveRelays() {
  std::lock_guard lock(mutex_);
  const int64_t now = now_();
  return static_cast<size_t>(std::count_if(
      relays_.begin(), relays_.end(), [&](const auto& r) { return r.second.expiresAtMs > now; }));
}

void RelayRegistry::Open(const std::string& relayName, const std::string& control,
                         const std::string& shardId, const std::string& matchId,
                         const std::string& group, const std::vector<round::RoundSeat>& seats,
                         MatchShard::OpenDone done) {
  json list = json::array();
  size_t people = 0;
  for (auto& s : seats) {
    list.push_back(
        {{"userId", s.userId}, {"name", s.name}, {"peerId", s.peerId}, {"isBot", s.isBot}});
    people += s.isBot ? 0 : 1;
  }
  json body = {{"shard", shardId},
               {"matchId", matchId},
               {"group", group},
               {"sentAtMs", now_()},
               {"seats", list}};
  // Counted against the shard from the moment it is asked until its next
  // report says better, so that matches made meanwhile spread out; taken
  // back when the relay does not open it (unless a report came since).
  auto count = [this, relayName, shardId, people](int sign, int64_t onlyReport) {
    std::lock_guard lock(mutex_);
    auto it = relays_.find(relayName);
    if (it == relays_.end() || (sign < 0 && it->second.lastSentAtMs != onlyReport))
      return int64_t{0};
    for (Shard& s : it->second.shards) {
      if (s.id != shardId)
        continue;
      if (sign > 0) {
        s.load.sessions += 1;
        s.load.seats += people;
      } else {
        s.load.sessions -= std::min<size_t>(s.load.sessions, 1);
        s.load.seats -= std::min(s.load.seats, people);
      }
    }
    return it->second.lastSentAtMs;
  };
  const int64_t reportAt = count(+1, 0);
  // The transfer lasts as long as the relay would still take the request
  // (its date), well past the factory's own wait: an answer that comes after
  // the factory gave up still arrives, and a session opened late is ended.
  auto answered = [relayName, count, reportAt, done](SignedAnswer a) {
    if (a.status != 200 && a.status != 204) {
      spdlog::warn("cluster: relay {} did not open a session (status {})", relayName, a.status);
      count(-1, reportAt);
      done(false);
      return;
    }
    done(true);
  };
  if (calls_ == nullptr ||
      !calls_->Send(control + kSessionsPath, secret_, body.dump(), kMaxSkewMs, answered)) {
    spdlog::warn("cluster: no session asked of relay {}: too many questions under way", relayName);
    count(-1, reportAt);
    done(false);
  }
}

void RelayRegistry::EndSession(const std::string& relayName, const std::string& control,
                               const std::string& shardId, const std::string& matchId) {
  json body = {{"shard", shardId}, {"matchId", matchId}, {"sentAtMs", now_()}};
  auto answered = [relayName, matchId](SignedAnswer a) {
    if (a.status != 204 && a.status != 200)
      spdlog::warn("cluster: relay {} did not end match {} (status {})", relayName, matchId,
                   a.status);
  };
  if (calls_ == nullptr ||
      !calls_->Send(control + kEndSessionPath, secret_, body.dump(), kMaxSkewMs, answered))
    spdlog::warn("cluster: relay {} not asked to end match {}", relayName, matchId);
}

void RelayRegistry::SeatOpen(const std::string& relay, const std::string& control,
                             const std::string& shardId, const std::string& matchId, int peerId,
                             MatchShard::SeatDone done) {
  // The nonce ties the answer to this question: an answer to an earlier one
  // played back does not count.
  const std::string nonce = RandomHex(12);
  json question = {{"shard", shardId},
                   {"matchId", matchId},
                   {"peerId", peerId},
                   {"nonce", nonce},
                   {"sentAtMs", now_()}};
  auto answered = [this, relay, matchId, peerId, nonce, done](SignedAnswer a) {
    if (a.status == 0)
      MarkSilent(relay, /*seat=*/true);
    if (a.status != 200 || !Verify(secret_, a.body, a.signature)) {
      spdlog::warn("cluster: relay {} did not say whether a seat is held (status {})", relay,
                   a.status);
      done(std::nullopt);
      return;
    }
    json body = json::parse(a.body, nullptr, false);
    if (!body.is_object() || body.value("matchId", json()) != matchId ||
        body.value("peerId", json()) != peerId || body.value("nonce", json()) != nonce ||
        !body.value("open", json()).is_boolean() || !body.value("sentAtMs", json()).is_number() ||
        !Fresh(body["sentAtMs"].get<int64_t>(), now_())) {
      done(std::nullopt);
      return;
    }
    done(body["open"].get<bool>());
  };
  if (calls_ == nullptr ||
      !calls_->Send(control + kSeatsPath, secret_, question.dump(), callTimeoutMs_, answered))
    done(std::nullopt);
}

// ---- the relay process's side ------------------------------------------------

RelayNode::RelayNode(std::string secret, std::string name, std::string controlUrl,
                     std::vector<std::string> backends, std::string publicHost,
                     relay::RelayShards& shards, round::RoundConfig round,
                     StoredLetterHistory::Submit storeLetters, ClockFn nowMs)
    : secret_(std::move(secret)),
      name_(std::move(name)),
      control_(std::move(controlUrl)),
      backends_(std::move(backends)),
      publicHost_(std::move(publicHost)),
      shards_(shards),
      round_(std::move(round)),
      storeLetters_(std::move(storeLetters)),
      now_(std::move(nowMs)) {}

RelayNode::~RelayNode() {
  Stop();
}

void RelayNode::InstallRoutes(HttpRoutes& routes) {
  routes.Add("POST", kSessionsPath,
             [this](const HttpRequest& request, HttpReply reply) { reply(OpenSession(request)); });
  routes.Add("POST", kSeatsPath,
             [this](const HttpRequest& request, HttpReply reply) { reply(AnswerSeat(request)); });
  routes.Add("POST", kEndSessionPath,
             [this](const HttpRequest& request, HttpReply reply) { reply(EndSession(request)); });
}

HttpResponse RelayNode::EndSession(const HttpRequest& request) {
  auto sig = request.headers.find(kSignatureHeader);
  if (sig == request.headers.end() || !Verify(secret_, request.body, sig->second))
    return Status(403, "not signed with the cluster secret");
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("shard", json()).is_string() ||
      !body.value("matchId", json()).is_string() || !body.value("sentAtMs", json()).is_number())
    return Status(400, "malformed request");
  if (!Fresh(body["sentAtMs"].get<int64_t>(), now_()))
    return Status(403, "request too old or from the future");
  for (size_t i = 0; i < shards_.Count(); ++i) {
    if (shards_.Shard(i).ShardId() == body["shard"].get<std::string>()) {
      shards_.Shard(i).EndSession(body["matchId"].get<std::string>());
      return HttpResponse::Text("", "text/plain", 204);
    }
  }
  return Status(404, "no such shard");
}

HttpResponse RelayNode::AnswerSeat(const HttpRequest& request) {
  auto sig = request.headers.find(kSignatureHeader);
  if (sig == request.headers.end() || !Verify(secret_, request.body, sig->second))
    return Status(403, "not signed with the cluster secret");
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("shard", json()).is_string() ||
      !body.value("matchId", json()).is_string() ||
      !body.value("peerId", json()).is_number_integer() ||
      !body.value("nonce", json()).is_string() || !body.value("sentAtMs", json()).is_number())
    return Status(400, "malformed question");
  const int64_t now = now_();
  if (!Fresh(body["sentAtMs"].get<int64_t>(), now))
    return Status(403, "request too old or from the future");
  const relay::RelayServer* shard = nullptr;
  for (size_t i = 0; i < shards_.Count(); ++i) {
    if (shards_.Shard(i).ShardId() == body["shard"].get<std::string>())
      shard = &shards_.Shard(i);
  }
  if (shard == nullptr)
    return Status(404, "no such shard");
  const std::string matchId = body["matchId"].get<std::string>();
  const int peerId = body["peerId"].get<int>();
  json answer = {{"matchId", matchId},
                 {"peerId", peerId},
                 {"nonce", body["nonce"]},
                 {"open", shard->SeatOpen(matchId, peerId)},
                 {"sentAtMs", now}};
  HttpResponse response = HttpResponse::Json(answer.dump());
  response.headers.emplace_back(kSignatureHeader, Sign(secret_, response.body));
  return response;
}

HttpResponse RelayNode::OpenSession(const HttpRequest& request) {
  auto sig = request.headers.find(kSignatureHeader);
  if (sig == request.headers.end() || !Verify(secret_, request.body, sig->second))
    return Status(403, "not signed with the cluster secret");
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("shard", json()).is_string() ||
      !body.value("matchId", json()).is_string() || !body.value("group", json()).is_string() ||
      !body.value("sentAtMs", json()).is_number() || !body.value("seats", json()).is_array())
    return Status(400, "malformed session");
  const int64_t now = now_();
  if (!Fresh(body["sentAtMs"].get<int64_t>(), now))
    return Status(403, "request too old or from the future");
  const std::string matchId = body["matchId"].get<std::string>();
  const std::string group = body["group"].get<std::string>();
  if (!MatchFactory::ValidGroup(group))
    return Status(400, "malformed session");
  std::vector<relay::SeatAssignment> seats;
  std::vector<round::RoundSeat> roundSeats;
  std::vector<std::string> users;
  for (const json& s : body["seats"]) {
    if (!s.is_object() || !s.value("userId", json()).is_string() ||
        !s.value("name", json()).is_string() || !s.value("peerId", json()).is_number_integer() ||
        !s.value("isBot", json()).is_boolean())
      return Status(400, "malformed seat");
    round::RoundSeat seat{s["userId"].get<std::string>(), s["name"].get<std::string>(),
                          s["peerId"].get<int>(), s["isBot"].get<bool>()};
    seats.push_back({seat.userId, seat.peerId, seat.isBot});
    users.push_back(seat.userId);
    roundSeats.push_back(std::move(seat));
  }
  relay::RelayServer* shard = nullptr;
  for (size_t i = 0; i < shards_.Count(); ++i) {
    if (shards_.Shard(i).ShardId() == body["shard"].get<std::string>())
      shard = &shards_.Shard(i);
  }
  if (shard == nullptr)
    return Status(404, "no such shard");
  {
    // A request played again cannot reopen a match that has come and gone.
    std::lock_guard lock(mutex_);
    for (auto it = recentMatches_.begin(); it != recentMatches_.end();)
      it = it->second <= now ? recentMatches_.erase(it) : std::next(it);
    if (!recentMatches_.emplace(matchId, now + 2 * kMaxSkewMs).second)
      return Status(409, "match already opened");
  }
  auto letters = std::make_shared<StoredLetterHistory>(storeLetters_);
  if (group[0] != 'A')
    letters->Load(users);
  std::unique_ptr<relay::RelayScript> script;
  try {
    script = std::make_unique<round::RoundScript>(
        roundSeats, group.substr(0, 1), round_, letters,
        static_cast<uint32_t>(std::hash<std::string>{}(matchId + RandomHex(8))));
  } catch (const std::exception&) {
    return Status(400, "malformed seats");
  }
  if (!shard->CreateSession(matchId, std::move(seats), std::move(script), group[0] != 'A'))
    return Status(409, "the shard refused the session");
  return HttpResponse::Text("", "text/plain", 204);
}

std::string RelayNode::Report() const {
  json shards = json::array();
  for (size_t i = 0; i < shards_.Count(); ++i) {
    const relay::RelayServer& s = shards_.Shard(i);
    relay::RelayLoad load = s.Load();
    shards.push_back({{"id", s.ShardId()},
                      {"host", publicHost_},
                      {"port", s.Port()},
                      {"sessions", load.sessions},
                      {"seats", load.seats},
                      {"maxSessions", load.maxSessions},
                      {"maxSeats", load.maxSeats}});
  }
  return json{{"relay", name_}, {"control", control_}, {"sentAtMs", now_()}, {"shards", shards}}
      .dump();
}

void RelayNode::ReportOnce() {
  size_t ok = 0;
  for (const std::string& backend : backends_) {
    int status = PostSigned(backend + kRegisterPath, secret_, Report(), 1000);
    if (status == 204 || status == 200) {
      ++ok;
    } else {
      spdlog::debug("cluster: backend {} did not take the report (status {})", backend, status);
    }
  }
  std::lock_guard lock(mutex_);
  registeredWith_ = ok;
}

void RelayNode::Start(int64_t intervalMs) {
  // The first report before "ready": a relay process that says it is ready
  // is known to every backend that answered.
  ReportOnce();
  thread_ = std::thread([this, intervalMs] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(intervalMs),
                           [this] { return stopping_; })) {
      lock.unlock();
      ReportOnce();
      lock.lock();
    }
  });
}

void RelayNode::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

size_t RelayNode::RegisteredWith() const {
  std::lock_guard lock(mutex_);
  return registeredWith_;
}

}  // namespace qv::server::cluster
