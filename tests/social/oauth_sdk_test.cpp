// The client's social SDK against an in-process quorvela-server on loopback
// (port 0 everywhere): the development consent and the browser's way, both
// through the one-shot loopback listener, a stray redirect ignored, graph
// queries, app requests, a stored token picked up again, and the time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "qv/net/curl_web_requests.h"
#include "qv/net/oauth_social_sdk.h"
#include "qv/server/app/server_app.h"
#include "qv/server/social/social_service.h"
#include "support/fake_device.h"
#include "support/memory_stores.h"

namespace qv {
namespace {

// The suite shares one server, so accounts and tokens issued in one test exist for the next, while
// gtest builds a new fixture object, and with it a new web client and device, for each test.
// Nothing here polls the server; it has to make progress by itself once started.
class SocialServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running side by side out of each other's data directory.
    dir_ = std::filesystem::temp_directory_path() / ("qv_social_sdk_" + std::to_string(::getpid()));
    server::ServerConfig c;
    c.dataDir = dir_.string();
    c.backendPort = c.httpPort = c.relayPort = c.wordsPort = 0;
    c.testMode = true;
    app_ = new server::ServerApp(c);
    app_->Start();
  }
  static void TearDownTestSuite() {
    // The server goes first, so that its directory isn't removed while it is still running.
    delete app_;
    std::filesystem::remove_all(dir_);
  }

  // An empty devAccount leaves the SDK with the browser's way. The URLs are built on each call
  // because the port is known only after the server has started.
  OAuthSocialOptions Options(const std::string& devAccount = {}) {
    std::string base = "http://127.0.0.1:" + std::to_string(app_->HttpPort()) + "/social";
    OAuthSocialOptions o;
    o.authorizeUrl = base + "/authorize";
    o.tokenUrl = base + "/token";
    o.graphUrl = base + "/graph";
    o.devAccount = devAccount;
    return o;
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(app_->HttpPort()); }

  // Polls the clients until pred holds or the deadline passes.
  bool PollUntil(SocialSdk& sdk, const std::function<bool()>& pred, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is checked before the deadline, so one that already holds returns true without
    // a poll, and a result delivered by the last poll still counts.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      web.Poll();
      sdk.Poll();
      std::this_thread::yield();
    }
    return true;
  }

  // Sends one request and waits for its answer. The SDK is polled meanwhile because the URL may
  // lead to its own loopback listener, directly or through a redirect.
  WebResponse Fetch(SocialSdk& sdk, const std::string& method, const std::string& url,
                    const std::string& body = {}) {
    std::optional<WebResponse> out;
    auto done = [&](const WebResponse& r) { out = r; };
    if (method == "GET")
      web.Get(url, {}, done);
    else
      web.Post(url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body, done);
    EXPECT_TRUE(PollUntil(sdk, [&] { return out.has_value(); }));
    // After a timeout the failure is already recorded, and the caller gets an empty response
    // instead of reading an empty optional.
    return out.value_or(WebResponse{});
  }

  static inline std::filesystem::path dir_;
  static inline server::ServerApp* app_ = nullptr;
  CurlWebRequests web;
  test::FakeDevice device;
};

