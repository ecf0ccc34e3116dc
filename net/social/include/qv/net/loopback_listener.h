#pragma once
// The one-shot HTTP listener a native app's login redirects to: bound to
// 127.0.0.1 on a port the system picks, polled without waiting, it reads one
// request line and answers with a short page. Nothing here blocks.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class LoopbackListener {
 public:
  LoopbackListener() = default;
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Binds 127.0.0.1:0. False (with error()) when it cannot.
  bool Open();
  void Close();
  bool IsOpen() const { return listenFd_ >= 0; }
  int Port() const { return port_; }
  const std::string& error() const { return error_; }

  struct Request {
    std::string path;   // "/callback"
    std::string query;  // without the '?'
  };
  // Accepts and reads what has arrived. Returns a request whose line is
  // complete; the caller answers it with Answer() before polling again.
  // Requests that are not GET, too large or malformed are answered with 400
  // here and never returned.
  std::optional<Request> Poll();
  void Answer(int status, const std::string& htmlBody);

  static constexpr std::size_t kMaxRequestBytes = 8192;
  static constexpr std::size_t kMaxClients = 8;

 private:
  struct Client {
    int fd = -1;
    std::string buffer;
  };
  void Reply(int fd, int status, const std::string& htmlBody);

  int listenFd_ = -1;
  int port_ = 0;
  std::string error_;
  std::vector<Client> clients_;
  int answering_ = -1;  // the client whose request Poll() returned
};

}  // namespace qv
