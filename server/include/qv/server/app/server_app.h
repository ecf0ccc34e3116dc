#pragma once
// quorvela-server as one object: it owns the network thread, the storage and
// its worker, and every service (backend WebSocket, development HTTP pages,
// word service). main() and the tests start and stop it the same way; the
// relay joins as one more member when it lands.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/server/common/config.h"
#include "qv/server/common/http_server.h"
#include "qv/server/common/metrics.h"
#include "qv/server/relay/relay_config.h"
#include "qv/server/storage/storage.h"

namespace qv::server {

class BackendCore;
class MatchFactory;

class ServerApp {
 public:
  // Without a storage, Start() opens config.storage.
  explicit ServerApp(ServerConfig config, std::unique_ptr<Storage> storage = nullptr);
  ~ServerApp();
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  // Creates the data directory, secret and certificate when missing, opens
  // storage, binds every service and starts the threads. Throws
  // std::runtime_error with a message for the operator when it cannot.
  void Start();
  // Stops accepting and joins the threads; queued saves are finished first.
  void Stop();

  // The ports actually bound (useful with port 0).
  int BackendPort() const;
  int HttpPort() const;
  int WordsPort() const;
  int RelayPort() const;  // the first shard's
  std::vector<int> RelayPorts() const;
  // One line per service, e.g. "backend ws://127.0.0.1:4010/backend".
  std::vector<std::string> Endpoints() const;

  const ServerConfig& Config() const { return config_; }
  // Tables later features extend; add to them before Start().
  HttpRoutes& DevRoutes() { return *devRoutes_; }
  HttpRoutes& WordRoutes() { return *wordRoutes_; }
  // Valid after Start(); use it from the network thread (Push is thread-safe).
  BackendCore& Backend();
  // Turns players into a found match; valid after Start().
  MatchFactory& Matches();
  // The figures served on /metrics; features add collectors before Start().
  MetricsRegistry& Metrics();

  // Features that add operations or events to the backend register an
  // installer before Start(); each runs once the backend and the relay
  // exist, before anything listens.
  using Installer = std::function<void(ServerApp&)>;
  void AddInstaller(Installer installer) { installers_.push_back(std::move(installer)); }

 private:
  struct Impl;
  ServerConfig config_;
  std::unique_ptr<Storage> storage_;
  std::shared_ptr<HttpRoutes> devRoutes_;
  std::shared_ptr<HttpRoutes> wordRoutes_;
  std::unique_ptr<Impl> impl_;
  std::vector<Installer> installers_;
  std::shared_ptr<std::function<void()>> learnedRearm_;

  void StartRelay();
  void StartShards(const std::string& prefix);
  void StartRelayProcess();
  void RunNetworkThread();
  void InstallOperationsRoutes();
  void AddOperationsRoutes();
  relay::RelayConfig RelayConfigFromSettings() const;
};

// "/connectivity": the page the game's connectivity check reads.
void AddConnectivityRoute(HttpRoutes& routes);

}  // namespace qv::server
