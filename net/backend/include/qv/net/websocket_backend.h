#pragma once
// The hosted backend over its WebSocket endpoint (docs/backend-protocol.md).
// Runs no thread of its own: Poll() runs whatever network work is ready,
// without waiting, and delivers answers, notifications and availability
// changes on the caller's (the main) thread.
//
// A request made while the connection is down waits for it, but only for
// requestWaitSeconds; then it completes with an error answer. Requests on a
// connection that drops complete with an error answer too: nothing is lost
// silently. The connection comes back by itself with growing pauses and
// resumes the session of the last authentication, on the next address of
// the list when the one in use cannot be reached.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/platform/backend.h"
#include "qv/platform/key_value_store.h"

namespace qv {

struct WebSocketBackendOptions {
  std::string url = "ws://127.0.0.1:4010/backend";  // ws:// or wss://
  // Other backend nodes of the same cluster, tried in turn (after url) when
  // the one in use cannot be reached: a node that went away hands its
  // players to the next, where they resume their sessions.
  std::vector<std::string> fallbackUrls;
  // For wss://: the one certificate to trust; empty means the system's store.
  std::string caFile;
  double requestWaitSeconds = 10;  // a request waits this long for a connection
  double answerTimeoutSeconds = 30;
  double connectTimeoutSeconds = 10;
  double firstRetrySeconds = 0.5;  // doubles after each failed attempt
  double maxRetrySeconds = 30;
  size_t maxMessageBytes = 64 * 1024;
  // Seconds on a steady clock; tests replace it to step time themselves.
  std::function<double()> clock;
};

class WebSocketBackend : public BackendService {
 public:
  // secrets keeps the device identity and must outlive the backend.
  WebSocketBackend(WebSocketBackendOptions options, ProtectedStore& secrets);
  ~WebSocketBackend() override;
  WebSocketBackend(const WebSocketBackend&) = delete;
  WebSocketBackend& operator=(const WebSocketBackend&) = delete;

  void Request(const std::string& op, nlohmann::json args, BackendCallback cb) override;
  // Drops the connection and fails what is waiting; the next request (or
  // Connect()) brings the connection back.
  void disconnect() override;
  bool IsAvailable() const override;
  void Poll() override;
  std::string SessionToken() const override;
  // Starts connecting now rather than at the first Poll().
  void Connect();

  // Names of the device identity's entries in the protected store.
  static constexpr const char* kDeviceIdKey = "backend.deviceId";
  static constexpr const char* kDeviceSecretKey = "backend.deviceSecret";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
