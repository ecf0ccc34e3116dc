// Everything that touches Beast stays in this file: it is slow to compile,
// and nothing else needs to know how the backend is reached.

#include "qv/net/websocket_backend.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <optional>

#include <spdlog/spdlog.h>

#include "qv/platform/json.h"
#include "qv/protocol/backend_names.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The default clock when the options bring none. It is steady, so a change of the system's time
// neither expires requests early nor stretches a retry pause.
double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The parts of a backend address that the resolver, the TLS layer and the WebSocket handshake need
// separately. port stays text because the resolver takes it that way.
struct WsUrl {
  bool tls = false;
  std::string host, port, path;
};

std::optional<WsUrl> ParseWsUrl(const std::string& url) {
  WsUrl u;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  u.port = u.tls ? "443" : "80";
  // An IPv6 host stands in brackets because it contains colons itself: in "[::1]:4010" close is 4,
  // so the host is "::1" and the port starts at position 6. Anything but a colon after the bracket
  // is refused.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return std::nullopt;
      u.port = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos)
      u.port = authority.substr(colon + 1);
  }
  if (u.host.empty() || u.port.empty())
    return std::nullopt;
  return u;
}

// Two digits come out per byte, the high half first: 0xa7 becomes "a7", and 16 bytes make 32
// characters. An empty result means the generator failed, which DeviceIdentity() checks before it
// stores anything.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return "";
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Gives a failure found on this side the form of an answer with errors, so a callback handles a
// timeout or a lost connection through the same hasErrors path as a refusal by the server.
BackendResponse ErrorAnswer(const std::string& code, const std::string& message) {
  BackendResponse r;
  r.hasErrors = true;
  r.errors = {{proto::backend::msg::kCode, code}, {proto::backend::msg::kMessage, message}};
  return r;
}

// One connection attempt and, when it succeeds, the open connection. The
// owner learns what happens through these hooks, always from inside
// io_context::poll(), so on the main thread.
struct Hooks {
  // Runs once the WebSocket handshake is done and before the first read starts, so it comes before
  // any message.
  std::function<void()> opened;
  std::function<void(std::string)> message;
  // Runs at most once, with the reason. A Close() made by the owner does not trigger it; only a
  // failure does.
  std::function<void(std::string)> closed;
};

// Hides whether the link is plain or TLS, so that Impl can hold either kind through one pointer.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Start() = 0;
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
};

// kTls picks the stream type at compile time. Each asynchronous handler captures a shared pointer
// to the connection, so the object lives until its last pending operation has finished, even after
// Impl has let go of it.
template <bool kTls>
class ConnectionOf : public Connection, public std::enable_shared_from_this<ConnectionOf<kTls>> {
  using Lower = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  ConnectionOf(asio::io_context& io, ssl::context& tls, WsUrl url, const WebSocketBackendOptions& o,
               Hooks hooks)
      : resolver_(io),
        ws_(MakeStream(io, tls)),
        url_(std::move(url)),
        options_(o),
        hooks_(std::move(hooks)) {}

