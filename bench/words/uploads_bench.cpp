// Word uploads stored per second and their latency, and tips served per
// second. Uploads are measured twice, into a real SQLite file each with group
// commit on the storage thread, half of them from signed-in accounts (so the
// per-account votes and the learning tallies are written too):
//   handler only  the upload service as the HTTPS server hands it a parsed
//                 request (latency: handed over -> stored and answered);
//   over HTTPS    the word service's own HTTPS server on one network thread,
//                 real TLS clients on threads of their own posting JSON over
//                 keep-alive connections as devices do (latency: due to be
//                 sent -> answer read by the client).
// Arrivals are at a steady offered rate. Figures only, no limits.
//
//   uploads_bench [uploads] [offered per second] [--connections N (256)]
//                 [--server-cpu C] [--no-https] [--no-overlap-sync]
// --no-overlap-sync syncs each commit before the next group runs (the
// baseline of the storage thread's overlapped sync).
// --server-cpu pins the network and storage threads to core C and keeps the
// clients off it, so the figures are one server core's.

#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/protocol/categories.h"
#include "qv/server/common/crypto.h"
#include "qv/server/common/http_server.h"
#include "qv/server/storage/storage.h"
#include "qv/server/words/hints_service.h"
#include "qv/server/words/tls_cert.h"
#include "qv/server/words/word_uploads.h"
#include "tls_connection.h"

using namespace qv::server;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
const qv::proto::Category& CategoryOf(int i) {
  return qv::proto::kCategories[static_cast<size_t>(i) % qv::proto::kCategories.size()];
}
const char* kWords[] = {"Lion", "Lamp", "Lily", "Lawyer", "Laos", "Lemur", "Lute", "Lime"};

std::string Body(int i) {
  return std::string(R"({"name":")") + kWords[i % 8] + R"(","word":"L","upVote":)" +
         std::to_string(i % 6) + R"(,"downVote":)" + std::to_string((i / 6) % 3) +
         R"(,"language":"English","createdBy":"Game"})";
}

// A database of 500 signed-in players and the upload service over it.
struct Fixture {
  Fixture(const fs::path& file, bool overlapSync) {
    storage = OpenStorage("sqlite:" + file.string());
    storage->Migrate();
    for (int i = 0; i < 500; ++i) {
      const Account a = storage->CreateAccount("P" + std::to_string(i), false);
      tokens.push_back(RandomToken());
      storage->SaveSession({Sha256Hex(tokens.back()), a.userId, kNow, kNow + 3'600'000'000});
    }
    StorageWorkerOptions wo;
    wo.overlapSync = overlapSync;
    worker = std::make_unique<StorageWorker>(std::vector<Storage*>{storage.get()},
                                             /*threaded=*/true, wo);
    WordUploadOptions o;
    o.uploadsPerSecond = 1e9;  // every upload comes from one address
    o.burst = 1e9;
    service =
        std::make_shared<WordUploadService>(o, *worker, nullptr, nullptr, [] { return kNow; });
  }
  // Even uploads carry a player's session.
  const std::string* Token(int i) const {
    return i % 2 == 0 ? &tokens[static_cast<size_t>(i / 2) % tokens.size()] : nullptr;
  }
  size_t Finish() {
    worker->Stop();
    return storage->ListWordUploads(10'000'000).size();
  }

  std::unique_ptr<Storage> storage;
  std::vector<std::string> tokens;
  std::unique_ptr<StorageWorker> worker;
  std::shared_ptr<WordUploadService> service;
};

struct Figures {
  double seconds = 0;
  std::vector<double> latencyMs;
  int failed = 0;
  size_t rows = 0;
  double networkCpuSeconds = -1;
};

void Print(const char* mode, int total, double rate, Figures& f) {
  std::sort(f.latencyMs.begin(), f.latencyMs.end());
  auto pct = [&](double p) {
    return f.latencyMs.empty()
               ? 0.0
               : f.latencyMs[static_cast<size_t>(p * static_cast<double>(f.latencyMs.size() - 1))];
  };
  std::printf("%-13s %9.0f %9.0f %8.2f %8.2f %8.2f %7d %9zu", mode, rate, total / f.seconds,
              pct(0.5), pct(0.99), f.latencyMs.empty() ? 0.0 : f.latencyMs.back(), f.failed,
              f.rows);
  if (f.networkCpuSeconds >= 0)
    std::printf("   network thread %.0f%% of a core, %.1f us an upload",
                100 * f.networkCpuSeconds / f.seconds, 1e6 * f.networkCpuSeconds / total);
  std::printf("\n");
}

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0)
    return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Figures HandlerOnly(Fixture& fx, int total, double rate) {
  Figures f;
  f.latencyMs.resize(static_cast<size_t>(total));
  std::atomic<int> done{0}, failed{0};
  std::mutex m;
  std::condition_variable cv;
  // This thread is the network thread: it hands the uploads over as they
  // arrive.
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    HttpRequest r;
    r.method = "POST";
    r.remoteAddress = "127.0.0.1";
    r.body = Body(i);
    if (const std::string* token = fx.Token(i))
      r.headers["authorization"] = "Bearer " + *token;
    const auto sent = Clock::now();
    fx.service->Handle(std::string(CategoryOf(i).name), r, [&, i, sent](HttpResponse a) {
      f.latencyMs[static_cast<size_t>(i)] =
          std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      if (a.status != 200 && failed.fetch_add(1) < 5)
        std::fprintf(stderr, "upload %d: %d %s\n", i, a.status, a.body.c_str());
      if (done.fetch_add(1) + 1 == total) {
        std::lock_guard lock(m);
        cv.notify_one();
      }
    });
    // Arrivals at a steady rate, so latency is not queueing behind the
    // whole run; the network thread yields the core while it waits.
    const auto due = start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / rate));
    while (Clock::now() < due)
      std::this_thread::yield();
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done.load() == total; });
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.failed = failed.load();
  f.rows = fx.Finish();
  return f;
}

