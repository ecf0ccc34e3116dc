/*
 * Carries out web requests, picture downloads and reachability pings on libcurl's multi interface,
 * plus one blocking fetch. A request sets up a transfer, stores it under its curl handle and hands
 * it to the multi handle; Poll moves the transfers on, takes out the finished ones and turns them
 * into queued completions. Pings share this path when they fall back to a TCP connect, and
 * otherwise use ICMP sockets read by Poll. Ping results appear in a shared flag instead of a
 * callback. Without calls to Poll, nothing but the blocking fetch makes progress.
 */
#include "qv/net/curl_web_requests.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds to the nearest millisecond, so 0.25 gives 250. Zero and negative times become 1, because
// libcurl takes a timeout of 0 to mean its default or no limit at all.
long Millis(double seconds) {
  return seconds <= 0 ? 1L : static_cast<long>(seconds * 1000.0 + 0.5);
}

// libcurl's global setup is for the whole process, so it runs once however many objects are
// created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line may not carry a line break: that would let a value inject
// further headers or a body.
bool SafeHeaderPart(const std::string& s) {
  // A NUL is refused too, because the header is passed on as a C string and would end there.
  return s.find_first_of("\r\n") == std::string::npos && s.find('\0') == std::string::npos;
}

// host[:port], host as a name, an IPv4 address or a bracketed IPv6 address.
struct HostPort {
  std::string host;
  // Stays 80 when the address names no port.
  int port = 80;
};

// Gives nothing for a malformed address. "[::1]:4011" becomes host "::1" and port 4011, "::1"
// keeps port 80, and "name:" is refused because no digits follow the colon.
std::optional<HostPort> ParseHostPort(const std::string& address) {
  HostPort hp;
  std::string rest;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    // In "[::1]:80" the bracket closes at index 4, so 3 characters are taken from index 1. "[]"
    // gives an empty host, which is refused below.
    hp.host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      return std::nullopt;
  } else if (std::count(address.begin(), address.end(), ':') > 1) {
    hp.host = address;  // a bare IPv6 address
  } else {
    // Without a colon the whole address is the host. With one, rest keeps the colon, so both forms
    // reach the port check alike.
    const size_t colon = address.find(':');
    hp.host = address.substr(0, colon);
    if (colon != std::string::npos)
      rest = address.substr(colon);
  }
  // 253 characters is the longest a DNS name can be in text form.
  if (hp.host.empty() || hp.host.size() > 253)
    return std::nullopt;
  // Ping puts the host into a URL, so characters such as '/', '@' or '?' that would change the
  // URL's meaning are kept out.
  for (char c : hp.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok)
      return std::nullopt;
  }
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    // At most five digits keeps stoi from overflowing; 99999 passes here and is stopped by the
    // range check.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    hp.port = std::stoi(digits);
    if (hp.port < 1 || hp.port > 65535)
      return std::nullopt;
  }
  return hp;
}

// The one's complement checksum of ICMP, over big-endian 16-bit words. The bytes 08 00 00 01 add
// up to 0x0801 and give 0xF7FE. The packet's own checksum field must still be zero when this runs.
uint16_t InternetChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (len % 2)
    sum += static_cast<uint32_t>(data[len - 1] << 8);
  // Adds the carries back into the low 16 bits until none is left: 0x1FFFE becomes 0xFFFE + 1 =
  // 0xFFFF.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Compares leading bytes only and decodes nothing, so a damaged picture with a good start still
// passes.
bool LooksLikeImage(const std::vector<uint8_t>& b) {
  auto starts = [&](std::initializer_list<uint8_t> magic, size_t at = 0) {
    // The length is checked first, so short or empty input gives false without reading past the
    // end.
    if (b.size() < at + magic.size())
      return false;
    return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  return starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) || starts({0xFF, 0xD8, 0xFF}) ||
         starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'}) ||
         (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8));
}

CurlWebOptions CurlWebOptions::FromSettings(const GameSettings& settings) {
  CurlWebOptions o;
  if (!settings.wordServiceCaFile.empty()) {
    // The trailing slash keeps a look-alike port (":40130") out of the pin.
    o.pinned.push_back({settings.WordServiceBase() + "/", settings.wordServiceCaFile});
  }
  return o;
}