  void Start() override {
    auto self = this->shared_from_this();
    resolver_.async_resolve(
        url_.host, url_.port, [self](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec)
            return self->Fail("resolve: " + ec.message());
          auto& lowest = beast::get_lowest_layer(self->ws_);
          // One time limit covers the TCP connect and, for wss, the TLS handshake after it;
          // Handshake() lifts it. Counting in milliseconds keeps fractions of a second: 2.5
          // becomes 2500.
          lowest.expires_after(std::chrono::milliseconds(
              static_cast<int64_t>(self->options_.connectTimeoutSeconds * 1000)));
          lowest.async_connect(r, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec)
              return self->Fail("connect: " + ec.message());
            self->AfterConnect();
          });
        });
  }

  void Send(std::string text) override {
    if (closed_)
      return;
    // Text sent before the handshake is done waits in the outbox. Beast allows one write at a time
    // on a stream, so while one is running the text is only queued and that write's handler
    // carries on with it.
    outbox_.push_back(std::move(text));
    if (open_ && !writing_)
      WriteNext();
  }

  void Close() override {
    if (closed_)
      return;
    // Set before anything is cancelled: the pending operations still complete with an error, and
    // this flag makes their Fail() return at once. Emptying the hooks then ensures that nothing
    // more reaches the owner.
    closed_ = true;
    hooks_ = {};
    resolver_.cancel();
    beast::error_code ignored;
    // The socket may not be connected yet, so an error here means nothing. The link is cut without
    // a WebSocket close handshake, and so without waiting for the server.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  static websocket::stream<Lower> MakeStream(asio::io_context& io, ssl::context& tls) {
    // The choice must be made at compile time, because the plain stream has no constructor that
    // takes a TLS context.
    if constexpr (kTls) {
      return websocket::stream<Lower>(io, tls);
    } else {
      (void)tls;
      return websocket::stream<Lower>(io);
    }
  }

  void AfterConnect() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      auto& stream = ws_.next_layer();
      // Names the host in the TLS greeting, so that a server with several certificates can pick
      // the right one. It has to be set before the handshake.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str())) {
        return Fail("tls: cannot set the server name");
      }
      // The context's verify_peer has the certificate chain checked; this adds that the
      // certificate must be made out to the host we asked for.
      stream.set_verify_callback(ssl::host_name_verification(url_.host));
      stream.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
        if (ec)
          return self->Fail("tls: " + ec.message());
        self->Handshake();
      });
    } else {
      Handshake();
    }
  }

  void Handshake() {
    auto self = this->shared_from_this();
    // From here the WebSocket stream keeps its own timeouts. If the TCP stream's limit stayed on,
    // it would cut a healthy connection once the connect time had run out.
    beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    // Pings on a quiet connection find a dead link instead of waiting forever.
    timeouts.idle_timeout = std::chrono::seconds(20);
    // Beast sends a ping after half the idle time, here 10 seconds. If nothing at all arrives for
    // 20 seconds the pending read fails, which ends the connection through Fail().
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // A longer incoming message fails the read and so ends the connection. SendNow() holds
    // outgoing requests to the same limit.
    ws_.read_message_max(options_.maxMessageBytes);
    ws_.text(true);
    ws_.async_handshake(url_.host + ":" + url_.port, url_.path, [self](beast::error_code ec) {
      if (ec)
        return self->Fail("handshake: " + ec.message());
      // Must come before the hook: what the owner sends from inside opened would otherwise only be
      // queued.
      self->open_ = true;
      if (self->hooks_.opened)
        self->hooks_.opened();
      self->Read();
      // Sends out text queued before the connection was open. If the hook has already started a
      // write, that write's handler empties the outbox instead.
      if (!self->outbox_.empty() && !self->writing_ && !self->closed_)
        self->WriteNext();
    });
  }

  void Read() {
    auto self = this->shared_from_this();
    // Each read starts the next one from its handler, so a single read is pending at a time and
    // messages arrive in order.
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec)
        return self->Fail("read: " + ec.message());
      const bool text = self->ws_.got_text();
      std::string message = beast::buffers_to_string(self->buffer_.data());
      // The buffer appends, so without this the next message would begin with the text of this
      // one.
      self->buffer_.consume(self->buffer_.size());
      if (!text) {
        spdlog::warn("backend: dropped a binary frame");
      } else if (self->hooks_.message) {
        self->hooks_.message(std::move(message));
      }
      if (!self->closed_)
        self->Read();
    });
  }

  void WriteNext() {
    auto self = this->shared_from_this();
    writing_ = true;
    // The write uses the string in place, so it has to stay in the outbox until the handler runs.
    // Adding to the back of a deque leaves a reference to its front valid, so Send() may queue
    // more meanwhile.
    ws_.async_write(asio::buffer(outbox_.front()), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec)
        return self->Fail("write: " + ec.message());
      self->outbox_.pop_front();
      if (!self->outbox_.empty() && !self->closed_)
        self->WriteNext();
    });
  }

  // A read and a write may both fail on one broken link. The first one closes the connection and
  // reports it; the later one stops at closed_.
  void Fail(const std::string& why) {
    if (closed_)
      return;
    // Taken out first because Close() empties the hooks. Closing before the call means the owner
    // hears of a connection that is already finished.
    auto closed = std::move(hooks_.closed);
    Close();
    if (closed)
      closed(why);
  }

  tcp::resolver resolver_;
  websocket::stream<Lower> ws_;
  WsUrl url_;
  // Refers to the options held by Impl, which therefore have to outlive every connection.
  const WebSocketBackendOptions& options_;
  Hooks hooks_;
  beast::flat_buffer buffer_;
  // While writing_ is set, the front entry is the one being written.
  std::deque<std::string> outbox_;
  bool open_ = false, closed_ = false, writing_ = false;
};

}  // namespace

