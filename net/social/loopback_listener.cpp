/*
 * Takes HTTP requests from local connections and hands them to the caller one at a time, without
 * waiting. After Open(), each Poll() accepts new connections, adds what they sent to their buffers
 * and returns the first complete GET request it finds. That connection leaves clients_ and is held
 * in answering_ until Answer() replies and closes it.
 */
#include "qv/net/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv {

namespace {

void NonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

}  // namespace

LoopbackListener::~LoopbackListener() {
  Close();
}

bool LoopbackListener::Open() {
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from outside the device
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    // errno is read before close(), which may change it.
    error_ = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Without this, accept4() in Poll() would wait whenever no connection is queued.
  NonBlocking(fd);
  listenFd_ = fd;
  return true;
}

void LoopbackListener::Close() {
  for (auto& c : clients_)
    ::close(c.fd);
  clients_.clear();
  answering_ = -1;
  if (listenFd_ >= 0)
    ::close(listenFd_);
  listenFd_ = -1;
  port_ = 0;
}

void LoopbackListener::Reply(int fd, int status, const std::string& body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  // A short answer fits the socket's buffer; what does not is dropped with
  // the connection, which a browser shows as an error page, nothing worse.
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE sent otherwise
    // would by default end the process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

void LoopbackListener::Answer(int status, const std::string& htmlBody) {
  if (answering_ < 0)
    return;
  Reply(answering_, status, htmlBody);
  answering_ = -1;
}

std::optional<LoopbackListener::Request> LoopbackListener::Poll() {
  if (listenFd_ < 0)
    return std::nullopt;
  if (answering_ >= 0)
    Answer(500, "");  // the caller forgot to answer
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      break;
    // Past the limit a connection is closed unanswered, and the loop goes on to empty the queue.
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    clients_.push_back({fd, {}});
  }
  // i moves on only when a client stays, since erasing one shifts the next into its place.
  for (size_t i = 0; i < clients_.size();) {
    Client& c = clients_[i];
    char buf[2048];
    bool closed = false;
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.buffer.append(buf, static_cast<size_t>(n));
        // Checked after each read of up to 2048 bytes, so a buffer never grows past 8192 + 2048 =
        // 10240 bytes.
        if (c.buffer.size() > kMaxRequestBytes)
          break;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        closed = true;
      break;
    }
    size_t headEnd = c.buffer.find("\r\n\r\n");
    if (c.buffer.size() > kMaxRequestBytes) {
      Reply(c.fd, 400, "");
      clients_.erase(clients_.begin() + static_cast<long>(i));
      continue;
    }
    // closed matters only here: a client that sent its whole head and then shut its side is still
    // served.
    if (headEnd == std::string::npos) {
      if (closed) {
        ::close(c.fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
        continue;
      }
      ++i;
      continue;
    }
    // "GET /path?query HTTP/1.1"
    std::string line = c.buffer.substr(0, c.buffer.find("\r\n"));
    int fd = c.fd;
    // c no longer refers to this client after the erase, so line and fd are copied first.
    clients_.erase(clients_.begin() + static_cast<long>(i));
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(0, sp1, "GET") != 0) {
      Reply(fd, 400, "");
      continue;
    }
    // For "GET /callback?code=7 HTTP/1.1", sp1 is 3 and sp2 is 20, so target is the 16 characters
    // "/callback?code=7"; the '?' at 9 splits it into path "/callback" and query "code=7".
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    Request r;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? std::string{} : target.substr(q + 1);
    answering_ = fd;
    return r;
  }
  return std::nullopt;
}

}  // namespace qv
