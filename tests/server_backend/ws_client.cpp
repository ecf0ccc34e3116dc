/*
 * Gives tests a WebSocket client and one-shot HTTP and HTTPS calls that block their caller.
 * Connecting and sending are synchronous, while each WebSocket read is asynchronous and run on the
 * client's own io_context for a limited time, which is how a read gets a deadline. Request sends a
 * numbered message, then loops over Receive until the matching answer comes. Receive and
 * WaitClosed share one buffer and one closed flag, so they must not overlap on two threads. The
 * HTTP calls share nothing and open a connection each.
 */
#include "ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The io_context comes first because the stream is built on it and must be destroyed before it.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool closed = false;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() {
  if (!impl_->closed) {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

std::unique_ptr<WsClient> WsClient::Connect(const std::string& host, int port,
                                            const std::string& path) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  beast::get_lowest_layer(impl->ws).socket().connect(ep, ec);
  if (ec)
    return nullptr;
  impl->ws.handshake(host + ":" + std::to_string(port), path, ec);
  if (ec)
    return nullptr;
  impl->ws.text(true);
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::SendText(const std::string& text) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::Receive(std::chrono::milliseconds deadline) {
  if (impl_->closed)
    return std::nullopt;
  bool done = false;
  beast::error_code result;
  // The handler writes to locals of this call by reference, so it must have run before the
  // function returns.
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  // A run that ends for lack of work leaves the context stopped, and without the restart the next
  // run would return at once.
  impl_->io.restart();
  impl_->io.run_for(deadline);
  if (!done) {
    // Cancel the read and let its handler run before we return.
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    impl_->io.restart();
    impl_->io.run_for(1s);
    // A cancelled read can leave the stream in the middle of a frame, so this client reads no
    // more.
    impl_->closed = true;
    return std::nullopt;
  }
  if (result) {
    impl_->closed = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  // Empties the shared buffer, or the next message would be appended to this one.
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

nlohmann::json WsClient::Request(const std::string& op, nlohmann::json args,
                                 std::chrono::milliseconds deadline) {
  int64_t id = nextId_++;
  if (!SendText(nlohmann::json{{"id", id}, {"op", op}, {"args", std::move(args)}}.dump())) {
    return nullptr;
  }
  // One deadline covers the whole exchange: with 5 s, a notification after 2 s leaves 3 s for the
  // answer.
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return nullptr;
    auto text = Receive(left);
    if (!text)
      return nullptr;
    // Parsing without exceptions turns malformed text into a discarded value, which is no object,
    // so the loop reads on.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("notify")) {
      notifications_.push_back(j);
      continue;
    }
    // A message without an id compares as null and never matches; answers to other ids are
    // dropped.
    if (j.is_object() && j.value("id", nlohmann::json()) == id)
      return j;
  }
}

// Reads until a read fails, which counts as the close. Messages that arrive meanwhile are thrown
// away, notifications included.
bool WsClient::WaitClosed(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!impl_->closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    bool done = false;
    beast::error_code result;
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    impl_->io.restart();
    impl_->io.run_for(left);
    if (!done) {
      beast::get_lowest_layer(impl_->ws).socket().cancel();
      impl_->io.restart();
      impl_->io.run_for(1s);
      return false;
    }
    impl_->buffer.consume(impl_->buffer.size());
    if (result)
      impl_->closed = true;
  }
  return true;
}

namespace {

// A template so that the same exchange runs over a plain socket and a TLS stream; the stream must
// already be connected.
template <class Stream>
HttpResult Exchange(Stream& stream, const std::string& host, const std::string& method,
                    const std::string& target, const std::string& body) {
  HttpResult r;
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, host);
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) {
    r.error = ec.message();
    return r;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) {
    r.error = ec.message();
    return r;
  }
  // Any complete response counts as ok, a 404 or 500 too; callers check the status themselves.
  r.ok = true;
  r.status = res.result_int();
  r.body = res.body();
  return r;
}

}  // namespace

HttpResult HttpRequest(const std::string& host, int port, const std::string& method,
                       const std::string& target, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({asio::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
  if (ec)
    return {false, 0, "", ec.message()};
  return Exchange(socket, host, method, target, body);
}

HttpResult HttpsGet(const std::string& host, int port, const std::string& target,
                    const std::string& caFile) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx.load_verify_file(caFile, ec);
  if (ec)
    return {false, 0, "", "cannot load " + caFile};
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<tcp::socket> stream(io, ctx);
  // Must be set before the handshake, which is when the certificate is checked.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).connect(
      {asio::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
  if (ec)
    return {false, 0, "", ec.message()};
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec)
    return {false, 0, "", "handshake: " + ec.message()};
  return Exchange(stream, host, "GET", target, "");
}

}  // namespace qv::test