struct WebSocketBackend::Impl {
  // Idle waits for nextAttempt, then connects by itself from Poll(). Resuming is connected, but
  // only our own resumeSession has gone out. In Open, requests are sent directly. Suspended
  // follows disconnect() and stays put until a Request() or Connect().
  enum class State { Idle, Connecting, Resuming, Open, Suspended };

  // A request made without an open connection. Each gets the same waiting time, so the queue is
  // also in order of deadline and ExpireTimers() need only look at its front.
  struct Waiting {
    std::string op;
    json args;
    BackendCallback cb;
    double deadline;
  };
  // A request that went out and has no answer yet. Its arguments are not kept, since it is not
  // sent again after a lost connection.
  struct Sent {
    std::string op;
    BackendCallback cb;
    double deadline;
    bool internal = false;  // our own resumeSession: its answer is ours
  };

  // The owner is still being constructed here, so its reference is only stored.
  Impl(WebSocketBackend& owner, WebSocketBackendOptions o, ProtectedStore& store)
      : self(owner), options(std::move(o)), secrets(store), tls(ssl::context::tls_client) {
    if (!options.clock)
      options.clock = &SteadySeconds;
    addresses.push_back(options.url);
    for (const auto& other : options.fallbackUrls)
      addresses.push_back(other);
    for (const auto& address : addresses)
      if (!ParseWsUrl(address))
        spdlog::error("backend: not a ws:// or wss:// address: {}", address);
    url = ParseWsUrl(addresses.front());
    // When the first address cannot be parsed, the first usable fallback takes its place. If there
    // is none, url stays empty, StartConnect() does nothing and waiting requests end at their
    // deadline.
    if (!url)
      NextAddress();
    tls.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (options.caFile.empty()) {
      tls.set_default_verify_paths(ec);
    } else {
      tls.load_verify_file(options.caFile, ec);
    }
    if (ec)
      spdlog::error("backend: cannot load the trusted certificates: {}", ec.message());
    backoff = options.firstRetrySeconds;
  }

  double Now() const { return options.clock(); }

  void StartConnect() {
    if (!url)
      return;
    state = State::Connecting;
    Hooks hooks;
    // Each hook remembers the number of its connection. Drop() and Lost() raise the counter, so an
    // event from connection 3 is ignored once the counter stands at 4 and cannot disturb its
    // successor.
    const uint64_t generation = ++connectionGeneration;
    hooks.opened = [this, generation] {
      if (generation == connectionGeneration)
        Opened();
    };
    hooks.message = [this, generation](std::string text) {
      if (generation == connectionGeneration)
        Received(text);
    };
    hooks.closed = [this, generation](std::string why) {
      if (generation == connectionGeneration)
        Lost(why);
    };
    if (url->tls) {
      connection = std::make_shared<ConnectionOf<true>>(io, tls, *url, options, std::move(hooks));
    } else {
      connection = std::make_shared<ConnectionOf<false>>(io, tls, *url, options, std::move(hooks));
    }
    connection->Start();
  }

  void Opened() {
    spdlog::info("backend: connected to {}", addresses[current]);
    // A connection that came up ends the growth of the pauses: after an outage that had reached 30
    // seconds, the next loss starts again at firstRetrySeconds.
    backoff = options.firstRetrySeconds;
    if (sessionToken.empty())
      return BecomeOpen();
    state = State::Resuming;
    // The server must know us again before anything else goes out, so the
    // waiting requests stay queued until this answer.
    SendNow(proto::backend::op::kResumeSession,
            {{proto::backend::key::kSessionToken, sessionToken}}, nullptr, /*internal=*/true);
  }

  // Reached straight from Opened() without a session, or after the resume attempt has ended either
  // way. Needs a live connection, since it sends at once.
  void BecomeOpen() {
    state = State::Open;
    // Queued before the requests go out, so the game hears that the backend is available before it
    // gets their answers.
    SetAvailable(true);
    auto waitingNow = std::move(waiting);
    waiting.clear();
    // Sent in the order they were made. Each now gets a full answerTimeoutSeconds, whatever time
    // it spent waiting.
    for (auto& w : waitingNow)
      SendNow(w.op, std::move(w.args), std::move(w.cb), false);
  }

