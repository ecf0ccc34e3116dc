/*
 * Turns text messages from client connections into op calls, sends the answers back and tracks
 * which players are signed in on this node. Receive checks a message step by step and runs the
 * handler registered under its op; the handler's reply comes back through Answer, at once or much
 * later. Ops that need storage use WithStorage, which does the work in a grouped transaction and
 * replies through post_ once the outcome is known. SignIn and SignOut keep connections_ and
 * online_ in step and tell the router, when there is one, of a player's first and last connection
 * here.
 */
#include "qv/server/backend/backend.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "qv/protocol/backend_names.h"
#include "qv/protocol/bot_names.h"
#include "qv/server/common/crypto.h"

namespace qv::server {

using nlohmann::json;

BackendCore::BackendCore(BackendOptions options, StorageWorker& storage, PostFn post, ClockFn nowMs)
    : options_(std::move(options)),
      storage_(storage),
      post_(std::move(post)),
      nowMs_(std::move(nowMs)) {
  InstallCoreOps();
  InstallPlayerStatsEvents();
}

// Ids count up and are not reused, so an answer that arrives after its connection has gone can't
// reach another client. The bucket starts full: a new client may send a whole burst at once.
uint64_t BackendCore::Connect(std::shared_ptr<ConnectionSink> sink) {
  uint64_t id = nextConnection_++;
  Connection c;
  c.sink = std::move(sink);
  c.tokens = options_.rateLimit.burst;
  c.lastRefillMs = nowMs_();
  connections_.emplace(id, std::move(c));
  ++figures_.connectionsOpened;
  return id;
}

void BackendCore::Disconnect(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end())
    return;
  // Copied first, because SignOut clears the field and the callbacks below still need to know who
  // left; it is empty when nobody was signed in.
  std::string userId = it->second.userId;
  SignOut(id, it->second);
  connections_.erase(it);
  // The callbacks run after the connection is erased, so SessionKey already returns an empty
  // string for this id and IsOnline no longer counts it.
  for (auto& fn : onDisconnect_)
    fn(id, userId);
}

void BackendCore::OnDisconnect(DisconnectFn fn) {
  onDisconnect_.push_back(std::move(fn));
}

// Does nothing for a connection without a user. The router hears of it only when the player's last
// connection goes: with two connections open, the first sign-out merely shrinks the set. An empty
// set is never left in online_, since IsOnline takes the mere presence of a key as online.
void BackendCore::SignOut(uint64_t id, Connection& c) {
  if (c.userId.empty())
    return;
  auto o = online_.find(c.userId);
  if (o != online_.end()) {
    o->second.erase(id);
    if (o->second.empty()) {
      online_.erase(o);
      if (router_)
        router_->SignedOut(c.userId);
    }
  }
  c.userId.clear();
  c.tokenHash.clear();
}

// The connection may have closed while storage was working, in which case nothing is recorded. A
// connection that already has a user is signed out first, so it is never listed under two players.
void BackendCore::SignIn(uint64_t id, const std::string& userId, const std::string& tokenHash) {
  auto it = connections_.find(id);
  if (it == connections_.end())
    return;
  SignOut(id, it->second);
  it->second.userId = userId;
  it->second.tokenHash = tokenHash;
  auto& connections = online_[userId];
  // Tested before the insert, while an empty set still means that this is the player's first
  // connection here.
  if (connections.empty() && router_)
    router_->SignedIn(userId);
  connections.insert(id);
}

bool BackendCore::IsOnline(const std::string& userId) const {
  return online_.count(userId) > 0 || (router_ && router_->OnlineElsewhere(userId));
}

// Players connected to this node need no lookup and are dropped from the list. With no router, or
// nobody left to ask about, done runs before this call returns; callers must cope with both
// timings.
void BackendCore::LookUpPresence(std::vector<std::string> userIds, std::function<void()> done) {
  std::erase_if(userIds, [this](const std::string& id) { return online_.count(id) > 0; });
  if (!router_ || userIds.empty()) {
    done();
    return;
  }
  router_->LookUp(std::move(userIds), std::move(done));
}

