/*
 * Plays the backend for tests: a request is recorded, then answered from a table or held until the
 * test answers it. Replies, pushes and availability changes share one queue and are delivered in
 * order, only when Poll runs.
 */
#include "support/fake_backend.h"

#include <algorithm>

namespace qv::test {

void FakeBackend::Request(const std::string& op, nlohmann::json args, BackendCallback cb) {
  calls_.push_back({op, args});
  if (auto it = table_.find(op); it != table_.end()) {
    // The handler runs at once; only the callback waits for Poll.
    BackendResponse r = it->second(args);
    ready_.push_back([cb = std::move(cb), r = std::move(r)] {
      if (cb)
        cb(r);
    });
    return;
  }
  pending_.push_back({op, std::move(args), std::move(cb)});
}

void FakeBackend::disconnect() {
  ++disconnectCount;
  SetAvailable(false);
}

bool FakeBackend::Answer(const std::string& op, BackendResponse response) {
  // Of several pending requests with the same op, the oldest is answered.
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.op == op; });
  if (it == pending_.end())
    return false;
  ready_.push_back([cb = std::move(it->cb), r = std::move(response)] {
    if (cb)
      cb(r);
  });
  pending_.erase(it);
  return true;
}

void FakeBackend::AutoAnswer(const std::string& op, BackendResponse response) {
  table_[op] = [response](const nlohmann::json&) { return response; };
}

void FakeBackend::Push(const std::string& name, nlohmann::json data) {
  ready_.push_back([this, name, data = std::move(data)] { Notify(name, data); });
}

void FakeBackend::SetAvailable(bool available) {
  ready_.push_back([this, available] {
    // Compared on delivery, so a repeated change emits nothing.
    if (available_ == available)
      return;
    available_ = available;
    isAvailable.Emit(available);
  });
}

std::vector<nlohmann::json> FakeBackend::ArgsOf(const std::string& op) const {
  std::vector<nlohmann::json> out;
  for (auto& c : calls_) {
    if (c.op == op)
      out.push_back(c.args);
  }
  return out;
}

void FakeBackend::Poll() {
  // Emptying the queue first leaves anything the callbacks add for the next Poll.
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& f : ready)
    f();
}

}  // namespace qv::test