  void Lost(const std::string& why) {
    // An address that could not be reached hands over to the next one (a
    // connection that was up is tried once more where it was first).
    if (state == State::Connecting && addresses.size() > 1)
      NextAddress();
    spdlog::warn("backend: connection lost ({}); retrying {} in {:.1f} s", why, addresses[current],
                 backoff);
    connection.reset();
    ++connectionGeneration;
    // Only requests already sent fail here; those in waiting keep their own deadline and may still
    // go out on the next connection. sessionToken stays too, so that connection can resume the
    // session.
    FailSent("DISCONNECTED", "the connection to the backend was lost");
    SetAvailable(false);
    state = State::Idle;
    // The pause is used first and doubled afterwards: with the defaults 0.5, 1, 2, 4, 8, 16 and
    // then 30 seconds, where the limit cuts off 32.
    nextAttempt = Now() + backoff;
    backoff = std::min(backoff * 2, options.maxRetrySeconds);
  }

  // Goes round the list from the entry after the current one and skips those that cannot be
  // parsed. With three addresses and current at 2 it tries 0, 1 and then 2 again, so a sole usable
  // address is found once more.
  void NextAddress() {
    for (size_t tried = 0; tried < addresses.size(); ++tried) {
      current = (current + 1) % addresses.size();
      if ((url = ParseWsUrl(addresses[current])))
        return;
    }
  }

  // Ends the connection quietly: it changes neither the state nor the requests, which is left to
  // the caller.
  void Drop() {
    if (connection)
      connection->Close();
    connection.reset();
    ++connectionGeneration;
  }

  // Only for the states Open and Resuming, where connection is set. The id is what ties the
  // server's answer to the entry in sent.
  void SendNow(const std::string& op, json args, BackendCallback cb, bool internal) {
    const int64_t id = nextId++;
    std::string text = json{
        {proto::backend::msg::kId, id},
        {proto::backend::msg::kOp, op},
        {proto::backend::msg::kArgs,
         std::move(args)}}.dump();
    // Measured on the finished text, envelope included. Too large a request is answered here and
    // does not cost the connection.
    if (text.size() > options.maxMessageBytes) {
      Complete(std::move(cb),
               ErrorAnswer("TOOLARGE", "the request is larger than the backend takes"));
      return;
    }
    sent[id] = {op, std::move(cb), Now() + options.answerTimeoutSeconds, internal};
    connection->Send(std::move(text));
  }

  // Sorts a server message into a notification or an answer and checks its shape before any value
  // is used. A bad message is dropped and the connection stays; a request whose answer was dropped
  // ends with TIMEOUT.
  void Received(const std::string& text) {
    const json m = JsonParse(text);
    if (!m.is_object())
      return Malformed("not a JSON object");
    if (m.contains(proto::backend::msg::kNotify)) {
      if (!m[proto::backend::msg::kNotify].is_string())
        return Malformed("notification without a name");
      const json data =
          m.contains(proto::backend::msg::kData) ? m[proto::backend::msg::kData] : json::object();
      // Goes through the same queue as the answers, so the game sees both in the order they
      // arrived.
      ready.push_back([this, name = m[proto::backend::msg::kNotify].get<std::string>(), data] {
        self.Notify(name, data);
      });
      return;
    }
    const json& id = JsonAt(m, proto::backend::msg::kId);
    if (!id.is_number_integer())
      return Malformed("answer without a whole-number id");
    const json& error = JsonAt(m, proto::backend::msg::kError);
    const json& errors = JsonAt(m, proto::backend::msg::kErrors);
    const json& response = JsonAt(m, proto::backend::msg::kResponse);
    if (!error.is_boolean() || !(errors.is_null() || errors.is_object()) ||
        !(response.is_null() || response.is_object())) {
      return Malformed("answer of the wrong shape");
    }
    // An answer that comes after its request timed out finds no entry here and is dropped, so a
    // callback does not run twice.
    auto it = sent.find(id.get<int64_t>());
    if (it == sent.end())
      return Malformed("answer to no request of ours");
    Sent request = std::move(it->second);
    sent.erase(it);

    BackendResponse r;
    r.hasErrors = error.get<bool>();
    if (errors.is_object())
      r.errors = errors;
    if (response.is_object())
      r.data = response;
    // Handled before the game's requests, because this one has no callback and decides when the
    // waiting requests may go.
    if (request.internal)
      return Resumed(r);
    if (!r.hasErrors && (request.op == proto::backend::op::kAuthenticateDevice ||
                         request.op == proto::backend::op::kConnectFacebook)) {
      // The token is the transport's business: the game never sees (or
      // logs) it.
      if (r.data.contains(proto::backend::key::kSessionToken) &&
          r.data[proto::backend::key::kSessionToken].is_string()) {
        // Kept for Opened(), which resumes with it after a reconnect, and for SessionToken().
        sessionToken = r.data[proto::backend::key::kSessionToken].get<std::string>();
      }
      r.data.erase(proto::backend::key::kSessionToken);
    }
    // Without a token the next connection opens directly instead of resuming a session that was
    // ended on purpose.
    if (!r.hasErrors && request.op == proto::backend::op::kEndSession)
      sessionToken.clear();
    Complete(std::move(request.cb), std::move(r));
  }

