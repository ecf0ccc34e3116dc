// The bots' word request end to end over HTTPS: the word service's own HTTP
// server with TLS (one server thread, 127.0.0.1, a free port, a self-signed
// certificate made for the run) routing "/v1/npat/main" to the handler over
// the real index, and K keep-alive connections on client threads of their
// own, each sending the next request as soon as the last is answered.
// Prints requests per second, latency percentiles and the server thread's
// CPU; asserts nothing.
//
//   words_https_bench                                  # 16 connections, 5 s
//   words_https_bench --connections 64 --seconds 10
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qv/protocol/text_units.h"
#include "qv/server/common/http_server.h"
#include "qv/server/wordindex/letters.h"
#include "qv/server/wordindex/word_service_handler.h"
#include "qv/server/words/tls_cert.h"
#include "tls_connection.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

struct Options {
  int connections = 16;
  double seconds = 5;
  double warmupSeconds = 1;
};

// Nanoseconds on the steady clock, counted from that clock's own epoch. Wall-clock changes can't
// bend a latency, and main can turn a window edge back into a time_point to sleep until.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// CPU time the given thread has used since it began, so a caller subtracts two readings to get the
// use in between. The thread must not be joined yet, as its handle is needed to find the clock.
// Returns 0 when the clock can't be read.
double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0)
    return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Every wheel letter of both languages, percent-encoded as the game sends it,
// for each round.
std::vector<std::string> Targets() {
  std::vector<std::string> targets;
  for (int l = 0; l < wordindex::kLanguageCount; ++l) {
    auto language = static_cast<wordindex::Language>(l);
    for (int letter = 0; letter < wordindex::LetterCount(language); ++letter) {
      const std::string encoded = PercentEncode(wordindex::LetterText(language, letter));
      for (const char* round : {"A", "B", "C"})
        targets.push_back("/v1/npat/main?word=" + encoded + "&round=" + round +
                          "&language=" + std::to_string(l));
    }
  }
  return targets;
}

// One per client thread, which alone writes it while running. It needs no lock because main adds
// the tallies up only after joining the threads.
struct Tally {
  uint64_t ok = 0, notOk = 0, failures = 0;
  std::vector<int64_t> latencyNs;  // of requests answered inside the measured window
};

// The edges are plain integers because main sets them before any client starts and never changes
// them afterwards. Only stop changes while clients run, so only it is atomic.
struct Window {
  std::atomic<bool> stop{false};
  int64_t fromNs = 0, toNs = 0;
};

