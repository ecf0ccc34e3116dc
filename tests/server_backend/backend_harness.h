#pragma once
// BackendCore with everything stepped by hand: the storage worker runs only
// when the test pumps it, posted answers queue up until then, and the clock
// is a number the test moves. Storage is a fresh SQLite file per test.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/server/backend/backend.h"
#include "qv/server/storage/storage.h"

namespace qv::test {

struct FakeSink : server::ConnectionSink {
  std::vector<std::string> sent;
  bool closed = false;
  void Send(std::string text) override { sent.push_back(std::move(text)); }
  void Close() override { closed = true; }
};

class BackendHarness {
 public:
  explicit BackendHarness(server::BackendOptions options = {},
                          server::StorageWorkerOptions workerOptions = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_backend_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    storage = server::OpenStorage("sqlite:" + (dir_ / "test.db").string());
    storage->Migrate();
    worker = std::make_unique<server::StorageWorker>(std::vector<server::Storage*>{storage.get()},
                                                     /*threaded=*/false, workerOptions);
    core = std::make_unique<server::BackendCore>(
        options, *worker,
        [this](std::function<void()> fn) {
          ++posts;
          posted_.push_back(std::move(fn));
        },
        [this] { return nowMs; });
  }
  ~BackendHarness() {
    core.reset();
    worker.reset();
    storage.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct Conn {
    uint64_t id;
    std::shared_ptr<FakeSink> sink;
  };
  Conn Connect() {
    auto sink = std::make_shared<FakeSink>();
    return {core->Connect(sink), sink};
  }

  // Runs storage jobs and posted answers until nothing is left.
  void Pump() {
    for (;;) {
      std::size_t ran = worker->RunPending();
      std::deque<std::function<void()>> now;
      now.swap(posted_);
      for (auto& fn : now)
        fn();
      if (ran == 0 && now.empty())
        return;
    }
  }

  // Sends one request and returns its answer (parsed), pumping until it comes.
  nlohmann::json Request(const Conn& c, const std::string& op,
                         nlohmann::json args = nlohmann::json::object()) {
    int64_t id = nextId_++;
    std::size_t before = c.sink->sent.size();
    core->Receive(c.id, nlohmann::json{{"id", id}, {"op", op}, {"args", args}}.dump());
    Pump();
    for (std::size_t i = before; i < c.sink->sent.size(); ++i) {
      auto j = nlohmann::json::parse(c.sink->sent[i]);
      if (j.value("id", nlohmann::json()) == id)
        return j;
    }
    ADD_FAILURE() << "no answer to " << op;
    return nullptr;
  }

  nlohmann::json Event(const Conn& c, const std::string& key,
                       nlohmann::json attributes = nlohmann::json::object()) {
    return Request(c, "logEvent", {{"eventKey", key}, {"attributes", attributes}});
  }

  // Signs a fresh connection in with a new device; returns the answer.
  nlohmann::json SignInDevice(const Conn& c, const std::string& device,
                              const std::string& secret = "secret-0123456789",
                              const std::string& name = "Guest 12345") {
    return Request(c, "authenticateDevice",
                   {{"displayName", name}, {"deviceId", device}, {"deviceSecret", secret}});
  }

  std::unique_ptr<server::Storage> storage;
  std::unique_ptr<server::StorageWorker> worker;
  std::unique_ptr<server::BackendCore> core;
  int64_t nowMs = 1'700'000'000'000;
  std::size_t posts = 0;  // hand-overs to the network thread

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::deque<std::function<void()>> posted_;
  int64_t nextId_ = 1;
};

inline std::string ErrorCode(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.value("error", false))
    return "";
  return answer["errors"].value("code", "");
}

}  // namespace qv::test