  // The connection opens even when the server refuses, so that a waiting sign-in can go out; the
  // refused token is forgotten and not tried again.
  void Resumed(const BackendResponse& r) {
    if (r.hasErrors) {
      spdlog::warn("backend: the session could not be resumed; signing in is needed again");
      sessionToken.clear();
    }
    BecomeOpen();
  }

  void Malformed(const char* why) { spdlog::warn("backend: dropped a server message: {}", why); }

  // Queues the callback instead of calling it, so a request that fails at once still gets its
  // answer from Poll() and not from inside Request(). An empty callback is allowed.
  void Complete(BackendCallback cb, BackendResponse r) {
    ready.push_back([cb = std::move(cb), r = std::move(r)] {
      if (cb)
        cb(r);
    });
  }

  void FailSent(const std::string& code, const std::string& message) {
    for (auto& [id, s] : sent) {
      // Our own resumeSession has nobody to tell; it is simply forgotten.
      if (!s.internal)
        Complete(std::move(s.cb), ErrorAnswer(code, message));
    }
    sent.clear();
  }

  void FailWaiting(const std::string& code, const std::string& message) {
    for (auto& w : waiting)
      Complete(std::move(w.cb), ErrorAnswer(code, message));
    waiting.clear();
  }

  void SetAvailable(bool v) {
    if (available == v)
      return;
    available = v;
    // The value is captured, so two changes before the next delivery are both reported, in order.
    ready.push_back([this, v] { self.isAvailable.Emit(v); });
  }

  // The device's identity, made once and kept in the protected store; empty
  // when no good randomness was to be had.
  std::optional<std::pair<std::string, std::string>> DeviceIdentity() {
    auto id = secrets.Get(kDeviceIdKey);
    auto secret = secrets.Get(kDeviceSecretKey);
    // Id and secret belong together: if either is missing or empty, both are made anew.
    if (id && secret && !id->empty() && !secret->empty())
      return std::make_pair(*id, *secret);
    std::string newId = RandomHex(16), newSecret = RandomHex(32);
    if (newId.empty() || newSecret.empty())
      return std::nullopt;
    secrets.Set(kDeviceIdKey, newId);
    secrets.Set(kDeviceSecretKey, newSecret);
    return std::make_pair(newId, newSecret);
  }

  // Runs on every Poll(). A deadline equal to the current time counts as expired.
  void ExpireTimers() {
    const double now = Now();
    while (!waiting.empty() && waiting.front().deadline <= now) {
      spdlog::warn("backend: {} gave up waiting for a connection", waiting.front().op);
      Complete(std::move(waiting.front().cb),
               ErrorAnswer("UNAVAILABLE", "the backend is not reachable"));
      waiting.pop_front();
    }
    for (auto it = sent.begin(); it != sent.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      spdlog::warn("backend: no answer to {} in time", it->second.op);
      if (it->second.internal) {
        it = sent.erase(it);
        // This adds entries to sent while the loop walks it. Inserting into a std::map leaves the
        // iterator valid, and the new entries have fresh deadlines.
        BecomeOpen();  // go on without the old session
        continue;
      }
      Complete(std::move(it->second.cb),
               ErrorAnswer("TIMEOUT", "the backend did not answer in time"));
      it = sent.erase(it);
    }
  }

