/*
 * Serves HTTP/1.1, plain or over TLS, on Boost.Asio. The acceptor hands each new socket to a
 * session, which reads one request, sends it through the route table and writes the answer before
 * it reads the next. Sessions share the options and the routes read-only, and pending callbacks
 * hold shared pointers that keep their session or the acceptor state alive. Start must have
 * succeeded before the port is known; Stop ends accepting but leaves open sessions to finish.
 */
#include "qv/server/common/http_server.h"

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace qv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpResponse HttpResponse::Json(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Text(std::string body, std::string contentType, int status) {
  HttpResponse r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Error(int status, std::string message) {
  return Text(std::move(message) + "\n", "text/plain; charset=utf-8", status);
}

void HttpRoutes::Add(const std::string& method, const std::string& path, HttpHandler handler) {
  // Adding the same path and method again replaces the earlier handler.
  routes_[path][method] = std::move(handler);
}

// Wraps a handler that returns its answer at once, so that it fits the callback form the table
// stores.
void HttpRoutes::Get(const std::string& path,
                     std::function<HttpResponse(const HttpRequest&)> handler) {
  Add("GET", path, [handler = std::move(handler)](const HttpRequest& req, HttpReply reply) {
    reply(handler(req));
  });
}

// An unknown path gives 404; a known path without the method gives 405 with the path's registered
// methods in Allow. The reply is called here only for these errors, otherwise it is passed on to
// the handler.
void HttpRoutes::Dispatch(const HttpRequest& request, HttpReply reply) const {
  auto path = routes_.find(request.path);
  if (path == routes_.end()) {
    reply(HttpResponse::Error(404, "not found"));
    return;
  }
  auto handler = path->second.find(request.method);
  if (handler == path->second.end()) {
    // HEAD of a GET route is answered by the GET handler; the body is dropped later.
    if (request.method == "HEAD")
      handler = path->second.find("GET");
  }
  if (handler == path->second.end()) {
    std::string allow;
    for (const auto& [method, h] : path->second)
      allow += (allow.empty() ? "" : ", ") + method;
    HttpResponse r = HttpResponse::Error(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    reply(std::move(r));
    return;
  }
  handler->second(request, std::move(reply));
}

namespace {

struct Shared {
  HttpServerOptions options;
  std::shared_ptr<const HttpRoutes> routes;
};

// One connection: read a request, answer it, repeat while keep-alive holds.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The extra arguments build the stream: a socket for plain HTTP, a socket and the TLS context
  // for HTTPS.
  template <class... Args>
  Session(std::shared_ptr<const Shared> shared, Args&&... args)
      : shared_(std::move(shared)), stream_(std::forward<Args>(args)...) {}

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // session. TLS has to finish its handshake, under the idle timeout, before the first read.
  void Run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      DoRead();
    } else {
      beast::get_lowest_layer(stream_).expires_after(Timeout());
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec)
                                  self->DoRead();
                              });
    }
  }

 private:
  std::chrono::seconds Timeout() const {
    return std::chrono::seconds(shared_->options.idleTimeoutSeconds);
  }

  void DoRead() {
    // A Beast parser serves one message, so each request gets a new one. The buffer stays, since
    // it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(static_cast<uint64_t>(shared_->options.maxRequestBytes));
    parser_->header_limit(8 * 1024);
    // The deadline covers the whole read, including the wait for a kept-alive client to send its
    // next request.
    beast::get_lowest_layer(stream_).expires_after(Timeout());
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // The peer closed cleanly between two requests.
    if (ec == http::error::end_of_stream) {
      Shutdown();
      return;
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      HttpResponse r = HttpResponse::Error(413, "request too large");
      // Keep-alive is off because the rest of the oversized request is still unread, and the next
      // read would take it for a new request.
      Write(std::move(r), false, false);
      return;
    }
    if (ec)
      return;  // timeouts, resets and garbage end the connection quietly

    const auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    // Without a question mark find returns npos and substr takes the whole target. "/a?x=1" gives
    // path "/a" and query "x=1"; nothing is percent-decoded.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos)
      req.query = req.target.substr(q + 1);
    for (const auto& field : msg) {
      std::string name(field.name_string());
      for (char& ch : name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Names are lowercased, so handlers must look them up that way; of a repeated header the
      // last value stays.
      req.headers[name] = std::string(field.value());
    }
    req.body = msg.body();
    {
      beast::error_code ignored;
      // The peer may already be gone; then the address is left unset and the request still goes
      // on.
      auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored);
      if (!ignored)
        req.remoteAddress = peer.address().to_string();
    }
    bool keepAlive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;
    auto self = this->shared_from_this();
    auto ex = stream_.get_executor();
    // Handlers may answer from another thread; the write goes back to ours.
    shared_->routes->Dispatch(req, [self, keepAlive, head, ex](HttpResponse r) {
      asio::post(ex, [self, r = std::move(r), keepAlive, head]() mutable {
        self->Write(std::move(r), keepAlive, head);
      });
    });
  }

  void Write(HttpResponse r, bool keepAlive, bool head) {
    // The response must live until the write completes, so the completion handler holds it too.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<http::status>(r.status));
    res->set(http::field::server, "quorvela-server");
    res->set(http::field::content_type, r.contentType);
    // Set after the defaults, so a route can replace Server or Content-Type.
    for (const auto& [k, v] : r.headers)
      res->set(k, v);
    res->keep_alive(keepAlive);
    // Taken before the body is moved, so a HEAD answer states the length GET would have sent while
    // its own body stays empty.
    res->content_length(r.body.size());
    if (!head)
      res->body() = std::move(r.body);
    beast::get_lowest_layer(stream_).expires_after(Timeout());
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
          if (ec)
            return;
          // The next read starts only after this write, which keeps answers in request order.
          if (keepAlive) {
            self->DoRead();
          } else {
            self->Shutdown();
          }
        });
  }

  void Shutdown() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      // The TLS goodbye waits for the peer, so a short deadline keeps a silent one from holding
      // the session.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    }
  }

  std::shared_ptr<const Shared> shared_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Shared, so a pending accept can outlive the HttpServer. The io_context is held by reference and
