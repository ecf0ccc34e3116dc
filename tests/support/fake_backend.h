#pragma once
// FakeBackend: a BackendService that keeps everything in the test's hands.
//
// Request() records the operation and its arguments (Requests()). A request
// is answered either later by the test (Answer / AnswerError, oldest pending
// request of that operation first) or at once from a standing table
// (AutoAnswer, by operation, optionally computed from the arguments). Like
// the real transport it never calls back inside Request(): answers,
// notifications (Push) and availability changes (SetAvailable) are all
// delivered at the next Poll(), in the order they were made.

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qv/platform/backend.h"

namespace qv::test {

class FakeBackend : public BackendService {
 public:
  struct Call {
    std::string op;
    nlohmann::json args;
  };
  using AnswerFn = std::function<BackendResponse(const nlohmann::json& args)>;

  static BackendResponse Ok(nlohmann::json data = nlohmann::json::object()) {
    BackendResponse r;
    r.data = std::move(data);
    return r;
  }
  static BackendResponse Error(nlohmann::json errors = {{"code", "ERROR"}}) {
    BackendResponse r;
    r.hasErrors = true;
    r.errors = std::move(errors);
    return r;
  }

  explicit FakeBackend(bool available = true) : available_(available) {}

  void Request(const std::string& op, nlohmann::json args, BackendCallback cb) override;
  void disconnect() override;
  bool IsAvailable() const override { return available_; }
  void Poll() override;

  // Answers the oldest pending request of op; false when none is pending.
  bool Answer(const std::string& op, BackendResponse response);
  bool AnswerError(const std::string& op, nlohmann::json errors = {{"code", "ERROR"}}) {
    return Answer(op, Error(std::move(errors)));
  }
  void AutoAnswer(const std::string& op, BackendResponse response);
  void AutoAnswer(const std::string& op, AnswerFn fn) { table_[op] = std::move(fn); }
  // Pushes a notification as the server would.
  void Push(const std::string& name, nlohmann::json data);
  // Changes availability; the isAvailable signal fires at the next Poll().
  void SetAvailable(bool available);

  const std::vector<Call>& Requests() const { return calls_; }
  // The recorded requests of one operation, in order.
  std::vector<nlohmann::json> ArgsOf(const std::string& op) const;
  size_t CountOf(const std::string& op) const { return ArgsOf(op).size(); }
  size_t PendingCount() const { return pending_.size(); }
  int disconnectCount = 0;

 private:
  struct Pending {
    std::string op;
    nlohmann::json args;
    BackendCallback cb;
  };
  std::vector<Call> calls_;
  std::deque<Pending> pending_;
  std::map<std::string, AnswerFn> table_;
  std::vector<std::function<void()>> ready_;
  bool available_;
};

}  // namespace qv::test
