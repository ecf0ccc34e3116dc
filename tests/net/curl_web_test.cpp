// CurlWebRequests against a small HTTP server on 127.0.0.1 that this test
// runs on its own thread. The client runs no threads of its own: every
// completion must come out of Poll() on the test's thread.

#include "qv/net/curl_web_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Routes: /echo answers the method, headers and body as JSON; /status/N
// answers status N; /png a PNG signature; /html a page; /big 1 MB of text.
class TestHttpServer {
 public:
  TestHttpServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestHttpServer() {
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  int Served() const { return served_; }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
  };

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec)
        return;
      auto s = std::make_shared<Session>(std::move(socket));
      http::async_read(s->stream, s->buffer, s->req, [this, s](beast::error_code ec, size_t) {
        if (ec)
          return;
        Handle(*s);
        http::async_write(s->stream, s->res, [this, s](beast::error_code, size_t) {
          ++served_;
          beast::error_code ignored;
          s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
      });
      Accept();
    });
  }

  static void Handle(Session& s) {
    const std::string target(s.req.target());
    s.res.version(11);
    s.res.keep_alive(false);
    s.res.result(http::status::ok);
    if (target == "/echo") {
      nlohmann::json headers = nlohmann::json::object();
      for (auto& f : s.req)
        headers[std::string(f.name_string())] = std::string(f.value());
      s.res.body() = nlohmann::json{
          {"method", std::string(s.req.method_string())},
          {"body", s.req.body()},
          {"headers",
           headers}}.dump();
    } else if (target.rfind("/status/", 0) == 0) {
      s.res.result(static_cast<unsigned>(std::stoi(target.substr(8))));
      s.res.body() = "status page";
    } else if (target == "/png") {
      s.res.body() = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    } else if (target == "/html") {
      s.res.body() = "<html><body>not a picture</body></html>";
    } else if (target == "/big") {
      s.res.body() = std::string(1 << 20, 'x');
    } else {
      s.res.result(http::status::not_found);
    }
    s.res.prepare_payload();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> served_{0};
};

// A port nobody listens on: bound once, then released.
int ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool PollUntil(CurlWebRequests& web, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    web.Poll();
    std::this_thread::yield();
  }
  return true;
}

class CurlWebTest : public ::testing::Test {
 protected:
  WebResponse Fetch(std::function<void(WebCallback)> start) {
    std::optional<WebResponse> got;
    start([&](const WebResponse& r) { got = r; });
    EXPECT_FALSE(got) << "completed outside Poll()";
    EXPECT_TRUE(PollUntil(web, [&] { return got.has_value(); }));
    return got.value_or(WebResponse{});
  }
  TestHttpServer server;
  CurlWebRequests web;
};

TEST_F(CurlWebTest, GetAndPostCarryHeadersAndBody) {
  const WebResponse get = Fetch([&](WebCallback cb) {
    web.Get(server.Url("/echo"), {{"X-Game", "quorvela"}, {"X-Injected", "a\r\nX-Evil: 1"}}, cb);
  });
  ASSERT_FALSE(get.Failed()) << get.error;
  EXPECT_EQ(get.status, 200);
  const auto echoGet = nlohmann::json::parse(get.text);
  EXPECT_EQ(echoGet["method"], "GET");
  EXPECT_EQ(echoGet["headers"]["X-Game"], "quorvela");
  // A value with a line break must not smuggle in a header of its own.
  EXPECT_FALSE(echoGet["headers"].contains("X-Evil"));
  EXPECT_FALSE(echoGet["headers"].contains("X-Injected"));

  const std::string body = R"({"words":["Ahmed","Ant"],"letter":"ا"})";
  const WebResponse post = Fetch([&](WebCallback cb) {
    web.Post(server.Url("/echo"), {{"Content-Type", "application/json"}}, body, cb);
  });
  ASSERT_FALSE(post.Failed()) << post.error;
  const auto echoPost = nlohmann::json::parse(post.text);
  EXPECT_EQ(echoPost["method"], "POST");
  EXPECT_EQ(echoPost["body"], body);
  EXPECT_EQ(echoPost["headers"]["Content-Type"], "application/json");
}

