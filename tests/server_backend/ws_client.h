#pragma once
// A small blocking client for the tests: a WebSocket that speaks the backend's
// JSON messages, and one-shot HTTP and HTTPS requests. Every wait has a
// deadline; nothing sleeps.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::test {

using namespace std::chrono_literals;

class WsClient {
 public:
  // Nullptr when the connection or the upgrade fails.
  static std::unique_ptr<WsClient> Connect(const std::string& host, int port,
                                           const std::string& path = "/backend");
  ~WsClient();

  bool SendText(const std::string& text);
  // The next message, or nullopt at the deadline or when the connection ended.
  std::optional<std::string> Receive(std::chrono::milliseconds deadline = 5s);
  // Sends {"id", "op", "args"} and returns the answer with that id; messages
  // in between (notifications) are kept for Notifications().
  nlohmann::json Request(const std::string& op, nlohmann::json args = nlohmann::json::object(),
                         std::chrono::milliseconds deadline = 5s);
  // True once the server has closed the connection (before the deadline).
  bool WaitClosed(std::chrono::milliseconds deadline = 5s);
  std::vector<nlohmann::json>& Notifications() { return notifications_; }

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int64_t nextId_ = 1;
  std::vector<nlohmann::json> notifications_;
};

struct HttpResult {
  bool ok = false;  // a response arrived
  int status = 0;
  std::string body;
  std::string error;
};

HttpResult HttpRequest(const std::string& host, int port, const std::string& method,
                       const std::string& target, const std::string& body = "");
// HTTPS that trusts exactly caFile and checks the host name against it.
HttpResult HttpsGet(const std::string& host, int port, const std::string& target,
                    const std::string& caFile);

}  // namespace qv::test