// An empty string stands both for an unknown connection and for one that isn't signed in.
std::string BackendCore::SessionKey(uint64_t connection) const {
  auto it = connections_.find(connection);
  return it == connections_.end() ? std::string() : it->second.tokenHash;
}

// A token bucket, refilled on demand from the time since the last call. With a burst of 10 and 5
// messages per second, a connection holding 0.5 tokens that waits 300 ms gains 1.5, pays 1 and
// keeps 1.0. Fractions are kept, so short waits add up, and a clock that steps back adds nothing.
bool BackendCore::TakeToken(Connection& c) {
  int64_t now = nowMs_();
  double elapsed = static_cast<double>(std::max<int64_t>(0, now - c.lastRefillMs)) / 1000.0;
  c.lastRefillMs = now;
  c.tokens =
      std::min(options_.rateLimit.burst, c.tokens + elapsed * options_.rateLimit.messagesPerSecond);
  if (c.tokens < 1.0)
    return false;
  c.tokens -= 1.0;
  return true;
}

void BackendCore::Receive(uint64_t id, std::string_view text) {
  auto it = connections_.find(id);
  if (it == connections_.end() || it->second.closing)
    return;
  Connection& c = it->second;

  ParsedMessage msg;
  // Parsed ahead of the rate check so that even a refusal can carry the request's id. A malformed
  // message still costs a token.
  std::optional<MessageError> err = ParseMessage(text, options_.maxMessageBytes, msg);

  // TakeToken stands first, so a token is also spent when the message is refused for having too
  // many requests in flight.
  if (!TakeToken(c) || c.inFlight >= options_.maxInFlight) {
    ++c.refusals;
    Refused("rate_limited");
    // Counts refusals in a row, as an accepted message resets the count. With a limit of 3, the
    // fourth consecutive refusal closes the connection. The entry stays in connections_ until
    // Disconnect; the closing flag silences it meanwhile.
    if (c.refusals > options_.rateLimit.refusalsBeforeClose) {
      spdlog::warn("backend: connection {} floods, closing it", id);
      c.closing = true;
      c.sink->Close();
      return;
    }
    c.sink->Send(ErrorText(err ? err->id : msg.id, errc::kRateLimited, "too many requests"));
    return;
  }
  c.refusals = 0;

  if (err) {
    Refused("malformed");
    spdlog::info("backend: connection {}: {}", id, err->message);
    c.sink->Send(ErrorText(err->id, err->code, err->message));
    return;
  }
  auto op = ops_.find(msg.op);
  if (op == ops_.end()) {
    Refused("unknown_op");
    spdlog::info("backend: connection {}: unknown op", id);
    c.sink->Send(ErrorText(msg.id, errc::kUnknownOp, "unknown op"));
    return;
  }
  // Keyed by the registered name and reached only for known ops, so clients can't add entries by
  // inventing op names.
  OpFigures& figures = figures_.ops[op->first];
  ++figures.requests;
  if (op->second.shape.needsSession && c.userId.empty()) {
    ++figures.errors[errc::kNotAuthorized];
    c.sink->Send(ErrorText(msg.id, errc::kNotAuthorized, "sign in first"));
    return;
  }
  // Handlers read their arguments by key and convert them without testing, relying on this check
  // against the op's shape.
  if (auto bad = CheckArgs(op->second.shape, msg.args)) {
    ++figures.errors[errc::kBadArgs];
    spdlog::info("backend: connection {}: {}: {}", id, msg.op, *bad);
    c.sink->Send(ErrorText(msg.id, errc::kBadArgs, *bad));
    return;
  }

  // Raised before the handler runs, because a handler may reply at once and Answer lowers the
  // count again.
  ++c.inFlight;
  // The call lives only until Receive returns. Handlers that finish later must copy what they need
  // from it, as the ones below do with the connection and user ids.
  Call call{id, c.userId, std::move(msg.args)};
  json reqId = msg.id;
  // Latency uses the steady clock rather than nowMs_, so changes to the wall clock don't distort
  // it.
  auto started = std::chrono::steady_clock::now();
  op->second.handler(call, [this, id, reqId, started, f = &figures](Result r) {
    // Ops are never unregistered, so the figures outlive every answer.
    f->latency.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!r.ok)
      ++f->errors[r.code];
    Answer(id, reqId, r);
  });
}

