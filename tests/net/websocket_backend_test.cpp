// WebSocketBackend against a small backend on 127.0.0.1 that speaks the
// wire format of docs/backend-protocol.md, run on its own thread. The client
// runs no thread of its own: everything it reports comes out of Poll().

#include "qv/net/websocket_backend.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "support/memory_stores.h"

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Answers authenticateDevice (one account per device, a wrong secret is
// refused), resumeSession (by token), endSession and logEvent (echoing the
// event key). A logEvent "hold" is answered only after the next request's
// answer, so answers come out of order; "junkFirst" is preceded by malformed
// and stray messages.
class TestBackendServer {
 public:
  TestBackendServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestBackendServer() {
    io_.stop();
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/backend";
  }

  // Every request received: {"conn": n, "op": ..., "args": ...}.
  std::vector<json> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void Push(json message) {
    asio::post(io_, [this, text = message.dump()] {
      for (auto& c : conns_)
        Write(c, text);
    });
  }
  // A session signed in elsewhere (another node of the same cluster).
  void KnowSession(std::string token, std::string user) {
    asio::post(
        io_, [this, token = std::move(token), user = std::move(user)] { sessions_[token] = user; });
  }
  void DropAll() {
    asio::post(io_, [this] {
      for (auto& c : conns_)
        beast::get_lowest_layer(c->ws).close();
      conns_.clear();
    });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;
    std::vector<std::string> held;
    int index = 0;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec)
        return;
      auto c = std::make_shared<Conn>(std::move(socket));
      c->index = ++connections_;
      c->ws.async_accept([this, c](beast::error_code ec) {
        if (ec)
          return;
        conns_.push_back(c);
        Read(c);
      });
      Accept();
    });
  }

  void Read(const ConnPtr& c) {
    c->ws.async_read(c->buffer, [this, c](beast::error_code ec, size_t) {
      if (ec)
        return;
      const std::string text = beast::buffers_to_string(c->buffer.data());
      c->buffer.consume(c->buffer.size());
      Handle(c, json::parse(text));
      Read(c);
    });
  }

  void Write(const ConnPtr& c, std::string text) {
    c->outbox.push_back(std::move(text));
    if (c->outbox.size() == 1)
      WriteNext(c);
  }
  void WriteNext(const ConnPtr& c) {
    c->ws.text(true);
    c->ws.async_write(asio::buffer(c->outbox.front()), [this, c](beast::error_code ec, size_t) {
      if (ec)
        return;
      c->outbox.pop_front();
      if (!c->outbox.empty())
        WriteNext(c);
    });
  }

  static std::string Answer(const json& id, json response) {
    return json{{"id", id}, {"error", false}, {"errors", json::object()}, {"response", response}}
        .dump();
  }
  static std::string Refuse(const json& id, const char* code) {
    return json{
        {"id", id}, {"error", true}, {"errors", {{"code", code}}}, {"response", json::object()}}
        .dump();
  }

  void Handle(const ConnPtr& c, const json& m) {
    const std::string op = m.value("op", "");
    const json args = m.value("args", json::object());
    const json id = m["id"];
    {
      std::lock_guard lock(mutex_);
      log_.push_back({{"conn", c->index}, {"op", op}, {"args", args}});
    }
    std::string reply;
    if (op == "authenticateDevice") {
      const std::string device = args.value("deviceId", ""),
                        secret = args.value("deviceSecret", "");
      auto known = devices_.find(device);
      if (device.empty() || secret.empty() ||
          (known != devices_.end() && known->second != secret)) {
        reply = Refuse(id, "NOTAUTHORIZED");
      } else {
        const bool isNew = known == devices_.end();
        devices_[device] = secret;
        const std::string token = "token-" + std::to_string(++tokens_);
        sessions_[token] = "user-" + device.substr(0, 6);
        reply = Answer(id, {{"userId", sessions_[token]},
                            {"displayName", args.value("displayName", "")},
                            {"newPlayer", isNew},
                            {"sessionToken", token}});
      }
    } else if (op == "resumeSession") {
      auto s = sessions_.find(args.value("sessionToken", ""));
      reply = s == sessions_.end() ? Refuse(id, "NOTAUTHORIZED")
                                   : Answer(id, {{"userId", s->second}, {"displayName", "again"}});
    } else if (op == "logEvent" && args.value("eventKey", "") == "hold") {
      c->held.push_back(Answer(id, {{"scriptData", {{"echo", "hold"}}}}));
      return;
    } else if (op == "logEvent") {
      if (args.value("eventKey", "") == "junkFirst") {
        for (const char* junk : {"not json", R"([1,2])", R"({"id":"7","error":false})",
                                 R"({"id":9999,"error":false,"errors":{},"response":{}})",
                                 R"({"id":1.5,"error":false})", R"({"notify":5})"}) {
          Write(c, junk);
        }
        // The right id with the wrong shape must not complete the request.
        Write(c, json{{"id", id}, {"error", "no"}}.dump());
      }
      reply = Answer(id, {{"scriptData", {{"echo", args.value("eventKey", "")}}}});
    } else {
      reply = Answer(id, json::object());
    }
    Write(c, reply);
    for (auto& h : c->held)
      Write(c, h);
    c->held.clear();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<ConnPtr> conns_;
  int connections_ = 0, tokens_ = 0;
  std::map<std::string, std::string> devices_, sessions_;
  std::mutex mutex_;
  std::vector<json> log_;
};

