/*
 * Takes every asynchronous request through Add(), which records it and either matches it to a
 * standing rule or parks it in pending_. Answers from rules and from the test meet in Deliver(),
 * which queues a closure that Poll() runs. GetSync() and Ping() go round this path with lists of
 * their own.
 */
#include "support/fake_web.h"

#include <algorithm>

namespace qv::test {

void FakeWeb::Get(const std::string& url, const WebHeaders& headers, WebCallback cb) {
  Add({Kind::Get, url, headers, ""}, std::move(cb), nullptr);
}

void FakeWeb::Post(const std::string& url, const WebHeaders& headers, const std::string& body,
                   WebCallback cb) {
  Add({Kind::Post, url, headers, body}, std::move(cb), nullptr);
}

void FakeWeb::DownloadPicture(const std::string& url, PictureCallback cb) {
  Add({Kind::Picture, url, {}, ""}, nullptr, std::move(cb));
}

void FakeWeb::Add(Request request, WebCallback textCb, PictureCallback pictureCb) {
  requests_.push_back(request);
  Pending p{std::move(request), std::move(textCb), std::move(pictureCb)};
  // Rules are tried in the order they were installed and only here, so a rule added later leaves
  // requests already pending untouched.
  for (auto& rule : rules_) {
    if (p.request.url.find(rule.pattern) != std::string::npos) {
      Deliver(std::move(p), rule.answer);
      return;
    }
  }
  pending_.push_back(std::move(p));
}

void FakeWeb::Deliver(Pending pending, Canned answer) {
  ready_.push_back([p = std::move(pending), a = std::move(answer)] {
    if (p.textCb)
      p.textCb(a.response);
    // A failed response hands over a null picture even when the canned answer holds one.
    if (p.pictureCb)
      p.pictureCb(a.response, a.response.Failed() ? nullptr : a.picture);
  });
}

bool FakeWeb::Answer(const std::string& pattern, WebResponse response, Picture picture) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.request.url.find(pattern) != std::string::npos;
  });
  if (it == pending_.end())
    return false;
  // Moved out first, because erase() destroys the element.
  Pending p = std::move(*it);
  pending_.erase(it);
  Deliver(std::move(p), {std::move(response), std::move(picture)});
  return true;
}

bool FakeWeb::AnswerNext(WebResponse response, Picture picture) {
  if (pending_.empty())
    return false;
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  Deliver(std::move(p), {std::move(response), std::move(picture)});
  return true;
}

void FakeWeb::AutoAnswer(const std::string& pattern, WebResponse response, Picture picture) {
  rules_.push_back({pattern, {std::move(response), std::move(picture)}});
}

void FakeWeb::SetSyncAnswer(const std::string& pattern, SyncWebResult result) {
  syncRules_.emplace_back(pattern, std::move(result));
}

// The timeout is ignored. The cut is made on a copy, so the rule keeps its full body: 10 bytes
// asked with maxBytes 4 give 4, and a later call with 10 gives all.
SyncWebResult FakeWeb::GetSync(const std::string& url, double, size_t maxBytes) {
  syncUrls_.push_back(url);
  for (auto& [pattern, result] : syncRules_) {
    if (url.find(pattern) != std::string::npos) {
      SyncWebResult r = result;
      if (r.body.size() > maxBytes)
        r.body.resize(maxBytes);
      return r;
    }
  }
  return {};
}

std::shared_ptr<const bool> FakeWeb::Ping(const std::string& address) {
  pingAddresses_.push_back(address);
  auto flag = std::make_shared<bool>(false);
  // The caller and pings_ share one flag, so Poll() can set it and then forget it. With
  // pingsAnswer false, flags pile up until a Poll() after it is turned on.
  pings_.push_back(flag);
  return flag;
}

void FakeWeb::Poll() {
  if (pingsAnswer) {
    for (auto& p : pings_)
      *p = true;
    pings_.clear();
  }
  // Callbacks may make new requests; those wait for the next Poll().
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& f : ready)
    f();
}

}  // namespace qv::test