TEST_F(SocialServer, DevelopmentConsentLogsInAndServesGraphAndAppRequests) {
  OAuthSocialSdk sdk(Options("dev-amira"), web, device);
  bool ready = false;
  sdk.Init([&] { ready = true; });
  EXPECT_FALSE(ready);  // never inside the call
  ASSERT_TRUE(PollUntil(sdk, [&] { return ready; }));

  std::optional<SocialLoginResult> login;
  sdk.LogInWithReadPermissions({"public_profile", "email", "user_friends"},
                               [&](const SocialLoginResult& r) { login = r; });
  ASSERT_TRUE(PollUntil(sdk, [&] { return login.has_value(); }));
  ASSERT_TRUE(login->error.empty()) << login->error;
  EXPECT_TRUE(device.openedUrls.empty());  // no browser on the development consent
  ASSERT_TRUE(sdk.IsLoggedIn());
  EXPECT_EQ(sdk.CurrentAccessToken()->userId, "dev-amira");
  EXPECT_GE(sdk.CurrentAccessToken()->tokenString.size(), 40u);

  std::optional<SocialGraphResult> me;
  sdk.GraphGet("/me?fields=id,first_name,last_name,email",
               [&](const SocialGraphResult& r) { me = r; });
  ASSERT_TRUE(PollUntil(sdk, [&] { return me.has_value(); }));
  EXPECT_EQ(me->resultDictionary.value("email", ""), "amira@dev.quorvela.test");

  std::optional<SocialAppRequestResult> sent;
  sdk.AppRequest("Hey! Come and play this awesome game!", "QUORVELA",
                 [&](const SocialAppRequestResult& r) { sent = r; });
  ASSERT_TRUE(PollUntil(sdk, [&] { return sent.has_value(); }));
  EXPECT_TRUE(sent->error.empty()) << sent->error;
  EXPECT_FALSE(sent->requestId.empty());

  // A later start: the stored token is the login, once the network knows it.
  test::MemoryProtectedStore store;
  store.Set("AT", sdk.CurrentAccessToken()->tokenString);
  // These options name no development account, so the login expected below can come only from the
  // stored token and not from a new consent.
  OAuthSocialSdk restarted(Options(), web, device, &store);
  bool again = false;
  restarted.Init([&] { again = true; });
  ASSERT_TRUE(PollUntil(restarted, [&] { return again; }));
  ASSERT_TRUE(restarted.IsLoggedIn());
  EXPECT_EQ(restarted.CurrentAccessToken()->userId, "dev-amira");

  store.Set("AT", "forged-token");
  OAuthSocialSdk forged(Options(), web, device, &store);
  bool forgedReady = false;
  forged.Init([&] { forgedReady = true; });
  // Init still has to call back when the stored token is refused; only the login is missing
  // afterwards.
  ASSERT_TRUE(PollUntil(forged, [&] { return forgedReady; }));
  EXPECT_FALSE(forged.IsLoggedIn());

  sdk.LogOut();
  EXPECT_FALSE(sdk.IsLoggedIn());
  std::optional<SocialGraphResult> after;
  // A query without a login must still be answered, with an error, or its caller would wait
  // forever.
  sdk.GraphGet("/me", [&](const SocialGraphResult& r) { after = r; });
  ASSERT_TRUE(PollUntil(sdk, [&] { return after.has_value(); }));
  EXPECT_FALSE(after->error.empty());
}

TEST_F(SocialServer, HttpTokenCheckerReadsTheNetworksAnswer) {
  OAuthSocialSdk sdk(Options("dev-bilal"), web, device);
  std::optional<SocialLoginResult> login;
  // Init isn't called first: a login has to work without it, and with an empty list of
  // permissions.
  sdk.LogInWithReadPermissions({}, [&](const SocialLoginResult& r) { login = r; });
  ASSERT_TRUE(PollUntil(sdk, [&] { return login.has_value(); }));
  ASSERT_TRUE(sdk.IsLoggedIn());

  server::HttpSocialTokenChecker checker(Base() + "/social/check", 5);
  // Check returns its answer directly, with no polling around it, unlike the SDK's calls.
  auto who = checker.Check(sdk.CurrentAccessToken()->tokenString);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->socialId, "dev-bilal");
  EXPECT_EQ(who->appId, "quorvela-dev");
  EXPECT_EQ(who->DisplayName(), "Bilal Karim");
  // Comparing vectors checks the order of the friends as well as their ids.
  EXPECT_EQ(who->friendIds, (std::vector<std::string>{"dev-amira", "dev-chloe"}));
  EXPECT_FALSE(checker.Check("forged"));
  // The token is a good one here, so the empty result comes from the wrong path alone.
  EXPECT_FALSE(server::HttpSocialTokenChecker(Base() + "/nowhere", 5)
                   .Check(sdk.CurrentAccessToken()->tokenString));
}