// Holds the curl handles, the echo sockets and the queue of completions, none of which are locked;
// calls are meant to come from one thread.
struct CurlWebRequests::Impl {
  enum class Kind { Text, Picture, TcpPing };

  // One request from start to completion. libcurl keeps raw pointers to this object and its error
  // buffer, so it lives on the heap and must not move or be freed while its handle is in use.
  struct Transfer {
    Kind kind = Kind::Text;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string received;
    // Most bytes accepted as an answer; a TCP ping uses 0 because it expects no data.
    size_t limit = 0;
    // Remembers why Collect aborted, since libcurl itself would report a plain write error.
    bool tooLarge = false;
    WebCallback textCb;
    PictureCallback pictureCb;
    std::shared_ptr<bool> pingFlag;
    char errorText[CURL_ERROR_SIZE] = {};
    // The handle goes first because it still refers to the header list. It must already be
    // detached from the multi handle.
    ~Transfer() {
      if (easy)
        curl_easy_cleanup(easy);
      if (headers)
        curl_slist_free_all(headers);
    }
  };

  // Owns its socket but has no destructor, because entries are moved about inside the vector.
  // Whoever removes an entry closes the socket.
  struct IcmpPing {
    int fd = -1;
    uint16_t sequence = 0;
    std::shared_ptr<bool> flag;
    Clock::time_point deadline;
  };

  CurlWebOptions options;
  CURLM* multi = nullptr;
  // Keyed by handle because that is what libcurl's finished messages name.
  std::map<CURL*, std::unique_ptr<Transfer>> transfers;
  std::vector<IcmpPing> pings;
  // Completions waiting for the end of the next Poll.
  std::vector<std::function<void()>> ready;
  // Wraps from 65535 to 0, which does no harm because each ping also has its own socket.
  uint16_t nextSequence = 1;

