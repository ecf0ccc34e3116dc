#pragma once
// A small HTTP/1.1 server with keep-alive, plain or over TLS, that answers
// from a route table. The development pages (plain HTTP) and the word service
// (HTTPS) are both one of these; later features add routes, not servers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qv::server {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;                           // without the '?'
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string remoteAddress;  // the peer's IP address, for rate limits
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse Json(std::string body, int status = 200);
  static HttpResponse Text(std::string body, std::string contentType, int status = 200);
  static HttpResponse Error(int status, std::string message);
};

using HttpReply = std::function<void(HttpResponse)>;
// A handler may answer later (from any thread); reply must be called once.
using HttpHandler = std::function<void(const HttpRequest&, HttpReply)>;

// Exact paths to handlers, per method. An unknown path is 404, a known path
// with another method 405 (with an Allow header).
class HttpRoutes {
 public:
  void Add(const std::string& method, const std::string& path, HttpHandler handler);
  void Get(const std::string& path, std::function<HttpResponse(const HttpRequest&)> handler);
  void Dispatch(const HttpRequest& request, HttpReply reply) const;

 private:
  std::map<std::string, std::map<std::string, HttpHandler>> routes_;
};

struct HttpServerOptions {
  std::string name = "http";  // for the log
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port, read back with Port()
  int64_t maxRequestBytes = 16 * 1024;
  int idleTimeoutSeconds = 30;
  std::string certFile;  // both set: HTTPS
  std::string keyFile;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, HttpServerOptions options,
             std::shared_ptr<const HttpRoutes> routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; throws std::runtime_error when it cannot.
  void Start();
  // Stops accepting; call from the network thread or before it runs.
  void Stop();
  int Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::server