// The outer loop opens a connection and the inner one sends requests over it until stop is set or
// one fails. Stop is looked at between requests, so a client finishes the one in hand first.
// Targets, window and tally are held by reference and must outlive the thread.
void Client(SSL_CTX* ctx, int port, const std::vector<std::string>& targets, Window& window,
            Tally& tally, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, targets.size() - 1);
  // Room for 262144 latencies, 2 MiB per client, so that growing the vector rarely disturbs the
  // timing.
  tally.latencyNs.reserve(1 << 18);
  while (!window.stop.load(std::memory_order_relaxed)) {
    bench::TlsConnection c(ctx, port);
    if (!c.ok()) {
      tally.failures++;
      // Keeps a client that can't connect from spinning and taking CPU from the server thread
      // being measured.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    while (!window.stop.load(std::memory_order_relaxed)) {
      int64_t start = NowNs();
      int status = c.Get(targets[pick(rng)]);
      int64_t end = NowNs();
      // A status of 0 counts as a failed connection and not as an answer. Failures are counted
      // during the warm-up too, unlike the answers below.
      if (status == 0) {
        tally.failures++;
        break;  // reconnect
      }
      // A request counts only if it both starts and ends inside the window. With a window from 1 s
      // to 6 s, one running from 0.9 s to 1.1 s is dropped, and so is one ending at 6.1 s.
      if (start >= window.fromNs && end <= window.toNs) {
        (status == 200 ? tally.ok : tally.notOk)++;
        tally.latencyNs.push_back(end - start);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"Bot-word requests over HTTPS against one server thread"};
  app.add_option("--connections", opt.connections, "keep-alive connections, a thread each")
      ->check(CLI::Range(1, 512));
  app.add_option("--seconds", opt.seconds, "measured time")->check(CLI::Range(0.5, 120.0));
  app.add_option("--warmup-seconds", opt.warmupSeconds, "load before measuring")
      ->check(CLI::Range(0.0, 30.0));
  CLI11_PARSE(app, argc, argv);

  std::string error;
  auto loaded = wordindex::WordIndex::LoadFile(QV_WORD_INDEX_FILE, &error);
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s: %s\n", QV_WORD_INDEX_FILE, error.c_str());
    return 1;
  }
  auto index = std::make_shared<const wordindex::WordIndex>(std::move(*loaded));

  // A certificate of the run's own in a private scratch directory.
  char dirTemplate[] = "/tmp/qv-words-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  server::EnsureSelfSignedCertificate(cert, key, {"127.0.0.1"});

  // The same route the server installs for the bots' words.
  auto routes = std::make_shared<server::HttpRoutes>();
  auto handler = std::make_shared<wordindex::WordServiceHandler>(index, 42);
  routes->Get(std::string(wordindex::WordServiceHandler::kPath),
              [handler](const server::HttpRequest& request) {
                auto answer = handler->Handle(request.target);
                auto response = server::HttpResponse::Text(answer.body, "application/json");
                response.status = answer.status;
                return response;
              });

  boost::asio::io_context io(1);
  server::HttpServerOptions so;
  so.name = "words";
  so.certFile = cert;
  so.keyFile = key;
  server::HttpServer http(io, so, routes);
  http.Start();
  // Keeps io.run() from returning, and the server thread from ending, whenever no work is pending.
  auto work = boost::asio::make_work_guard(io);
  std::thread serverThread([&io] { io.run(); });

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, cert.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "cannot trust %s\n", cert.c_str());
    return 1;
  }

  auto targets = Targets();
  Window window;
  // Set before the clients start, since they read it without a lock. By default measuring begins 1
  // s from now and ends 5 s later.
  window.fromNs = NowNs() + static_cast<int64_t>(opt.warmupSeconds * 1e9);
  window.toNs = window.fromNs + static_cast<int64_t>(opt.seconds * 1e9);
  // Sized once and never grown, because each client holds a reference to its own element.
  std::vector<Tally> tallies(static_cast<size_t>(opt.connections));
  std::vector<std::thread> clients;
  for (int i = 0; i < opt.connections; ++i)
    clients.emplace_back(Client, ctx, http.Port(), std::cref(targets), std::ref(window),
                         std::ref(tallies[static_cast<size_t>(i)]),
                         100u + static_cast<unsigned>(i));

  std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(window.fromNs)));
  // Read at the window's edges, so the CPU spent on the warm-up and its TLS handshakes is left
  // out.
  const double cpu0 = ThreadCpuSeconds(serverThread.native_handle());
  std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(window.toNs)));
  const double cpu1 = ThreadCpuSeconds(serverThread.native_handle());
  window.stop.store(true);
  for (auto& t : clients)
    t.join();
  boost::asio::post(io, [&] { http.Stop(); });
  work.reset();
  io.stop();
  serverThread.join();
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);

  Tally sum;
  for (auto& t : tallies) {
    sum.ok += t.ok;
    sum.notOk += t.notOk;
    sum.failures += t.failures;
    sum.latencyNs.insert(sum.latencyNs.end(), t.latencyNs.begin(), t.latencyNs.end());
  }
  // Latency in milliseconds at rank q, rounded down: for 1000 samples and q 0.99, 0.99 * 999 =
  // 989.01 picks index 989. nth_element reorders the samples, which does no harm as every call
  // selects afresh. Gives 0 when there are none.
  auto quantile = [&](double q) {
    if (sum.latencyNs.empty())
      return 0.0;
    auto k = static_cast<size_t>(q * static_cast<double>(sum.latencyNs.size() - 1));
    std::nth_element(sum.latencyNs.begin(), sum.latencyNs.begin() + static_cast<long>(k),
                     sum.latencyNs.end());
    return static_cast<double>(sum.latencyNs[k]) / 1e6;
  };
  const double answered = static_cast<double>(sum.ok + sum.notOk);
  const double cpu = cpu1 - cpu0;
  std::printf("connections=%d seconds=%.1f targets=%zu (every letter, round and language)\n",
              opt.connections, opt.seconds, targets.size());
  std::printf("requests/s=%.0f answered=%.0f (200: %llu, other: %llu) connection failures=%llu\n",
              answered / opt.seconds, answered, static_cast<unsigned long long>(sum.ok),
              static_cast<unsigned long long>(sum.notOk),
              static_cast<unsigned long long>(sum.failures));
  double p50 = quantile(0.50), p99 = quantile(0.99), max = quantile(1.0);
  std::printf("latency p50=%.3fms p99=%.3fms max=%.3fms\n", p50, p99, max);
  // For example, 2.5 s of CPU in a 5 s window is 50% of a core, and over 50000 answers it is 50 us
  // each. With no answers the last figure is 0 instead of a division by zero.
  std::printf("server thread cpu=%.2fs (%.1f%% of one core) per request=%.1fus\n", cpu,
              100.0 * cpu / opt.seconds, answered > 0 ? 1e6 * cpu / answered : 0.0);
  return 0;
}