TEST_F(SocialServer, BrowserLoginReturnsThroughTheLoopbackListenerAndIgnoresStrayRedirects) {
  OAuthSocialSdk sdk(Options(), web, device);
  std::optional<SocialLoginResult> login;
  sdk.LogInWithReadPermissions({"public_profile"}, [&](const SocialLoginResult& r) { login = r; });
  // No poll has run yet, so the browser must be opened within the login call itself.
  ASSERT_EQ(device.openedUrls.size(), 1u);
  std::string opened = device.openedUrls[0];
  std::string redirect = sdk.PendingRedirectUri();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check that leaves the port open.
  ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);

  // Someone else's redirect (another state) is answered and changes nothing.
  WebResponse stray = Fetch(sdk, "GET", redirect + "?code=stolen&state=not-ours");
  EXPECT_EQ(stray.status, 404);
  // The login must stay pending here, since the rest of the test completes it through the same
  // listener.
  EXPECT_FALSE(login.has_value());

  // The player's browser: the login page, then the choice of an account.
  WebResponse page = Fetch(sdk, "GET", opened);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("Chloe Martin"), std::string::npos);
  // The consent form takes the authorize URL's own parameters back: from "/authorize?a=1&b=2" this
  // keeps "a=1&b=2", and the chosen account is appended as one more field.
  std::string query = opened.substr(opened.find('?') + 1);
  WebResponse back = Fetch(sdk, "POST", Base() + "/social/consent", query + "&account=dev-chloe");
  EXPECT_EQ(back.status, 200);  // the listener's page, after the redirect
  EXPECT_NE(back.text.find("return to Quorvela"), std::string::npos);
  // The browser's page and the login result arrive separately, so having the page doesn't yet mean
  // the callback has run.
  ASSERT_TRUE(PollUntil(sdk, [&] { return login.has_value(); }));
  EXPECT_TRUE(login->error.empty()) << login->error;
  EXPECT_EQ(sdk.CurrentAccessToken()->userId, "dev-chloe");
  EXPECT_TRUE(sdk.PendingRedirectUri().empty());
}

TEST_F(SocialServer, UnknownDevelopmentAccountFailsAndAnUnfinishedLoginRunsOutOfTime) {
  OAuthSocialSdk unknown(Options("dev-nobody"), web, device);
  std::optional<SocialLoginResult> refused;
  unknown.LogInWithReadPermissions({}, [&](const SocialLoginResult& r) { refused = r; });
  ASSERT_TRUE(PollUntil(unknown, [&] { return refused.has_value(); }));
  EXPECT_FALSE(refused->error.empty());
  EXPECT_FALSE(unknown.IsLoggedIn());

  double now = 0;
  OAuthSocialOptions o = Options();
  o.loginTimeoutSeconds = 60;
  // The clock reads now by reference, so assigning to it moves the SDK's time without any real
  // waiting. It is declared before the SDK and so outlives it.
  o.clock = [&] { return now; };
  OAuthSocialSdk waiting(o, web, device);
  std::optional<SocialLoginResult> late;
  waiting.LogInWithReadPermissions({}, [&](const SocialLoginResult& r) { late = r; });
  waiting.Poll();
  // With a limit of 60 seconds, 59 must leave the login pending and 61 must end it; exactly 60
  // isn't tested.
  now = 59;
  waiting.Poll();
  EXPECT_FALSE(late.has_value());
  now = 61;
  waiting.Poll();
  // The second poll leaves room for a callback that the first one only queued.
  waiting.Poll();
  ASSERT_TRUE(late.has_value());
  // Running out of time is reported as a cancelled login.
  EXPECT_TRUE(late->cancelled);
  EXPECT_TRUE(waiting.PendingRedirectUri().empty());
}

}  // namespace
}  // namespace qv
