/*
 * Listens on one TCP endpoint, upgrades HTTP requests for the configured path to WebSocket, and
 * carries text between the clients and a shared BackendCore. A session reads one message at a time
 * and hands it to the core; what the core sends comes back through a sink into a queue that is
 * written one message at a time. No list of sessions is kept: the handler of a pending operation
 * keeps its session alive, and an ending session tells the core. Stop closes the listener only, so
 * running sessions go on.
 */
#include "qv/server/backend/ws_server.h"

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>

#include "qv/server/backend/backend.h"

namespace qv::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class WsSession;

// What the core holds: it must not keep a closed session alive.
class Sink : public ConnectionSink {
 public:
  explicit Sink(std::weak_ptr<WsSession> session) : session_(std::move(session)) {}
  void Send(std::string text) override;
  void Close() override;

 private:
  std::weak_ptr<WsSession> session_;
};

// Built on one TCP stream that moves through two phases: stream_ serves the HTTP request, then ws_
// takes it over and stream_ must not be used again. It has to be owned by a shared_ptr, because
// the handlers capture shared_from_this().
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, const WsServerOptions& options, std::shared_ptr<BackendCore> core)
      : options_(options), core_(std::move(core)), stream_(std::move(socket)) {}

  void Run() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    // One deadline covers reading the request and, if it is refused, writing the answer. It stays
    // in force until OnUpgrade lifts it.
    stream_.expires_after(std::chrono::seconds(15));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnUpgrade(ec); });
  }

  void Send(std::string text) {
    if (closed_)
      return;
    // The message being written still counts, since its size is subtracted only when its write
    // completes. With a limit of 1000 and 900 bytes pending, a text of 200 makes 1100 and the
    // connection is dropped.
    queuedBytes_ += text.size();
    if (queuedBytes_ > options_.maxQueuedBytes) {
      spdlog::warn("backend: connection {} does not read its answers, dropping it", id_);
      Fail();
      return;
    }
    queue_.push_back(std::move(text));
    // Beast allows one async_write at a time, so while one is running the text just waits; the
    // write's handler picks it up.
    if (!writing_)
      WriteNext();
  }

  void Close() {
    if (closed_ || closing_)
      return;
    closing_ = true;
    // Answers already queued go out first; the close follows them.
    if (!writing_)
      DoClose();
  }

 private:
  void OnUpgrade(beast::error_code ec) {
    if (ec)
      return;
    auto req = parser_->release();
    // The target is compared whole, so a query string after the right path is refused as well. A
    // plain request gets 426, an upgrade for another path 404.
    if (!websocket::is_upgrade(req) || req.target() != options_.path) {
      auto res = std::make_shared<http::response<http::string_body>>(
          websocket::is_upgrade(req) ? http::status::not_found : http::status::upgrade_required,
          req.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "this is the backend's WebSocket endpoint\n";
      res->keep_alive(false);
      res->prepare_payload();
      // The handler holds res because async_write only refers to it; the response must live until
      // the last byte is out.
      http::async_write(stream_, *res,
                        [self = shared_from_this(), res](beast::error_code, std::size_t) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                        });
      return;
    }
    // The WebSocket stream has its own timeouts, set below. The deadline of the TCP stream must be
    // off before the move, or it would cut the connection later.
    stream_.expires_never();
    ws_.emplace(std::move(stream_));
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quorvela-server"); }));
    // A longer message makes the read end with message_too_big, which OnRead logs before ending
    // the session.
    ws_->read_message_max(options_.maxMessageBytes);
    ws_->text(true);
    ws_->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec)
        return;
      // The core learns of the connection only after the handshake, so a client that never
      // completes it needs no Disconnect. connected_ records that id_ is real.
      self->id_ = self->core_->Connect(std::make_shared<Sink>(self->weak_from_this()));
      self->connected_ = true;
      self->Read();
    });
  }

  void Read() {
    ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        spdlog::info("backend: connection {} sent an oversized message, closing it", id_);
      }
      Gone();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer, so what was handled has to be removed or the next message
    // would begin with the old one.
    buffer_.consume(buffer_.size());
    core_->Receive(id_, text);
    // Receive may lead to Send or Close on this same session, so both flags are looked at again
    // before the next read.
    if (!closed_ && !closing_)
      Read();
  }

  void WriteNext() {
    writing_ = true;
    // The write refers to the string inside the queue. A deque keeps its elements in place on
    // push_back, so Send may add more meanwhile; the front is popped only when the write is done.
    ws_->async_write(asio::buffer(queue_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) {
                         self->Gone();
                         return;
                       }
                       self->queuedBytes_ -= self->queue_.front().size();
                       self->queue_.pop_front();
                       if (!self->queue_.empty()) {
                         self->WriteNext();
                       } else if (self->closing_) {
                         self->DoClose();
                       }
                     });
  }

  void DoClose() {
    ws_->async_close(websocket::close_code::policy_error,
                     [self = shared_from_this()](beast::error_code) { self->Gone(); });
  }

  void Fail() {
    // Closing the socket makes pending operations finish with an error, which releases the
    // references their handlers hold. Before the upgrade there is no ws_ to close.
    if (ws_)
      beast::get_lowest_layer(*ws_).close();
    Gone();
  }

  // The connection is over: the core forgets it once.
  void Gone() {
    // A failed read, a failed write and a finished close can each arrive here for the same
    // session; the flag lets the first one through.
    if (closed_)
      return;
    closed_ = true;
    queue_.clear();
    if (connected_)
      core_->Disconnect(id_);
  }

  WsServerOptions options_;
  std::shared_ptr<BackendCore> core_;
  beast::tcp_stream stream_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  uint64_t id_ = 0;
  bool connected_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

void Sink::Send(std::string text) {
  // The lock keeps the session alive during the call. If it is gone already, the text is dropped.
  if (auto s = session_.lock())
    s->Send(std::move(text));
}

void Sink::Close() {
  if (auto s = session_.lock())
    s->Close();
}

}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(asio::io_context& io, WsServerOptions o, std::shared_ptr<BackendCore> c)
      : io(io), options(std::move(o)), core(std::move(c)), acceptor(io) {}

  void Accept() {
    // The handler owns the Impl, so it may run after the WsServer is destroyed. Other errors than
    // a closed acceptor do not end the loop: the next accept is started anyway.
    acceptor.async_accept(io, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open())
        return;
      if (!ec) {
        beast::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        std::make_shared<WsSession>(std::move(s), self->options, self->core)->Run();
      }
      self->Accept();
    });
  }

  asio::io_context& io;
  WsServerOptions options;
  std::shared_ptr<BackendCore> core;
  tcp::acceptor acceptor;
  int port = 0;
};

WsServer::WsServer(asio::io_context& io, WsServerOptions options, std::shared_ptr<BackendCore> core)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(core))) {}

WsServer::~WsServer() {
  Stop();
}

void WsServer::Start() {
  const WsServerOptions& o = impl_->options;
  try {
    tcp::endpoint ep(asio::ip::make_address(o.address), static_cast<unsigned short>(o.port));
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    // Read back from the socket, because with port 0 in the options the system picks one; Port()
    // returns this value, and 0 before Start.
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error("backend: cannot listen on " + o.address + ":" +
                             std::to_string(o.port) + ": " + e.what());
  }
  impl_->Accept();
}

void WsServer::Stop() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

int WsServer::Port() const {
  return impl_->port;
}

}  // namespace qv::server