// Upload i is due at start + i / rate and goes out on connection
// i % connections, which sends its uploads one after another.
Figures OverHttps(Fixture& fx, const fs::path& dir, int total, double rate, int connections,
                  const cpu_set_t* clientCpus) {
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  EnsureSelfSignedCertificate(cert, key, {"127.0.0.1"});
  auto routes = std::make_shared<HttpRoutes>();
  fx.service->AddRoutes(*routes);
  boost::asio::io_context io(1);
  HttpServerOptions so;
  so.name = "words";
  so.certFile = cert;
  so.keyFile = key;
  HttpServer http(io, so, routes);
  http.Start();
  auto work = boost::asio::make_work_guard(io);
  std::thread network([&io] { io.run(); });
  if (clientCpus)
    sched_setaffinity(0, sizeof *clientCpus, clientCpus);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, cert.c_str(), nullptr);

  Figures f;
  f.latencyMs.assign(static_cast<size_t>(total), 0);
  std::atomic<int> failed{0};
  // Every connection is open (handshake done) before the clock starts.
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  std::vector<std::thread> clients;
  for (int k = 0; k < connections; ++k)
    clients.emplace_back([&, k] {
      auto c = std::make_unique<qv::bench::TlsConnection>(ctx, http.Port());
      connected.fetch_add(1);
      while (!go.load())
        std::this_thread::yield();
      for (int i = k; i < total; i += connections) {
        const auto due = start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / rate));
        std::this_thread::sleep_until(due);
        std::string headers;
        if (const std::string* token = fx.Token(i))
          headers = "Authorization: Bearer " + *token + "\r\n";
        int status =
            c->ok()
                ? c->Post(WordUploadOptions{}.pathPrefix + std::string(CategoryOf(i).uploadPath),
                          headers, Body(i))
                : 0;
        f.latencyMs[static_cast<size_t>(i)] =
            std::chrono::duration<double, std::milli>(Clock::now() - due).count();
        if (status != 200 && failed.fetch_add(1) < 5)
          std::fprintf(stderr, "upload %d over HTTPS: %d %s\n", i, status, c->body().c_str());
        if (status == 0)
          c = std::make_unique<qv::bench::TlsConnection>(ctx, http.Port());
      }
    });
  while (connected.load() < connections)
    std::this_thread::yield();
  const double cpu0 = ThreadCpuSeconds(network.native_handle());
  start = Clock::now();
  go.store(true);
  for (auto& t : clients)
    t.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.networkCpuSeconds = ThreadCpuSeconds(network.native_handle()) - cpu0;
  boost::asio::post(io, [&] { http.Stop(); });
  work.reset();
  io.stop();
  network.join();
  SSL_CTX_free(ctx);
  f.failed = failed.load();
  f.rows = fx.Finish();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int total = 100'000;
  double rate = 10'000;
  int connections = 256;
  int serverCpu = -1;
  bool noHttps = false;
  bool noOverlap = false;
  CLI::App app{"Word uploads stored per second, handler only and over HTTPS, and tips served"};
  app.add_option("uploads", total, "uploads in each run")->check(CLI::Range(1, 10'000'000));
  app.add_option("rate", rate, "uploads offered per second")->check(CLI::Range(1.0, 1e7));
  app.add_option("--connections", connections, "HTTPS keep-alive connections, a thread each")
      ->check(CLI::Range(1, 512));
  app.add_option("--server-cpu", serverCpu, "core for the network and storage threads");
  app.add_flag("--no-https", noHttps, "measure the handler only");
  app.add_flag("--no-overlap-sync", noOverlap, "sync each commit before the next group runs");
  CLI11_PARSE(app, argc, argv);

  cpu_set_t all, server, clients;
  sched_getaffinity(0, sizeof all, &all);
  clients = all;
  if (serverCpu >= 0) {
    CPU_ZERO(&server);
    CPU_SET(serverCpu, &server);
    CPU_CLR(serverCpu, &clients);
    if (CPU_COUNT(&clients) == 0)
      clients = all;
    // Threads started from now on (storage, network) stay on the server core.
    sched_setaffinity(0, sizeof server, &server);
  }

  const auto dir = fs::temp_directory_path() / ("qv-uploads-bench-" + RandomHex(4));
  fs::create_directories(dir);
  std::printf(
      "%d uploads a run, offered at %.0f/s, sync %s%s\n", total, rate,
      noOverlap ? "in each commit" : "overlapping the next group",
      serverCpu >= 0 ? (", server threads on core " + std::to_string(serverCpu)).c_str() : "");
  std::printf("%-13s %9s %9s %8s %8s %8s %7s %9s\n", "mode", "offered/s", "stored/s", "p50 ms",
              "p99 ms", "max ms", "failed", "rows");
  {
    Fixture fx(dir / "handler.db", !noOverlap);
    Figures f = HandlerOnly(fx, total, rate);
    Print("handler only", total, rate, f);
  }
  if (!noHttps) {
    Fixture fx(dir / "https.db", !noOverlap);
    Figures f = OverHttps(fx, dir, total, rate, connections, serverCpu >= 0 ? &clients : nullptr);
    Print("over HTTPS", total, rate, f);
    std::printf("(over HTTPS: %d keep-alive TLS connections, each on a client thread)\n",
                connections);
  }
  sched_setaffinity(0, sizeof all, &all);

  // Tips: one thread, as the network thread answers them.
  auto hints = HintsService::FromDirectory(QV_WORD_DATA_DIR, 1);
  HttpRequest h;
  const int tips = 500'000;
  size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < tips; ++i) {
    h.query = i % 2 ? "language=1" : "language=0";
    bytes += hints->Hint(h).body.size();
  }
  const double ts = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("tips: %d answered in %.2f s = %.0f/s on one core (%.0f bytes each)\n", tips, ts,
              tips / ts, static_cast<double>(bytes) / tips);
  fs::remove_all(dir);
  return 0;
}