TEST_F(CurlWebTest, FailuresAreFlaggedAndStillArriveInPoll) {
  struct Case {
    std::string url;
    bool network, httpError;
    long status;
  };
  const std::vector<Case> cases = {
      {server.Url("/status/404"), false, true, 404},
      {server.Url("/status/500"), false, true, 500},
      {server.Url("/status/299"), false, false, 299},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", true, false, 0},
      {"file:///etc/passwd", true, false, 0},  // only http and https go out
      {"not a url", true, false, 0},
  };
  for (auto& c : cases) {
    const WebResponse r = Fetch([&](WebCallback cb) { web.Get(c.url, {}, cb); });
    EXPECT_EQ(r.isNetworkError, c.network) << c.url;
    EXPECT_EQ(r.isHttpError, c.httpError) << c.url;
    EXPECT_EQ(r.status, c.status) << c.url;
    if (c.network) {
      EXPECT_FALSE(r.error.empty()) << c.url;
    }
  }
  EXPECT_EQ(web.InFlight(), 0u);
}

TEST(CurlWebLimits, AnAnswerOverTheSizeLimitIsRefused) {
  TestHttpServer server;
  CurlWebOptions o;
  o.maxTextBytes = 64 * 1024;
  CurlWebRequests web(o);
  std::optional<WebResponse> got;
  web.Get(server.Url("/big"), {}, [&](const WebResponse& r) { got = r; });
  ASSERT_TRUE(PollUntil(web, [&] { return got.has_value(); }));
  EXPECT_TRUE(got->isNetworkError);
  EXPECT_TRUE(got->text.empty());
}

TEST_F(CurlWebTest, OnlyImagesBecomePictures) {
  struct Case {
    const char* path;
    bool picture;
  };
  for (const Case c : {Case{"/png", true}, Case{"/html", false}, Case{"/status/404", false}}) {
    bool done = false;
    Picture picture;
    web.DownloadPicture(server.Url(c.path), [&](const WebResponse&, Picture p) {
      done = true;
      picture = std::move(p);
    });
    ASSERT_TRUE(PollUntil(web, [&] { return done; })) << c.path;
    EXPECT_EQ(picture != nullptr, c.picture) << c.path;
    if (picture) {
      EXPECT_EQ(picture->bytes.size(), 16u);
      EXPECT_EQ(picture->source, server.Url(c.path));
    }
  }
}

TEST(ImageSignatures, RecognisesTheFourFormatsOnly) {
  auto bytes = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_TRUE(LooksLikeImage(bytes(std::string("\x89PNG\r\n\x1a\n", 8))));
  EXPECT_TRUE(LooksLikeImage(bytes("\xff\xd8\xff\xe0")));
  EXPECT_TRUE(LooksLikeImage(bytes("GIF89a..")));
  EXPECT_TRUE(LooksLikeImage(bytes(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16))));
  EXPECT_FALSE(LooksLikeImage(bytes(std::string("RIFF\x10\0\0\0WAVEfmt ", 16))));
  EXPECT_FALSE(LooksLikeImage(bytes("\x89PN")));
  EXPECT_FALSE(LooksLikeImage(bytes("<html>")));
  EXPECT_FALSE(LooksLikeImage({}));
}

TEST_F(CurlWebTest, GetSyncReportsStatusAndReadsAtMostMaxBytes) {
  const SyncWebResult big = web.GetSync(server.Url("/big"), 5, 80);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::string(80, 'x'));

  const SyncWebResult page = web.GetSync(server.Url("/status/298"), 5, 80);
  EXPECT_EQ(page.status, 298);
  EXPECT_EQ(page.body, "status page");

  const SyncWebResult none =
      web.GetSync("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", 5, 80);
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.body.empty());
}

TEST_F(CurlWebTest, PingCompletesOnlyWhenTheAddressAnswers) {
  CurlWebOptions tcpOnly;
  tcpOnly.allowIcmpEcho = false;
  CurlWebRequests tcpWeb(tcpOnly);

  auto open = tcpWeb.Ping("127.0.0.1:" + std::to_string(server.Port()));
  auto closed = tcpWeb.Ping("127.0.0.1:" + std::to_string(ClosedPort()));
  auto malformed = tcpWeb.Ping("127.0.0.1/../x");
  EXPECT_FALSE(*open);
  ASSERT_TRUE(PollUntil(tcpWeb, [&] { return tcpWeb.InFlight() == 0; }));
  EXPECT_TRUE(*open);
  EXPECT_FALSE(*closed);
  EXPECT_FALSE(*malformed);

  // With echo sockets allowed, whichever way this machine permits must work.
  auto either = web.Ping("127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_TRUE(PollUntil(web, [&] { return *either; }));
}

}  // namespace
}  // namespace qv
