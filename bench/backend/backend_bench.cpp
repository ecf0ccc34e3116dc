// Load on the backend: N WebSocket clients in this process, on loopback,
// each signed in with its own device, alternating "loadPlayerStats" and
// "savePlayerStats" as fast as answers come back, against a real server with
// SQLite in a temporary directory. Prints requests per second and latency
// percentiles; asserts nothing.
//
//   backend_bench [clients=32] [seconds=5]

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qv/server/app/server_app.h"
#include "qv/server/backend/backend.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  std::vector<double> latenciesMs;
  std::size_t errors = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, int index, int port, Clock::time_point end, Stats& stats)
      : ws_(io), index_(index), port_(port), end_(end), stats_(stats) {}

  void Start() {
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
        [self = shared_from_this()](beast::error_code ec) {
          if (ec)
            return self->Fail("connect");
          self->ws_.async_handshake("127.0.0.1", "/backend", [self](beast::error_code ec) {
            if (ec)
              return self->Fail("handshake");
            self->ws_.text(true);
            self->Send(nlohmann::json{{"id", 0},
                                      {"op", "authenticateDevice"},
                                      {"args",
                                       {{"displayName", "Bench " + std::to_string(self->index_)},
                                        {"deviceId", "bench-" + std::to_string(self->index_)},
                                        {"deviceSecret", "bench-secret-0123456789"}}}}
                           .dump(),
                       false);
          });
        });
  }

 private:
  void Fail(const char* what) {
    std::fprintf(stderr, "client %d: %s failed\n", index_, what);
    ++stats_.errors;
  }

  void Send(std::string text, bool timed) {
    out_ = std::move(text);
    timed_ = timed;
    sentAt_ = Clock::now();
    ws_.async_write(asio::buffer(out_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec)
                        return self->Fail("write");
                      self->ws_.async_read(self->in_, [self](beast::error_code ec, std::size_t) {
                        if (ec)
                          return self->Fail("read");
                        self->OnAnswer();
                      });
                    });
  }

  void OnAnswer() {
    auto now = Clock::now();
    auto answer = nlohmann::json::parse(beast::buffers_to_string(in_.data()), nullptr, false);
    in_.consume(in_.size());
    if (!answer.is_object() || answer.value("error", true))
      ++stats_.errors;
    if (timed_) {
      stats_.latenciesMs.push_back(
          std::chrono::duration<double, std::milli>(now - sentAt_).count());
    }
    if (now >= end_) {
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {});
      return;
    }
    ++n_;
    nlohmann::json args;
    if (n_ % 2 == 1) {
      args = {{"eventKey", "loadPlayerStats"}};
    } else {
      args = {{"eventKey", "savePlayerStats"},
              {"attributes",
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
    Send(nlohmann::json{{"id", n_}, {"op", "logEvent"}, {"args", args}}.dump(), true);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::string out_;
  int index_;
  int port_;
  Clock::time_point end_;
  Stats& stats_;
  int n_ = 0;
  bool timed_ = false;
  Clock::time_point sentAt_;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty())
    return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  int clients = std::clamp(argc > 1 ? std::atoi(argv[1]) : 32, 1, 512);
  int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 5, 1, 60);
  spdlog::set_level(spdlog::level::warn);

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qv_backend_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  qv::server::ServerConfig config;
  config.dataDir = dir.string();
  config.backendPort = 0;
  config.httpPort = 0;
  config.wordsPort = 0;
  // The benchmark measures the server, not its flood protection.
  config.rateLimit.messagesPerSecond = 1e9;
  config.rateLimit.burst = 1e9;
  qv::server::ServerApp app(config);
  app.Start();

  asio::io_context io;
  Stats stats;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < clients; ++i) {
    std::make_shared<Client>(io, i, app.BackendPort(), end, stats)->Start();
  }
  io.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t commits = app.Backend().Worker().Commits();
  std::size_t saves = app.Backend().Worker().SavesCommitted();
  app.Stop();
  fs::remove_all(dir);

  std::size_t n = stats.latenciesMs.size();
  std::printf("backend: %d clients, %.1f s, SQLite, load/save alternating\n", clients, elapsed);
  std::printf("  requests     %zu (%zu errors)\n", n, stats.errors);
  std::printf("  throughput   %.0f req/s\n", static_cast<double>(n) / elapsed);
  std::printf("  latency p50  %.2f ms\n", Percentile(stats.latenciesMs, 0.50));
  std::printf("  latency p99  %.2f ms\n", Percentile(stats.latenciesMs, 0.99));
  std::printf("  saves/commit %.1f (%zu commits)\n",
              commits ? static_cast<double>(saves) / static_cast<double>(commits) : 0.0, commits);
  return 0;
}
