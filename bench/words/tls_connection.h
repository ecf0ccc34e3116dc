/*
 * Requests go strictly one at a time: Get and Post build the text in request_, then Exchange
 * writes it and calls Read until the whole answer has gathered in in_. Check ok() before the first
 * request, because ssl_ stays null when the TCP connect fails. A status of 0 leaves the stream at
 * an unknown point, so the upload bench then replaces the object.
 */
#pragma once
// One blocking keep-alive HTTPS connection to 127.0.0.1 for the benches,
// trusting exactly the certificate the context was given: a request out, its
// whole answer (headers, then Content-Length bytes of body) back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace qv::bench {

class TlsConnection {
 public:
  TlsConnection(SSL_CTX* ctx, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Sends small requests at once instead of holding them for earlier acknowledgements, which
    // would show up as latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return;
    ssl_ = SSL_new(ctx);
    // Must precede SSL_connect, so that verification also matches the certificate's IP address
    // entry.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
    if (fd_ >= 0)
      close(fd_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  bool ok() const { return ok_; }

  // The status of the answer, or 0 when the connection failed.
  int Get(const std::string& target) {
    request_ = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
    return Exchange();
  }
  // headers: whole lines, each ending in "\r\n".
  int Post(const std::string& target, const std::string& headers, const std::string& body) {
    request_ = "POST " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
    return Exchange();
  }
  // The body of the last answer.
  const std::string& body() const { return body_; }

 private:
  int Exchange() {
    if (SSL_write(ssl_, request_.data(), static_cast<int>(request_.size())) <= 0)
      return 0;
    size_t headerEnd;
    while ((headerEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Read())
        return 0;
    }
    // Skips the nine characters of "HTTP/1.1 "; atoi then stops at the space after the code.
    const int status = std::atoi(in_.c_str() + 9);
    size_t length = 0;
    std::string head = in_.substr(0, headerEnd);
    for (char& c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without this header length stays 0 and the body comes out empty.
    if (auto at = head.find("content-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    // With headerEnd 100 and length 20, total is 124, counting the four-byte blank-line separator.
    const size_t total = headerEnd + 4 + length;
    while (in_.size() < total) {
      if (!Read())
        return 0;
    }
    body_.assign(in_, headerEnd + 4, length);
    // Bytes past this answer stay for the next one.
    in_.erase(0, total);
    return status;
  }
  bool Read() {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0)
      return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string request_, in_, body_;
};

}  // namespace qv::bench
