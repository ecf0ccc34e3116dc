#pragma once
// The backend's WebSocket listener: accepts upgrades on one path, hands every
// text message to BackendCore and writes its answers back in order. Beast
// stays inside ws_server.cpp.

#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace qv::server {

class BackendCore;

struct WsServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port, read back with Port()
  std::string path = "/backend";
  std::size_t maxMessageBytes = 64 * 1024;
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;  // unsent answers before we drop a slow reader
};

class WsServer {
 public:
  // All of core's calls happen on io's (single) thread.
  WsServer(boost::asio::io_context& io, WsServerOptions options, std::shared_ptr<BackendCore> core);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  void Start();  // binds; throws std::runtime_error when it cannot
  void Stop();   // stops accepting
  int Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::server