void BackendCore::CollectMetrics(MetricsText& out) const {
  out.Gauge("qv_backend_connections", "open backend connections", {},
            static_cast<double>(connections_.size()));
  // Counts players, not connections: someone signed in on two devices adds one here and two to the
  // gauge above.
  out.Gauge("qv_backend_players_online", "players signed in on this node", {},
            static_cast<double>(online_.size()));
  out.Counter("qv_backend_connections_total", "backend connections accepted", {},
              static_cast<double>(figures_.connectionsOpened));
  for (auto& [kind, n] : figures_.refused)
    out.Counter("qv_backend_refused_total", "messages refused before any op ran, by kind",
                {{"kind", kind}}, static_cast<double>(n));
  // The op figures are walked once per metric, so that all series of one metric are written
  // together.
  for (auto& [op, f] : figures_.ops)
    out.Counter("qv_backend_requests_total", "requests by op", {{"op", op}},
                static_cast<double>(f.requests));
  for (auto& [op, f] : figures_.ops)
    for (auto& [code, n] : f.errors)
      out.Counter("qv_backend_errors_total", "error answers by op and code",
                  {{"op", op}, {"code", code}}, static_cast<double>(n));
  for (auto& [op, f] : figures_.ops)
    out.Histo("qv_backend_request_seconds", "time from request to answer, by op", {{"op", op}},
              f.latency);
  out.Counter("qv_backend_notifications_total", "notifications sent to connections",
              {{"result", "delivered"}}, static_cast<double>(figures_.pushesDelivered));
  out.Counter("qv_backend_notifications_total", "notifications sent to connections",
              {{"result", "offline"}}, static_cast<double>(figures_.pushesMissed));
  if (router_)
    out.Counter("qv_backend_notifications_total", "notifications sent to connections",
                {{"result", "routed"}}, static_cast<double>(figures_.pushesRouted));
}

// The in-flight slot is given back even when the connection is closing and the answer itself is
// dropped.
void BackendCore::Answer(uint64_t id, const json& reqId, const Result& r) {
  auto it = connections_.find(id);
  if (it == connections_.end())
    return;  // the client left before its answer
  if (it->second.inFlight > 0)
    --it->second.inFlight;
  if (it->second.closing)
    return;
  it->second.sink->Send(r.ok ? AnswerText(reqId, r.response) : ErrorText(reqId, r.code, r.message));
}

void BackendCore::Push(const std::string& userId, const std::string& notify, json data) {
  // Delivery is posted, not done inside the caller, so a handler that pushes isn't interrupted by
  // sends. With a router, every push is routed and also tried on this node.
  post_([this, userId, notify, data = std::move(data)] {
    if (router_) {
      router_->Route(userId, notify, data);
      ++figures_.pushesRouted;
    }
    DeliverLocal(userId, notify, data);
  });
}

void BackendCore::DeliverLocal(const std::string& userId, const std::string& notify,
                               const json& data) {
  {
    auto o = online_.find(userId);
    if (o == online_.end()) {
      // With a router the player may be connected to another node, so absence here counts as
      // missed only when this node is alone.
      if (!router_)
        ++figures_.pushesMissed;
      return;
    }
    // The text is built once and shared by all of the player's connections. Delivered counts
    // sends: one push to a player with two open connections adds two.
    std::string text = NotifyText(notify, data);
    for (uint64_t id : o->second) {
      auto it = connections_.find(id);
      if (it != connections_.end() && !it->second.closing) {
        it->second.sink->Send(text);
        ++figures_.pushesDelivered;
      }
    }
  }
}