  static size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Tested before appending, so the stored answer never exceeds the limit: exactly limit bytes
    // pass, one more aborts.
    if (t->received.size() + n > t->limit) {
      t->tooLarge = true;
      return 0;  // aborts the transfer
    }
    t->received.append(data, n);
    return n;
  }

  // The settings every transfer shares: http and https only (also after a
  // redirect), certificates checked, bounded in time.
  void Configure(CURL* easy, const std::string& url, double timeoutSeconds) const {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Connecting may not take longer than the whole request: with the defaults of 10 and 30
    // seconds it gets 10, while a 3 second GetSync gets 3.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     Millis(std::min(options.connectTimeoutSeconds, timeoutSeconds)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Millis(timeoutSeconds));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
    // The first matching prefix decides, so with overlapping prefixes the order of the list
    // matters.
    for (auto& pin : options.pinned) {
      if (url.rfind(pin.prefix, 0) == 0) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, pin.caFile.c_str());
        // Clearing the certificate directory keeps the system's certificates from being accepted
        // next to the pinned file.
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        break;
      }
    }
  }

  // The map owns the transfer; the returned pointer lets the caller add callback, body and headers
  // before Launch. After Launch it must not be used, since a failed launch destroys the transfer.
  // Null means no handle could be made and nothing was stored.
  Transfer* Start(Kind kind, const std::string& url, size_t limit) {
    auto t = std::make_unique<Transfer>();
    t->kind = kind;
    t->url = url;
    t->limit = limit;
    t->easy = curl_easy_init();
    if (!t->easy)
      return nullptr;
    Configure(t->easy, url, options.requestTimeoutSeconds);
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(t->easy, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    // Taken before the move, which leaves t empty.
    Transfer* raw = t.get();
    transfers.emplace(t->easy, std::move(t));
    return raw;
  }

  void Launch(Transfer* t) {
    // A refused handle still goes through Finish, so the caller gets its callback from Poll as
    // with other failures.
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      auto owned = std::move(transfers[t->easy]);
      transfers.erase(t->easy);
      Finish(std::move(owned), CURLE_FAILED_INIT);
    }
  }

  void SetHeaders(Transfer* t, const WebHeaders& headers, bool post) {
    for (auto& [name, value] : headers) {
      // Only the bad header is dropped and the request still goes out. A colon in the name is
      // refused because it would shift where the value begins.
      if (name.empty() || !SafeHeaderPart(name) || !SafeHeaderPart(value) ||
          name.find(':') != std::string::npos) {
        spdlog::warn("web: dropped a malformed header for {}", t->url);
        continue;
      }
      t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    }
    // Our services answer at once; waiting for "100 Continue" only adds a
    // round trip.
    if (post)
      t->headers = curl_slist_append(t->headers, "Expect:");
    // libcurl does not copy the list, so the transfer keeps it until its handle is cleaned up.
    if (t->headers)
      curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
  }

  // Turns a finished transfer into its completion, run later in Poll().
  void Finish(std::unique_ptr<Transfer> t, CURLcode code) {
    WebResponse r;
    // A ping has no completion. Success sets the shared flag, and a failure leaves it false.
    if (t->kind == Kind::TcpPing) {
      if (code == CURLE_OK)
        *t->pingFlag = true;
      return;
    }
    if (code != CURLE_OK) {
      r.isNetworkError = true;
      // The size limit is named first, then libcurl's detailed message, then its general text for
      // the code.
      r.error = t->tooLarge            ? "answer too large"
                : t->errorText[0] != 0 ? std::string(t->errorText)
                                       : std::string(curl_easy_strerror(code));
    } else {
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &r.status);
      // A status such as 404 is an error, but its body is kept, because callers may want the
      // network's explanation.
      r.isHttpError = r.status >= 400;
      if (r.isHttpError)
        r.error = "HTTP " + std::to_string(r.status);
    }
    // A transfer that broke off delivers nothing of what it got.
    if (r.isNetworkError)
      t->received.clear();
    if (t->kind == Kind::Text) {
      r.text = std::move(t->received);
      ready.push_back([cb = std::move(t->textCb), r = std::move(r)] {
        if (cb)
          cb(r);
      });
      return;
    }
    Picture picture;
    if (!r.Failed()) {
      // The picture stays null unless the request succeeded and the bytes begin like an image. A
      // web page sent with status 200 therefore arrives as "not an image".
      std::vector<uint8_t> bytes(t->received.begin(), t->received.end());
      if (LooksLikeImage(bytes)) {
        auto p = std::make_shared<PictureData>();
        p->bytes = std::move(bytes);
        p->source = t->url;
        picture = std::move(p);
      } else {
        r.error = "not an image";
      }
    }
    ready.push_back([cb = std::move(t->pictureCb), r = std::move(r), picture = std::move(picture)] {
      if (cb)
        cb(r, picture);
    });
  }

  // Reports a request that could not start, through the queue, so the callback does not run inside
  // the call that made the request. Callers pass one of the two callbacks and leave the other
  // empty.
  void FailLater(WebCallback textCb, PictureCallback pictureCb, std::string why) {
    WebResponse r;
    r.isNetworkError = true;
    r.error = std::move(why);
    ready.push_back([textCb = std::move(textCb), pictureCb = std::move(pictureCb), r] {
      if (textCb)
        textCb(r);
      if (pictureCb)
        pictureCb(r, nullptr);
    });
  }

  // False means no echo was sent and Ping should try TCP instead. Only IPv4 addresses in digits
  // pass inet_pton here; names and IPv6 addresses take the TCP way.
  bool StartIcmp(const std::string& host, const std::shared_ptr<bool>& flag) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
      return false;
    // Unprivileged echo sockets; the kernel fills in the identifier and
    // hands back only replies to this socket.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    // Many systems let only certain groups open such sockets, so a refusal is an ordinary case.
    if (fd < 0)
      return false;
    // An 8 byte ICMP header and 16 bytes of payload, all zero at first, including the checksum
    // field.
    uint8_t packet[24] = {};
    packet[0] = ICMP_ECHO;
    const uint16_t sequence = nextSequence++;
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence & 0xff);
    // 13 characters without the closing NUL; the last 3 payload bytes stay zero.
    std::memcpy(packet + 8, "quorvela-echo", 13);
    // Must come after the type, sequence and payload are written, as it covers them all.
    const uint16_t sum = InternetChecksum(packet, sizeof packet);
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum & 0xff);
    // The socket is not in the list yet, so it has to be closed here.
    if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      close(fd);
      return false;
    }
    pings.push_back({fd, sequence, flag, Clock::now() + Deadline()});
    return true;
  }

  // A length of time, not a point in time; the caller adds it to the present.
  Clock::duration Deadline() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.pingTimeoutSeconds));
  }

  void PollIcmp() {
    const auto now = Clock::now();
    std::erase_if(pings, [&](IcmpPing& p) {
      uint8_t reply[128];
      for (;;) {
        // The socket does not block, so a negative result usually means that nothing more is
        // waiting, and the loop ends.
        const ssize_t n = recv(p.fd, reply, sizeof reply, 0);
        if (n < 0)
          break;
        const uint16_t seq = static_cast<uint16_t>(reply[6] << 8 | reply[7]);
        if (n >= 8 && reply[0] == ICMP_ECHOREPLY && seq == p.sequence) {
          *p.flag = true;
          break;
        }
      }
      // The reply is read before the deadline is tested, so one that arrived just in time still
      // counts. Closing and removing happen together, which keeps the socket from being closed
      // twice.
      if (*p.flag || now >= p.deadline) {
        close(p.fd);
        return true;
      }
      return false;
    });
  }
};

