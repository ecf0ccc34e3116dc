#pragma once
// FakeWeb: web requests that never leave the process.
//
// Every request is recorded (Requests()). A test answers the pending ones
// later, either the oldest whose address contains a pattern (Answer) or
// strictly in order (AnswerNext), or it installs standing rules (AutoAnswer)
// that answer every matching request as it is made. As with the real client,
// no callback ever runs inside Get/Post/DownloadPicture: answers are
// delivered at the next Poll(). GetSync answers at once from its own rules
// (status 0, no body, when none matches) and reads at most maxBytes, like the
// real one. Pings complete at the next Poll() while pingsAnswer is true.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/platform/web.h"

namespace qv::test {

class FakeWeb : public WebRequests {
 public:
  enum class Kind { Get, Post, Picture };
  struct Request {
    Kind kind = Kind::Get;
    std::string url;
    WebHeaders headers;
    std::string body;
  };

  // Answers for text requests and picture downloads alike; a picture answer
  // without a picture delivers a null picture.
  struct Canned {
    WebResponse response;
    Picture picture;
  };

  static WebResponse Ok(std::string text, long status = 200) {
    WebResponse r;
    r.status = status;
    r.text = std::move(text);
    r.isHttpError = status >= 400;
    return r;
  }
  static WebResponse NetworkError(std::string why = "refused") {
    WebResponse r;
    r.isNetworkError = true;
    r.error = std::move(why);
    return r;
  }

  void Get(const std::string& url, const WebHeaders& headers, WebCallback cb) override;
  void Post(const std::string& url, const WebHeaders& headers, const std::string& body,
            WebCallback cb) override;
  void DownloadPicture(const std::string& url, PictureCallback cb) override;
  SyncWebResult GetSync(const std::string& url, double timeoutSeconds, size_t maxBytes) override;
  std::shared_ptr<const bool> Ping(const std::string& address) override;
  void Poll() override;

  // Answers the oldest pending request whose address contains pattern;
  // false when none is pending.
  bool Answer(const std::string& pattern, WebResponse response, Picture picture = nullptr);
  // Answers the oldest pending request, whatever it is.
  bool AnswerNext(WebResponse response, Picture picture = nullptr);
  // Answers every later request whose address contains pattern; the first
  // matching rule wins.
  void AutoAnswer(const std::string& pattern, WebResponse response, Picture picture = nullptr);
  void SetSyncAnswer(const std::string& pattern, SyncWebResult result);

  const std::vector<Request>& Requests() const { return requests_; }
  size_t PendingCount() const { return pending_.size(); }
  std::vector<std::string> SyncUrls() const { return syncUrls_; }
  std::vector<std::string> PingAddresses() const { return pingAddresses_; }
  bool pingsAnswer = true;

 private:
  struct Pending {
    Request request;
    WebCallback textCb;
    PictureCallback pictureCb;
  };
  struct Rule {
    std::string pattern;
    Canned answer;
  };
  void Add(Request request, WebCallback textCb, PictureCallback pictureCb);
  void Deliver(Pending pending, Canned answer);

  std::vector<Request> requests_;
  std::deque<Pending> pending_;
  std::vector<Rule> rules_;
  std::vector<std::pair<std::string, SyncWebResult>> syncRules_;
  std::vector<std::function<void()>> ready_;
  std::vector<std::string> syncUrls_;
  std::vector<std::string> pingAddresses_;
  std::vector<std::shared_ptr<bool>> pings_;
};

}  // namespace qv::test
