// A signed-in guest against the real server's word service and development
// ad network: tips in the match language, the credits scrolling, rewarded
// videos paying and saving coins, and an ad network with nothing to show.

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "e2e/server_process.h"
#include "qv/bot/bot_runner.h"
#include "qv/game/account/profile_manager.h"
#include "qv/game/account/social_login_manager.h"
#include "qv/game/ads/ads_controller.h"
#include "qv/game/ads/network_ad_sdk.h"
#include "qv/game/shell/gameplay_language_controller.h"
#include "qv/game/shell/scrolling_text_manager.h"
#include "qv/game/words/add_hint.h"
#include "qv/headless/headless_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool StepUntil(HeadlessClient& c, const std::function<bool()>& pred,
               std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto last = std::chrono::steady_clock::now();
  while (!pred()) {
    auto now = std::chrono::steady_clock::now();
    if (now > deadline)
      return false;
    c.Step(std::chrono::duration<double>(now - last).count());
    last = now;
    ::usleep(1000);
  }
  return true;
}

// A server with the given ad network settings and a guest signed in to it.
struct Session {
  explicit Session(const std::string& name, std::vector<std::string> adArgs, double timeScale = 1) {
    dir = fs::temp_directory_path() / ("qv-services-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::vector<std::string> args{"--data-dir",     (dir / "data").string(),
                                  "--backend-port", "0",
                                  "--http-port",    "0",
                                  "--words-port",   "0",
                                  "--relay-port",   "0",
                                  "--log-level",    "warn"};
    args.insert(args.end(), adArgs.begin(), adArgs.end());
    server = std::make_unique<test::ServerProcess>(QV_SERVER_BINARY, args, 30s);
    if (!server->ready())
      return;
    HeadlessClientOptions o;
    o.profileDir = dir / "profile";
    o.timeScale = timeScale;
    o.settings = bot::SettingsForEndpoints(GameSettings{}, server->lines(),
                                           (dir / "data" / "words_cert.pem").string());
    client = std::make_unique<HeadlessClient>(o);
    if (!client->ok())
      return;
    StepUntil(*client, [&] {
      Element* b = client->world().FindByName("GuestLoginButton");
      return b && b->ActiveInHierarchy();
    });
    client->world().Press("GuestLoginButton");
    signedIn = StepUntil(*client, [&] {
      auto* slm = client->world().Get<SocialLoginManager>();
      auto* pm = client->world().Get<ProfileManager>();
      return client->world().CurrentScene() == "MainScene" && slm && pm &&
             !slm->PlayerUserId.empty() && pm->playerStats->playerID == slm->PlayerUserId;
    });
  }
  ~Session() {
    client.reset();
    server.reset();
    fs::remove_all(dir);
  }
  World& world() { return client->world(); }
  fs::path dir;
  std::unique_ptr<test::ServerProcess> server;
  std::unique_ptr<HeadlessClient> client;
  bool signedIn = false;
};

TEST(ServicesE2E, TipsInTheMatchLanguageCreditsScrollAndTwoVideosPayTwentyCoins) {
  Session s("videos", {"--ads-delay-seconds", "0.05", "--ads-video-seconds", "2"}, 4);
  ASSERT_TRUE(s.signedIn);
  World& w = s.world();
  auto* hints = w.Get<AddHint>();
  auto* glc = w.Get<GamePlayLanguageController>();
  ASSERT_TRUE(hints && glc);
  glc->ChangeToEnglish();
  ASSERT_TRUE(StepUntil(*s.client, [&] { return !hints->tip->GetText().empty(); }));
  EXPECT_EQ(hints->id.substr(0, 3), "en-") << hints->tip->GetText();
  glc->ChangeToArabic();
  ASSERT_TRUE(StepUntil(*s.client, [&] { return !hints->RTLTip->GetText().empty(); }));
  EXPECT_EQ(hints->id.substr(0, 3), "ar-") << hints->RTLTip->GetText();

  // The credits come from the server and scroll while they are open.
  auto* credits = w.Get<ScrollingTextManager>();
  ASSERT_TRUE(StepUntil(*s.client, [&] { return credits->StatusOfCreditsUpdate(); }));
  EXPECT_NE(credits->SourceText.find("Quorvela"), std::string::npos) << credits->SourceText;
  w.Find("MenuScreen")->SetActive(true);
  w.Find("CreditsPanel")->SetActive(true);
  const float top = credits->CreditsTextComponent->rect.y;
  ASSERT_TRUE(
      StepUntil(*s.client, [&] { return credits->CreditsTextComponent->rect.y < top - 50; }));
  w.Find("MenuScreen")->SetActive(false);

  // Two videos watched to the end: 20 coins, saved on the server each time.
  auto* pm = w.Get<ProfileManager>();
  auto* ads = w.Get<AdsController>();
  ASSERT_TRUE(pm && ads);
  const int coins = pm->playerStats->playerCoins;
  for (int watched = 1; watched <= 2; ++watched) {
    ASSERT_TRUE(StepUntil(*s.client, [&] { return ads->rewardBasedVideo->IsLoaded(); }));
    ads->ShowRewardBasedVideo();
    ASSERT_TRUE(w.Find("AdFullScreenView")->ActiveSelf());
    ASSERT_TRUE(
        StepUntil(*s.client, [&] { return pm->playerStats->playerCoins == coins + 10 * watched; }));
    ASSERT_TRUE(w.Press("AdCloseButton"));
    // What the server holds now.
    pm->playerStats->playerCoins = -1;
    pm->LoadPlayerStats();
    ASSERT_TRUE(
        StepUntil(*s.client, [&] { return pm->playerStats->playerCoins == coins + 10 * watched; }))
        << "the server has " << pm->playerStats->playerCoins;
  }
  // The banner shows once loaded.
  EXPECT_TRUE(StepUntil(*s.client, [&] { return w.Find("AdBannerView")->ActiveSelf(); }));
}

TEST(ServicesE2E, WithNothingToShowTheBannerStaysHiddenAndRequestsStayFew) {
  Session s("nofill", {"--ads-fill-rate", "0", "--ads-delay-seconds", "0.05"}, 6);
  ASSERT_TRUE(s.signedIn);
  World& w = s.world();
  auto* sdk = static_cast<NetworkAdSdk*>(w.services().ads.get());
  // Sixty seconds of game time.
  const double until = w.Time() + 60;
  bool bannerShown = false;
  StepUntil(
      *s.client,
      [&] {
        bannerShown = bannerShown || w.Find("AdBannerView")->ActiveSelf();
        return w.Time() >= until;
      },
      30s);
  EXPECT_GE(w.Time(), until);
  EXPECT_FALSE(bannerShown);
  // Banner and video each try at 0, 2, 6, 14, 30 s, and the interstitial
  // once: a few requests, not one a frame.
  EXPECT_LE(sdk->RequestsSent(), 14) << sdk->RequestsSent();
  EXPECT_GE(sdk->RequestsSent(), 3);
  w.Find("HomeScreen")->SetActive(true);
  ASSERT_TRUE(w.Press("WatchVideoButton"));
  EXPECT_TRUE(w.Find("AdsNotification")->ActiveSelf());
}

}  // namespace
}  // namespace qv