bool PollUntil(WebSocketBackend& backend, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    backend.Poll();
    std::this_thread::yield();
  }
  return true;
}

class WebSocketBackendTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebSocketBackend> MakeBackend(test::MemoryProtectedStore& store) {
    WebSocketBackendOptions o;
    o.url = server.Url();
    o.firstRetrySeconds = 0.05;
    auto b = std::make_unique<WebSocketBackend>(o, store);
    b->isAvailable.Add("test", [this](bool up) { availability.push_back(up); });
    return b;
  }
  // Sends one request and waits for its answer.
  BackendResponse Call(WebSocketBackend& b, const std::string& op, json args = json::object()) {
    std::optional<BackendResponse> got;
    b.Request(op, std::move(args), [&](const BackendResponse& r) { got = r; });
    EXPECT_FALSE(got) << "answered outside Poll()";
    EXPECT_TRUE(PollUntil(b, [&] { return got.has_value(); })) << op;
    return got.value_or(BackendResponse{});
  }
  std::vector<json> OpsOf(const std::string& op) {
    std::vector<json> out;
    for (auto& e : server.Log()) {
      if (e["op"] == op)
        out.push_back(e);
    }
    return out;
  }

  TestBackendServer server;
  test::MemoryProtectedStore store;
  std::vector<bool> availability;
};

TEST_F(WebSocketBackendTest, AnswersFindTheirRequestsByIdInAnyOrder) {
  auto b = MakeBackend(store);
  std::vector<std::string> order;
  auto record = [&](const BackendResponse& r) {
    order.push_back(r.data["scriptData"]["echo"].get<std::string>());
  };
  // Sent before the connection is up: they wait for it.
  b->logEvent("hold", {}, record);
  b->logEvent("now", {}, record);
  ASSERT_TRUE(PollUntil(*b, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "hold"}));
  EXPECT_EQ(availability, std::vector<bool>{true});
  EXPECT_TRUE(b->IsAvailable());

  // Junk, stray answers and a wrong-shaped answer to the right id are
  // dropped; the real answer still completes the request, exactly once.
  int calls = 0;
  b->logEvent("junkFirst", {}, [&](const BackendResponse& r) {
    ++calls;
    EXPECT_FALSE(r.hasErrors);
    EXPECT_EQ(r.data["scriptData"]["echo"], "junkFirst");
  });
  ASSERT_TRUE(PollUntil(*b, [&] { return calls > 0; }));
  EXPECT_EQ(Call(*b, "endSession").hasErrors, false);  // still talking after the junk
  EXPECT_EQ(calls, 1);
}