CurlWebRequests::CurlWebRequests(CurlWebOptions options) : impl_(std::make_unique<Impl>()) {
  // The global setup has to come before the first curl handle is made.
  GlobalInit();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
}

// Requests under way are dropped without running their callbacks. Handles are detached first, then
// freed with their transfers, and the multi handle goes last.
CurlWebRequests::~CurlWebRequests() {
  for (auto& [easy, t] : impl_->transfers)
    curl_multi_remove_handle(impl_->multi, easy);
  impl_->transfers.clear();
  for (auto& p : impl_->pings)
    close(p.fd);
  if (impl_->multi)
    curl_multi_cleanup(impl_->multi);
}

void CurlWebRequests::Get(const std::string& url, const WebHeaders& headers, WebCallback cb) {
  auto* t = impl_->Start(Impl::Kind::Text, url, impl_->options.maxTextBytes);
  if (!t)
    return impl_->FailLater(std::move(cb), nullptr, "could not start the request");
  // Set before Launch, which may finish the transfer at once and take the callback with it.
  t->textCb = std::move(cb);
  impl_->SetHeaders(t, headers, false);
  impl_->Launch(t);
}

void CurlWebRequests::Post(const std::string& url, const WebHeaders& headers,
                           const std::string& body, WebCallback cb) {
  auto* t = impl_->Start(Impl::Kind::Text, url, impl_->options.maxTextBytes);
  if (!t)
    return impl_->FailLater(std::move(cb), nullptr, "could not start the request");
  t->textCb = std::move(cb);
  // The size must be set before the copy: libcurl then copies that many bytes, so a body
  // containing a NUL is sent whole. The copy also frees the caller from keeping the body alive.
  curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(t->easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  impl_->SetHeaders(t, headers, true);
  impl_->Launch(t);
}

void CurlWebRequests::DownloadPicture(const std::string& url, PictureCallback cb) {
  auto* t = impl_->Start(Impl::Kind::Picture, url, impl_->options.maxPictureBytes);
  if (!t)
    return impl_->FailLater(nullptr, std::move(cb), "could not start the download");
  // Pictures send no extra headers and have their own size limit.
  t->pictureCb = std::move(cb);
  impl_->Launch(t);
}

namespace {
// Unlike Collect, keeps the part of an oversized answer that fits, so a caller can read just the
// start of a page.
struct SyncSink {
  std::string body;
  size_t maxBytes = 0;
  bool stopped = false;
  static size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<SyncSink*>(user);
    const size_t n = size * count;
    // The body never grows past maxBytes, so this cannot wrap. With a limit of 100 and 80 stored,
    // a chunk of 50 adds 20 bytes and returns 0, which ends the transfer.
    const size_t room = s->maxBytes - s->body.size();
    s->body.append(data, std::min(n, room));
    if (n >= room) {
      // Enough read: stop the transfer here rather than pull the whole page.
      s->stopped = true;
      // A chunk that fits exactly is accepted, so an answer of just that size can end normally; a
      // further chunk finds no room and stops it.
      return n == room ? n : 0;
    }
    return n;
  }
};
}  // namespace

