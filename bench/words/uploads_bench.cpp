// Word uploads stored per second and their latency, and tips served per
// second. The uploads go through the upload service as the HTTPS server hands
// them over (parsed request in, answer out) into a real SQLite file on the
// storage thread, with group commit; half of them come from signed-in
// accounts, so the per-account votes and the learning tallies are written too.
// Figures only, no limits. Run: uploads_bench [uploads] [offered per second]
// (pin it to one core with taskset -c N to see one core's figure).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/protocol/categories.h"
#include "qv/server/common/crypto.h"
#include "qv/server/storage/storage.h"
#include "qv/server/words/hints_service.h"
#include "qv/server/words/word_uploads.h"

using namespace qv::server;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const double rate = argc > 2 ? std::atof(argv[2]) : 10'000;
  const auto dir = std::filesystem::temp_directory_path() / ("qv-uploads-bench-" + RandomHex(4));
  auto storage = OpenStorage("sqlite:" + (dir / "bench.db").string());
  storage->Migrate();
  // 500 signed-in players.
  std::vector<std::string> tokens;
  const int64_t now = 1'700'000'000'000;
  for (int i = 0; i < 500; ++i) {
    const Account a = storage->CreateAccount("P" + std::to_string(i), false);
    tokens.push_back(RandomToken());
    storage->SaveSession({Sha256Hex(tokens.back()), a.userId, now, now + 3'600'000'000});
  }
  StorageWorker worker(*storage, /*threaded=*/true);
  WordUploadOptions o;
  o.uploadsPerSecond = 1e9;  // the bench is one address
  o.burst = 1e9;
  auto service =
      std::make_shared<WordUploadService>(o, worker, nullptr, nullptr, [&] { return now; });
  const char* words[] = {"Lion", "Lamp", "Lily", "Lawyer", "Laos", "Lemur", "Lute", "Lime"};

  std::vector<double> latencyMs(static_cast<size_t>(total));
  std::atomic<int> done{0};
  std::mutex m;
  std::condition_variable cv;
  // The network thread: one core hands the uploads over as they arrive.
  const auto start = Clock::now();
  for (int i = 0; i < total; ++i) {
    HttpRequest r;
    r.method = "POST";
    r.remoteAddress = "127.0.0.1";
    r.body = std::string(R"({"name":")") + words[i % 8] + R"(","word":"L","upVote":)" +
             std::to_string(i % 6) + R"(,"downVote":)" + std::to_string((i / 6) % 3) +
             R"(,"language":"English","createdBy":"Game"})";
    if (i % 2 == 0)
      r.headers["authorization"] = "Bearer " + tokens[static_cast<size_t>(i / 2) % tokens.size()];
    const auto sent = Clock::now();
    const auto& category =
        qv::proto::kCategories[static_cast<size_t>(i) % qv::proto::kCategories.size()];
    service->Handle(std::string(category.name), r, [&, i, sent](HttpResponse a) {
      latencyMs[static_cast<size_t>(i)] =
          std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      if (a.status != 200)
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  worker.Stop();
  std::sort(latencyMs.begin(), latencyMs.end());
  auto pct = [&](double p) { return latencyMs[static_cast<size_t>(p * (total - 1))]; };
  std::printf("uploads: %d stored in %.2f s = %.0f/s, offered at %.0f/s\n", total, seconds,
              total / seconds, rate);
  std::printf(
      "upload latency (handed over -> stored and answered): p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      pct(0.5), pct(0.99), latencyMs.back());
  std::printf("rows: %zu\n", storage->ListWordUploads(10'000'000).size());

  // Tips: one thread, as the network thread answers them.
  auto hints = HintsService::FromDirectory(QV_WORD_DATA_DIR, 1);
  HttpRequest h;
  h.query = "language=1";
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
  storage.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