// must outlive both.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, HttpServerOptions options, std::shared_ptr<const HttpRoutes> routes)
      : io(io), acceptor(io) {
    auto s = std::make_shared<Shared>();
    s->options = std::move(options);
    s->routes = std::move(routes);
    shared = std::move(s);
  }

  void Accept() {
    acceptor.async_accept(
        io, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
          // A closed acceptor ends the loop; after other errors it accepts again, so one failed
          // connection does not stop the server.
          if (ec == asio::error::operation_aborted || !self->acceptor.is_open())
            return;
          if (!ec) {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (self->tls) {
              std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                  self->shared, std::move(socket), *self->tls)
                  ->Run();
            } else {
              std::make_shared<Session<beast::tcp_stream>>(self->shared, std::move(socket))->Run();
            }
          }
          self->Accept();
        });
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const Shared> shared;
  std::optional<asio::ssl::context> tls;
  int port = 0;
};

HttpServer::HttpServer(asio::io_context& io, HttpServerOptions options,
                       std::shared_ptr<const HttpRoutes> routes)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(routes))) {}

HttpServer::~HttpServer() {
  Stop();
}

void HttpServer::Start() {
  const HttpServerOptions& o = impl_->shared->options;
  try {
    // TLS needs both files; otherwise the server speaks plain HTTP. The context must be ready
    // before Accept, which picks the session type by it.
    if (!o.certFile.empty() && !o.keyFile.empty()) {
      impl_->tls.emplace(asio::ssl::context::tls_server);
      impl_->tls->set_options(asio::ssl::context::default_workarounds |
                              asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      impl_->tls->use_certificate_chain_file(o.certFile);
      impl_->tls->use_private_key_file(o.keyFile, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(o.address), static_cast<unsigned short>(o.port));
    impl_->acceptor.open(ep.protocol());
    // Lets a restarted server bind while old connections on the port are still timing out.
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    // With port 0 the system picks a free one, so the number is read back from the socket.
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error(o.name + ": cannot listen on " + o.address + ":" +
                             std::to_string(o.port) + ": " + e.what());
  }
  impl_->Accept();
}

// Closing cancels the pending accept. The error code is ignored, so the destructor may call this
// again after an explicit Stop.
void HttpServer::Stop() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

int HttpServer::Port() const {
  return impl_->port;
}

}  // namespace qv::server
