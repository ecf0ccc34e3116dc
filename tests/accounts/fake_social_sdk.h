/*
 * Stands in for the social SDK by queueing each result as a closure and running the queue in
 * Poll(). The public fields work both ways: a test sets the outcome through cancelLogin, token and
 * profile, and reads back what the game asked for from the recorded permissions, queries and
 * requests. Logging in takes effect only when its closure runs, while LogOut() takes effect at
 * once.
 */
#pragma once
// A social SDK double: the test decides whether a login succeeds, is
// cancelled, and what the graph answers. Like the real one it never calls
// back inside a call: results come at the next Poll().

#include <functional>
#include <string>
#include <vector>

#include "qv/platform/social.h"

namespace qv::test {

class FakeSocialSdk : public SocialSdk {
 public:
  void Init(InitCallback cb) override {
    ready_.push_back([this, cb] {
      initialized = true;
      cb();
    });
  }
  bool IsInitialized() const override { return initialized; }
  void ActivateApp() override { ++activations; }
  void LogInWithReadPermissions(const std::vector<std::string>& permissions,
                                LoginCallback cb) override {
    askedPermissions = permissions;
    ready_.push_back([this, cb] {
      SocialLoginResult r;
      // Read when the closure runs, so a test can still change the outcome between the login call
      // and the next Poll().
      if (cancelLogin) {
        r.cancelled = true;
        r.error = "cancelled";
      } else {
        loggedIn = true;
      }
      cb(r);
    });
  }
  bool IsLoggedIn() const override { return loggedIn; }
  std::optional<SocialAccessToken> CurrentAccessToken() const override {
    // The token field is filled from the start, so this check is what hides it until a login has
    // succeeded.
    if (!loggedIn)
      return std::nullopt;
    return token;
  }
  void GraphGet(const std::string& query, GraphCallback cb) override {
    graphQueries.push_back(query);
    ready_.push_back([this, cb] {
      SocialGraphResult r;
      // The profile is also taken at Poll() time, and the query has no influence on the answer.
      r.resultDictionary = profile;
      r.rawResult = profile.dump();
      cb(r);
    });
  }
  void AppRequest(const std::string& message, const std::string& title,
                  AppRequestCallback cb) override {
    appRequests.push_back({message, title});
    ready_.push_back([cb] { cb({}); });
  }
  void LogOut() override { loggedIn = false; }
  void Poll() override {
    // The queue is emptied before anything runs. A callback that starts another request then
    // appends to a fresh queue, which waits for the next Poll() and does not disturb this loop.
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& fn : ready)
      fn();
  }

  bool initialized = false;
  bool loggedIn = false;
  bool cancelLogin = false;
  int activations = 0;
  SocialAccessToken token{"fb-ada", "tok-7f3a-very-secret"};
  nlohmann::json profile = {{"id", "fb-ada"}, {"first_name", "Ada"}, {"email", "ada@dev.test"}};
  std::vector<std::string> askedPermissions;
  std::vector<std::string> graphQueries;
  std::vector<std::pair<std::string, std::string>> appRequests;

 private:
  std::vector<std::function<void()>> ready_;
};

}  // namespace qv::test