// The name is copied out before the shape is moved into the table. Registering the same name again
// replaces the earlier handler.
void BackendCore::RegisterOp(OpSpec shape, OpHandler handler) {
  std::string name = shape.name;
  ops_[name] = Op{std::move(shape), std::move(handler)};
}

void BackendCore::RegisterEvent(const std::string& eventKey, EventHandler handler) {
  events_[eventKey] = std::move(handler);
}

// Only the token's hash is stored; the token itself exists in the returned value, for the client.
// Later lookups must therefore hash what the client presents.
BackendCore::IssuedSession BackendCore::IssueSession(qv::server::Storage& storage,
                                                     const std::string& userId,
                                                     int64_t nowMs) const {
  IssuedSession session;
  session.token = NewSessionToken(nowMs);
  session.tokenHash = SessionTokenHash(session.token);
  storage.SaveSession({session.tokenHash, userId, nowMs, nowMs + options_.sessionLifetimeMs});
  return session;
}

namespace {

// What a device hears when its request did not commit. A storage that is out
// of reach or too slow is a passing state, worth trying again after; anything
// else is the server's own fault.
Result StorageFailure(StorageWorker::Outcome o) {
  switch (o) {
    case StorageWorker::Outcome::kTimedOut:
      return Result::Fail(errc::kUnavailable, "storage is busy, try again");
    case StorageWorker::Outcome::kUnavailable:
      return Result::Fail(errc::kUnavailable, "storage is unavailable, try again");
    default:
      return Result::Fail(errc::kInternal, "storage failed");
  }
}

}  // namespace

// Runs work in storage and calls reply with its Result, or with a failure if the commit doesn't
// happen. Only an exception undoes the work's writes: a work that returns a failed Result still
// has them committed.
void BackendCore::WithStorage(std::string statsUser,
                              std::function<Result(qv::server::Storage&)> work, Reply reply,
                              bool loadsStats, std::string findsDevice) {
  // Two callbacks below can each end up giving the answer, so they share the one Reply.
  auto answer = std::make_shared<Reply>(std::move(reply));
  // Must be taken before statsUser is moved into the call below.
  std::string prefetch = loadsStats ? statsUser : std::string();
  storage_.SubmitGrouped(
      std::move(statsUser),
      [this, work = std::move(work), answer](qv::server::Storage& s) -> StorageWorker::Done {
        // The work is a part of the group's transaction of its own: when it
        // throws, nothing it wrote stays.
        Result r;
        // Caught here so that one failing request gets its own error instead of throwing into the
        // group it shares with others.
        try {
          s.InTransaction([&] { r = work(s); });
        } catch (const std::exception& e) {
          spdlog::error("backend: storage failed: {}", e.what());
          r = Result::Fail(errc::kInternal, "storage failed");
        }
        // A successful Result is provisional until the group commits; any other outcome replaces
        // it, so no client is told of a write that was lost.
        return [this, answer, r = std::move(r)](StorageWorker::Outcome o) mutable {
          if (o != StorageWorker::Outcome::kCommitted)
            r = StorageFailure(o);
          // Replies go through post_ because they touch backend state: sign-in, for one, changes
          // connections_ and online_.
          StorageWorker::PostAnswer(
              post_, [answer, r = std::move(r)]() mutable { (*answer)(std::move(r)); });
        };
      },
      [this, answer](StorageWorker::Outcome o) {
        StorageWorker::PostAnswer(
            post_, [answer, r = StorageFailure(o)]() mutable { (*answer)(std::move(r)); });
      },
      std::move(prefetch), std::move(findsDevice));
}

namespace {

json AccountJson(const Account& a) {
  // Starts as an object so that an account without external ids yields {} and not null.
  json ext = json::object();
  for (const auto& [provider, id] : a.externalIds)
    ext[provider] = id;
  return {{proto::backend::key::kUserId, a.userId},
          {proto::backend::key::kDisplayName, a.displayName},
          {proto::backend::key::kExternalIds, ext}};
}

}  // namespace