TEST_F(WebSocketBackendTest, NotificationsReachSubscribedHandlers) {
  auto b = MakeBackend(store);
  std::vector<json> found, script;
  b->onMatchFound.Add("test", [&](const json& d) { found.push_back(d); });
  b->onScriptMessage.Add("test", [&](const json& d) { script.push_back(d); });
  ASSERT_TRUE(PollUntil(*b, [&] { return b->IsAvailable(); }));

  server.Push({{"notify", "onNoSuchThing"}, {"data", {{"x", 1}}}});
  server.Push({{"notify", "onMatchFound"}, {"data", {{"matchId", "m1"}, {"port", 4012}}}});
  server.Push({{"notify", "onScriptMessage"}, {"data", {{"data", {{"Alert", "Game Starded"}}}}}});
  ASSERT_TRUE(PollUntil(*b, [&] { return !script.empty(); }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["matchId"], "m1");
  EXPECT_EQ(script[0]["data"]["Alert"], "Game Starded");
}

TEST_F(WebSocketBackendTest, DeviceIdentityIsMadeOnceKeptAndSentButNeverShown) {
  {
    auto b = MakeBackend(store);
    const BackendResponse first = Call(*b, "authenticateDevice", {{"displayName", "Guest 12345"}});
    ASSERT_FALSE(first.hasErrors);
    EXPECT_EQ(first.data["displayName"], "Guest 12345");
    EXPECT_EQ(first.data["newPlayer"], true);
    // The session token is the transport's; the game never sees it.
    EXPECT_FALSE(first.data.contains("sessionToken"));
  }
  const auto id = store.Get(WebSocketBackend::kDeviceIdKey);
  const auto secret = store.Get(WebSocketBackend::kDeviceSecretKey);
  ASSERT_TRUE(id && secret);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(secret->size(), 64u);

  // A later run on the same device signs into the same account.
  auto again = MakeBackend(store);
  const BackendResponse second =
      Call(*again, "authenticateDevice", {{"displayName", "Guest 12345"}});
  EXPECT_EQ(second.data["newPlayer"], false);
  const auto sent = OpsOf("authenticateDevice");
  ASSERT_EQ(sent.size(), 2u);
  for (auto& s : sent) {
    EXPECT_EQ(s["args"]["deviceId"], *id);
    EXPECT_EQ(s["args"]["deviceSecret"], *secret);
  }

  // Another device gets an identity of its own.
  test::MemoryProtectedStore otherStore;
  auto other = MakeBackend(otherStore);
  EXPECT_FALSE(Call(*other, "authenticateDevice", {{"displayName", "x"}}).hasErrors);
  EXPECT_NE(otherStore.Get(WebSocketBackend::kDeviceIdKey), id);
}

TEST_F(WebSocketBackendTest, ReconnectsAndResumesTheSessionAfterADrop) {
  auto b = MakeBackend(store);
  ASSERT_FALSE(Call(*b, "authenticateDevice", {{"displayName", "Guest 1"}}).hasErrors);

  // A request in flight when the connection drops ends with an error.
  std::optional<BackendResponse> inFlight;
  b->logEvent("hold", {}, [&](const BackendResponse& r) { inFlight = r; });
  ASSERT_TRUE(PollUntil(*b, [&] { return OpsOf("logEvent").size() == 1; }));
  server.DropAll();
  ASSERT_TRUE(PollUntil(*b, [&] { return inFlight.has_value(); }));
  EXPECT_TRUE(inFlight->hasErrors);

  ASSERT_TRUE(PollUntil(*b, [&] { return availability.size() == 3; }));
  EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
  // The new connection opened with the token of the last authentication.
  const auto log = server.Log();
  const auto firstOnSecond =
      std::find_if(log.begin(), log.end(), [](const json& e) { return e["conn"] == 2; });
  ASSERT_NE(firstOnSecond, log.end());
  EXPECT_EQ((*firstOnSecond)["op"], "resumeSession");
  EXPECT_EQ((*firstOnSecond)["args"]["sessionToken"], "token-1");
  EXPECT_FALSE(Call(*b, "getAccountDetails").hasErrors);
}

TEST_F(WebSocketBackendTest, DisconnectFailsWhatWaitsAndTheNextRequestReconnects) {
  auto b = MakeBackend(store);
  ASSERT_TRUE(PollUntil(*b, [&] { return b->IsAvailable(); }));
  std::optional<BackendResponse> held;
  b->logEvent("hold", {}, [&](const BackendResponse& r) { held = r; });
  b->disconnect();
  EXPECT_FALSE(held) << "answered outside Poll()";
  for (int i = 0; i < 20; ++i)
    b->Poll();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->hasErrors);
  EXPECT_EQ(availability, (std::vector<bool>{true, false}));
  EXPECT_FALSE(b->IsAvailable());

  // Asked for again, the backend comes back by itself.
  const BackendResponse r =
      Call(*b, "logEvent", {{"eventKey", "back"}, {"attributes", json::object()}});
  EXPECT_FALSE(r.hasErrors);
  EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
}