  WebSocketBackend& self;
  WebSocketBackendOptions options;
  ProtectedStore& secrets;
  std::vector<std::string> addresses;  // options.url, then the fallbacks
  size_t current = 0;
  std::optional<WsUrl> url;  // addresses[current]'s, when it is one
  // The context outlives the io_context, whose teardown ends the last
  // connection.
  ssl::context tls;
  asio::io_context io;
  std::shared_ptr<Connection> connection;
  // Counts up with each attempt and each loss or drop; it tells the hooks of the current
  // connection from those of earlier ones.
  uint64_t connectionGeneration = 0;
  State state = State::Idle;
  bool available = false;
  double nextAttempt = 0;
  double backoff = 0.5;
  // Not reset on a reconnect, so an id names one request for the life of the backend.
  int64_t nextId = 1;
  std::deque<Waiting> waiting;
  std::map<int64_t, Sent> sent;
  // Callbacks, notifications and availability changes for Poll() to run on the caller's thread.
  std::vector<std::function<void()>> ready;
  std::string sessionToken;
};

WebSocketBackend::WebSocketBackend(WebSocketBackendOptions options, ProtectedStore& secrets)
    : impl_(std::make_unique<Impl>(*this, std::move(options), secrets)) {}

WebSocketBackend::~WebSocketBackend() {
  impl_->Drop();
}

void WebSocketBackend::Request(const std::string& op, nlohmann::json args, BackendCallback cb) {
  if (args.is_null())
    args = json::object();
  // The identity is added here, so the caller need not know it. It is fetched before the state is
  // checked, so a failure is reported even without a connection.
  if (op == proto::backend::op::kAuthenticateDevice) {
    auto identity = impl_->DeviceIdentity();
    if (!identity) {
      impl_->Complete(std::move(cb), ErrorAnswer("NODEVICEID", "no device identity could be made"));
      return;
    }
    args[proto::backend::key::kDeviceId] = identity->first;
    args[proto::backend::key::kDeviceSecret] = identity->second;
  }
  if (impl_->state == Impl::State::Open) {
    impl_->SendNow(op, std::move(args), std::move(cb), false);
    return;
  }
  // A request ends the rest that disconnect() began, and the next Poll() connects. In Idle the
  // current pause is left as it is: during one of 16 seconds a request with a 10-second wait can
  // end as UNAVAILABLE.
  if (impl_->state == Impl::State::Suspended) {
    impl_->state = Impl::State::Idle;
    impl_->nextAttempt = impl_->Now();
  }
  impl_->waiting.push_back(
      {op, std::move(args), std::move(cb), impl_->Now() + impl_->options.requestWaitSeconds});
}

// The callbacks of all open requests are queued here and run at the next Poll(). sessionToken is
// kept, so a later connection resumes the session.
void WebSocketBackend::disconnect() {
  impl_->Drop();
  impl_->FailSent("DISCONNECTED", "disconnected");
  impl_->FailWaiting("DISCONNECTED", "disconnected");
  impl_->SetAvailable(false);
  impl_->state = Impl::State::Suspended;
}

bool WebSocketBackend::IsAvailable() const {
  return impl_->available;
}

void WebSocketBackend::Connect() {
  // From Idle this skips what is left of the retry pause. In the other states a connection already
  // exists or is on its way, and a second one would replace it.
  if (impl_->state == Impl::State::Idle || impl_->state == Impl::State::Suspended) {
    impl_->StartConnect();
  }
}

std::string WebSocketBackend::SessionToken() const {
  return impl_->sessionToken;
}

void WebSocketBackend::Poll() {
  // An io_context that ran out of work counts as stopped, and poll() would then return without
  // doing anything until it is restarted.
  impl_->io.restart();
  impl_->io.poll();
  // Comes after the network work, so a loss noticed in this same call has already set the state
  // and the time of the next attempt.
  if (impl_->state == Impl::State::Idle && impl_->Now() >= impl_->nextAttempt)
    impl_->StartConnect();
  impl_->ExpireTimers();
  // Callbacks may send again; what they cause is delivered next time.
  auto ready = std::move(impl_->ready);
  impl_->ready.clear();
  for (auto& f : ready)
    f();
}

}  // namespace qv