// Blocks the calling thread until the answer, the limit or the timeout, and uses its own handle
// apart from Poll. A failure returns the default result, with the reason in the log.
SyncWebResult CurlWebRequests::GetSync(const std::string& url, double timeoutSeconds,
                                       size_t maxBytes) {
  SyncWebResult result;
  CURL* easy = curl_easy_init();
  if (!easy)
    return result;
  SyncSink sink;
  sink.maxBytes = std::min(maxBytes, impl_->options.maxTextBytes);
  impl_->Configure(easy, url, timeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SyncSink::Write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy);
  // Stopping at the limit looks like a write error to libcurl, but the start of the page is what
  // was asked for, so it counts as an answer.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.stopped)) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(sink.body);
  } else {
    spdlog::info("web: {} gave no answer: {}", url, curl_easy_strerror(code));
  }
  curl_easy_cleanup(easy);
  return result;
}

// Returns at once with a flag that Poll may later turn true. False can mean not yet or not
// reachable, so the caller needs its own time limit.
std::shared_ptr<const bool> CurlWebRequests::Ping(const std::string& address) {
  auto flag = std::make_shared<bool>(false);
  auto hp = ParseHostPort(address);
  if (!hp) {
    spdlog::warn("web: not a ping address: {}", address);
    return flag;
  }
  if (impl_->options.allowIcmpEcho && impl_->StartIcmp(hp->host, flag))
    return flag;
  // No echo sockets for us here: a TCP connect proves the same reachability.
  const bool v6 = hp->host.find(':') != std::string::npos;
  const std::string url =
      "http://" + (v6 ? "[" + hp->host + "]" : hp->host) + ":" + std::to_string(hp->port) + "/";
  auto* t = impl_->Start(Impl::Kind::TcpPing, url, 0);
  if (!t)
    return flag;
  t->pingFlag = flag;
  // Ends the transfer once the connection stands, without sending a request.
  curl_easy_setopt(t->easy, CURLOPT_CONNECT_ONLY, 1L);
  // Replaces the request timeouts set in Start, so both kinds of ping are given up after the same
  // time.
  curl_easy_setopt(t->easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(impl_->options.pingTimeoutSeconds));
  curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, Millis(impl_->options.pingTimeoutSeconds));
  impl_->Launch(t);
  return flag;
}

void CurlWebRequests::Poll() {
  int running = 0;
  // Does what can be done now without waiting, so it can run every frame.
  curl_multi_perform(impl_->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE)
      continue;
    CURL* easy = msg->easy_handle;
    // Read before the handle is removed, because removing it makes the message invalid.
    const CURLcode code = msg->data.result;
    curl_multi_remove_handle(impl_->multi, easy);
    auto it = impl_->transfers.find(easy);
    if (it == impl_->transfers.end())
      continue;
    // Moved out before the entry is erased, so the transfer lives on until Finish has taken its
    // data.
    auto t = std::move(it->second);
    impl_->transfers.erase(it);
    impl_->Finish(std::move(t), code);
  }
  impl_->PollIcmp();
  // Completions may start new requests; those go out at the next Poll().
  auto ready = std::move(impl_->ready);
  // Ensures an empty queue after the move, ready for what the completions add.
  impl_->ready.clear();
  for (auto& f : ready)
    f();
}

// Finished requests whose completions still wait in the queue are not counted.
size_t CurlWebRequests::InFlight() const {
  return impl_->transfers.size() + impl_->pings.size();
}

}  // namespace qv