// A port nobody listens on.
int DeadPort() {
  asio::io_context io;
  tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  return closed.local_endpoint().port();
}

// Nodes of one cluster: the first goes away, an address that never answers
// is passed over, and the session resumes on the next node that answers.
TEST(WebSocketBackendNodes, ANodeThatGoesAwayHandsThePlayerToTheNextAndItsSession) {
  auto first = std::make_unique<TestBackendServer>();
  TestBackendServer second;
  WebSocketBackendOptions o;
  o.url = first->Url();
  o.fallbackUrls = {"ws://127.0.0.1:" + std::to_string(DeadPort()) + "/backend", "not an address",
                    second.Url()};
  o.firstRetrySeconds = 0.05;
  o.maxRetrySeconds = 0.2;
  test::MemoryProtectedStore store;
  WebSocketBackend b(o, store);
  std::vector<bool> availability;
  b.isAvailable.Add("test", [&](bool up) { availability.push_back(up); });
  std::optional<BackendResponse> signedIn;
  b.authenticateDevice("Guest 1", [&](const BackendResponse& r) { signedIn = r; });
  ASSERT_TRUE(PollUntil(b, [&] { return signedIn.has_value(); }));
  ASSERT_FALSE(signedIn->hasErrors);
  second.KnowSession("token-1", signedIn->data["userId"].get<std::string>());

  first.reset();  // killed
  ASSERT_TRUE(PollUntil(b, [&] { return availability.size() == 3; }));
  EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
  const auto log = second.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front()["op"], "resumeSession");
  EXPECT_EQ(log.front()["args"]["sessionToken"], "token-1");
  std::optional<BackendResponse> details;
  b.getAccountDetails([&](const BackendResponse& r) { details = r; });
  ASSERT_TRUE(PollUntil(b, [&] { return details.has_value(); }));
  EXPECT_FALSE(details->hasErrors);
  EXPECT_EQ(b.SessionToken(), "token-1") << "the second node took the session";
}

TEST(WebSocketBackendOffline, ARequestWaitsForTheConnectionOnlySoLong) {
  // Nobody listens here, and time is ours to step.
  asio::io_context io;
  tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = closed.local_endpoint().port();
  closed.close();

  double now = 100;
  WebSocketBackendOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(port) + "/backend";
  o.requestWaitSeconds = 10;
  o.clock = [&] { return now; };
  test::MemoryProtectedStore store;
  WebSocketBackend b(o, store);
  std::optional<BackendResponse> got;
  b.getAccountDetails([&](const BackendResponse& r) { got = r; });
  for (int i = 0; i < 50; ++i)
    b.Poll();  // attempts fail; the request waits
  now += 9.9;
  b.Poll();
  EXPECT_FALSE(got.has_value());
  now += 0.2;
  b.Poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->hasErrors);
  EXPECT_EQ(got->errors["code"], "UNAVAILABLE");
  EXPECT_FALSE(b.IsAvailable());
}

}  // namespace
}  // namespace qv