// Specs are looked up with at(), so an op missing from CoreOpSpecs throws during construction
// rather than failing at the first request.
void BackendCore::InstallCoreOps() {
  std::map<std::string, OpSpec> specs;
  for (OpSpec& s : CoreOpSpecs())
    specs[s.name] = s;

  RegisterOp(specs.at(proto::backend::op::kAuthenticateDevice), [this](const Call& call,
                                                                       Reply reply) {
    std::string name = call.args[proto::backend::key::kDisplayName].get<std::string>();
    std::string deviceId = call.args[proto::backend::key::kDeviceId].get<std::string>();
    std::string secretHash =
        Sha256Hex(call.args[proto::backend::key::kDeviceSecret].get<std::string>());
    if (name.empty() || deviceId.empty()) {
      reply(Result::Fail(errc::kBadArgs, "displayName and deviceId must not be empty"));
      return;
    }
    // Devices take a player named like a bot for a bot.
    if (bots::ImitatesBot(name)) {
      reply(Result::Fail(errc::kBadArgs, "displayName is a bot's name"));
      return;
    }
    int64_t now = nowMs_();
    // Carries the hash from the storage work to the reply, which needs it for SignIn, without
    // putting it into the response sent to the client.
    auto tokenHash = std::make_shared<std::string>();
    uint64_t conn = call.connection;
    // One transaction (the account, its device and its session are written
    // whole or not at all), in the same commit as other sign-ups.
    WithStorage(
        "device:" + deviceId,
        [=, this](qv::server::Storage& s) -> Result {
          bool newPlayer = false;
          Account account;
          IssuedSession session;
          // A known device signs in to its existing account, and the displayName it sent is
          // ignored in favour of the stored one. An unknown device gets a new account under that
          // name.
          if (auto bound = s.FindDevice(deviceId)) {
            // The comparison takes the same time wherever the hashes differ, so its duration tells
            // nothing about the stored one.
            if (!ConstantTimeEquals(bound->second, secretHash)) {
              return Result::Fail(errc::kDenied, "this device is known with another secret");
            }
            auto found = s.FindAccount(bound->first);
            if (!found)
              return Result::Fail(errc::kInternal, "device bound to a missing account");
            account = *found;
            session = IssueSession(s, account.userId, now);
          } else {
            // The account, its device and its session in one write.
            session.token = NewSessionToken(now);
            session.tokenHash = SessionTokenHash(session.token);
            // The session is passed with an empty user id, as the id isn't known until the account
            // has been created.
            account = s.CreateDeviceAccount(
                name, deviceId, secretHash,
                {session.tokenHash, "", now, now + options_.sessionLifetimeMs});
            newPlayer = true;
          }
          *tokenHash = session.tokenHash;
          return Result::Ok({{proto::backend::key::kUserId, account.userId},
                             {proto::backend::key::kDisplayName, account.displayName},
                             {proto::backend::key::kNewPlayer, newPlayer},
                             {proto::backend::key::kSessionToken, session.token}});
        },
        [this, conn, tokenHash, reply](Result r) {
          if (r.ok) {
            // Runs only after the commit and before the reply, so a client that acts on the answer
            // is already signed in.
            SignIn(conn, r.response[proto::backend::key::kUserId].get<std::string>(), *tokenHash);
            spdlog::info(
                "backend: connection {} signed in as {}{}", conn,
                r.response[proto::backend::key::kUserId].get<std::string>(),
                r.response[proto::backend::key::kNewPlayer].get<bool>() ? " (new player)" : "");
          } else {
            spdlog::info("backend: connection {}: device sign-in refused", conn);
          }
          reply(std::move(r));
        },
        /*loadsStats=*/false, deviceId);
  });

  // Resuming checks the stored session and binds it to this connection; it neither issues a new
  // token nor extends the expiry.
  RegisterOp(specs.at(proto::backend::op::kResumeSession), [this](const Call& call, Reply reply) {
    std::string tokenHash =
        SessionTokenHash(call.args[proto::backend::key::kSessionToken].get<std::string>());
    int64_t now = nowMs_();
    uint64_t conn = call.connection;
    WithStorage(
        "",
        [=](qv::server::Storage& s) -> Result {
          auto session = s.FindSession(tokenHash);
          if (!session)
            return Result::Fail(errc::kDenied, "unknown session");
          // A session is over at its expiry instant: one that expires at 5000 is refused when now
          // is 5000. The delete is kept although the op fails, because the work returns instead of
          // throwing.
          if (session->expiresAtMs <= now) {
            s.DeleteSession(tokenHash);
            return Result::Fail(errc::kDenied, "session expired");
          }
          auto account = s.FindAccount(session->userId);
          if (!account)
            return Result::Fail(errc::kDenied, "unknown session");
          return Result::Ok({{proto::backend::key::kUserId, account->userId},
                             {proto::backend::key::kDisplayName, account->displayName}});
        },
        [this, conn, tokenHash, reply](Result r) {
          if (r.ok) {
            SignIn(conn, r.response[proto::backend::key::kUserId].get<std::string>(), tokenHash);
            spdlog::info("backend: connection {} resumed {}", conn,
                         r.response[proto::backend::key::kUserId].get<std::string>());
          }
          reply(std::move(r));
        });
  });

  // The social login arrives with the development social network; until then
  // the op is known (so clients get a clear answer) but not offered.
  RegisterOp(specs.at(proto::backend::op::kConnectFacebook), [](const Call&, Reply reply) {
    reply(Result::Fail(errc::kUnavailable, "social login is not set up on this server"));
  });

  RegisterOp(specs.at(proto::backend::op::kGetAccountDetails),
             [this](const Call& call, Reply reply) {
               std::string userId = call.userId;
               WithStorage(
                   "",
                   [userId](qv::server::Storage& s) -> Result {
                     auto account = s.FindAccount(userId);
                     if (!account)
                       return Result::Fail(errc::kNotFound, "no such player");
                     return Result::Ok(AccountJson(*account));
                   },
                   std::move(reply));
             });

  RegisterOp(specs.at(proto::backend::op::kEndSession), [this](const Call& call, Reply reply) {
    auto it = connections_.find(call.connection);
    if (it == connections_.end())
      return;
    // Read before SignOut clears it. The connection is signed out at once, whatever storage later
    // reports; other connections using the same session stay signed in.
    std::string tokenHash = it->second.tokenHash;
    SignOut(call.connection, it->second);
    WithStorage(
        "",
        [tokenHash](qv::server::Storage& s) -> Result {
          if (!tokenHash.empty())
            s.DeleteSession(tokenHash);
          return Result::Ok();
        },
        std::move(reply));
  });

  // Takes the call by non-const reference so that the attributes can be moved out instead of
  // copied.
  RegisterOp(specs.at(proto::backend::op::kLogEvent), [this](Call& call, Reply reply) {
    const auto& key = call.args[proto::backend::key::kEventKey].get_ref<const std::string&>();
    auto handler = events_.find(key);
    if (handler == events_.end()) {
      reply(Result::Fail(errc::kUnknownEvent, "unknown eventKey"));
      return;
    }
    auto attributes = call.args.find(proto::backend::key::kAttributes);
    // Missing or non-object attributes, such as the number 5, become an empty object, so event
    // handlers can count on an object.
    EventCall ev{call.connection, call.userId,
                 attributes != call.args.end() && attributes->is_object() ? std::move(*attributes)
                                                                          : json::object()};
    // A successful response is nested under the script data key, so {"a": 1} is sent as that key
    // holding {"a": 1}. Failures pass through unchanged.
    handler->second(ev, [reply = std::move(reply)](Result r) {
      if (r.ok)
        r.response = {{proto::backend::key::kScriptData, std::move(r.response)}};
      reply(std::move(r));
    });
  });
}

}  // namespace qv::server
